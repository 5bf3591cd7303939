#include "core/json.h"

#include <algorithm>

namespace tovelin {

namespace {

// The parser leaves a placeholder where an object member's value was skipped; values here nest
// no deeper than the limit, so the recursion is bounded.
void erase_skipped(Json& value) {
  if (!value.is_structured()) return;
  for (auto it = value.begin(); it != value.end();) {
    if (it->is_discarded()) {
      it = value.erase(it);
    } else {
      erase_skipped(*it);
      ++it;
    }
  }
}

}  // namespace

BoundedJson parse_json_bounded(std::string_view text, std::size_t max_depth) {
  BoundedJson out;
  // The key of the current member of each open container ("" in an array).
  std::vector<std::string> keys;
  auto limit = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    const auto level = static_cast<std::size_t>(depth);
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        keys.resize(std::min(level, max_depth));
        if (level >= max_depth) {
          if (!out.too_deep) out.too_deep = keys;
          return false;  // the parser skips the container without building it
        }
        keys.emplace_back();
        return true;
      case Json::parse_event_t::key:
        if (level >= 1 && level <= keys.size() && parsed.is_string()) {
          keys[level - 1] = parsed.get_ref<const std::string&>();
        }
        return true;
      default:
        return true;
    }
  };
  out.value = Json::parse(text.begin(), text.end(), limit, false);
  if (out.too_deep && !out.value.is_discarded()) erase_skipped(out.value);
  return out;
}

}  // namespace tovelin
