/*
 * Makes and parses 128-bit identifiers, draws secure random numbers and writes timestamps as text.
 * Parsing picks a form by its length, reduces it to 32 hex digits and passes an offset along, so
 * that error positions count from one in the text the caller gave. New identifiers and bounded
 * random numbers draw on the same kernel-backed filler. A UTC time is split into calendar fields
 * and nanoseconds before the shared formatter writes it.
 */
#include "core/ids.h"

#include <fmt/core.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tovelin {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string invalid_character(char c, std::size_t position) {
  return fmt::format(
      "invalid character: expected an optional prefix of `urn:uuid:` followed by "
      "[0-9a-fA-F-], found `{}` at {}",
      c, position);
}

// The caller must pass at least 32 characters, since the length is not checked here; `offset` is
// how many characters of the original text precede `hex`.
std::expected<Uuid, std::string> parse_hex32(std::string_view hex, std::size_t offset) {
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 32; ++i) {
    int v = hex_value(hex[i]);
    if (v < 0) return std::unexpected(invalid_character(hex[i], offset + i + 1));
    // The first digit of a pair ends up in the high half: for "4f" the byte goes from 0x00 to 0x04
    // to 0x4f.
    bytes[i / 2] = static_cast<std::uint8_t>((bytes[i / 2] << 4) | v);
  }
  return Uuid(bytes);
}

std::expected<Uuid, std::string> parse_hyphenated(std::string_view text, std::size_t offset) {
  if (text.size() != 36) {
    return std::unexpected(
        fmt::format("invalid length: expected length 36 for hyphenated format, found {}",
                    text.size()));
  }
  std::string hex;
  for (std::size_t i = 0; i < 36; ++i) {
    bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_position) {
      if (text[i] != '-') {
        return std::unexpected(fmt::format(
            "invalid group length: expected a hyphen at {}, found `{}`", offset + i + 1, text[i]));
      }
    } else if (text[i] == '-') {
      return std::unexpected(
          fmt::format("invalid group count: unexpected hyphen at {}", offset + i + 1));
    } else if (hex_value(text[i]) < 0) {
      // Report the position in the text as given, not in the digits without hyphens.
      return std::unexpected(invalid_character(text[i], offset + i + 1));
    } else {
      hex += text[i];
    }
  }
  // The loop let through exactly 36 - 4 = 32 characters, all hex digits, so this call finds
  // nothing to reject.
  return parse_hex32(hex, offset);
}

}  // namespace

Uuid Uuid::new_v4() {
  std::array<std::uint8_t, 16> bytes{};
  secure_random_bytes(bytes);
  // These two lines set the version (4) and variant bits and leave the other 122 random: 0xff
  // becomes 0x4f in byte 6 and 0xbf in byte 8.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return Uuid(bytes);
}

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == 32) return parse_hex32(text, 0);
  if (text.size() == 36) return parse_hyphenated(text, 0);
  // A 38-character text without both braces falls through to the length error below.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return parse_hyphenated(text.substr(1, 36), 1);
  }
  if (text.size() == 45 && text.starts_with(kUrn)) return parse_hyphenated(text.substr(9), 9);
  return std::unexpected(fmt::format(
      "invalid length: expected length 32 for simple format, found {}", text.size()));
}

Uuid Uuid::parse_or_nil(std::string_view text) { return parse(text).value_or(Uuid()); }

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes_[i] >> 4];
    out += kHex[bytes_[i] & 0x0f];
  }
  return out;
}

bool Uuid::is_nil() const {
  for (auto b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

void secure_random_bytes(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // getrandom may be interrupted or deliver fewer bytes than asked, so each round continues
    // after what is already filled.
    ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "secure random source failed: errno %d\n", errno);
      std::abort();
    }
    filled += static_cast<std::size_t>(n);
  }
}

std::uint64_t secure_random_below(std::uint64_t bound) {
  // Also keeps a bound of 0 away from the modulo below.
  if (bound <= 1) return 0;
  // Rejection sampling keeps the draw uniform.
  const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % bound);
  while (true) {
    std::uint64_t v = 0;
    secure_random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&v), sizeof v));
    // `limit` is a multiple of `bound`, so each remainder is equally likely. For bound 10 it ends
    // in ...610, and the six values from there up to UINT64_MAX are drawn again.
    if (v < limit) return v % bound;
  }
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(time.time_since_epoch()).count();
  std::int64_t secs = ns_total / 1'000'000'000;
  std::int64_t nanos = ns_total % 1'000'000'000;
  // Division truncates towards zero, so times before 1970 need a borrow: -1 ns becomes second -1
  // with 999,999,999 ns, which is 23:59:59.999999999 on 1969-12-31.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return rfc3339_text(tm, nanos, 0);
}

std::string rfc3339_text(const std::tm& tm, std::int64_t nanos, long offset_seconds) {
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // 120,000,000 gives ".120", 1,500,000 gives ".001500" and 1,500 gives ".000001500".
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  // The sign is taken before the offset is made positive, so that hours and minutes print without
  // one of their own: -12600 gives "-03:30".
  const char sign = offset_seconds < 0 ? '-' : '+';
  if (offset_seconds < 0) offset_seconds = -offset_seconds;
  out += fmt::format("{}{:02}:{:02}", sign, offset_seconds / 3600, (offset_seconds % 3600) / 60);
  return out;
}

}  // namespace tovelin
