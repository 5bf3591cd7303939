/*
 * Checks how the records passed to and from commands are read from JSON and, for cached meetings,
 * written back. Each reader takes either an object with named keys or an array with the fields in
 * order, and on failure returns a message whose exact wording is tested. Most of the work is in
 * tables that pair a JSON text with its message. The remaining tests read good input and look at
 * the fields, including which may be absent, which may be null and how identifiers are normalised.
 */
#include "core/command_records.h"

#include <gtest/gtest.h>

namespace tovelin {
namespace {

// Reads the text as an R and returns the reader's message, or "<ok>", which no message in the
// tables equals. The text itself must be valid JSON, since Json::parse throws otherwise.
template <class R>
std::string error_of(std::string_view json_text) {
  auto r = R::from_json(Json::parse(json_text));
  return r ? std::string("<ok>") : r.error();
}

struct ErrorCase {
  std::string json;
  std::string error;
};

TEST(StartRequestTest, ReaderErrorsAreTheReadersMessages) {
  // In the array form the position decides the field: title first, source second. Five elements
  // are too few and seven too many, each with its own message, and a null in second place fails as
  // a source. Number messages keep the notation, so 2.0 is reported as a floating point and not as
  // the integer 2.
  const std::vector<ErrorCase> cases = {
      {R"({"title":"x"})", "missing field `source`"},
      {R"({})", "missing field `source`"},
      {R"({"source":null})", "invalid type: null, expected a string"},
      {R"({"source":5})", "invalid type: integer `5`, expected a string"},
      {R"({"source":-5})", "invalid type: integer `-5`, expected a string"},
      {R"({"source":"m","title":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"source":"m","title":1.5})", "invalid type: floating point `1.5`, expected a string"},
      {R"({"source":"m","title":2.0})", "invalid type: floating point `2.0`, expected a string"},
      {R"({"source":"m","title":[]})", "invalid type: sequence, expected a string"},
      {R"({"source":"m","title":{}})", "invalid type: map, expected a string"},
      {R"({"source":"m","entity_id":7})", "invalid type: integer `7`, expected a formatted UUID string"},
      {R"({"source":"m","entity_id":"abc"})",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 3"},
      // A type error in a key before the missing field is reported first.
      {R"({"title":1})", "invalid type: integer `1`, expected a string"},
      {R"(["t","m",null,null,null])", "invalid length 5, expected struct StartRequest with 6 elements"},
      {R"([])", "invalid length 0, expected struct StartRequest with 6 elements"},
      {R"(["t","m",null,null,null,null,null])", "invalid length 7, expected fewer elements in array"},
      {R"(["t",null,null,null,null,null])", "invalid type: null, expected a string"},
      {R"("manual")", "invalid type: string \"manual\", expected struct StartRequest"},
      {R"("say \"hi\"\n")", "invalid type: string \"say \\\"hi\\\"\\n\", expected struct StartRequest"},
      {R"(null)", "invalid type: null, expected struct StartRequest"},
      {R"(3)", "invalid type: integer `3`, expected struct StartRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(error_of<StartRequest>(c.json), c.error);
  }
}

TEST(StartRequestTest, OptionalFieldsMayBeAbsentOrNullAndUnknownKeysAreIgnored) {
  auto only_source = StartRequest::from_json(Json::parse(R"({"source":"manual"})"));
  ASSERT_TRUE(only_source.has_value()) << only_source.error();
  EXPECT_EQ(only_source->source, "manual");
  EXPECT_FALSE(only_source->title || only_source->entity_id || only_source->microphone_device_id ||
               only_source->output_device_id || only_source->detected_platform);

  // The unknown key comes first and holds nested values, so the reader has to pass over it whole
  // before it reaches the known ones.
  auto full = StartRequest::from_json(Json::parse(
      R"({"extra":[1,{"a":2}],"title":"T","source":"detected","entity_id":null,
          "microphone_device_id":"mic","output_device_id":null,"detected_platform":"zoom"})"));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->title, "T");
  EXPECT_FALSE(full->entity_id);
  EXPECT_EQ(full->microphone_device_id, "mic");
  EXPECT_FALSE(full->output_device_id);
  EXPECT_EQ(full->detected_platform, "zoom");

  // Braces and capital letters are accepted on input, while to_string gives the plain lower-case
  // form.
  auto upper = StartRequest::from_json(
      Json::parse(R"({"source":"m","entity_id":"{67E55044-10B1-426F-9247-BB680E5FE0C8}"})"));
  ASSERT_TRUE(upper.has_value()) << upper.error();
  EXPECT_EQ(upper->entity_id->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");

  // All six places must be filled in this form, so an optional field that is not set is written as
  // null and cannot be left out.
  auto array = StartRequest::from_json(Json::parse(R"(["T","manual",null,null,null,null])"));
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(array->title, "T");
  EXPECT_EQ(array->source, "manual");
  EXPECT_FALSE(array->entity_id);
}

TEST(HttpRecordsTest, HeadersAreAnOptionalMapOfStringsButNeverNull) {
  auto minimal = HttpRequestIn::from_json(Json::parse(R"({"method":"GET","url":"https://a/"})"));
  ASSERT_TRUE(minimal.has_value()) << minimal.error();
  // Absent headers become an empty map, so callers need no test for presence. An explicit null is
  // refused in the table below, in contrast to the optional strings, which take null as absent.
  EXPECT_TRUE(minimal->headers.empty());
  EXPECT_FALSE(minimal->body);

  auto full = HttpRequestIn::from_json(Json::parse(
      R"({"method":"POST","url":"u","headers":{"b":"2","a":"1"},"body":"{}"})"));
  ASSERT_TRUE(full.has_value()) << full.error();
  // The headers were sent with b before a; the comparison looks at the entries, not at the order
  // of arrival.
  EXPECT_EQ(full->headers, (HeaderMap{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(full->body, "{}");

  // The array order is buffer id, address, headers. Headers may be left out of an object but not
  // out of this form, as the two-element case below shows.
  auto put = HttpPutBufferIn::from_json(Json::parse(R"(["id-1","https://s/",{"x":"y"}])"));
  ASSERT_TRUE(put.has_value()) << put.error();
  EXPECT_EQ(put->buffer_id, "id-1");
  EXPECT_EQ(put->headers.at("x"), "y");

  const std::vector<ErrorCase> request_cases = {
      {R"({"url":"u"})", "missing field `method`"},
      {R"({"method":"GET"})", "missing field `url`"},
      {R"({"method":"GET","url":"u","headers":null})", "invalid type: null, expected a map"},
      {R"({"method":"GET","url":"u","headers":["a"]})", "invalid type: sequence, expected a map"},
      {R"({"method":"GET","url":"u","headers":{"a":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"method":"GET","url":"u","body":{}})", "invalid type: map, expected a string"},
      {R"(["GET","u",{}])", "invalid length 3, expected struct HttpRequestIn with 4 elements"},
      {R"(true)", "invalid type: boolean `true`, expected struct HttpRequestIn"},
  };
  for (const auto& c : request_cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(error_of<HttpRequestIn>(c.json), c.error);
  }
  // The key on the wire is bufferId. The spelling buffer_id counts as an unknown key and is
  // skipped, so what gets reported is the missing field.
  const std::vector<ErrorCase> put_cases = {
      {R"({"url":"u"})", "missing field `bufferId`"},
      {R"({"buffer_id":"x","url":"u"})", "missing field `bufferId`"},
      {R"({"bufferId":"x"})", "missing field `url`"},
      {R"({"bufferId":"x","url":"u","headers":null})", "invalid type: null, expected a map"},
      {R"(["x","u"])", "invalid length 2, expected struct HttpPutBufferIn with 3 elements"},
      {R"(["x","u",{},1])", "invalid length 4, expected fewer elements in array"},
      {R"(1.5)", "invalid type: floating point `1.5`, expected struct HttpPutBufferIn"},
  };
  for (const auto& c : put_cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(error_of<HttpPutBufferIn>(c.json), c.error);
  }
}

// The base record for the tests below. The identifier is in capitals to show that it is normalised
// when read, and the summary is outside ASCII to show that it passes through unescaped.
constexpr std::string_view kMeeting =
    R"({"meeting_id":"67E55044-10B1-426F-9247-BB680E5FE0C8","title":"Weekly","entity_name":null,
        "status":"ready","started_at":"2026-12-01T10:00:00+00:00","duration_seconds":12,
        "cached_summary":"סיכום","audio_available":true,"local_session_id":null})";

TEST(CachedMeetingTest, ReadsAndWritesItsNineFieldsInOrder) {
  auto m = CachedMeeting::from_json(Json::parse(kMeeting));
  ASSERT_TRUE(m.has_value()) << m.error();
  // The text is compared as a whole, so key order matters: to_json must add the fields in this
  // order. Empty optional fields are written as null and are not left out.
  EXPECT_EQ(m->to_json().dump(),
            R"({"meeting_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","title":"Weekly",)"
            R"("entity_name":null,"status":"ready","started_at":"2026-12-01T10:00:00+00:00",)"
            R"("duration_seconds":12,"cached_summary":"סיכום","audio_available":true,)"
            R"("local_session_id":null})");
  // What it writes reads back to the same record, also in the array form.
  auto again = CachedMeeting::from_json(m->to_json());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *m);
  Json as_array = Json::array();
  // Kept in a named variable because items() refers to the object it was called on, and a
  // temporary could be gone before the loop reads it.
  const Json written = m->to_json();
  for (const auto& [k, v] : written.items()) as_array.push_back(v);
  auto from_array = CachedMeeting::from_json(as_array);
  ASSERT_TRUE(from_array.has_value()) << from_array.error();
  EXPECT_EQ(*from_array, *m);

  // Leaves out entity_name, started_at and cached_summary, which are optional, and uses the lowest
  // 64-bit duration. The identifiers come as 32 digits without hyphens and with the urn:uuid:
  // prefix, and both are accepted.
  auto negative = CachedMeeting::from_json(
      Json::parse(R"({"meeting_id":"67e5504410b1426f9247bb680e5fe0c8","title":"","status":"s",)"
                  R"("duration_seconds":-9223372036854775808,"audio_available":false,)"
                  R"("local_session_id":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"})"));
  ASSERT_TRUE(negative.has_value()) << negative.error();
  EXPECT_EQ(negative->duration_seconds, INT64_MIN);
  EXPECT_EQ(negative->local_session_id->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
}

TEST(CachedMeetingTest, FieldRules) {
  // Changes a single field of the base record and returns the reader's message, so a failure can
  // only come from that field. Each call parses its own copy, which keeps the cases independent.
  auto with = [](std::string_view key, Json value) {
    Json j = Json::parse(kMeeting);
    // A discarded value stands for removing the key. It never comes out of a successful parse, so
    // null stays free to be tested as a value of its own.
    if (value.is_discarded()) {
      j.erase(std::string(key));
    } else {
      j[std::string(key)] = std::move(value);
    }
    auto r = CachedMeeting::from_json(j);
    return r ? std::string("<ok>") : r.error();
  };
  const Json kAbsent = Json(Json::value_t::discarded);
  struct Case {
    std::string key;
    Json value;
    std::string error;
  };
  // A duration must be written as an integer: 12.0 is refused although it is whole. The largest
  // signed 64-bit value passes, and one more is still an integer but out of range, hence "invalid
  // value" and not "invalid type". The position in an identifier message counts from 1, so the
  // last of 36 characters is reported at 36.
  const std::vector<Case> cases = {
      {"duration_seconds", 12.5, "invalid type: floating point `12.5`, expected i64"},
      {"duration_seconds", 12.0, "invalid type: floating point `12.0`, expected i64"},
      {"duration_seconds", 9223372036854775807LL, "<ok>"},
      {"duration_seconds", 9223372036854775808ULL,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"duration_seconds", "12", "invalid type: string \"12\", expected i64"},
      {"duration_seconds", kAbsent, "missing field `duration_seconds`"},
      {"audio_available", kAbsent, "missing field `audio_available`"},
      {"audio_available", 1, "invalid type: integer `1`, expected a boolean"},
      {"meeting_id", kAbsent, "missing field `meeting_id`"},
      {"meeting_id", nullptr, "invalid type: null, expected a formatted UUID string"},
      {"meeting_id", "67e55044-10b1-426f-9247-bb680e5fe0cZ",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` "
       "followed by [0-9a-fA-F-], found `Z` at 36"},
      {"title", kAbsent, "missing field `title`"},
      {"status", kAbsent, "missing field `status`"},
      {"entity_name", kAbsent, "<ok>"},
      {"local_session_id", "nope",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 4"},
      {"local_session_id", 5, "invalid type: integer `5`, expected a formatted UUID string"},
  };
  for (const auto& c : cases) {
    // A discarded value is not valid JSON text, so it gets a readable label in the trace.
    SCOPED_TRACE(c.key + " = " + (c.value.is_discarded() ? "absent" : c.value.dump()));
    EXPECT_EQ(with(c.key, c.value), c.error);
  }
  // Elements are read one by one before a short array is noticed. Here the first element already
  // has the wrong type, so that is reported; in the next case both elements are good and the
  // length is.
  EXPECT_EQ(error_of<CachedMeeting>("[1]"),
            "invalid type: integer `1`, expected a formatted UUID string");
  EXPECT_EQ(error_of<CachedMeeting>(R"(["67e55044-10b1-426f-9247-bb680e5fe0c8","t"])"),
            "invalid length 2, expected struct CachedMeeting with 9 elements");
}

}  // namespace
}  // namespace tovelin
