/*
 * Replaces connect and getaddrinfo for the whole process and builds one scratch tree that the
 * environment variables are pointed at. The tree's root sits in a function-local static path,
 * where empty means not set up yet; the set-up, the exit handler and the per-input folders all go
 * through it. Code that reads these variables must run after the set-up, or it keeps the user's
 * real folders.
 */
#include "isolation.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

// The process's own definitions win over the C library's for every caller, libcurl included.
extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
  if (address != nullptr && address->sa_family == AF_UNIX) {
    // The raw system call is needed because calling connect by name here would recurse into this
    // function.
    return static_cast<int>(::syscall(SYS_connect, fd, address, length));
  }
  // A null address ends here too; the caller sees an ordinary unreachable network.
  errno = ENETUNREACH;
  return -1;
}

extern "C" int getaddrinfo(const char*, const char*, const addrinfo*, addrinfo** result) {
  if (result != nullptr) *result = nullptr;
  return EAI_FAIL;
}

namespace tovelin::fuzzing {
namespace {

std::filesystem::path& scratch() {
  static std::filesystem::path path;
  return path;
}

void remove_scratch() {
  std::error_code ec;
  if (!scratch().empty()) std::filesystem::remove_all(scratch(), ec);
}

}  // namespace

const std::filesystem::path& isolate_fuzz_process() {
  if (!scratch().empty()) return scratch();
  std::error_code ec;
  // A memory file system where there is one: every store and chunk write is flushed to disk,
  // which on a real disk would cost more than the input itself.
  std::filesystem::path base = "/dev/shm";
  if (::access(base.c_str(), W_OK | X_OK) != 0) {
    base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
  }
  // mkdtemp replaces the X characters in place, so the string holds the real folder name
  // afterwards.
  std::string pattern = (base / "tovelin-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  scratch() = pattern;
  // Registered after the static path was constructed, so the handler runs before that path is
  // destroyed.
  std::atexit(remove_scratch);
  const auto& root = scratch();
  for (const char* sub : {"home", "config", "data", "cache", "state", "runtime", "bin", "tmp"}) {
    std::filesystem::create_directories(root / sub, ec);
  }
  std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  auto set = [](const char* name, const std::filesystem::path& value) {
    ::setenv(name, value.c_str(), 1);
  };
  set("HOME", root / "home");
  set("XDG_CONFIG_HOME", root / "config");
  set("XDG_DATA_HOME", root / "data");
  set("XDG_CACHE_HOME", root / "cache");
  set("XDG_STATE_HOME", root / "state");
  set("XDG_RUNTIME_DIR", root / "runtime");
  set("TOVELIN_DATA_DIR", root / "data" / "Tovelin");
  set("TMPDIR", root / "tmp");
  set("PATH", root / "bin");
  ::setenv("PULSE_SERVER", ("unix:" + (root / "no-sound-server").string()).c_str(), 1);
  // The system bus address must be set after this loop, which clears it.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                           "DBUS_SYSTEM_BUS_ADDRESS", "http_proxy", "https_proxy", "HTTPS_PROXY",
                           "ALL_PROXY", "all_proxy"}) {
    ::unsetenv(name);
  }
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);
  return root;
}

std::filesystem::path fresh_scratch_folder(const char* prefix) {
  // One counter serves every prefix: "data" then "x" gives data-0 and x-1.
  static std::atomic<unsigned long> next{0};
  std::filesystem::path folder =
      isolate_fuzz_process() / (std::string(prefix) + "-" + std::to_string(next++));
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder, ec);
  return folder;
}

}  // namespace tovelin::fuzzing
