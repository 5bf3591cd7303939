// Termination signals end the program through its one exit route.
//
// route_exit_signals() makes SIGTERM, SIGINT and SIGHUP (a logout, a Ctrl-C, a closed terminal)
// reach the main loop as the shell's request to exit with code 0, so the exit hook runs (an
// active recording is flushed) before the loop ends. The signals are watched by the main loop,
// so nothing runs in a signal handler. Call once, on the main thread, before the loop turns.
#pragma once

#include "platform/shell.h"

namespace tovelin::platform {

void route_exit_signals(Shell& shell);

}  // namespace tovelin::platform
