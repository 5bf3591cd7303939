/*
 * Puts the maker's marker unencrypted in front of the sealed blob, so a reader can pick the right
 * key before decrypting.
 */
#include "platform/linux/wrapped_bytes.h"

#include <algorithm>

namespace tovelin::platform {

bool has_marker(std::span<const std::uint8_t> bytes, const Marker& marker) {
  // The size test must come first, as std::equal would read past the end of a shorter span.
  return bytes.size() >= kMarkerSize && std::equal(marker.begin(), marker.end(), bytes.begin());
}

Result<std::vector<std::uint8_t>> wrap_bytes(const Marker& marker, const AudioKey& wrapping_key,
                                             std::span<const std::uint8_t> plain) {
  auto sealed = encrypt_blob(wrapping_key, plain);
  if (!sealed)
    return fail(sealed.error());
  std::vector<std::uint8_t> out(marker.begin(), marker.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

Result<std::vector<std::uint8_t>> unwrap_bytes(const AudioKey& wrapping_key,
                                               std::span<const std::uint8_t> wrapped) {
  // An offset beyond the span's end would be undefined, so input under 4 bytes becomes an empty
  // blob.
  return decrypt_blob(wrapping_key, wrapped.subspan(std::min(kMarkerSize, wrapped.size())));
}

}  // namespace tovelin::platform
