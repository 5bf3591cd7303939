#include "core/unicode_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tovelin {
namespace {

TEST(UnicodeText, LowerCasingIsTheFullMapping) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Zoom Meeting", "zoom meeting"},
      {"AZ@[`{ 09.EXE", "az@[`{ 09.exe"},  // plain ASCII: only A to Z change
      {"ÀÉÎ Ünïcödé", "àéî ünïcödé"},
      {"פגישת Zoom", "פגישת zoom"},             // Hebrew has no case
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},  // dotted capital I: two scalar values
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // final sigma
      {"\xE2\x84\xAA", "k"},                                                     // Kelvin sign
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

TEST(UnicodeText, IllFormedBytesBecomeOneReplacementEach) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\xE2\x82", "a\xEF\xBF\xBD"},  // a truncated sequence is one maximal part
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"ok \xD7\xA9", "ok \xD7\xA9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(to_valid_utf8(c.in), c.out) << c.in;
  EXPECT_EQ(unicode_lower("A\xFF"), "a\xEF\xBF\xBD");
  EXPECT_EQ(latin1_to_utf8("R\xE9union"), "Réunion");
}

TEST(UnicodeText, WhitespaceIsTheUnicodeProperty) {
  // No-break space, em space and ideographic space count; zero-width space does not.
  EXPECT_EQ(trim_unicode_whitespace("\xC2\xA0\xE2\x80\x83 Weekly sync\t\xE3\x80\x80"),
            "Weekly sync");
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(trim_unicode_whitespace(" \t "), "");
  auto words = split_unicode_whitespace("  a\xC2\xA0\xC2\xA0 b\nc  ");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], "a");
  EXPECT_EQ(words[1], "b");
  EXPECT_EQ(words[2], "c");
  EXPECT_TRUE(split_unicode_whitespace(" \xE2\x80\x83 ").empty());
}

TEST(UnicodeText, CountsAndCutsScalarValuesNotBytes) {
  std::string hebrew = "שלום";  // 4 scalar values, 8 bytes
  EXPECT_EQ(scalar_count(hebrew), 4u);
  EXPECT_EQ(scalar_prefix(hebrew, 2), "של");
  EXPECT_EQ(scalar_prefix(hebrew, 10), hebrew);
  EXPECT_EQ(scalar_count(""), 0u);
}

}  // namespace
}  // namespace tovelin
