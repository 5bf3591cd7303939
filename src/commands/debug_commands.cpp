// The debug log's commands: a line from the page into the daily file, and the debug console.
#include "commands/app_state.h"
#include "commands/command_table.h"
#include "desktop/file_log.h"

namespace tovelin::commands {
namespace {

void cmd_append_debug_log(const Invocation& call) {
  with_args(
      call,
      [&](std::string message) {
        desktop::file_log().append_debug_log(call.state()->data_dir, message);
        call.respond_unit({});
      },
      call.args().text("message"));
}

void cmd_open_debug_console(const Invocation& call) {
  call.respond_string(desktop::file_log().open_debug_console(call.state()->data_dir, call.shell()));
}

}  // namespace

void register_debug_commands(CommandRows& rows) {
  rows.push_back({"open_debug_console", false, true, &cmd_open_debug_console});
  rows.push_back({"append_debug_log", false, true, &cmd_append_debug_log});
}

}  // namespace tovelin::commands
