// JSON values used across the program. Field order is part of the contract of every record the
// UI receives, so the ordered flavour is the default everywhere.
#pragma once

#include <nlohmann/json.hpp>

namespace tovelin {

using Json = nlohmann::ordered_json;

// Serialises without throwing: invalid UTF-8 in a text is replaced, never an exception.
inline std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tovelin
