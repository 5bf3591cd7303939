/*
 * Checks how sync work is retried, counted and turned into the records handed on as JSON. The
 * rules for delays, error texts and durations are tested as plain functions, without a database.
 * The other tests start from one stored session with one queued chunk, report results against it
 * and read the columns back with SQL. A failure stores the next attempt count, an error text and a
 * retry time, and the attempt count read later goes into the pending records. Row mappers are fed
 * literal SELECTs, so malformed columns can be tried without storing them.
 */
#include "core/sync_store.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "store_fixture.h"
#include "support/capture_log.h"

namespace tovelin {
namespace {

// Fixed ids let the expected JSON be written out as literals.
const Uuid kSession = Uuid::parse("11111111-1111-4111-8111-111111111111").value();
const Uuid kMeeting = Uuid::parse("33333333-3333-4333-8333-333333333333").value();
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// The ceiling is 2^attempt seconds, at most 300, and the delay is the draw times that ceiling, cut
// to whole seconds but never below 1. Attempt 3 with draw 0.5 gives 8 * 0.5 = 4; attempt 9 would
// reach 512, so it is held at 300 and draw 0.5 gives 150. Huge attempts must reach the same cap
// without overflowing the power. In the rounding cases 4.9999999996 becomes 5.000000000 and yields
// 5, while 4.9999999994 becomes 4.999999999 and yields 4. A NaN draw ends at the minimum.
TEST(RetryDelayTest, RuleForGivenDraws) {
  struct Case {
    std::uint32_t attempt;
    double u;
    std::uint64_t seconds;
  };
  const std::vector<Case> cases = {
      {0, 0.0, 1},          {0, 1.0, 1},
      {1, 0.0, 1},          {1, 0.49, 1},          {1, 0.5, 1},   {1, 1.0, 2},
      {2, 1.0, 4},          {3, 0.0, 1},           {3, 0.5, 4},   {3, 1.0, 8},
      {8, 1.0, 256},        {9, 1.0, 300},         {9, 0.5, 150}, {17, 1.0, 300},
      {1000, 1.0, 300},     {kMaxU32, 1.0, 300},   {kMaxU32, 0.0, 1},
      // Rounded to the nearest nanosecond before the whole seconds are taken (base 8: x = 8u).
      {3, 4.9999999996 / 8, 5}, {3, 4.9999999994 / 8, 4},
      {3, 0.1, 1},          // x = 0.8 is below one second
      // Draws outside [0, 1] are clamped.
      {3, -1.0, 1},         {3, 2.0, 8},           {3, std::nan(""), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("attempt {} u {}", c.attempt, c.u));
    EXPECT_EQ(retry_delay_for_draw(c.attempt, c.u), c.seconds);
  }
  EXPECT_EQ(retry_modifier(7), "+7 seconds");
  EXPECT_EQ(retry_modifier(300), "+300 seconds");
}

TEST(RetryDelayTest, DrawsStayWithinTheirBounds) {
  struct Bound {
    std::uint32_t attempt;
    std::uint64_t max;
  };
  // Here max is the ceiling for the attempt, so the expected bounds follow from the rule tested
  // above.
  for (auto [attempt, max] : std::vector<Bound>{{0, 1}, {1, 2}, {3, 8}, {9, 300}, {1000, 300}, {kMaxU32, 300}}) {
    SCOPED_TRACE(attempt);
    std::map<std::uint64_t, int> seen;
    for (int i = 0; i < 20000; ++i) {
      std::uint64_t d = retry_delay_seconds(attempt);
      ASSERT_GE(d, 1u);
      ASSERT_LE(d, max);
      ++seen[d];
    }
    // The draws spread over the range: the lowest and (but for the topmost, which needs u = 1)
    // the highest values all turn up.
    EXPECT_GT(seen[1], 0);
    // With max 1 the unsigned expression below would be 0 - 1 and wrap to a huge number, hence the
    // guard. For max 300 the largest draw must exceed 269, for max 8 it must exceed 6, which
    // leaves room for the topmost value not turning up.
    if (max >= 2) {
      EXPECT_GT(seen.rbegin()->first, max * 9 / 10 - 1);
    }
  }
}

// The limit counts characters, not bytes: 200 two-byte letters take 400 bytes and 200 four-byte
// ones take 800. A limit in bytes would pass the ASCII cases and fail these.
TEST(StoredErrorTextTest, CutToTwoHundredCharactersNeverInsideOne) {
  std::string hebrew;
  for (int i = 0; i < 250; ++i) hebrew += "ש";  // two bytes each
  std::string cut = stored_error_text(hebrew, "upload_failed");
  EXPECT_EQ(cut.size(), 400u);
  EXPECT_EQ(cut, hebrew.substr(0, 400));

  std::string emoji;
  for (int i = 0; i < 201; ++i) emoji += "\xF0\x9F\x8E\x99";  // four bytes each
  EXPECT_EQ(stored_error_text(emoji, "x").size(), 800u);

  EXPECT_EQ(stored_error_text(std::string(250, 'e'), "x"), std::string(200, 'e'));
  EXPECT_EQ(stored_error_text(std::string(200, 'e'), "x"), std::string(200, 'e'));
  // The input is 1 + 398 + 1 = 400 bytes but 201 characters, so a 400-byte limit would wrongly
  // keep the final "b".
  EXPECT_EQ(stored_error_text("a" + hebrew.substr(0, 398) + "b", "x"),
            "a" + hebrew.substr(0, 398));  // 1 + 199 letters
  // The fallback code stands in for an absent text only; an empty text is stored as empty.
  EXPECT_EQ(stored_error_text(std::nullopt, "finalize_failed"), "finalize_failed");
  EXPECT_EQ(stored_error_text(std::string(), "finalize_failed"), "");
}

class SyncStoreTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    // The base opens the database that the inserts below use, so it has to run first.
    StoreTest::SetUp();
    ASSERT_TRUE(insert_session(*db_, NewSession{.id = kSession,
                                                .server_meeting_id = kMeeting,
                                                .title = "t",
                                                .source = "manual",
                                                .entity_id = std::nullopt,
                                                .started_monotonic_ns = 0,
                                                .started_wall_time = "w"}));
    chunk_ = NewChunk{.id = Uuid::new_v4(), .session_id = kSession, .start_monotonic_ns = 0,
                      .sample_count = 1, .size_bytes = 1, .path = "p", .sha256 = "h",
                      .sequence = 0, .duration_ms = 8000, .channel = "microphone"};
    // Enqueuing creates the chunk's upload_queue row, whose id is read back from the table. It is
    // the sole row there, which is why the tests can query the table without a WHERE clause.
    ASSERT_TRUE(insert_chunk_and_enqueue(*db_, chunk_));
    queue_id_ = Uuid::parse(*text("SELECT id FROM upload_queue")).value();
  }
  // Seconds between a row's retry time and its update time; both come from one statement's now.
  std::int64_t delay_of(std::string_view table, std::string_view column, std::string_view key,
                        const Uuid& id) {
    // The strftime format gives Unix seconds as text, so both sides are cast before subtracting.
    // Table and column names cannot be bound as parameters and are formatted in, while the id is
    // bound as ?1.
    return integer(fmt::format("SELECT CAST(strftime('%s', {1}) AS INTEGER) -"
                               " CAST(strftime('%s', updated_at) AS INTEGER) FROM {0} WHERE {2} = ?1",
                               table, column, key),
                   {id});
  }

  NewChunk chunk_;
  Uuid queue_id_;
};

TEST_F(SyncStoreTest, UploadFailureSchedulesARetryAndSuccessVerifies) {
  // Capturing has to begin before the first store call for the final count to cover the whole
  // test.
  testing::CaptureLog log;
  ASSERT_TRUE(record_upload_result(*db_, queue_id_, false, 0, std::string("http 500")));
  EXPECT_EQ(text("SELECT status FROM upload_queue"), "failed");
  EXPECT_EQ(integer("SELECT attempt_count FROM upload_queue"), 1);
  EXPECT_EQ(text("SELECT last_error FROM upload_queue"), "http 500");
  // The delay is drawn for the new count, not the one passed in: attempt 0 becomes 1, whose
  // ceiling is 2 seconds, so both 1 and 2 are valid.
  std::int64_t first = delay_of("upload_queue", "next_attempt_at", "id", queue_id_);
  EXPECT_TRUE(first == 1 || first == 2) << first;

  // The caller passes the count it knows and the row ends up one higher. Without a text, the
  // stored error falls back to a fixed code.
  ASSERT_TRUE(record_upload_result(*db_, queue_id_, false, 1, std::nullopt));
  EXPECT_EQ(integer("SELECT attempt_count FROM upload_queue"), 2);
  EXPECT_EQ(text("SELECT last_error FROM upload_queue"), "upload_failed");

  // Success changes the status but neither counts an attempt nor touches the error: the text
  // passed here is dropped and the one from the last failure remains.
  ASSERT_TRUE(record_upload_result(*db_, queue_id_, true, 2, std::string("ignored")));
  EXPECT_EQ(text("SELECT status FROM upload_queue"), "verified");
  EXPECT_EQ(integer("SELECT attempt_count FROM upload_queue"), 2);
  EXPECT_EQ(text("SELECT last_error FROM upload_queue"), "upload_failed");

  // A failure report after success turns the row back. The largest attempt saturates instead of
  // wrapping to 0 (which would always wait exactly 1 s): over a few reports some wait is longer.
  std::int64_t longest = 0;
  // At the 300-second ceiling a wait of 1 needs a draw below 2/300, so eight of them in a row are
  // practically impossible. A count wrapped to 0 would give 1 all eight times and fail the check
  // after the loop.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(record_upload_result(*db_, queue_id_, false, kMaxU32, std::nullopt));
    EXPECT_EQ(text("SELECT status FROM upload_queue"), "failed");
    std::int64_t d = delay_of("upload_queue", "next_attempt_at", "id", queue_id_);
    EXPECT_GE(d, 1);
    EXPECT_LE(d, 300);
    longest = std::max(longest, d);
  }
  EXPECT_GT(longest, 1);

  ASSERT_TRUE(set_queue_status(*db_, queue_id_, "abandoned"));
  EXPECT_EQ(text("SELECT status FROM upload_queue"), "abandoned");

  // Ids without a row change nothing and succeed.
  EXPECT_TRUE(record_upload_result(*db_, Uuid::new_v4(), false, 0, std::nullopt));
  EXPECT_TRUE(set_queue_status(*db_, Uuid::new_v4(), "verified"));
  EXPECT_EQ(text("SELECT status FROM upload_queue"), "abandoned");
  // Errors are the caller's to log.
  EXPECT_EQ(log.count("app_error"), 0u);
}

TEST_F(SyncStoreTest, RegistrationFailureCountsAndPostpones) {
  std::string long_text(300, 'r');
  // Registration has its own count, error and retry time on the session's sync row, but follows
  // the upload rules: the count goes up by one and the 300-character text is cut to 200.
  ASSERT_TRUE(record_registration_failure(*db_, kSession, 0, long_text));
  EXPECT_EQ(integer("SELECT registration_attempt_count FROM local_session_sync"), 1);
  EXPECT_EQ(text("SELECT registration_last_error FROM local_session_sync"), std::string(200, 'r'));
  std::int64_t d = delay_of("local_session_sync", "registration_next_at", "session_id", kSession);
  EXPECT_TRUE(d == 1 || d == 2) << d;
  ASSERT_TRUE(record_registration_failure(*db_, kSession, 1, std::nullopt));
  EXPECT_EQ(text("SELECT registration_last_error FROM local_session_sync"), "registration_failed");
  EXPECT_EQ(get_sync_attempt_counts(*db_, kSession).value().registration, 2u);
  // An unknown session is no error when recording a failure, whereas reading its attempt counts
  // is.
  EXPECT_TRUE(record_registration_failure(*db_, Uuid::new_v4(), 0, std::nullopt));
}

TEST_F(SyncStoreTest, FinalizationResult) {
  ASSERT_TRUE(record_finalization_result(*db_, kSession, false, 0, std::nullopt));
  EXPECT_EQ(text("SELECT finalization_status FROM local_session_sync"), "failed");
  EXPECT_EQ(text("SELECT finalization_last_error FROM local_session_sync"), "finalize_failed");
  std::int64_t d = delay_of("local_session_sync", "finalization_next_at", "session_id", kSession);
  EXPECT_TRUE(d == 1 || d == 2) << d;
  ASSERT_TRUE(record_finalization_result(*db_, kSession, false, 1, std::string("timeout")));
  EXPECT_EQ(get_sync_attempt_counts(*db_, kSession).value().finalization, 2u);

  // Unlike an upload, a successful finalization clears the stored error to NULL. The count stays
  // at 2, as success is not counted as another attempt.
  ASSERT_TRUE(record_finalization_result(*db_, kSession, true, 2, std::string("ignored")));
  EXPECT_EQ(text("SELECT finalization_status FROM local_session_sync"), "done");
  EXPECT_EQ(text("SELECT finalization_last_error FROM local_session_sync"), std::nullopt);
  EXPECT_EQ(get_sync_attempt_counts(*db_, kSession).value().finalization, 2u);
}

TEST_F(SyncStoreTest, AttemptCountsNeedASyncRowWithinRange) {
  auto missing = get_sync_attempt_counts(*db_, Uuid::new_v4());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::kDatabase);

  LocalSession session;
  session.id = kSession;
  session.state = "recording";
  session.title = "t";
  session.source = "manual";
  session.started_wall_time = "w";
  // A value set by hand and found nowhere else in the row's history shows that the pairing reads
  // the stored registration count.
  exec("UPDATE local_session_sync SET registration_attempt_count = 3");
  auto paired = attach_registration_attempts(*db_, {session});
  ASSERT_TRUE(paired.has_value());
  ASSERT_EQ(paired->size(), 1u);
  EXPECT_EQ(paired->at(0).attempt_count, 3u);
  EXPECT_EQ(paired->at(0).to_json().dump(),
            fmt::format(R"({{"session":{},"attempt_count":3}})", session.to_json().dump()));

  // One session without a sync row fails the whole call, even though the other one could be
  // paired; no partial list comes back.
  LocalSession stranger = session;
  stranger.id = Uuid::new_v4();
  auto failed = attach_registration_attempts(*db_, {session, stranger});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::kDatabase);

  // 4294967296 is one more than the 32-bit count can hold. The registration count is still a valid
  // 3, yet the read fails as a whole instead of returning a truncated number.
  exec("UPDATE local_session_sync SET finalization_attempt_count = 4294967296");
  EXPECT_FALSE(get_sync_attempt_counts(*db_, kSession).has_value());
}

TEST_F(SyncStoreTest, PendingChunkRowsAndRecords) {
  // The thirteen columns of the pending-upload join, here as literals.
  auto rows = map_one(
      "SELECT '11111111-1111-4111-8111-111111111111', 'x', '22222222-2222-4222-8222-222222222222',"
      " 3, 'failed', 'system', 7, '/p', 'abc', 24000, 8000, 56999999999,"
      " '33333333-3333-4333-8333-333333333333'",
      map_pending_chunk_row);
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  const PendingChunkRow& row = rows->at(0);
  // The session id column held 'x', which is not a UUID; it maps to the all-zero id and does not
  // fail the row.
  EXPECT_EQ(row.session_id, Uuid());
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.path, "/p");
  auto pending = PendingChunk::from_row(row);
  ASSERT_TRUE(pending.has_value());
  // The start time is converted from nanoseconds to milliseconds by dropping the remainder:
  // 56999999999 ns is 56999.999999 ms and gives 56999. Session id, status and path stay out of the
  // JSON.
  EXPECT_EQ(pending->to_json().dump(),
            R"({"queue_id":"11111111-1111-4111-8111-111111111111",)"
            R"("chunk_id":"22222222-2222-4222-8222-222222222222",)"
            R"("meeting_id":"33333333-3333-4333-8333-333333333333","channel":"system",)"
            R"("sequence":7,"sha256":"abc","size_bytes":24000,"duration_ms":8000,)"
            R"("start_ms":56999,"attempt_count":3})");

  // A chunk can be turned into a pending upload only once its session has a meeting id on the
  // server.
  PendingChunkRow unregistered = row;
  unregistered.server_meeting_id.reset();
  EXPECT_FALSE(PendingChunk::from_row(unregistered).has_value());
  PendingChunkRow early = row;
  // This is -1.5 ms; rounding down would give -2.
  early.start_monotonic_ns = -1'500'000;
  EXPECT_EQ(PendingChunk::from_row(early)->start_ms, -1);  // truncated toward zero

  // Each row spoils one column: a negative attempt count, a NULL status, a duration of 2^32, and a
  // number where the meeting id should be text.
  for (std::string bad :
       {"SELECT 'q', 's', 'c', -1, 'p', 'm', 0, 'p', 'h', 0, 0, 0, NULL",
        "SELECT 'q', 's', 'c', 0, NULL, 'm', 0, 'p', 'h', 0, 0, 0, NULL",
        "SELECT 'q', 's', 'c', 0, 'p', 'm', 0, 'p', 'h', 0, 4294967296, 0, NULL",
        "SELECT 'q', 's', 'c', 0, 'p', 'm', 0, 'p', 'h', 0, 0, 0, 7"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(map_one(bad, map_pending_chunk_row).has_value());
  }
}

// The hash depends on the sequence alone, so the first chunks of both channels carry "h0" and have
// to be told apart by channel.
ChunkRow chunk(std::string channel, std::uint32_t sequence, std::uint32_t duration_ms) {
  ChunkRow row;
  row.id = Uuid::new_v4();
  row.session_id = kSession;
  row.channel = std::move(channel);
  row.sequence = sequence;
  row.duration_ms = duration_ms;
  row.sha256 = fmt::format("h{}", sequence);
  row.state = "closed";
  return row;
}

TEST(PendingFinalizationTest, DurationIsTheLongerChannelRoundedUpToSeconds) {
  struct Case {
    std::vector<std::uint32_t> microphone;
    std::vector<std::uint32_t> system;
    std::uint64_t seconds;
  };
  // Durations are added up per channel, the larger sum wins, and a started second counts in full.
  // In the first case 16000 ms beats 15500 ms and gives 16; one more millisecond gives 17.
  // Rounding each chunk by itself would go wrong on longer lists. The last case sums to 8589934590
  // ms, which needs 64 bits, and the ull suffix keeps the expected value from wrapping as well.
  const std::vector<Case> cases = {
      {{8000, 8000}, {8000, 7500}, 16},
      {{8000, 8001}, {8000, 7500}, 17},
      {{8000}, {8001}, 9},
      {{}, {}, 0},
      {{1}, {}, 1},
      {{kMaxU32, kMaxU32}, {}, (2ull * kMaxU32 + 999) / 1000},  // no 32-bit overflow
  };
  for (const auto& c : cases) {
    std::vector<ChunkRow> rows;
    for (std::size_t i = 0; i < c.microphone.size(); ++i)
      rows.push_back(chunk("microphone", static_cast<std::uint32_t>(i), c.microphone[i]));
    for (std::size_t i = 0; i < c.system.size(); ++i)
      rows.push_back(chunk("system", static_cast<std::uint32_t>(i), c.system[i]));
    EXPECT_EQ(finalization_duration_seconds(rows), c.seconds);
  }
}

TEST(PendingFinalizationTest, RecordFromSessionAndChunks) {
  LocalSession session;
  session.id = kSession;
  session.server_meeting_id = kMeeting;
  session.state = "finalized";
  session.title = "t";
  session.source = "manual";
  session.started_wall_time = "w";
  session.ended_wall_time = "2026-12-16T09:00:00+00:00";
  session.recovered = true;
  std::vector<ChunkRow> chunks = {chunk("microphone", 0, 8000), chunk("microphone", 1, 8000),
                                  chunk("system", 0, 15500)};
  // The microphone's 16000 ms outlasts the system's 15500 ms, hence 16 seconds. The chunks are
  // listed in the order they were passed, and the attempt count is the one given by the caller.
  auto record = PendingFinalization::build(session, chunks, 2);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->to_json().dump(),
            R"({"session_id":"11111111-1111-4111-8111-111111111111",)"
            R"("meeting_id":"33333333-3333-4333-8333-333333333333",)"
            R"("ended_at":"2026-12-16T09:00:00+00:00","duration_seconds":16,"recovered":true,)"
            R"("attempt_count":2,"expected_chunks":[{"channel":"microphone","sequence":0,"sha256":"h0"},)"
            R"({"channel":"microphone","sequence":1,"sha256":"h1"},)"
            R"({"channel":"system","sequence":0,"sha256":"h0"}]})");

  // With no end time in the session one is filled in. Its exact value cannot be known here, so
  // just the century and the UTC offset are checked. An empty chunk list must still appear as an
  // array, not as null.
  session.ended_wall_time.reset();
  auto open_ended = PendingFinalization::build(session, {}, 0);
  ASSERT_TRUE(open_ended.has_value());
  EXPECT_TRUE(open_ended->ended_at.ends_with("+00:00"));
  EXPECT_EQ(open_ended->ended_at.substr(0, 2), "20");
  EXPECT_EQ(open_ended->to_json()["expected_chunks"].dump(), "[]");

  // Without a meeting id there is nothing to finalize against, so the build returns an error and
  // no record.
  session.server_meeting_id.reset();
  auto missing = PendingFinalization::build(session, chunks, 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), AppError::internal("missing meeting id"));
}

TEST_F(SyncStoreTest, TombstoneAndStoppedSessionRecords) {
  // A malformed meeting id is tolerated and becomes the all-zero id, so in the failing row below
  // it is the NULL key that is refused, not the 'm'.
  auto rows = map_one("SELECT 'not-a-uuid', 'key-1', 3", map_tombstone_row);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->at(0).to_json().dump(),
            R"({"meeting_id":"00000000-0000-0000-0000-000000000000","idempotency_key":"key-1",)"
            R"("retry_count":3})");
  EXPECT_FALSE(map_one("SELECT 'm', NULL, 0", map_tombstone_row).has_value());

  // A session that was never registered keeps the meeting_id key in its JSON with the value null;
  // the key is not left out.
  StoppedSession stopped{.session_id = kSession, .meeting_id = std::nullopt, .duration_seconds = 17,
                         .chunk_count = 4};
  EXPECT_EQ(stopped.to_json().dump(),
            R"({"session_id":"11111111-1111-4111-8111-111111111111","meeting_id":null,)"
            R"("duration_seconds":17,"chunk_count":4})");
  stopped.meeting_id = kMeeting;
  EXPECT_EQ(stopped.to_json()["meeting_id"], kMeeting.to_string());
}

}  // namespace
}  // namespace tovelin
