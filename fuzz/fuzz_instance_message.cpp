// The single-instance message reader: what a second start (or any local program of the same
// user) sends over the instance socket, read from one end of a socket pair. A message the reader
// takes gives arguments that are all valid UTF-8; one longer than the limit is refused.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/single_instance.h"

namespace {

constexpr std::size_t kSentAtOnce = 64 * 1024;

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "fuzz_instance_message: %s\n", what);
  std::abort();
}

void write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return;  // the reader stopped reading (a message over the limit)
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) finding("socketpair");
  // A message that fits the socket's buffer is sent whole before the reader starts; a longer one
  // is sent beside it.
  auto send_message = [&] {
    write_all(fds[0], data, size);
    ::shutdown(fds[0], SHUT_WR);
  };
  std::thread writer;
  if (size <= kSentAtOnce) {
    send_message();
  } else {
    writer = std::thread(send_message);
  }
  std::size_t bytes = 0;
  auto args = tovelin::platform::read_instance_message(fds[1], &bytes);
  ::close(fds[1]);
  if (writer.joinable()) writer.join();
  ::close(fds[0]);
  if (args) {
    if (size > tovelin::platform::kMaxMessageBytes) finding("a message over the limit was taken");
    if (bytes != size) finding("a message was taken before it had all come");
    for (const auto& a : *args) {
      if (tovelin::platform::to_valid_utf8(a) != a) finding("an argument is not valid UTF-8");
    }
  }
  return 0;
}
