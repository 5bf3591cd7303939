// Keeps a fuzz process to itself. isolate_fuzz_process makes a scratch folder for the process
// (in /dev/shm where it can, removed when the process exits normally) and points everything that
// could lead outside at it or at nothing: HOME and the XDG folders, the data folder, an empty
// PATH folder (so no program can be found and started), a sound server address where none
// listens, and no display or session bus.
// Linking this file also refuses every network connection and name look-up of the process (only
// local Unix sockets connect), so no input can reach another machine or a service on this one.
#pragma once

#include <filesystem>

namespace tovelin::fuzzing {

// Call once, first thing (LLVMFuzzerInitialize). Gives the scratch folder.
const std::filesystem::path& isolate_fuzz_process();

// A fresh empty folder below the scratch folder.
std::filesystem::path fresh_scratch_folder(const char* prefix);

}  // namespace tovelin::fuzzing
