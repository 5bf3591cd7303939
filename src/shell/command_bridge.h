// Joins the shell's command bridge to the command dispatcher: every page call the capability
// admits goes to Dispatcher::invoke_handler with its arguments and the calling window, and the
// dispatcher's reply (from any thread) goes back to the page. The dispatcher must outlive the
// shell's main loop.
#pragma once

#include "commands/dispatcher.h"
#include "platform/desktop_shell.h"

namespace tovelin::shell {

platform::CommandHandler dispatcher_handler(commands::Dispatcher& dispatcher);

}  // namespace tovelin::shell
