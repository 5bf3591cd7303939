// Standard Base64 (RFC 4648 alphabet, "=" padding required), decoding only: the upload buffers
// receive their bytes this way. Strict: the length must be a multiple of four, padding may only
// end the text, and the unused bits of the last symbol must be zero, so every byte string has
// exactly one accepted text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tovelin::net {

// The decoded bytes, or the reason, e.g. "invalid symbol 33 at offset 4".
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace tovelin::net
