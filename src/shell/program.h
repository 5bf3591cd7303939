// The program: run() assembles the desktop shell with its hooks and the command dispatcher and
// turns the main loop until the program exits; it returns the process's exit code.
//
// Order: the console log subscriber (filter from TOVELIN_LOG, else "tovelin=info,warn"; colour
// unless NO_COLOR is non-empty); the application configuration, built on a short-lived thread
// with an 8 MiB stack; the shell with single instance (a second start hands its arguments to the
// running program and exits 0), deep links, start at login, dialogs, notifications and the
// opener; the hooks (setup, window close, second start, exit) and the dispatcher; termination
// signals routed to the shell's exit; then the main loop.
//
// Exit: quit_app, a close of main that goes ahead, SIGTERM, SIGINT and SIGHUP all reach the
// shell's exit request, whose hook runs the exit flush. When the loop has ended, the detection
// thread is stopped and joined and the dispatcher drained before the shell and the application
// state go away.
#pragma once

namespace tovelin::shell {

int run(int argc, char** argv);

}  // namespace tovelin::shell
