/*
 * Turns JSON values into typed request and cache records, and explains in text why a value does
 * not fit. Each record has a table of FieldRule entries that pair a key with a small reader; the
 * from_json functions hand their table to read_record, which walks an object by key or an array by
 * position. The first reader that fails ends the parse, and its message is passed up unchanged.
 * The type messages are built by json_type_error, which describes the value that was found.
 */
#include "core/command_records.h"

#include <fmt/core.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace tovelin {
namespace {

using Error = std::expected<void, std::string>;

// Quotes a string for an error message, escaping quotes, backslashes and control characters. The
// loop variable is unsigned so that UTF-8 bytes from 0x80 up are copied as they are instead of
// comparing as negative and being escaped.
std::string debug_quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string float_text(double v) {
  std::string s = fmt::format("{}", v);
  // Keeps a whole float distinct from an integer in messages: 5 becomes 5.0, while 2.5, 1e+20 and
  // inf stay as they are.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // n: inf and nan
  return s;
}

Error type_error(const Json& found, std::string_view expected) {
  return std::unexpected(json_type_error(found, expected));
}

// ---- field readers ----

Error read_string(const Json& v, std::string& out) {
  if (!v.is_string()) return type_error(v, "a string");
  out = v.get<std::string>();
  return {};
}

// Null clears the field and is no error, so for an object an explicit null and an absent key give
// the same record. A value of another type is still refused.
Error read_optional_string(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::string s;
  if (auto r = read_string(v, s); !r) return r;
  out = std::move(s);
  return {};
}

// A value that is not a string gives a type error; a string that does not parse gives the parser's
// own reason after a fixed prefix.
Error read_uuid(const Json& v, Uuid& out) {
  if (!v.is_string()) return type_error(v, "a formatted UUID string");
  auto parsed = Uuid::parse(v.get_ref<const std::string&>());
  if (!parsed) return std::unexpected("UUID parsing failed: " + parsed.error());
  out = *parsed;
  return {};
}

Error read_optional_uuid(const Json& v, std::optional<Uuid>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  Uuid id;
  if (auto r = read_uuid(v, id); !r) return r;
  out = id;
  return {};
}

Error read_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return type_error(v, "a boolean");
  out = v.get<bool>();
  return {};
}

Error read_i64(const Json& v, std::int64_t& out) {
  // Tested first because is_number_integer() is also true for unsigned values. Without this branch
  // 9223372036854775808, one past the largest i64, would turn negative instead of being refused.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", n));
    }
    out = static_cast<std::int64_t>(n);
    return {};
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return {};
  }
  // Floats end here too, even whole ones: 5.0 is reported as a floating point value and not
  // converted.
  return type_error(v, "i64");
}

Error read_headers(const Json& v, HeaderMap& out) {
  if (!v.is_object()) return type_error(v, "a map");
  // Filled on the side, so the record's headers stay untouched if a later value is not a string.
  // Null is refused here, unlike in the optional readers; to send no headers, leave the key out or
  // give an empty object.
  HeaderMap headers;
  for (const auto& [name, value] : v.items()) {
    if (!value.is_string()) return type_error(value, "a string");
    headers[name] = value.get<std::string>();
  }
  out = std::move(headers);
  return {};
}

// ---- the record reader ----

template <class R>
struct FieldRule {
  // The JSON key, which may differ from the member that the reader fills. `required` counts for
  // objects only. `read` is a plain function pointer, so the lambdas in the tables must not
  // capture anything.
  std::string_view name;
  bool required;
  Error (*read)(const Json&, R&);
};

// Builds a record from an object or an array, using the table for both. In an object, unknown keys
// are ignored and absent optional fields keep their initial value. In an array, the table order is
// the position order and every position must be present.
template <class R, std::size_t N>
std::expected<R, std::string> read_record(const Json& value, std::string_view struct_name,
                                          const FieldRule<R> (&fields)[N]) {
  R record{};
  if (value.is_object()) {
    bool set[N] = {};
    for (const auto& [key, element] : value.items()) {
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].name != key) continue;
        // A parsed object holds each key once, so a field cannot arrive twice here.
        if (auto r = fields[i].read(element, record); !r) return std::unexpected(r.error());
        set[i] = true;
        break;
      }
    }
    // Runs after all present fields were read, so a badly typed field is reported before a missing
    // one.
    for (std::size_t i = 0; i < N; ++i) {
      if (!set[i] && fields[i].required) {
        return std::unexpected(fmt::format("missing field `{}`", fields[i].name));
      }
    }
    return record;
  }
  if (value.is_array()) {
    for (std::size_t i = 0; i < N; ++i) {
      // Optional fields count here as well: a two-element array for StartRequest fails at index 2
      // with "invalid length 2, expected struct StartRequest with 6 elements".
      if (i >= value.size()) {
        return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements",
                                           i, struct_name, N));
      }
      if (auto r = fields[i].read(value[i], record); !r) return std::unexpected(r.error());
    }
    // Surplus elements are reported only after the first N were read, so an error in one of those
    // comes first.
    if (value.size() > N) {
      return std::unexpected(
          fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    return record;
  }
  return std::unexpected(json_type_error(value, fmt::format("struct {}", struct_name)));
}

// Reordering these entries, or inserting one before the end, changes what the array form means;
// this holds for the tables below too.
constexpr FieldRule<StartRequest> kStartRequestFields[] = {
    {"title", false, [](const Json& v, StartRequest& r) { return read_optional_string(v, r.title); }},
    {"source", true, [](const Json& v, StartRequest& r) { return read_string(v, r.source); }},
    {"entity_id", false,
     [](const Json& v, StartRequest& r) { return read_optional_uuid(v, r.entity_id); }},
    {"microphone_device_id", false,
     [](const Json& v, StartRequest& r) { return read_optional_string(v, r.microphone_device_id); }},
    {"output_device_id", false,
     [](const Json& v, StartRequest& r) { return read_optional_string(v, r.output_device_id); }},
    {"detected_platform", false,
     [](const Json& v, StartRequest& r) { return read_optional_string(v, r.detected_platform); }},
};

constexpr FieldRule<HttpRequestIn> kHttpRequestInFields[] = {
    {"method", true, [](const Json& v, HttpRequestIn& r) { return read_string(v, r.method); }},
    {"url", true, [](const Json& v, HttpRequestIn& r) { return read_string(v, r.url); }},
    {"headers", false, [](const Json& v, HttpRequestIn& r) { return read_headers(v, r.headers); }},
    {"body", false, [](const Json& v, HttpRequestIn& r) { return read_optional_string(v, r.body); }},
};

// The key is bufferId although the member is buffer_id; an object with the key buffer_id fails as
// missing bufferId.
constexpr FieldRule<HttpPutBufferIn> kHttpPutBufferInFields[] = {
    {"bufferId", true, [](const Json& v, HttpPutBufferIn& r) { return read_string(v, r.buffer_id); }},
    {"url", true, [](const Json& v, HttpPutBufferIn& r) { return read_string(v, r.url); }},
    {"headers", false,
     [](const Json& v, HttpPutBufferIn& r) { return read_headers(v, r.headers); }},
};

// The keys must match those written by CachedMeeting::to_json, or a stored record no longer reads
// back.
constexpr FieldRule<CachedMeeting> kCachedMeetingFields[] = {
    {"meeting_id", true, [](const Json& v, CachedMeeting& r) { return read_uuid(v, r.meeting_id); }},
    {"title", true, [](const Json& v, CachedMeeting& r) { return read_string(v, r.title); }},
    {"entity_name", false,
     [](const Json& v, CachedMeeting& r) { return read_optional_string(v, r.entity_name); }},
    {"status", true, [](const Json& v, CachedMeeting& r) { return read_string(v, r.status); }},
    {"started_at", false,
     [](const Json& v, CachedMeeting& r) { return read_optional_string(v, r.started_at); }},
    {"duration_seconds", true,
     [](const Json& v, CachedMeeting& r) { return read_i64(v, r.duration_seconds); }},
    {"cached_summary", false,
     [](const Json& v, CachedMeeting& r) { return read_optional_string(v, r.cached_summary); }},
    {"audio_available", true,
     [](const Json& v, CachedMeeting& r) { return read_bool(v, r.audio_available); }},
    {"local_session_id", false,
     [](const Json& v, CachedMeeting& r) { return read_optional_uuid(v, r.local_session_id); }},
};

Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// Names a value for error messages. Scalars are shown with their content, strings in full, while
// arrays and objects are named by kind only. For example, true gives "boolean `true`".
std::string json_describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Json::value_t::string: return "string " + debug_quoted(value.get<std::string>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    // Leaves the switch for the fallback text below; with no default label, the compiler can warn
    // about a kind that is not handled.
    case Json::value_t::discarded: break;
  }
  return "unknown value";
}

std::string json_type_error(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_describe(found), expected);
}

// The name passed here appears only in error texts, such as "invalid type: null, expected struct
// StartRequest".
std::expected<StartRequest, std::string> StartRequest::from_json(const Json& value) {
  return read_record(value, "StartRequest", kStartRequestFields);
}

std::expected<HttpRequestIn, std::string> HttpRequestIn::from_json(const Json& value) {
  return read_record(value, "HttpRequestIn", kHttpRequestInFields);
}

std::expected<HttpPutBufferIn, std::string> HttpPutBufferIn::from_json(const Json& value) {
  return read_record(value, "HttpPutBufferIn", kHttpPutBufferInFields);
}

std::expected<CachedMeeting, std::string> CachedMeeting::from_json(const Json& value) {
  return read_record(value, "CachedMeeting", kCachedMeetingFields);
}

// Writes every key, with null for an empty optional, which from_json reads back as empty. Both ids
// are written as strings, the form read_uuid expects.
Json CachedMeeting::to_json() const {
  Json out = Json::object();
  out["meeting_id"] = meeting_id.to_string();
  out["title"] = title;
  out["entity_name"] = optional_json(entity_name);
  out["status"] = status;
  out["started_at"] = optional_json(started_at);
  out["duration_seconds"] = duration_seconds;
  out["cached_summary"] = optional_json(cached_summary);
  out["audio_available"] = audio_available;
  out["local_session_id"] =
      local_session_id ? Json(local_session_id->to_string()) : Json(nullptr);
  return out;
}

}  // namespace tovelin
