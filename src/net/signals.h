// Process-wide signal settings the network code relies on.
#pragma once

namespace tovelin::net {

// Ignores SIGPIPE for the whole process (once): a write to a connection the peer closed then
// fails with EPIPE instead of ending the program.
void ignore_broken_pipe_signal();

}  // namespace tovelin::net
