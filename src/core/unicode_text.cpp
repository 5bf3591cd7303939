/*
 * Decodes, cleans, lower-cases, trims and splits UTF-8 with ICU's macros and case map. The
 * cleaning, splitting, counting and prefix loops all step forward through next_scalar, so they
 * agree on where a damaged sequence ends. Trimming, splitting and prefixing return views into the
 * caller's buffer, which must outlive them. ICU's offsets here are signed 32-bit, so texts must
 * stay below 2 GiB.
 */
#include "core/unicode_text.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace tovelin {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_utf8(std::string& out, char32_t c) {
  char buffer[4];
  std::int32_t length = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<std::uint8_t*>(buffer), length, 4, static_cast<UChar32>(c), error);
  // A surrogate or a value above 0x10FFFF sets error and leaves length at 0, so the three
  // replacement bytes start at the front of the buffer.
  if (error) {
    U8_APPEND_UNSAFE(reinterpret_cast<std::uint8_t*>(buffer), length, kReplacement);
  }
  out.append(buffer, static_cast<std::size_t>(length));
}

}  // namespace

char32_t next_scalar(std::string_view text, std::size_t& i) {
  std::int32_t pos = static_cast<std::int32_t>(i);
  UChar32 c = 0;
  // Needs i < text.size(). U8_NEXT moves pos by at least one byte even on bad input, which is what
  // ends the callers' loops. For the bytes C3 28, c is negative and pos becomes 1, so the 28 is
  // read next as "(".
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), pos,
          static_cast<std::int32_t>(text.size()), c);
  i = static_cast<std::size_t>(pos);
  return c < 0 ? kReplacement : static_cast<char32_t>(c);
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto start = i;
    char32_t c = next_scalar(bytes, i);
    // A genuine U+FFFD in the input also comes this way and is re-encoded to the same three bytes.
    if (c == kReplacement) {
      append_utf8(out, c);
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Latin-1 byte values equal their code points, so E9 becomes C3 A9. Reading through unsigned
  // char keeps bytes from 80 up from turning negative.
  for (unsigned char b : bytes)
    append_utf8(out, b);
  return out;
}

std::string unicode_lower(std::string_view text) {
  // Plain ASCII (every executable name and most titles) lower-cases byte by byte to the same
  // result as the full mapping, without the case map's buffers.
  if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::string valid = to_valid_utf8(text);
  if (valid.empty())
    return valid;
  // One case map per thread: opening one looks the locale up, and a map is not to be shared.
  struct CloseMap {
    void operator()(UCaseMap* m) const { ucasemap_close(m); }
  };
  // Runs on a thread's first call that gets this far. A failed open leaves a null map for the rest
  // of that thread, and its non-ASCII texts then come back cleaned but not lower-cased.
  thread_local std::unique_ptr<UCaseMap, CloseMap> map = [] {
    UErrorCode open_status = U_ZERO_ERROR;
    UCaseMap* opened = ucasemap_open("", 0, &open_status);
    if (U_FAILURE(open_status) && opened != nullptr) {
      ucasemap_close(opened);
      opened = nullptr;
    }
    return std::unique_ptr<UCaseMap, CloseMap>(opened);
  }();
  if (!map)
    return valid;
  UErrorCode status = U_ZERO_ERROR;
  // Spare room for mappings that grow: U+0130 takes two bytes, its lower-case form three.
  std::string out(valid.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    std::int32_t length =
        ucasemap_utf8ToLower(map.get(), out.data(), static_cast<std::int32_t>(out.size()),
                             valid.data(), static_cast<std::int32_t>(valid.size()), &status);
    // On overflow ICU still returns the full length needed, so the second attempt gets a buffer of
    // exactly that size. The status is reset first because ICU does nothing when handed a failure
    // code.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status))
      return valid;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return valid;
}

bool is_unicode_whitespace(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    // Decodes through a copy, so begin stays on the first non-whitespace scalar when the loop
    // breaks.
    std::size_t next = begin;
    if (!is_unicode_whitespace(next_scalar(text, next)))
      break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last scalar value.
    std::int32_t pos = static_cast<std::int32_t>(end);
    UChar32 c = 0;
    // Passing begin as the lower bound keeps the backward step out of the part already trimmed. An
    // ill-formed tail gives a negative c and counts as text, so it is kept.
    U8_PREV(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<std::int32_t>(begin),
            pos, c);
    if (c < 0 || !is_unicode_whitespace(static_cast<char32_t>(c)))
      break;
    end = static_cast<std::size_t>(pos);
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t word_start = 0;
  bool in_word = false;
  while (i < text.size()) {
    std::size_t start = i;
    bool space = is_unicode_whitespace(next_scalar(text, i));
    // A word ends at the offset where the whitespace starts: "ab  c" pushes bytes 0 to 2, then the
    // tail from 4 after the loop.
    if (space && in_word) {
      words.push_back(text.substr(word_start, start - word_start));
      in_word = false;
    } else if (!space && !in_word) {
      word_start = start;
      in_word = true;
    }
  }
  if (in_word)
    words.push_back(text.substr(word_start));
  return words;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count)
    next_scalar(text, i);
  return count;
}

std::string_view scalar_prefix(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  // Stops on a scalar boundary, so no character is cut in half; a count beyond the text's length
  // gives the whole text.
  for (std::size_t n = 0; n < count && i < text.size(); ++n)
    next_scalar(text, i);
  return text.substr(0, i);
}

}  // namespace tovelin
