// A log subscriber for tests: keeps every event that passes its filter (everything by default) as
// owned copies, and restores the previous subscriber when it goes out of scope.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"

namespace tovelin::testing {

struct CapturedEvent {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // values formatted as the console does

  // The formatted value of a field, or empty when absent.
  std::string field(std::string_view name) const;
};

class CaptureLog {
 public:
  CaptureLog();
  explicit CaptureLog(log::Filter filter);
  ~CaptureLog();
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  std::vector<CapturedEvent> events() const;
  // Events with this message name.
  std::vector<CapturedEvent> events_named(std::string_view message) const;
  std::size_t count(std::string_view message) const { return events_named(message).size(); }
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<log::Subscriber> previous_;
};

}  // namespace tovelin::testing
