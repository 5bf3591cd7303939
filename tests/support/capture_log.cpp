/*
 * Copies log events into a sink shared between the log system and the test. The constructors
 * install the sink and remember the subscriber it replaces, which the destructor puts back, so
 * nested captures must end in reverse order. One mutex guards the list, and readers get copies of
 * it.
 */
#include "support/capture_log.h"

namespace tovelin::testing {

std::string CapturedEvent::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return {};
}

class CaptureLog::Sink final : public log::Subscriber {
 public:
  explicit Sink(std::optional<log::Filter> filter) : filter_(std::move(filter)) {}

  bool enabled(log::Level level, std::string_view target) const override {
    return !filter_ || filter_->enabled(level, target);
  }

  void write(const log::Event& event) override {
    // The event's target and message are copied into strings of their own, so the record doesn't
    // depend on the caller's storage.
    CapturedEvent copy{event.level, std::string(event.target), std::string(event.message), {}};
    for (const auto& f : event.fields) {
      copy.fields.emplace_back(std::string(f.name), log::format_value(f.value));
    }
    // Formatting is done before locking, which keeps the locked part to one append.
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(copy));
  }

  std::optional<log::Filter> filter_;
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

CaptureLog::CaptureLog() : sink_(std::make_shared<Sink>(std::nullopt)) {
  previous_ = log::set_subscriber(sink_);
}

CaptureLog::CaptureLog(log::Filter filter) : sink_(std::make_shared<Sink>(std::move(filter))) {
  previous_ = log::set_subscriber(sink_);
}

CaptureLog::~CaptureLog() { log::set_subscriber(previous_); }

std::vector<CapturedEvent> CaptureLog::events() const {
  std::lock_guard lock(sink_->mutex_);
  return sink_->events_;
}

std::vector<CapturedEvent> CaptureLog::events_named(std::string_view message) const {
  std::vector<CapturedEvent> out;
  // events() has released the lock by now; the loop walks a private copy.
  for (auto& e : events()) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

void CaptureLog::clear() {
  std::lock_guard lock(sink_->mutex_);
  sink_->events_.clear();
}

}  // namespace tovelin::testing
