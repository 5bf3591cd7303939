// The protected form shared by the Linux protectors: the maker's 4-byte marker, then a sealed
// blob of the plain bytes under the maker's 32-byte wrapping key.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/audio_key.h"

namespace tovelin::platform {

inline constexpr std::size_t kMarkerSize = 4;
using Marker = std::array<std::uint8_t, kMarkerSize>;

inline constexpr Marker kSecretServiceMarker = {'S', 'S', 'K', '1'};
inline constexpr Marker kKeyFileMarker = {'U', 'K', 'F', '1'};

// Whether `bytes` begin with `marker`.
bool has_marker(std::span<const std::uint8_t> bytes, const Marker& marker);

[[nodiscard]] Result<std::vector<std::uint8_t>> wrap_bytes(const Marker& marker,
                                                           const AudioKey& wrapping_key,
                                                           std::span<const std::uint8_t> plain);
// The bytes must carry `marker` (the caller has checked). Errors are decrypt_blob's.
[[nodiscard]] Result<std::vector<std::uint8_t>> unwrap_bytes(const AudioKey& wrapping_key,
                                                             std::span<const std::uint8_t> wrapped);

}  // namespace tovelin::platform
