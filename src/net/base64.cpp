/*
 * Converts between bytes and Base64 text in blocks of three bytes and four symbols, each packed
 * into one 24-bit number. Decoding builds its lookup table from the same alphabet that encoding
 * indexes, so the two directions cannot drift apart. The decoder returns an error at the first bad
 * block and never hands out partial output.
 */
#include "net/base64.h"

#include <fmt/core.h>

#include <array>

namespace tovelin::net {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet at compile time. Bytes outside it keep -1, which the decoder reads as an
// invalid symbol.
constexpr std::array<int, 256> make_table() {
  std::array<int, 256> table{};
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  }
  return table;
}
constexpr auto kTable = make_table();

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::unexpected(fmt::format("invalid length {}", text.size()));
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t block = 0; block < text.size(); block += 4) {
    const bool last = block + 4 == text.size();
    int values[4];
    int padding = 0;
    for (int i = 0; i < 4; ++i) {
      const std::size_t offset = block + static_cast<std::size_t>(i);
      const auto c = static_cast<unsigned char>(text[offset]);
      // Padding is accepted only in the last two places of the final block. Its zero value keeps
      // the 24-bit number well defined.
      if (c == '=' && last && i >= 2) {
        values[i] = 0;
        ++padding;
        continue;
      }
      if (c == '=' || padding > 0) return std::unexpected(fmt::format("invalid padding at offset {}", offset));
      values[i] = kTable[c];
      if (values[i] < 0) {
        return std::unexpected(fmt::format("invalid symbol {} at offset {}", c, offset));
      }
    }
    if (padding == 1 && text[block + 3] != '=') {
      return std::unexpected(fmt::format("invalid padding at offset {}", block + 3));
    }
    const unsigned bits = (static_cast<unsigned>(values[0]) << 18) |
                          (static_cast<unsigned>(values[1]) << 12) |
                          (static_cast<unsigned>(values[2]) << 6) | static_cast<unsigned>(values[3]);
    // Bits of the last symbol that no output byte uses must be zero.
    if ((padding == 2 && (bits & 0xFFFF) != 0) || (padding == 1 && (bits & 0xFF) != 0)) {
      // The offset names the last real symbol. "TWE=" decodes to "Ma", but "TWF=" leaves 0x40 in
      // the unused low byte and is refused at offset 2.
      return std::unexpected(fmt::format("invalid last symbol at offset {}", block + 3 - padding));
    }
    out += static_cast<char>((bits >> 16) & 0xFF);
    if (padding < 2) out += static_cast<char>((bits >> 8) & 0xFF);
    if (padding < 1) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned bits = (unsigned{bytes[i]} << 16) | (unsigned{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(bits >> 18) & 0x3F];
    out += kAlphabet[(bits >> 12) & 0x3F];
    out += kAlphabet[(bits >> 6) & 0x3F];
    out += kAlphabet[bits & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The second byte is read only if it exists. One byte "M" becomes "TQ==", two bytes "Ma"
    // become "TWE=".
    const unsigned bits = (unsigned{bytes[i]} << 16) | (rest == 2 ? unsigned{bytes[i + 1]} << 8 : 0u);
    out += kAlphabet[(bits >> 18) & 0x3F];
    out += kAlphabet[(bits >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(bits >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

}  // namespace tovelin::net
