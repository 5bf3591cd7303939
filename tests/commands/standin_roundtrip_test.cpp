// The sync path of one recorded chunk, driven through the real dispatcher against the running
// stand-in of the product service (started by tools/service-standin/with-standin, which names it
// in TOVELIN_STANDIN_API_URL): the chunk is encoded, sealed and stored as the chunk writer does,
// then listed, read, registered, signed, uploaded through the upload buffers, confirmed and
// finalized with the commands the page's sync loop calls, and the meeting is read back ready.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "audio/capture_block.h"
#include "audio/chunk_writer.h"
#include "audio/opus_chunk_stream.h"
#include "core/durable_file.h"
#include "core/session_store.h"
#include "net/base64.h"
#include "store_commands_fixture.h"

namespace tovelin {
namespace {

using commands::Reply;

// getenv answers null for an unset variable, and building a std::string from null is undefined
// behaviour. An unset and an empty variable therefore both come out as "", which SetUp turns into
// a failure.
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Adds the base URL of the running service to the store fixture, so the store under test is a
// local temporary one while the HTTP traffic is real. The helpers go through the same dispatcher
// as the sync commands.
class StandinRoundTrip : public testing::StoreCommandsTest {
 protected:
  // The base SetUp goes first because it opens the store and hands the state to the dispatcher. A
  // failed ASSERT here keeps gtest from running the test body, so no request is built on an empty
  // base URL.
  void SetUp() override {
    StoreCommandsTest::SetUp();
    api_ = env_or_empty("TOVELIN_STANDIN_API_URL");
    ASSERT_FALSE(api_.empty()) << "run through tools/service-standin/with-standin";
  }

  // One http_request; the reply's status and decoded JSON body (null when the body is empty).
  std::pair<int, Json> request(std::string method, std::string path, Json body = nullptr,
                               std::string token = {}) {
    Json req{{"method", std::move(method)}, {"url", api_ + path}};
    Json headers{{"Content-Type", "application/json"}};
    // An empty token leaves the Authorization header out altogether, which is how the sign-in and
    // the /_test calls are sent.
    if (!token.empty()) headers["Authorization"] = "Bearer " + token;
    req["headers"] = headers;
    // A null body adds no "body" key at all. Otherwise the JSON is dumped to text first, since the
    // command takes the body as a string.
    if (!body.is_null()) req["body"] = body.dump();
    Reply r = call("http_request", {{"request", req}});
    EXPECT_TRUE(r.ok) << path << " -> " << r.value.dump();
    // Status 0 matches no HTTP status, so the caller's own comparison fails too instead of reading
    // a status out of an error reply.
    if (!r.ok) return {0, nullptr};
    const std::string text = r.value["body"].get<std::string>();
    // Json::parse throws on empty text, so a reply without a body, such as the 204 of
    // /_test/sign-method, becomes a null Json here.
    return {r.value["status"].get<int>(), text.empty() ? Json() : Json::parse(text)};
  }

  std::string sign_in() {
    auto [status, session] = request("POST", "/_test/token",
                                     {{"email", "native-" + Uuid::new_v4().to_string() + "@example.com"}});
    // The address holds a new UUID, so each sign-in uses an account of its own and repeated runs
    // against one running service do not meet each other's meetings.
    EXPECT_EQ(status, 200);
    return session.value("access_token", "");
  }

  // One second of a tone as the chunk writer stores it: encoded, hashed, sealed, moved into
  // place, with its chunk and queue rows. Answers the plain Ogg Opus bytes.
  std::vector<std::uint8_t> store_chunk(const Uuid& session) {
    auto stream = audio::create_opus_stream(7);
    EXPECT_TRUE(stream.has_value());
    // 16000 samples are one second at 16 kHz. The chunk row below says the same with sample_count
    // 16000 and duration_ms 1000, so change these together.
    std::vector<float> tone(16000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(2.0 * M_PI * 440.0 * double(i) / 16000.0);
    EXPECT_TRUE(audio::push_samples(*stream, tone));
    // The stream is ended before its bytes are taken, so that what gets hashed, sealed and later
    // compared is the finished stream.
    EXPECT_TRUE(audio::end_opus_stream(*stream));
    std::vector<std::uint8_t> plain = stream->take_bytes();
    const auto path = audio::chunk_file_path(dir_.path(), session, audio::AudioChannel::kMicrophone, 0);
    EXPECT_TRUE(create_channel_dirs(dir_.path(), session));
    auto sealed = encrypt_blob(state_->audio_key(), plain);
    EXPECT_TRUE(sealed.has_value());
    EXPECT_TRUE(write_file_durably(path, *sealed));
    // Size and hash describe the plain bytes although the file at `path` holds the sealed ones.
    // read_chunk answers plain bytes, and the sign and confirm requests send this hash on to the
    // service.
    NewChunk c{.id = Uuid::new_v4(), .session_id = session, .start_monotonic_ns = 0, .sample_count = 16000,
               .size_bytes = static_cast<std::int64_t>(plain.size()), .path = path.string(),
               .sha256 = audio::sha256_hex(plain), .sequence = 0, .duration_ms = 1000, .channel = "microphone"};
    EXPECT_TRUE(insert_chunk_and_enqueue(*db_, c));
    return plain;
  }

  // The upload-buffer commands as the sync loop calls them; answers the PUT's status.
  int put_through_buffer(const std::string& base64, const Json& signed_entry) {
    // The id ties the four steps together: begin opens a buffer, append fills it from base64, the
    // PUT sends it and discard drops it.
    const std::string id = ok("begin_http_upload_buffer").get<std::string>();
    ok("append_http_upload_buffer", {{"bufferId", id}, {"dataBase64", base64}});
    // URL and headers are passed on exactly as the signing reply gave them. A refusal by the
    // service still counts as a successful command, with the HTTP status in the reply; the test
    // expecting 403 relies on that.
    Reply put = call("http_put_upload_buffer",
                     {{"request", {{"bufferId", id}, {"url", signed_entry["upload_url"]}, {"headers", signed_entry["headers"]}}}});
    EXPECT_TRUE(put.ok) << put.value.dump();
    // The EXPECT above does not return, so the buffer is discarded after a failed PUT as well.
    ok("discard_http_upload_buffer", {{"bufferId", id}});
    return put.ok ? put.value["status"].get<int>() : 0;
  }

  std::string api_;
};

// Walks one chunk through the whole sync order. Each step takes its input from the reply of an
// earlier one, which is why most checks on the way are ASSERTs: going on after a failure would
// only read missing members.
TEST_F(StandinRoundTrip, ARecordedChunkTravelsToAReadyMeeting) {
  const std::string token = sign_in();
  ASSERT_FALSE(token.empty());
  auto [me_status, me] = request("GET", "/v1/me", nullptr, token);
  ASSERT_EQ(me_status, 200);

  const Uuid session = Uuid::new_v4();
  const std::string started = "2026-12-16T10:00:00.000+00:00";
  // The session starts without a server meeting id, so it has to be registered and attached before
  // its chunk is offered for upload.
  ASSERT_TRUE(insert_session(*db_, NewSession{.id = session, .server_meeting_id = std::nullopt, .title = "סנכרון",
                                              .source = "manual", .entity_id = std::nullopt,
                                              .started_monotonic_ns = 0, .started_wall_time = started}));
  const std::vector<std::uint8_t> plain = store_chunk(session);
  // The session must be ended as "finalized", because pending_finalizations passes over sessions
  // in other states. The end lies one second after the start, like the chunk's length.
  ASSERT_TRUE(set_session_state_ended(*db_, session, "finalized", "2026-12-16T10:00:01.000+00:00"));

  // Registration, as the store does right after a start.
  auto [created_status, meeting] = request(
      "POST", "/v1/meetings",
      {{"client_meeting_id", session.to_string()}, {"title", "סנכרון"}, {"source", "manual"},
       {"recording_mode", "manual"}, {"entity_id", nullptr}, {"started_at", started}},
      token);
  ASSERT_EQ(created_status, 201) << meeting.dump();
  const std::string meeting_id = meeting["id"].get<std::string>();
  // Stores the service's meeting id with the session. Without it pending_uploads would answer an
  // empty list.
  ok("attach_meeting", {{"sessionId", session.to_string()}, {"meetingId", meeting_id}});

  // Upload: list, read the decrypted bytes, sign, PUT through a buffer, confirm, report.
  Json pending = ok("pending_uploads", {{"limit", 6}});
  ASSERT_EQ(pending.size(), 1u) << pending.dump();
  const Json& item = pending[0];
  EXPECT_EQ(item["meeting_id"], meeting_id);
  const std::string chunk_base64 = ok("read_chunk", {{"chunkId", item["chunk_id"]}}).get<std::string>();
  auto decoded = net::base64_decode(chunk_base64);
  ASSERT_TRUE(decoded.has_value());
  // The file on disk is sealed, so equality with the plain bytes shows that read_chunk opened it.
  // base64_decode answers a string, hence the conversion of the vector.
  ASSERT_EQ(*decoded, std::string(plain.begin(), plain.end()));

  // The size sent is that of the decoded bytes, the ones the PUT will carry, and the hash comes
  // from the chunk's row, which was computed over the same bytes.
  auto [sign_status, signed_chunks] = request(
      "POST", "/v1/meetings/" + meeting_id + "/chunks/sign",
      {{"chunks", Json::array({{{"channel", item["channel"]}, {"sequence", item["sequence"]},
                                {"start_ms", item["start_ms"]}, {"duration_ms", item["duration_ms"]},
                                {"sample_rate", 16000}, {"codec", "opus"}, {"sha256", item["sha256"]},
                                {"size_bytes", decoded->size()}}})}},
      token);
  ASSERT_EQ(sign_status, 200) << signed_chunks.dump();
  const Json entry = signed_chunks["chunks"][0];
  EXPECT_EQ(entry["method"], "PUT");
  ASSERT_EQ(put_through_buffer(chunk_base64, entry), 200);

  auto [confirm_status, confirmed] = request(
      "POST", "/v1/meetings/" + meeting_id + "/chunks/confirm",
      {{"chunks", Json::array({{{"upload_id", entry["upload_id"]}, {"sha256", item["sha256"]}}})}}, token);
  ASSERT_EQ(confirm_status, 200);
  ASSERT_EQ(confirmed["confirmed"][0]["status"], "verified") << confirmed.dump();
  // This report moves the queue row to verified. While the row is still open, the session is not
  // offered for finalization.
  ok("mark_upload_result", {{"queueId", item["queue_id"]}, {"success", true}, {"attempt", item["attempt_count"]}});

  // Finalization, with the expected chunks the native side lists.
  Json finals = ok("pending_finalizations", {{"limit", 6}});
  ASSERT_EQ(finals.size(), 1u) << finals.dump();
  const Json& fin = finals[0];
  // The idempotency key is made from the session id, so it is the same for every attempt at this
  // session. The remaining members are copied from the record that pending_finalizations built.
  auto [fin_status, finalized] = request(
      "POST", "/v1/meetings/" + meeting_id + "/finalize",
      {{"idempotency_key", "finalize:" + session.to_string()}, {"ended_at", fin["ended_at"]},
       {"duration_seconds", fin["duration_seconds"]}, {"is_recovered", fin["recovered"]},
       {"expected_chunks", fin["expected_chunks"]}},
      token);
  ASSERT_EQ(fin_status, 200) << finalized.dump();
  EXPECT_EQ(finalized["already_finalized"], false);
  ok("mark_finalization_result", {{"sessionId", session.to_string()}, {"success", true}, {"attempt", fin["attempt_count"]}});
  EXPECT_TRUE(ok("pending_finalizations", {{"limit", 6}}).empty());

  // The pipeline moves on by itself; wait (generously) for ready.
  std::string status;
  // steady_clock is not moved by changes of the system time, so the limit holds at 120 seconds.
  // With 100 ms between polls that is at most about 1200 requests.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    auto [s, m] = request("GET", "/v1/meetings/" + meeting_id, nullptr, token);
    ASSERT_EQ(s, 200);
    status = m["status"].get<std::string>();
    if (status == "ready") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // After a timeout `status` still holds the last value polled, so the failure message shows where
  // the meeting stopped.
  ASSERT_EQ(status, "ready");
  auto [t_status, transcript] = request("GET", "/v1/meetings/" + meeting_id + "/transcript", nullptr, token);
  ASSERT_EQ(t_status, 200);
  EXPECT_EQ(transcript["speakers"].size(), 2u);
}

TEST_F(StandinRoundTrip, AnUploadUrlSignedForPostRefusesTheBufferPut) {
  const std::string token = sign_in();
  auto [created, meeting] = request("POST", "/v1/meetings",
                                    {{"client_meeting_id", Uuid::new_v4().to_string()}, {"source", "zoom"},
                                     {"recording_mode", "manual"}, {"started_at", "2026-12-16T10:00:00Z"}},
                                    token);
  ASSERT_EQ(created, 201);
  // The switch is made before the signing request because it affects how that request is answered.
  // The reply is a 204 without a body, so only the status is looked at.
  ASSERT_EQ(request("POST", "/_test/sign-method", {{"method", "POST"}, {"count", 1}}).first, 204);
  // 64 characters is the length of a SHA-256 in hex. The value matches no content, which does not
  // matter here since the PUT is refused.
  const std::string sha = std::string(64, 'a');
  auto [sign_status, signed_chunks] = request(
      "POST", "/v1/meetings/" + meeting["id"].get<std::string>() + "/chunks/sign",
      {{"chunks", Json::array({{{"channel", "system"}, {"sequence", 0}, {"start_ms", 0}, {"duration_ms", 8000},
                                {"sample_rate", 16000}, {"codec", "opus"}, {"sha256", sha}, {"size_bytes", 3}}})}},
      token);
  ASSERT_EQ(sign_status, 200);
  EXPECT_EQ(signed_chunks["chunks"][0]["method"], "POST");
  // Four base64 characters without padding carry three bytes, the size_bytes given when signing,
  // so the length is no reason for the refusal. What differs is the method: signed for POST, sent
  // as PUT.
  EXPECT_EQ(put_through_buffer("AAEC", signed_chunks["chunks"][0]), 403);
}

}  // namespace
}  // namespace tovelin
