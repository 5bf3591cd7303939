// A real process running under a chosen executable name: a copy of /bin/sleep (or of another
// program, with its arguments) placed in a folder under that name and started from there, so
// /proc shows exactly that file name. The process is killed when this object goes away (or when
// the test process dies).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tovelin::testing {

class NamedProcess {
 public:
  // Fails the current test (and leaves pid() at 0) when the process cannot be started.
  NamedProcess(const std::filesystem::path& folder, const std::string& name);
  NamedProcess(const std::filesystem::path& folder, const std::string& name,
               const std::filesystem::path& program, const std::vector<std::string>& args);
  ~NamedProcess();
  NamedProcess(const NamedProcess&) = delete;
  NamedProcess& operator=(const NamedProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  pid_t pid_ = 0;
  std::filesystem::path path_;
};

}  // namespace tovelin::testing
