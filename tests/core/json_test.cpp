/*
 * Checks JSON parsing with a nesting limit. Input within the limit comes back whole; deeper input
 * comes back cut, with too_deep holding the path to the cut; text that is not JSON gives a
 * discarded value. The tests copy and dump what was kept, because both recurse and would be at
 * risk on very deep values.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovelin {
namespace {

// Wraps inner in the given number of arrays: nested(2) gives [[1]].
std::string nested(std::size_t levels, std::string_view inner = "1") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

TEST(BoundedJson, ValuesWithinTheLimitAreParsedWhole) {
  // The root object and args use up two levels, so the arrays may add kMaxMessageDepth - 2 and the
  // text sits exactly at the limit.
  const std::string text = R"({"kind":"invoke","args":{"a":)" + nested(kMaxMessageDepth - 2) + "}}";
  BoundedJson parsed = parse_json_bounded(text);
  ASSERT_FALSE(parsed.too_deep);
  ASSERT_TRUE(parsed.value.is_object());
  Json copy = parsed.value;  // copies recurse: only values within the limit may be copied
  EXPECT_EQ(copy, parsed.value);
  EXPECT_EQ(dump_json(copy), text);
}

TEST(BoundedJson, AValueNestedTooDeepIsCutAndItsPlaceNamed) {
  struct Case {
    std::string text;
    std::vector<std::string> where;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"invoke","args":{"s":"x","n":)" + nested(50000) + "}}", {"args", "n"}},
      {R"({"args":{"n":)" + nested(kMaxMessageDepth - 1) + "}}", {"args", "n"}},
      {R"({"payload":{"a":[{"b":)" + nested(50000, R"({"c":1})") + "}]}}", {"payload", "a", "", "b"}},
      {nested(50000), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    BoundedJson parsed = parse_json_bounded(c.text);
    ASSERT_TRUE(parsed.too_deep);
    // Only the start of the path is compared, since it may run on into the nested arrays. An array
    // step appears in it as an empty string.
    ASSERT_GE(parsed.too_deep->size(), c.where.size());
    EXPECT_EQ(std::vector<std::string>(parsed.too_deep->begin(),
                                       parsed.too_deep->begin() + static_cast<long>(c.where.size())),
              c.where);
    Json copy = parsed.value;  // what was kept is shallow enough to copy and write
    (void)dump_json(copy);
  }
  BoundedJson kept = parse_json_bounded(R"({"kind":"invoke","command":"echo","args":{"s":"x","n":)" +
                                        nested(50000) + "}}");
  EXPECT_EQ(kept.value["command"], "echo");
  EXPECT_EQ(kept.value["args"]["s"], "x");
  // A member whose own value is the level too deep is left out, not kept as a placeholder.
  BoundedJson member = parse_json_bounded(R"({"a":{"b":)" + nested(kMaxMessageDepth) + "}}",
                                          kMaxMessageDepth);
  ASSERT_TRUE(member.too_deep);
  (void)dump_json(member.value);
  // With a limit of 3, the root, a and b take the three levels. The array under c would be the
  // fourth, so c is dropped and b stays as an empty object.
  BoundedJson direct = parse_json_bounded(R"({"a":{"b":{"c":[1]}}})", 3);
  ASSERT_TRUE(direct.too_deep);
  EXPECT_EQ(direct.value, Json::parse(R"({"a":{"b":{}}})"));
}

TEST(BoundedJson, TextThatIsNotJsonIsDiscarded) {
  for (const std::string& text : std::vector<std::string>{"", "not json", "[1,", nested(50000).substr(1)}) {
    EXPECT_TRUE(parse_json_bounded(text).value.is_discarded()) << text.substr(0, 20);
  }
}

}  // namespace
}  // namespace tovelin
