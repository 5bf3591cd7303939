/*
 * Repacks a page call as a dispatcher payload and caller, and the dispatcher's answer as a page
 * reply.
 */
#include "shell/command_bridge.h"

namespace tovelin::shell {

platform::CommandHandler dispatcher_handler(commands::Dispatcher& dispatcher) {
  return [&dispatcher](std::string_view name, platform::CommandArgs args, std::string_view window,
                       platform::CommandReplyFn reply) {
    commands::Payload payload;
    payload.args = std::move(args.args);
    payload.too_deep = std::move(args.too_deep);
    // The window label is copied into a string and reply moves into the callback, because the
    // answer may come after this call returns.
    return dispatcher.invoke_handler(
        name, std::move(payload), commands::Caller{std::string(window)},
        [reply = std::move(reply)](commands::Reply answer) {
          reply({answer.ok, std::move(answer.value)});
        });
  };
}

}  // namespace tovelin::shell
