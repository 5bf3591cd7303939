// The public web root certificate authorities the program trusts: the system's bundle as it was
// when the program was built (PEM text), generated into the binary by the build.
#pragma once

#include <cstddef>
#include <string_view>

namespace tovelin::net {

std::string_view built_in_root_certificates();
std::size_t built_in_root_certificate_count();

}  // namespace tovelin::net
