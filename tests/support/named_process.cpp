/*
 * Copies a program under a chosen name, forks, runs the copy in the child and polls /proc in the
 * parent until the exec shows. If the copy or the fork fails, pid_ stays 0 and the destructor has
 * nothing to do; a child that is merely too slow keeps its pid_ and is still killed and reaped.
 */
#include "support/named_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tovelin::testing {

NamedProcess::NamedProcess(const std::filesystem::path& folder, const std::string& name)
    : NamedProcess(folder, name, "/bin/sleep", {"600"}) {}

NamedProcess::NamedProcess(const std::filesystem::path& folder, const std::string& name,
                           const std::filesystem::path& program,
                           const std::vector<std::string>& args)
    : path_(folder / name) {
  std::error_code ec;
  std::filesystem::copy_file(program, path_, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    ADD_FAILURE() << "cannot copy " << program << " to " << path_ << ": " << ec.message();
    return;
  }
  // Built before the fork so that the child need not allocate. The pointers borrow from name and
  // args.
  std::vector<const char*> argv{name.c_str()};
  for (const auto& a : args)
    argv.push_back(a.c_str());
  argv.push_back(nullptr);
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  const pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return;
  }
  if (child == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl; a changed parent id shows that
    // it died earlier.
    if (::getppid() != parent)
      ::_exit(126);
    ::execv(path_.c_str(), const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  pid_ = child;
  // The exec has happened once the exe link names the copy.
  auto link = "/proc/" + std::to_string(child) + "/exe";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code link_error;
    // The kernel reports a resolved absolute path, so folder must be absolute and without symlinks
    // to match. A failed read gives an empty path and simply polls again.
    if (std::filesystem::read_symlink(link, link_error) == path_)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "process " << name << " did not start within 30 s";
}

NamedProcess::~NamedProcess() {
  if (pid_ <= 0)
    return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

}  // namespace tovelin::testing
