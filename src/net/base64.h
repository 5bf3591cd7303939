// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks): the upload buffers receive
// their bytes this way and read_chunk hands a chunk's bytes out this way. Decoding is strict: the length must be a multiple of four, padding may only
// end the text, and the unused bits of the last symbol must be zero, so every byte string has
// exactly one accepted text.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tovelin::net {

// The decoded bytes, or the reason, e.g. "invalid symbol 33 at offset 4".
std::expected<std::string, std::string> base64_decode(std::string_view text);
// The one text of a byte string: padded, in one line.
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace tovelin::net
