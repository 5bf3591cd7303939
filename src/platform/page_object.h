// The script the shell injects at document start into every page of the app's origin: the page
// object window.__TOVELIN__ (its contract is the UI's shell.ts) for one window label, plus the
// page function window.__TOVELIN_DELIVER__(event, payload) through which events arrive.
#pragma once

#include <string>
#include <string_view>

namespace tovelin::platform {

// The injected source for the window with this label. The text is fixed for a label, so its
// hash can stand in the pages' content-security policy.
std::string injected_script_for(std::string_view label);

}  // namespace tovelin::platform
