// The shared application state that every command reaches: built once at start-up, held by the
// dispatcher and the shell through a shared pointer. Each member carries its own lock where it
// needs one; see the members' own headers for their rules.
#pragma once

#include <filesystem>

namespace tovelin {

struct AppState {
  std::filesystem::path data_dir;
};

}  // namespace tovelin
