// Cutting every transfer short when the program ends. The switch is for good, so each case runs
// in a child process of its own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "net/http_client.h"

namespace tovelin::net {
namespace {

using namespace std::chrono_literals;

// A loopback port that takes connections into its backlog and never answers.
struct SilentPort {
  SilentPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd, 4) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
  }
  ~SilentPort() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

// 0: the send failed as the program's end says, soon; other codes say what went wrong instead.
int stalled_send_cut_short(bool abort_before) {
  SilentPort port;
  if (port.port == 0) return 2;
  ClientOptions options;
  options.total_timeout = 60s;
  options.allow_plain_http = true;
  auto client = build_http_client(options);
  if (!client) return 3;
  auto url = parse_url("http://127.0.0.1:" + std::to_string(port.port) + "/export");
  if (!url) return 4;
  if (abort_before) abort_http_transfers();
  std::thread later([abort_before] {
    if (abort_before) return;
    std::this_thread::sleep_for(300ms);
    abort_http_transfers();
  });
  const auto began = std::chrono::steady_clock::now();
  auto sent = client->send({.method = "GET", .url = *url, .headers = {}, .body = {}},
                           [](const Url&, const Url&) { return std::nullopt; });
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  later.join();
  std::fprintf(stderr, "[ measured ] the send ended %.2f s after it began\n", took);
  if (sent) return 5;
  if (sent.error() != "the program is ending") return 6;
  // Far below the transfer's own 60 s limit.
  return took < 20 ? 0 : 7;
}

TEST(TransferAbort, ATransferThatStallsEndsSoonAfterTheAbort) {
  EXPECT_EXIT(std::exit(stalled_send_cut_short(false)), ::testing::ExitedWithCode(0), "");
}

TEST(TransferAbort, ATransferAfterTheAbortFailsAtOnce) {
  EXPECT_EXIT(std::exit(stalled_send_cut_short(true)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tovelin::net
