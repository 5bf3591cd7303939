// An X display of one test's own: an Xvfb server with a screen of the given size, so that a test
// can choose the screen, or run a system tray, without meeting any other test's windows.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tovelin::testing {

class PrivateDisplay {
 public:
  PrivateDisplay(int width, int height);
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }  // e.g. ":12"

  // Runs a program (looked up on PATH) on this display and waits for it; its exit code, or -1.
  int run(const std::vector<std::string>& argv) const;
  // Starts a program on this display that runs until the display is stopped; false on failure.
  bool start(const std::vector<std::string>& argv);

 private:
  pid_t spawn(const std::vector<std::string>& argv) const;

  pid_t pid_ = -1;
  std::string name_;
  std::vector<pid_t> children_;
};

}  // namespace tovelin::testing
