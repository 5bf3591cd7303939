// Names the calling thread for debuggers, `ps` and crash reports. Names longer than the system
// allows (15 bytes on Linux) are cut to that length. Best effort: a refusal is ignored.
#pragma once

#include <string_view>

namespace tovelin::platform {

void set_current_thread_name(std::string_view name);

}  // namespace tovelin::platform
