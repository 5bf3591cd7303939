// Unicode text helpers over UTF-8 strings.
//
// Every function takes UTF-8 and gives UTF-8; to_valid_utf8 is the door for bytes of unknown
// quality (window titles, executable names): each ill-formed sequence becomes one U+FFFD. The
// others assume valid input and treat an ill-formed sequence the same way. Whitespace is the
// Unicode White_Space property; lower-casing is the full (context-sensitive, possibly
// length-changing) Unicode mapping of the root locale. Pure functions, safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tovelin {

std::string to_valid_utf8(std::string_view bytes);
// ISO 8859-1 bytes (the X11 STRING type) to UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

std::string unicode_lower(std::string_view text);

bool is_unicode_whitespace(char32_t c);
std::string_view trim_unicode_whitespace(std::string_view text);
// The words between runs of whitespace; never an empty one.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// Decodes the scalar value that starts at text[i] and moves i past it; an ill-formed sequence
// reads as U+FFFD and i moves past its maximal ill-formed part.
char32_t next_scalar(std::string_view text, std::size_t& i);

// Number of Unicode scalar values.
std::size_t scalar_count(std::string_view text);
// The longest prefix holding at most `count` scalar values.
std::string_view scalar_prefix(std::string_view text, std::size_t count);

}  // namespace tovelin
