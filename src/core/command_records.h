// Records that commands take as one structured JSON argument.
//
// Each record reads itself with `static std::expected<R, std::string> from_json(const Json&)`, the
// form the dispatcher's Args::record<R> calls. The error text is the JSON reader's message, which
// the dispatcher wraps into its argument-error reply; these failures are not AppError values and
// are never logged as app_error.
//
// Reading rules, the same for every record:
//   - An object is read key by key in the order the keys arrive; keys that are not fields are
//     skipped whatever they hold. A value of the wrong JSON type fails at once with
//     "invalid type: <found>, expected <what>" (found e.g. `null`, `integer `5``,
//     `string "x"`, `map`, `sequence`). After the last key, the first required field (in field
//     order) that is absent fails with "missing field `<name>`".
//   - An optional field given as null is the same as an absent one, except `headers`, which must
//     be an object when present (an absent `headers` is an empty map).
//   - An array holds the field values in field order and must have exactly as many elements as
//     the record has fields: fewer fail with "invalid length <n>, expected struct <Name> with
//     <count> elements", more with "invalid length <n>, expected fewer elements in array".
//   - Any other value fails with "invalid type: <found>, expected struct <Name>".
//   - UUID fields must be strings ("expected a formatted UUID string"); the text may be
//     hyphenated, 32 hex digits, braced or behind "urn:uuid:", in either case; otherwise
//     "UUID parsing failed: <reason>". Ids are kept as values and written back in canonical
//     lower-case form.
//   - Integers: `duration_seconds` must be an integer in the signed 64-bit range; a fraction is a
//     type error, a larger whole number "invalid value: integer `<n>`, expected i64".
//
// json_describe and json_type_error are the reader's wording, for other readers that must match.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids.h"
#include "core/json.h"

namespace tovelin {

// How a JSON value is named in reader errors: null, boolean `true`, integer `-1`,
// floating point `12.5`, string "abc", sequence, map.
std::string json_describe(const Json& value);
// "invalid type: <json_describe(found)>, expected <expected>".
std::string json_type_error(const Json& found, std::string_view expected);

using HeaderMap = std::map<std::string, std::string>;

// The `request` argument of start_recording. Only `source` is required.
struct StartRequest {
  std::optional<std::string> title;
  std::string source;
  std::optional<Uuid> entity_id;
  std::optional<std::string> microphone_device_id;
  std::optional<std::string> output_device_id;
  std::optional<std::string> detected_platform;

  static std::expected<StartRequest, std::string> from_json(const Json& value);
};

// The `request` argument of http_request.
struct HttpRequestIn {
  std::string method;
  std::string url;
  HeaderMap headers;
  std::optional<std::string> body;

  static std::expected<HttpRequestIn, std::string> from_json(const Json& value);
};

// The `request` argument of http_put_upload_buffer. Its JSON key for the id is `bufferId`.
struct HttpPutBufferIn {
  std::string buffer_id;
  std::string url;
  HeaderMap headers;

  static std::expected<HttpPutBufferIn, std::string> from_json(const Json& value);
};

// One meeting of the offline meeting list: an element of the `meetings` argument of
// cache_meetings, and one row of local_meeting_cache (see settings_store.h).
struct CachedMeeting {
  Uuid meeting_id;
  std::string title;
  std::optional<std::string> entity_name;
  std::string status;
  std::optional<std::string> started_at;
  std::int64_t duration_seconds = 0;
  std::optional<std::string> cached_summary;
  bool audio_available = false;
  std::optional<Uuid> local_session_id;

  static std::expected<CachedMeeting, std::string> from_json(const Json& value);
  // The nine members in field order; ids in canonical text, absent optionals as null.
  Json to_json() const;

  bool operator==(const CachedMeeting&) const = default;
};

}  // namespace tovelin
