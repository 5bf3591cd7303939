/*
 * Sets SIGPIPE to ignored on the first call; later calls change nothing.
 */
#include "net/signals.h"

#include <csignal>
#include <mutex>

namespace tovelin::net {

void ignore_broken_pipe_signal() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace tovelin::net
