// Identifiers and times shared by every module.
//
// Uuid: a 128-bit value; new ones are random version 4 UUIDs from the system's secure random
// source. Text is always written in the canonical lower-case hyphenated 36-character form; parse()
// accepts that form in either case, 32 hex digits, the braced form and the urn:uuid: form.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tovelin {

class Uuid {
 public:
  constexpr Uuid() = default;  // the nil UUID
  explicit constexpr Uuid(std::array<std::uint8_t, 16> bytes) : bytes_(bytes) {}

  static Uuid new_v4();
  // On failure the error text is the parser's reason, e.g. "invalid length: expected length 32
  // for simple format, found 3"; callers prefix it with "UUID parsing failed: ".
  static std::expected<Uuid, std::string> parse(std::string_view text);
  // Reads a stored identifier; text that does not parse is the nil UUID.
  static Uuid parse_or_nil(std::string_view text);

  std::string to_string() const;
  bool is_nil() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// Fills the buffer from the system's secure random source (getrandom). Aborts the process if the
// kernel cannot supply randomness, since no key or nonce may be made without it.
void secure_random_bytes(std::span<std::uint8_t> out);
// A uniformly distributed value in [0, bound) from the secure source.
std::uint64_t secure_random_below(std::uint64_t bound);

// RFC 3339 UTC text with the offset "+00:00" and 0, 3, 6 or 9 fraction digits (the fewest that
// represent the value exactly), e.g. "2026-12-16T08:03:38.120+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point time);
// The same text for broken-down time `tm`, `nanos` into its second (0..999,999,999) and an
// offset from UTC in seconds ("+00:00" for 0).
std::string rfc3339_text(const std::tm& tm, std::int64_t nanos, long offset_seconds);
inline std::string now_rfc3339() { return rfc3339_utc(std::chrono::system_clock::now()); }

}  // namespace tovelin
