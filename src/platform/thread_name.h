// Names the calling thread for the system's tools (ps, debuggers). The system keeps at most 15
// characters: a longer name is cut there, so names that must stay apart differ early.
#pragma once

#include <string_view>

namespace tovelin::platform {

void set_current_thread_name(std::string_view name);

}  // namespace tovelin::platform
