// JSON values used across the program. Field order is part of the contract of every record the
// UI receives, so the ordered flavour is the default everywhere.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovelin {

using Json = nlohmann::ordered_json;

// Messages from outside the process (a page's command call, a second start's arguments) are
// parsed with a nesting limit: copying, comparing or writing a value recurses once per level, so
// a value nested thousands of levels deep would overflow the stack. The top-level value counts as
// the first level.
inline constexpr std::size_t kMaxMessageDepth = 32;

struct BoundedJson {
  Json value;  // discarded when the text is not JSON
  // Set when a value nested deeper than the limit: the keys of the members that hold it, from the
  // top (an array level adds an empty key). That value was not built; the rest of `value` was.
  std::optional<std::vector<std::string>> too_deep;
};

// Parses without recursion and without throwing; nothing deeper than max_depth levels is built.
BoundedJson parse_json_bounded(std::string_view text, std::size_t max_depth = kMaxMessageDepth);

// Serialises without throwing: invalid UTF-8 in a text is replaced, never an exception.
inline std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tovelin
