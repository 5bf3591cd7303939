/*
 * Checks UUID creation and parsing, UTC time formatting and bounded random numbers. Parsing
 * accepts several spellings but to_string writes only one, so the accepted forms are compared
 * after a round trip. Refused text gives a non-empty reason, while parse_or_nil turns the same
 * failure into the nil UUID.
 */
#include "core/ids.h"

#include <gtest/gtest.h>

#include <set>

namespace tovelin {
namespace {

TEST(UuidTest, NewIdsAreVersion4Random) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string s = Uuid::new_v4().to_string();
    ASSERT_EQ(s.size(), 36u);
    // In the 36-character form, index 14 opens the third group and holds the version. Index 19
    // opens the fourth group, where the variant bits 10xx leave only 8, 9, a or b.
    EXPECT_EQ(s[14], '4');
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(UuidTest, AcceptsTheUsualFormsAndWritesCanonicalLowerCase) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (std::string text : {std::string("67e55044-10b1-426f-9247-bb680e5fe0c8"),
                           std::string("67E55044-10B1-426F-9247-BB680E5FE0C8"),
                           std::string("67e5504410b1426f9247bb680e5fe0c8"),
                           std::string("{67e55044-10b1-426f-9247-bb680e5fe0c8}"),
                           std::string("urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8")}) {
    SCOPED_TRACE(text);
    auto parsed = Uuid::parse(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->to_string(), canonical);
  }
}

TEST(UuidTest, RefusesMalformedTextWithAReason) {
  // The last entry has braces but no hyphens: each is accepted in some form above, but not this
  // combination.
  for (std::string text : {"", "abc", "67e55044-10b1-426f-9247-bb680e5fe0cZ",
                           "67e55044+10b1-426f-9247-bb680e5fe0c8", "{67e5504410b1426f9247bb680e5fe0c8}"}) {
    SCOPED_TRACE(text);
    auto parsed = Uuid::parse(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_FALSE(parsed.error().empty());
  }
  EXPECT_TRUE(Uuid::parse_or_nil("not a uuid").is_nil());
  EXPECT_EQ(Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
}

TEST(TimeTest, Rfc3339UsesTheFewestFractionGroupsAndPlusZeroOffset) {
  using namespace std::chrono;
  system_clock::time_point base{seconds(1'800'000'000)};
  EXPECT_EQ(rfc3339_utc(base), "2027-01-15T08:00:00+00:00");
  // The fraction grows in groups of three digits, so 120 ms gives .120, 5 microseconds give
  // .000005, and a whole second has no fraction.
  EXPECT_EQ(rfc3339_utc(base + milliseconds(120)), "2027-01-15T08:00:00.120+00:00");
  EXPECT_EQ(rfc3339_utc(base + microseconds(5)), "2027-01-15T08:00:00.000005+00:00");
  EXPECT_EQ(rfc3339_utc(base + nanoseconds(7)), "2027-01-15T08:00:00.000000007+00:00");
}

TEST(RandomTest, BelowStaysInRange) {
  for (int i = 0; i < 1000; ++i) EXPECT_LT(secure_random_below(7), 7u);
  EXPECT_EQ(secure_random_below(1), 0u);
}

}  // namespace
}  // namespace tovelin
