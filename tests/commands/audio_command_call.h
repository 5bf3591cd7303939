// Calls one command of the real command table through a dispatcher and waits for its reply.
#pragma once

#include <future>
#include <optional>

#include "commands/dispatcher.h"

namespace tovelin::commands {

inline std::optional<Reply> call_command(Dispatcher& dispatcher, std::string_view name, Json args) {
  std::promise<Reply> promise;
  auto future = promise.get_future();
  bool known = dispatcher.invoke_handler(name, Payload{std::move(args), false}, Caller{"main"},
                                         [&](Reply r) { promise.set_value(std::move(r)); });
  if (!known)
    return std::nullopt;
  dispatcher.drain();
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    return std::nullopt;
  return future.get();
}

}  // namespace tovelin::commands
