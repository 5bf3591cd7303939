/*
 * Checks the commands that the sync loop calls, from registration through upload and finalization
 * to discards, against a real SQLite store. The helpers write sessions, chunks and queue rows; the
 * tests then call commands through the dispatcher and look at the replies and the rows. A session
 * passes through three lists: it is offered for registration until a meeting is attached, then its
 * chunks are offered for upload, and once its queue rows are settled it is offered for
 * finalization. Failures postpone an item through a next-attempt time, which the tests move by SQL
 * so they need not wait. Discard tombstones are a separate list with its own retry time and count.
 * Later tests cover the maker, the account that each list can be narrowed to.
 */
#include "commands/sync_commands.h"

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "audio/chunk_writer.h"
#include "core/durable_file.h"
#include "core/session_store.h"
#include "core/sync_store.h"
#include "net/base64.h"
#include "store_commands_fixture.h"
#include "support/capture_log.h"
#include "support/write_lock_elsewhere.h"

namespace tovelin {
namespace {

namespace fs = std::filesystem;

// What a test needs to refer to a chunk afterwards: chunk_id for read_chunk, queue_id for the
// upload reports, and the hash as stored in the row.
struct QueuedChunk {
  Uuid chunk_id;
  Uuid queue_id;
  std::string sha256;
};

// Extends the store fixture with rows in the shape the recorder leaves them, and with shortcuts
// that set states directly by SQL where the commands offer no way there.
class SyncCommandsTest : public testing::StoreCommandsTest {
 protected:
  // A session as the recorder leaves it: `recording`, or ended in `state`.
  Uuid add_session(std::string started, std::string state = "recording",
                   std::optional<Uuid> meeting = std::nullopt) {
    NewSession s{.id = Uuid::new_v4(), .server_meeting_id = meeting, .title = "t", .source = "manual",
                 .entity_id = std::nullopt, .started_monotonic_ns = 0, .started_wall_time = started};
    EXPECT_TRUE(insert_session(*db_, s));
    if (state != "recording") {
      // The end is the start text with "-end" added. It is no valid time, which lets a test
      // recognise it when a record hands it back unchanged.
      EXPECT_TRUE(set_session_state_ended(*db_, s.id, state, started + "-end"));
    }
    return s.id;
  }
  // A chunk row with its queue row; with `plain`, also its sealed file under the current key.
  QueuedChunk add_chunk(const Uuid& session, std::string channel, std::uint32_t sequence,
                        std::uint32_t duration_ms = 8000,
                        std::optional<std::vector<std::uint8_t>> plain = std::nullopt) {
    // The sequence is padded to six digits, so sequence 7 becomes 000007.opus.
    const fs::path path = session_dir(dir_.path(), session) / channel / fmt::format("{:06}.opus", sequence);
    // Without `plain` there is no file on disk, which is enough for tests that look only at queue
    // rows. With it the folders come first, then the sealed blob is written under the state's
    // current key.
    if (plain) {
      EXPECT_TRUE(create_channel_dirs(dir_.path(), session));
      auto sealed = encrypt_blob(state_->audio_key(), *plain);
      EXPECT_TRUE(sealed.has_value());
      EXPECT_TRUE(write_file_durably(path, *sealed));
    }
    NewChunk c{.id = Uuid::new_v4(), .session_id = session,
               .start_monotonic_ns = std::int64_t{sequence} * 8'000'000'123, .sample_count = 128000,
               .size_bytes = plain ? static_cast<std::int64_t>(plain->size()) : 1000 + sequence,
               .path = path.string(),
               .sha256 = plain ? audio::sha256_hex(*plain)
                               : fmt::format("{}-{}-{}", channel, sequence, session.to_string().substr(0, 4)),
               .sequence = sequence, .duration_ms = duration_ms, .channel = channel};
    EXPECT_TRUE(insert_chunk_and_enqueue(*db_, c));
    // The queue row's id is looked up through the chunk, since the test chose only the chunk's id.
    auto queue = Uuid::parse(*text("SELECT id FROM upload_queue WHERE chunk_id = ?1", {c.id}));
    return {c.id, queue.value(), c.sha256};
  }
  void set_status(const QueuedChunk& chunk, std::string_view status) {
    // Writes the status straight into the row, past the rules of the upload commands, so a test
    // can reach states such as signing or uploading at once.
    exec("UPDATE upload_queue SET status = ?2 WHERE id = ?1", {chunk.queue_id, status});
  }
  void attach(const Uuid& session, const Uuid& meeting) {
    ok("attach_meeting", {{"sessionId", session.to_string()}, {"meetingId", meeting.to_string()}});
  }
  static std::vector<std::string> ids_of(const Json& list, std::string_view member) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item[std::string(member)].get<std::string>());
    return out;
  }
  static std::vector<std::string> session_ids(const Json& registrations) {
    std::vector<std::string> out;
    for (const auto& item : registrations) out.push_back(item["session"]["id"].get<std::string>());
    // Registrations nest the session's fields under "session", so ids_of with its flat member
    // lookup does not fit them.
    return out;
  }
};

// Each command is called with one required key left out, and the error must name it. Where several
// are missing, as in attach_meeting without arguments, the first one read is named. Optional keys
// may be absent or null.
TEST_F(SyncCommandsTest, EveryCommandReadsItsKeysInOrder) {
  const std::string id = Uuid::new_v4().to_string();
  struct Case {
    std::string command;
    Json args;
    std::string missing;  // the key the error names; empty: the call succeeds
  };
  const std::vector<Case> cases = {
      {"attach_meeting", Json::object(), "sessionId"},
      {"attach_meeting", {{"sessionId", id}}, "meetingId"},
      {"pending_meeting_registrations", Json::object(), ""},
      {"mark_registration_retry", {{"sessionId", id}}, "attempt"},
      {"mark_registration_retry", {{"sessionId", id}, {"attempt", 0}}, ""},
      {"pending_uploads", {{"limit", nullptr}}, ""},
      {"read_chunk", Json::object(), "chunkId"},
      {"mark_upload_result", {{"queueId", id}, {"attempt", 1}}, "success"},
      {"mark_upload_result", {{"queueId", id}, {"success", true}}, "attempt"},
      {"mark_upload_result", {{"queueId", id}, {"success", false}, {"attempt", 1}}, ""},
      {"abandon_upload", Json::object(), "queueId"},
      {"pending_finalizations", Json::object(), ""},
      {"mark_finalization_result", {{"sessionId", id}, {"attempt", 1}}, "success"},
      {"mark_finalization_result", {{"sessionId", id}, {"success", true}, {"attempt", 0}}, ""},
      {"upsert_discard_tombstone", {{"meetingId", id}}, "idempotencyKey"},
      {"pending_discard_tombstones", Json::object(), ""},
      {"clear_discard_tombstone", Json::object(), "meetingId"},
      {"bump_discard_tombstone", {{"delaySeconds", 5}}, "meetingId"},
      {"bump_discard_tombstone", {{"meetingId", id}}, "delaySeconds"},
      {"count_undelivered_recordings", Json::object(), ""},
      {"claim_recordings", Json::object(), "maker"},
      {"claim_recordings", {{"maker", "user-a"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    commands::Reply r = call(c.command, c.args);
    if (c.missing.empty()) {
      EXPECT_TRUE(r.ok) << r.value.dump();
    } else {
      ASSERT_FALSE(r.ok);
      // Argument errors are plain strings, while failures of the command itself are objects with a
      // "code".
      EXPECT_EQ(r.value, fmt::format("invalid args `{0}` for command `{1}`: command {1} missing "
                                     "required key {0}",
                                     c.missing, c.command));
    }
  }
  // A session id that is no UUID is refused as a plain string too. The `code` helper marks such
  // errors with the prefix "string: ", whose eight characters are compared here.
  EXPECT_EQ(code("attach_meeting", {{"sessionId", "no"}, {"meetingId", id}}).substr(0, 8), "string: ");
}

TEST_F(SyncCommandsTest, RegistrationsAreDueSessionsWithoutAMeetingOldestFirst) {
  const Uuid meeting = Uuid::new_v4();
  // Inserted as late, early, middle, so the expected order can only come from the start times.
  const Uuid late = add_session("2026-12-16T09:03:00+00:00", "finalized");
  const Uuid early = add_session("2026-12-16T09:01:00+00:00");
  const Uuid middle = add_session("2026-12-16T09:02:00+00:00");
  // add_session makes sessions that are recording or ended, so the paused state is written by SQL.
  // A paused session is still due for registration.
  exec("UPDATE local_recording_sessions SET state = 'paused' WHERE id = ?1", {middle});
  // Sessions in these four states are not registered. They start at 08:00, before the others, so
  // they would head the list if they were offered.
  for (std::string state : {"kept_local", "discard_requested", "discarded", "recovery_deleted"}) {
    add_session("2026-12-16T08:00:00+00:00", state);
  }
  add_session("2026-12-16T08:00:00+00:00", "finalized", meeting);  // registered already
  const Uuid postponed = add_session("2026-12-16T08:00:00+00:00");
  exec("UPDATE local_session_sync SET registration_next_at = datetime('now', '+60 seconds')"
       " WHERE session_id = ?1", {postponed});
  // A count is set without a next time. The session stays due, and its record must carry the 4.
  exec("UPDATE local_session_sync SET registration_attempt_count = 4 WHERE session_id = ?1", {late});

  Json due = ok("pending_meeting_registrations");
  EXPECT_EQ(session_ids(due),
            (std::vector<std::string>{early.to_string(), middle.to_string(), late.to_string()}));
  EXPECT_EQ(due[2]["attempt_count"], 4);
  EXPECT_EQ(due[2]["session"]["state"], "finalized");
  EXPECT_EQ(due[2]["session"]["server_meeting_id"], nullptr);
  EXPECT_EQ(ok("pending_meeting_registrations", {{"limit", 1}}).size(), 1u);
  // A limit of 0 means no rows, not "no limit".
  EXPECT_EQ(ok("pending_meeting_registrations", {{"limit", 0}}), Json::array());

  // A retry postpones the session and counts the attempt; the error text is kept.
  ok("mark_registration_retry", {{"sessionId", early.to_string()}, {"attempt", 0}, {"error", "offline"}});
  EXPECT_EQ(session_ids(ok("pending_meeting_registrations")),
            (std::vector<std::string>{middle.to_string(), late.to_string()}));
  // The caller passes the attempt it has just made, and the row stores one more: attempt 0 becomes
  // 1.
  EXPECT_EQ(integer("SELECT registration_attempt_count FROM local_session_sync WHERE session_id = ?1",
                    {early}), 1);
  EXPECT_EQ(text("SELECT registration_last_error FROM local_session_sync WHERE session_id = ?1",
                 {early}), "offline");
  // A session without a row changes nothing and is no error, unlike attach_meeting further down,
  // which answers not_found.
  ok("mark_registration_retry", {{"sessionId", Uuid::new_v4().to_string()}, {"attempt", 3}});

  // Attaching ends the registration and clears the session's last error, and only its own.
  exec("UPDATE local_session_sync SET registration_last_error = 'old'");
  attach(middle, meeting);
  EXPECT_EQ(session_ids(ok("pending_meeting_registrations")), (std::vector<std::string>{late.to_string()}));
  EXPECT_EQ(text("SELECT server_meeting_id FROM local_recording_sessions WHERE id = ?1", {middle}),
            meeting.to_string());
  EXPECT_EQ(text("SELECT registration_last_error FROM local_session_sync WHERE session_id = ?1",
                 {middle}), std::nullopt);
  // Nine sessions were added: three due, four in states that are not registered, one registered
  // and one postponed. All got the error 'old', and attaching cleared it for one, which leaves 8.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM local_session_sync WHERE registration_last_error = 'old'"), 8);

  // An unknown session: not_found, and no other session's row changes.
  testing::CaptureLog log;
  EXPECT_EQ(code("attach_meeting", {{"sessionId", Uuid::new_v4().to_string()},
                                    {"meetingId", meeting.to_string()}}),
            "not_found");
  // The failure is logged once.
  EXPECT_EQ(log.count("app_error"), 1u);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM local_session_sync WHERE registration_last_error = 'old'"), 8);
}

TEST_F(SyncCommandsTest, UploadsAreOfferedOnceRegisteredInSequenceOrder) {
  const Uuid first = add_session("2026-12-16T09:00:00+00:00", "finalized");
  const Uuid second = add_session("2026-12-16T09:01:00+00:00");
  std::vector<QueuedChunk> chunks;
  // The vector keeps insertion order, not sequence order: chunks[0] is system 2, [1] is system 0,
  // [2] is system 1 and [3] is microphone 0. The checks below depend on these positions.
  for (std::uint32_t seq : {2u, 0u, 1u}) chunks.push_back(add_chunk(first, "system", seq));
  chunks.push_back(add_chunk(first, "microphone", 0));
  const QueuedChunk other = add_chunk(second, "microphone", 3);

  EXPECT_EQ(ok("pending_uploads"), Json::array()) << "registration comes first";
  const Uuid meeting = Uuid::new_v4();
  attach(first, meeting);
  Json due = ok("pending_uploads");
  ASSERT_EQ(due.size(), 4u);
  std::vector<std::uint32_t> sequences;
  for (const auto& item : due) sequences.push_back(item["sequence"].get<std::uint32_t>());
  // Sequence comes before channel: both channels' chunk 0 precede chunk 1. Which channel leads
  // among equals is left open, so only the numbers are compared.
  EXPECT_EQ(sequences, (std::vector<std::uint32_t>{0, 0, 1, 2}));
  const Json& last = due[3];
  // Comparing the dumped text fixes the names and the order of the members as well as the values.
  // Size 1002 and start 16000 follow from sequence 2 in add_chunk.
  EXPECT_EQ(last.dump(),
            fmt::format(R"({{"queue_id":"{}","chunk_id":"{}","meeting_id":"{}","channel":"system",)"
                        R"("sequence":2,"sha256":"{}","size_bytes":1002,"duration_ms":8000,)"
                        R"("start_ms":16000,"attempt_count":0}})",
                        chunks[0].queue_id.to_string(), chunks[0].chunk_id.to_string(),
                        meeting.to_string(), chunks[0].sha256));

  attach(second, Uuid::new_v4());
  // The second session adds its one chunk to the four of the first.
  EXPECT_EQ(ok("pending_uploads").size(), 5u);
  EXPECT_EQ(ok("pending_uploads", {{"limit", 2}}).size(), 2u);
  EXPECT_EQ(ok("pending_uploads", {{"limit", 0}}), Json::array());

  // Only open rows whose time has come are offered.
  set_status(chunks[1], "signing");
  // Rows being signed or uploaded are already in progress, and verified or abandoned ones are
  // settled. Of the five, only chunks[0] is still pending.
  set_status(chunks[2], "uploading");
  set_status(chunks[3], "verified");
  set_status(other, "abandoned");
  EXPECT_EQ(ids_of(ok("pending_uploads"), "queue_id"),
            (std::vector<std::string>{chunks[0].queue_id.to_string()}));
  // A failed row is an open row with a waiting time: hidden while next_attempt_at lies ahead,
  // offered again as soon as it has passed.
  exec("UPDATE upload_queue SET status = 'failed', next_attempt_at = datetime('now', '+30 seconds')"
       " WHERE id = ?1", {chunks[0].queue_id});
  EXPECT_EQ(ok("pending_uploads"), Json::array());
  // The time is moved into the past instead of waiting thirty seconds.
  exec("UPDATE upload_queue SET next_attempt_at = datetime('now', '-1 seconds') WHERE id = ?1",
       {chunks[0].queue_id});
  EXPECT_EQ(ok("pending_uploads").size(), 1u);
}

TEST_F(SyncCommandsTest, PendingUploadsDefaultToTenRows) {
  const Uuid session = add_session("2026-12-16T09:00:00+00:00", "recording", Uuid::new_v4());
  for (std::uint32_t seq = 0; seq < 12; ++seq) add_chunk(session, "microphone", seq);
  Json due = ok("pending_uploads");
  ASSERT_EQ(due.size(), 10u);
  // With no limit given, 10 of the 12 rows come back, in order, so the last one at index 9 has
  // sequence 9.
  EXPECT_EQ(due[9]["sequence"], 9);
  // 4294967295 is the largest unsigned 32-bit number. It must be accepted as it is and not wrap to
  // a negative or a small limit.
  EXPECT_EQ(ok("pending_uploads", {{"limit", 4294967295u}}).size(), 12u);
}

TEST_F(SyncCommandsTest, UploadReportsMoveTheRowAndAbandonedStaysAbandoned) {
  const Uuid session = add_session("2026-12-16T09:00:00+00:00", "recording", Uuid::new_v4());
  const QueuedChunk chunk = add_chunk(session, "microphone", 0);
  // Reads the row anew on each call, so every check sees the effect of the command before it.
  auto status = [&] { return *text("SELECT status FROM upload_queue WHERE id = ?1", {chunk.queue_id}); };
  const std::string queue = chunk.queue_id.to_string();

  // Attempt 0 failed, so the row stores count 1, keeps the error text and is postponed.
  ok("mark_upload_result", {{"queueId", queue}, {"success", false}, {"attempt", 0}, {"error", "http 503"}});
  EXPECT_EQ(status(), "failed");
  EXPECT_EQ(integer("SELECT attempt_count FROM upload_queue"), 1);
  EXPECT_EQ(text("SELECT last_error FROM upload_queue"), "http 503");
  EXPECT_EQ(ok("pending_uploads"), Json::array()) << "postponed by at least a second";
  // A success is accepted although the row is still waiting for its retry time: that time governs
  // what is offered, not what may be reported.
  ok("mark_upload_result", {{"queueId", queue}, {"success", true}, {"attempt", 1}});
  EXPECT_EQ(status(), "verified");

  ok("abandon_upload", {{"queueId", queue}});  // whatever the status was
  EXPECT_EQ(status(), "abandoned");
  // A report can arrive after the upload was given up. Neither a success nor a failure may bring
  // the row back, or an abandoned chunk would be offered again.
  for (bool success : {true, false}) {
    ok("mark_upload_result", {{"queueId", queue}, {"success", success}, {"attempt", 1}});
    EXPECT_EQ(status(), "abandoned");
  }
  // Still 1 from the first failure: the late failure report did not count either.
  EXPECT_EQ(integer("SELECT attempt_count FROM upload_queue"), 1);
  EXPECT_EQ(ok("pending_uploads"), Json::array());

  // Ids without a row change nothing and succeed.
  ok("abandon_upload", {{"queueId", Uuid::new_v4().to_string()}});
  ok("mark_upload_result", {{"queueId", Uuid::new_v4().to_string()}, {"success", false}, {"attempt", 0}});
  // Still the one row from above; the unknown ids neither created nor changed one.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM upload_queue WHERE status = 'abandoned'"), 1);
}

TEST_F(SyncCommandsTest, ReadChunkOpensTheSealedFile) {
  const Uuid session = add_session("2026-12-16T09:00:00+00:00");
  std::vector<std::uint8_t> plain = {'O', 'g', 'g', 'S'};
  // 31 is odd, so i * 31 taken modulo 256 runs through every byte value before it repeats. The
  // 5000 bytes thus include zeros and values above 127, which a text-minded conversion would
  // damage.
  for (int i = 0; i < 5000; ++i) plain.push_back(static_cast<std::uint8_t>(i * 31));
  const QueuedChunk chunk = add_chunk(session, "microphone", 0, 8000, plain);
  const Json args = {{"chunkId", chunk.chunk_id.to_string()}};

  Json encoded = ok("read_chunk", args);
  ASSERT_TRUE(encoded.is_string());
  EXPECT_EQ(encoded, net::base64_encode(plain));
  auto decoded = net::base64_decode(encoded.get<std::string>());
  EXPECT_EQ(*decoded, std::string(plain.begin(), plain.end()));

  const fs::path path = *text("SELECT path FROM local_audio_chunks WHERE id = ?1", {chunk.chunk_id});
  auto sealed_size = fs::file_size(path);
  // The sealed file is longer than the plain bytes by a fixed overhead, so the file on disk is not
  // the plain audio.
  EXPECT_EQ(sealed_size, plain.size() + kBlobOverhead);

  // The key in use is the state's current one: a key replaced at run time opens what it sealed.
  state_->replace_audio_key(testing::random_audio_key());
  // The first chunk was sealed under the key just replaced, so it no longer opens.
  EXPECT_EQ(code("read_chunk", args), "encryption_failure");
  // add_chunk takes the state's key at the time of the call, so this chunk is sealed under the new
  // one. The same plain bytes then give the same base64 as before.
  const QueuedChunk resealed = add_chunk(session, "microphone", 1, 8000, plain);
  EXPECT_EQ(ok("read_chunk", {{"chunkId", resealed.chunk_id.to_string()}}), encoded);
}

// A file that decrypts correctly may still be the wrong one. read_chunk has to compare what it
// opened with the hash and the size in the row, and refuse on either mismatch.
TEST_F(SyncCommandsTest, ReadChunkServesOnlyTheBytesItsRowDescribes) {
  const Uuid session = add_session("2026-12-16T09:00:00+00:00");
  // The first two have equal length, so swapping their files can be noticed only by the hash. The
  // third is one byte longer than the size its row will be given.
  const std::vector<std::uint8_t> first(400, 1);
  const std::vector<std::uint8_t> second(400, 2);
  const std::vector<std::uint8_t> longer(401, 1);
  const QueuedChunk a = add_chunk(session, "microphone", 0, 8000, first);
  const QueuedChunk b = add_chunk(session, "microphone", 1, 8000, second);
  const QueuedChunk c = add_chunk(session, "microphone", 2, 8000, longer);
  auto path_of = [&](const QueuedChunk& q) {
    return fs::path(*text("SELECT path FROM local_audio_chunks WHERE id = ?1", {q.chunk_id}));
  };
  // Both files open under the key, each in the other's place.
  const fs::path swap = dir_.path() / "swap";
  // Three renames through a spare name, since renaming one file directly onto the other would
  // overwrite it.
  fs::rename(path_of(a), swap);
  fs::rename(path_of(b), path_of(a));
  fs::rename(swap, path_of(b));
  // Same hash in the row, other length on disk.
  exec("UPDATE local_audio_chunks SET sha256 = ?2 WHERE id = ?1",
       {c.chunk_id, audio::sha256_hex(longer)});
  // The hash still matches the 401 bytes on disk, so only the size can give this chunk away.
  exec("UPDATE local_audio_chunks SET size_bytes = 400 WHERE id = ?1", {c.chunk_id});
  // Each chunk gets a log capture of its own, so the count of 1 is per call.
  for (const QueuedChunk* q : {&a, &b, &c}) {
    testing::CaptureLog log;
    EXPECT_EQ(code("read_chunk", {{"chunkId", q->chunk_id.to_string()}}), "encryption_failure");
    EXPECT_EQ(log.count("app_error"), 1u);
  }
}

TEST_F(SyncCommandsTest, ReadChunkFailuresHaveTheirCodes) {
  const Uuid session = add_session("2026-12-16T09:00:00+00:00");
  const std::vector<std::uint8_t> plain(300, 7);
  // `damage` receives the path of a properly stored chunk and spoils the file there. `code` is the
  // error that read_chunk must then answer.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"file deleted", [](const fs::path& p) { fs::remove(p); }, "not_found"},
      {"last byte changed",
       [](const fs::path& p) {
         // Opened for reading and writing together, so the existing content is not cut off.
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekg(-1, std::ios::end);
         char c = 0;
         f.get(c);
         // Reading the byte moved the position past it, so the write has to go back by one first.
         // XOR with 1 flips a single bit, which is already enough to be refused.
         f.seekp(-1, std::ios::end);
         f.put(static_cast<char>(c ^ 1));
       },
       "encryption_failure"},
      {"cut to its nonce", [](const fs::path& p) { fs::resize_file(p, 12); }, "encryption_failure"},
      {"a folder in its place",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       "storage_failure"},
      // Refused at once, never waited on.
      {"a FIFO in its place",
       [](const fs::path& p) {
         fs::remove(p);
         // Opening a FIFO for reading normally blocks until a writer appears, and none does here.
         // A command that simply opened the path would hang, so it has to notice that this is no
         // regular file.
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       "storage_failure"},
  };
  // Each case takes the next sequence, so the chunks get separate files and one case's damage does
  // not reach the next.
  std::uint32_t sequence = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QueuedChunk chunk = add_chunk(session, "system", sequence++, 8000, plain);
    c.damage(*text("SELECT path FROM local_audio_chunks WHERE id = ?1", {chunk.chunk_id}));
    testing::CaptureLog log;
    EXPECT_EQ(code("read_chunk", {{"chunkId", chunk.chunk_id.to_string()}}), c.code);
    EXPECT_EQ(log.count("app_error"), 1u);
  }
  // With no row at all the code is the same as for a row whose file is gone.
  EXPECT_EQ(code("read_chunk", {{"chunkId", Uuid::new_v4().to_string()}}), "not_found");
}

// Finalizing tells the service which chunks to expect. It must therefore wait while a row can
// still change, and makes no sense when every chunk was abandoned or none was recorded.
TEST_F(SyncCommandsTest, FinalizationWaitsForEveryRowButAbandonedOnesAndNeedsAChunkToExpect) {
  // Each case: a finalized, registered session whose queue rows end in these statuses.
  struct Case {
    std::vector<std::string> statuses;
    bool offered;
  };
  const std::vector<Case> cases = {
      {{"verified", "verified"}, true},
      {{"verified", "abandoned"}, true},
      {{"abandoned"}, false},
      {{"abandoned", "abandoned"}, false},
      {{}, false},
      {{"verified", "pending"}, false},
      {{"verified", "failed"}, false},
      {{"verified", "signing"}, false},
      {{"uploading"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.statuses, ",")));
    const Uuid session = add_session("2026-12-16T09:00:00+00:00", "finalized", Uuid::new_v4());
    std::uint32_t sequence = 0;
    // Every status gets a chunk of its own, with sequences 0, 1 and so on. The case with no
    // statuses leaves a session without chunks.
    for (const auto& status : c.statuses) set_status(add_chunk(session, "microphone", sequence++), status);
    Json due = ok("pending_finalizations");
    EXPECT_EQ(due.size(), c.offered ? 1u : 0u);
    // pending_finalizations looks at the whole store, so the session is removed before the next
    // case counts its list.
    exec("DELETE FROM local_recording_sessions");
  }
}

TEST_F(SyncCommandsTest, FinalizationIsOfferedOnlyWhenFinalizedRegisteredAndDue) {
  const Uuid meeting = Uuid::new_v4();
  // The later session is inserted first, so the order expected below cannot be insertion order.
  const Uuid later = add_session("2026-12-16T09:05:00+00:00", "finalized", meeting);
  const Uuid earlier = add_session("2026-12-16T09:01:00+00:00", "finalized", Uuid::new_v4());
  set_status(add_chunk(later, "microphone", 0), "verified");
  set_status(add_chunk(earlier, "microphone", 0), "verified");
  add_session("2026-12-16T09:00:00+00:00", "finalized");                   // not registered
  add_session("2026-12-16T09:00:00+00:00", "recording", Uuid::new_v4());   // still recording
  add_session("2026-12-16T09:00:00+00:00", "kept_local", Uuid::new_v4());  // never processed
  const Uuid done = add_session("2026-12-16T09:00:00+00:00", "finalized", Uuid::new_v4());
  exec("UPDATE local_session_sync SET finalization_status = 'done' WHERE session_id = ?1", {done});
  const Uuid postponed = add_session("2026-12-16T09:00:00+00:00", "finalized", Uuid::new_v4());
  exec("UPDATE local_session_sync SET finalization_status = 'failed',"
       " finalization_next_at = datetime('now', '+60 seconds') WHERE session_id = ?1", {postponed});

  // The earlier session leads, and none of the others appears.
  EXPECT_EQ(ids_of(ok("pending_finalizations"), "session_id"),
            (std::vector<std::string>{earlier.to_string(), later.to_string()}));
  EXPECT_EQ(ok("pending_finalizations", {{"limit", 1}}).size(), 1u);
  EXPECT_EQ(ok("pending_finalizations", {{"limit", 0}}), Json::array());

  // A null error text is accepted, and the row records "finalize_failed" in its place.
  ok("mark_finalization_result", {{"sessionId", earlier.to_string()}, {"success", false},
                                  {"attempt", 0}, {"error", nullptr}});
  EXPECT_EQ(text("SELECT finalization_last_error FROM local_session_sync WHERE session_id = ?1",
                 {earlier}), "finalize_failed");
  // Moves the retry time into the past, so the failed session is due again without a wait.
  exec("UPDATE local_session_sync SET finalization_next_at = datetime('now', '-1 seconds')"
       " WHERE session_id = ?1", {earlier});
  Json retried = ok("pending_finalizations");
  ASSERT_EQ(retried.size(), 2u);
  // The failure of attempt 0 was stored as count 1, and the next record hands that count to the
  // caller.
  EXPECT_EQ(retried[0]["attempt_count"], 1);

  // A success ends it: the session leaves the list for good while the other one stays.
  ok("mark_finalization_result", {{"sessionId", earlier.to_string()}, {"success", true}, {"attempt", 1}});
  EXPECT_EQ(ids_of(ok("pending_finalizations"), "session_id"),
            (std::vector<std::string>{later.to_string()}));
  ok("mark_finalization_result", {{"sessionId", Uuid::new_v4().to_string()}, {"success", true}, {"attempt", 0}});
}

TEST_F(SyncCommandsTest, FinalizationRecordLeavesAbandonedChunksOutButCountsTheirTime) {
  const Uuid meeting = Uuid::new_v4();
  const Uuid session = add_session("2026-12-16T09:00:00+00:00", "finalized", meeting);
  std::vector<QueuedChunk> mic = {add_chunk(session, "microphone", 0, 4000),
                                  add_chunk(session, "microphone", 1, 4000)};
  // Listed with sequence 1 first, so sys[0] is the later chunk and sys[1], abandoned below, is the
  // earlier one.
  std::vector<QueuedChunk> sys = {add_chunk(session, "system", 1, 4001),
                                  add_chunk(session, "system", 0, 4000)};
  for (const auto& c : mic) set_status(c, "verified");
  set_status(sys[0], "verified");
  set_status(sys[1], "abandoned");
  exec("UPDATE local_recording_sessions SET recovered = 1");
  exec("UPDATE local_session_sync SET finalization_attempt_count = 2");

  Json due = ok("pending_finalizations");
  ASSERT_EQ(due.size(), 1u);
  // The expected 9 seconds come from the system channel: 4000 + 4001 = 8001 ms, rounded up. The
  // microphone's 8000 ms would give 8, and so would leaving out the abandoned 4000 ms. The chunk
  // list does leave it out, and runs by channel, then sequence.
  EXPECT_EQ(due[0].dump(),
            fmt::format(R"({{"session_id":"{}","meeting_id":"{}","ended_at":"{}",)"
                        R"("duration_seconds":9,"recovered":true,"attempt_count":2,"expected_chunks":[)"
                        R"({{"channel":"microphone","sequence":0,"sha256":"{}"}},)"
                        R"({{"channel":"microphone","sequence":1,"sha256":"{}"}},)"
                        R"({{"channel":"system","sequence":1,"sha256":"{}"}}]}})",
                        session.to_string(), meeting.to_string(), "2026-12-16T09:00:00+00:00-end",
                        mic[0].sha256, mic[1].sha256, sys[0].sha256));

  // Without a chunk to expect it is not offered; without an end it takes the current time.
  const Uuid empty = add_session("2026-12-16T10:00:00+00:00", "finalized", Uuid::new_v4());
  const Uuid open_end = add_session("2026-12-16T10:00:00+00:00", "finalized", Uuid::new_v4());
  set_status(add_chunk(open_end, "microphone", 0, 8000), "verified");
  // Clears the end time, so the record has to supply one.
  exec("UPDATE local_recording_sessions SET ended_wall_time = NULL WHERE id = ?1", {open_end});
  due = ok("pending_finalizations");
  // The first session is still due, since nothing was reported for it, and open_end joins it.
  ASSERT_EQ(due.size(), 2u);
  for (const Json& item : due) EXPECT_NE(item["session_id"], empty.to_string());
  // The position of a session without an end is not fixed here, so it is found by its id.
  const Json& unended = due[0]["session_id"] == open_end.to_string() ? due[0] : due[1];
  // 8000 ms is exactly 8 seconds, and rounding up adds nothing.
  EXPECT_EQ(unended["duration_seconds"], 8);
  // The supplied time is the moment of the call, so only its UTC offset can be checked.
  EXPECT_TRUE(unended["ended_at"].get<std::string>().ends_with("+00:00"));
}

TEST_F(SyncCommandsTest, TombstonesUpsertListBumpAndClear) {
  std::vector<Uuid> meetings;
  for (int i = 0; i < 25; ++i) {
    meetings.push_back(Uuid::new_v4());
    ok("upsert_discard_tombstone",
       {{"meetingId", meetings.back().to_string()}, {"idempotencyKey", fmt::format("key-{}", i)}});
    // Oldest first: the 25th is the oldest.
    exec("UPDATE discard_tombstones SET created_at = datetime('now', ?2) WHERE meeting_id = ?1",
         {meetings.back(), fmt::format("-{} seconds", 100 + i)});
  }
  Json due = ok("pending_discard_tombstones");
  // 20 is the default limit, with 25 tombstones stored. Number i was dated 100 + i seconds back,
  // so the list runs from key-24 down, and index 19 holds key-5.
  ASSERT_EQ(due.size(), 20u);
  EXPECT_EQ(due[0].dump(), fmt::format(R"({{"meeting_id":"{}","idempotency_key":"key-24","retry_count":0}})",
                                       meetings[24].to_string()));
  EXPECT_EQ(due[19]["idempotency_key"], "key-5");
  EXPECT_EQ(ok("pending_discard_tombstones", {{"limit", 0}}), Json::array());

  // A bump postpones by the UI's delay and counts; an upsert then makes it due now again with the
  // new key, keeping created_at and the count.
  const std::string oldest = meetings[24].to_string();
  // Kept for comparison after the upsert, which must not change the tombstone's place in the
  // order.
  const auto created = text("SELECT created_at FROM discard_tombstones WHERE meeting_id = ?1", {meetings[24]});
  ok("bump_discard_tombstone", {{"meetingId", oldest}, {"delaySeconds", 60}});
  ok("bump_discard_tombstone", {{"meetingId", oldest}, {"delaySeconds", 60}});
  // Two bumps count 2, but the wait checked next is 60 seconds and not 120: the delay is set from
  // the current time and does not add up.
  EXPECT_EQ(integer("SELECT retry_count FROM discard_tombstones WHERE meeting_id = ?1", {meetings[24]}), 2);
  // Both times are turned into whole Unix seconds inside SQLite, so the difference does not depend
  // on the test's own clock.
  const std::int64_t wait = integer(
      "SELECT CAST(strftime('%s', next_retry_at) AS INTEGER) - CAST(strftime('%s', 'now') AS INTEGER)"
      " FROM discard_tombstones WHERE meeting_id = ?1", {meetings[24]});
  EXPECT_TRUE(wait == 60 || wait == 59) << wait;  // a second may tick between the two statements
  due = ok("pending_discard_tombstones", {{"limit", 100}});
  // The bumped tombstone is hidden while it waits, so 24 remain and key-23 is now the oldest due.
  EXPECT_EQ(due.size(), 24u);
  EXPECT_EQ(due[0]["idempotency_key"], "key-23");

  ok("upsert_discard_tombstone", {{"meetingId", oldest}, {"idempotencyKey", "fresh"}});
  due = ok("pending_discard_tombstones", {{"limit", 100}});
  // All 25 are due again, and the renewed one is back at the front because its created_at was
  // kept.
  ASSERT_EQ(due.size(), 25u);
  EXPECT_EQ(due[0].dump(), fmt::format(R"({{"meeting_id":"{}","idempotency_key":"fresh","retry_count":2}})",
                                       oldest));
  EXPECT_EQ(integer("SELECT retry_count FROM discard_tombstones WHERE meeting_id = ?1", {meetings[24]}), 2);
  EXPECT_EQ(text("SELECT created_at FROM discard_tombstones WHERE meeting_id = ?1", {meetings[24]}), created);

  // A key another meeting holds is refused; the meeting keeps its own.
  EXPECT_EQ(code("upsert_discard_tombstone", {{"meetingId", oldest}, {"idempotencyKey", "key-0"}}),
            "database_failure");
  // A new meeting cannot take the key either, and no row is left behind, so the count stays at 25.
  EXPECT_EQ(code("upsert_discard_tombstone",
                 {{"meetingId", Uuid::new_v4().to_string()}, {"idempotencyKey", "key-0"}}),
            "database_failure");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM discard_tombstones"), 25);

  // A delay beyond the calendar SQLite can write fails and leaves the row as it was.
  for (std::uint64_t huge : {std::uint64_t{400'000'000'000}, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(huge);
    // 400,000,000,000 seconds are more than 12,000 years, past the year 9999 where SQLite's dates
    // end. The second value does not even fit the signed 64-bit integers SQLite stores.
    EXPECT_EQ(code("bump_discard_tombstone", {{"meetingId", oldest}, {"delaySeconds", huge}}),
              "database_failure");
    // The count is still 2, so the retry time and the count change together or not at all.
    EXPECT_EQ(integer("SELECT retry_count FROM discard_tombstones WHERE meeting_id = ?1", {meetings[24]}), 2);
  }
  // A bump for a meeting without a tombstone succeeds and does nothing.
  ok("bump_discard_tombstone", {{"meetingId", Uuid::new_v4().to_string()}, {"delaySeconds", 5}});

  ok("clear_discard_tombstone", {{"meetingId", oldest}});
  // Clearing twice is fine; the second call finds no row.
  ok("clear_discard_tombstone", {{"meetingId", oldest}});
  EXPECT_EQ(integer("SELECT COUNT(*) FROM discard_tombstones"), 24);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM discard_tombstones WHERE meeting_id = ?1", {meetings[24]}), 0);
}

// The count answers "is anything still unsent", so unlike the pending lists it ignores retry
// times. It counts sessions and not chunks.
TEST_F(SyncCommandsTest, UndeliveredCountsEveryRecordingStillToSendWhateverItsRetryTime) {
  auto counts = [&] { return ok("count_undelivered_recordings"); };
  EXPECT_EQ(counts().dump(), R"({"recordings":0,"discards":0})");

  // Unregistered, in each state that is registered, and one in back-off: each counts once.
  const Uuid recording = add_session("2026-12-16T09:00:00+00:00");
  // Two chunks in one session, which still adds just 1 to the count.
  add_chunk(recording, "microphone", 0);
  add_chunk(recording, "system", 0);
  add_session("2026-12-16T09:01:00+00:00", "finalized");
  const Uuid waiting = add_session("2026-12-16T09:02:00+00:00", "finalized");
  exec("UPDATE local_session_sync SET registration_next_at = datetime('now', '+300 seconds')"
       " WHERE session_id = ?1", {waiting});
  // Never sent: kept on this computer only, or discarded.
  add_chunk(add_session("2026-12-16T09:03:00+00:00", "kept_local"), "microphone", 0);
  add_session("2026-12-16T09:04:00+00:00", "discarded");
  // The recording, the finalized and the waiting session make 3. The kept_local and the discarded
  // one add nothing.
  EXPECT_EQ(counts()["recordings"], 3);

  // Registered: counts while a row is open, in back-off or on its way, not once each row is
  // verified or abandoned.
  const Uuid sent = add_session("2026-12-16T09:05:00+00:00", "finalized", Uuid::new_v4());
  const QueuedChunk a = add_chunk(sent, "microphone", 0);
  const QueuedChunk b = add_chunk(sent, "system", 0);
  // Registered with two open rows, so it counts once more: 4.
  EXPECT_EQ(counts()["recordings"], 4);
  ok("mark_upload_result", {{"queueId", a.queue_id.to_string()}, {"success", false}, {"attempt", 8},
                            {"error", "offline"}});
  // One row is now in back-off and the other on its way. The upload list is empty, yet the
  // recording has not fully arrived and still counts.
  set_status(b, "uploading");
  EXPECT_EQ(ok("pending_uploads"), Json::array()) << "neither row is due";
  EXPECT_EQ(counts()["recordings"], 4);
  set_status(a, "verified");
  set_status(b, "abandoned");
  EXPECT_EQ(counts()["recordings"], 3);

  // Every tombstone counts, due or postponed.
  const Uuid meeting = Uuid::new_v4();
  ok("upsert_discard_tombstone", {{"meetingId", meeting.to_string()}, {"idempotencyKey", "k"}});
  ok("bump_discard_tombstone", {{"meetingId", meeting.to_string()}, {"delaySeconds", 600}});
  // The tombstone is postponed by ten minutes and counts all the same.
  EXPECT_EQ(counts().dump(), R"({"recordings":3,"discards":1})");
}

// The maker filter has to act before the limit. If the first six rows were cut off and filtered
// afterwards, another account's older items would hide the user's own completely.
TEST_F(SyncCommandsTest, EachListTakesOnlyItsMakersItemsBeforeItsLimit) {
  auto make = [&](const Uuid& session, std::string_view maker) {
    exec("UPDATE local_recording_sessions SET maker_user_id = ?2 WHERE id = ?1", {session, maker});
  };
  // Seven rows of another account come first in every list; one of the user's comes last.
  std::vector<Uuid> theirs;
  Uuid own_upload, own_registration, own_finalization;
  for (int i = 0; i < 7; ++i) {
    // Each round adds one item to each list for user-b: `s` has an open chunk for uploads, `r`
    // lacks a meeting and is due for registration, and `f` is verified and due for finalization.
    const Uuid s = add_session(fmt::format("2026-12-16T08:0{}:00+00:00", i), "finalized", Uuid::new_v4());
    make(s, "user-b");
    add_chunk(s, "microphone", static_cast<std::uint32_t>(i));
    const Uuid r = add_session(fmt::format("2026-12-16T08:1{}:00+00:00", i), "finalized");
    make(r, "user-b");
    const Uuid f = add_session(fmt::format("2026-12-16T08:2{}:00+00:00", i), "finalized", Uuid::new_v4());
    make(f, "user-b");
    set_status(add_chunk(f, "microphone", 0), "verified");
    ok("upsert_discard_tombstone", {{"meetingId", Uuid::new_v4().to_string()},
                                    {"idempotencyKey", fmt::format("b-{}", i)}, {"maker", "user-b"}});
    theirs.push_back(s);
  }
  own_upload = add_session("2026-12-16T09:00:00+00:00", "finalized", Uuid::new_v4());
  make(own_upload, "user-a");
  // Uploads run by sequence, and the others' open chunks have 0 to 6, so sequence 9 puts this one
  // last.
  const QueuedChunk own_chunk = add_chunk(own_upload, "microphone", 9);
  own_registration = add_session("2026-12-16T09:01:00+00:00", "finalized");
  make(own_registration, "user-a");
  own_finalization = add_session("2026-12-16T09:02:00+00:00", "finalized", Uuid::new_v4());
  make(own_finalization, "user-a");
  set_status(add_chunk(own_finalization, "microphone", 0), "verified");
  const Uuid own_meeting = Uuid::new_v4();
  ok("upsert_discard_tombstone",
     {{"meetingId", own_meeting.to_string()}, {"idempotencyKey", "a-0"}, {"maker", "user-a"}});
  // Dated one second ahead, so this tombstone sorts behind the other account's seven.
  exec("UPDATE discard_tombstones SET created_at = datetime('now', '+1 seconds') WHERE meeting_id = ?1",
       {own_meeting});

  const Json six = {{"limit", 6}};
  // The limit of 6 is smaller than the seven foreign rows that come first, so the user's item
  // appears only if those are filtered out beforehand.
  Json mine = {{"limit", 6}, {"maker", "user-a"}};
  EXPECT_EQ(ids_of(ok("pending_uploads", mine), "queue_id"),
            (std::vector<std::string>{own_chunk.queue_id.to_string()}));
  EXPECT_EQ(session_ids(ok("pending_meeting_registrations", mine)),
            (std::vector<std::string>{own_registration.to_string()}));
  EXPECT_EQ(ids_of(ok("pending_finalizations", mine), "session_id"),
            (std::vector<std::string>{own_finalization.to_string()}));
  EXPECT_EQ(ids_of(ok("pending_discard_tombstones", mine), "meeting_id"),
            (std::vector<std::string>{own_meeting.to_string()}));
  // Without a maker the lists are everyone's, as before: the other account's rows fill them.
  for (std::string command : {"pending_uploads", "pending_meeting_registrations", "pending_finalizations",
                              "pending_discard_tombstones"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(ok(command, six).size(), 6u);
    // With room for all, the maker filter gives exactly the seven rows of that account, and an
    // account with no items gets an empty list.
    EXPECT_EQ(ok(command, {{"limit", 100}, {"maker", "user-b"}}).size(), 7u);
    EXPECT_EQ(ok(command, {{"limit", 100}, {"maker", "user-c"}}), Json::array());
  }
}

TEST_F(SyncCommandsTest, ClaimGivesAMakerOnlyToWhatHasNone) {
  // Two sessions and two tombstones: in each pair one already belongs to user-b and one has no
  // maker.
  const Uuid made = add_session("2026-12-16T09:00:00+00:00");
  exec("UPDATE local_recording_sessions SET maker_user_id = 'user-b' WHERE id = ?1", {made});
  const Uuid unmade = add_session("2026-12-16T09:01:00+00:00", "finalized");
  const Uuid discarded = Uuid::new_v4(), kept = Uuid::new_v4();
  ok("upsert_discard_tombstone", {{"meetingId", discarded.to_string()}, {"idempotencyKey", "k1"}});
  ok("upsert_discard_tombstone", {{"meetingId", kept.to_string()}, {"idempotencyKey", "k2"}, {"maker", "user-b"}});
  // An upsert again without a maker keeps the one the tombstone has.
  ok("upsert_discard_tombstone", {{"meetingId", kept.to_string()}, {"idempotencyKey", "k3"}});
  auto session_maker = [&](const Uuid& id) {
    return text("SELECT maker_user_id FROM local_recording_sessions WHERE id = ?1", {id});
  };
  auto tombstone_maker = [&](const Uuid& id) {
    return text("SELECT maker_user_id FROM discard_tombstones WHERE meeting_id = ?1", {id});
  };
  EXPECT_EQ(session_maker(unmade), std::nullopt);
  EXPECT_EQ(tombstone_maker(discarded), std::nullopt);
  EXPECT_EQ(tombstone_maker(kept), "user-b");

  ok("claim_recordings", {{"maker", "user-a"}});
  // The second claim finds everything made and must change nothing. user-a keeps what the first
  // claim gave.
  ok("claim_recordings", {{"maker", "user-c"}});
  EXPECT_EQ(session_maker(made), "user-b");
  EXPECT_EQ(session_maker(unmade), "user-a");
  EXPECT_EQ(tombstone_maker(discarded), "user-a");
  EXPECT_EQ(tombstone_maker(kept), "user-b");
}

// The sync loop claims on every pass, on the main loop. While another program holds the store's
// write lock, a claim that finds everything made answers at once; one with something to give is
// refused soon (the pass ignores it) and gives it once the lock has gone.
TEST_F(SyncCommandsTest, AClaimWhileAnotherProgramHoldsTheWriteLockAnswersSoon) {
  using namespace std::chrono_literals;
  const Uuid first = add_session("2026-12-16T09:00:00+00:00");
  // Gives the session its maker, so the claims under the first lock have nothing left to write.
  ok("claim_recordings", {{"maker", "user-a"}});
  auto maker = [&](const Uuid& id) {
    return text("SELECT maker_user_id FROM local_recording_sessions WHERE id = ?1", {id});
  };
  // Measures the whole call from the caller's side, dispatch included, since that is the time the
  // loop would be held up.
  auto timed_claim = [&](std::string user) {
    const auto asked = std::chrono::steady_clock::now();
    commands::Reply reply = call("claim_recordings", {{"maker", user}});
    return std::pair(reply, std::chrono::steady_clock::now() - asked);
  };
  {
    // The lock lasts for this block and is given back when the object goes out of scope.
    testing::WriteLockElsewhere lock(dir_.path() / "tovelin.sqlite");
    ASSERT_TRUE(lock.failure().empty()) << lock.failure();
    // Repeated as the loop would repeat it. A claim with nothing to give must get by without the
    // write lock.
    for (int pass = 0; pass < 3; ++pass) {
      auto [reply, took] = timed_claim("user-a");
      EXPECT_TRUE(reply.ok) << reply.value.dump();
      // Well under the busy timeout: a pass must not hold the windows up.
      EXPECT_LT(took, 1s) << "pass " << pass;
    }
  }
  // Both rows are written between the two locks, because these inserts need the write lock
  // themselves. Neither has a maker, so the next claim has work to do.
  const Uuid second = add_session("2026-12-16T09:01:00+00:00");
  ok("upsert_discard_tombstone", {{"meetingId", Uuid::new_v4().to_string()}, {"idempotencyKey", "k"}});
  {
    testing::WriteLockElsewhere lock(dir_.path() / "tovelin.sqlite");
    ASSERT_TRUE(lock.failure().empty()) << lock.failure();
    auto [reply, took] = timed_claim("user-a");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value["code"], "database_failure");
    EXPECT_LT(took, 1s);
  }
  // The refused claim left the session without a maker, so a later pass can still give it one.
  EXPECT_EQ(maker(second), std::nullopt);
  ok("claim_recordings", {{"maker", "user-a"}});
  EXPECT_EQ(maker(first), "user-a");
  EXPECT_EQ(maker(second), "user-a");
  // The tombstone without a maker was claimed together with the session.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM discard_tombstones WHERE maker_user_id = 'user-a'"), 1);
}

// `otherThan` turns the count round: it covers what belongs to accounts other than the one named.
// Items without a maker belong to nobody else and are left out.
TEST_F(SyncCommandsTest, WhatOtherAccountsLeftCountsWhileItHasNotReachedTheService) {
  auto others = [&](std::string user) { return ok("count_undelivered_recordings", {{"otherThan", user}}); };
  auto make = [&](const Uuid& session, std::string_view maker) {
    exec("UPDATE local_recording_sessions SET maker_user_id = ?2 WHERE id = ?1", {session, maker});
  };
  const Uuid own = add_session("2026-12-16T09:00:00+00:00", "finalized");  // unregistered
  make(own, "user-a");
  add_session("2026-12-16T09:01:00+00:00", "finalized");  // no maker yet: nobody else's
  const Uuid unregistered = add_session("2026-12-16T09:02:00+00:00", "finalized");
  make(unregistered, "user-b");
  const Uuid uploading = add_session("2026-12-16T09:03:00+00:00", "finalized", Uuid::new_v4());
  make(uploading, "user-b");
  // This row is made to fail and wait five minutes, which must not keep its recording out of the
  // count.
  const QueuedChunk open = add_chunk(uploading, "microphone", 0);
  exec("UPDATE upload_queue SET status = 'failed', next_attempt_at = datetime('now', '+300 seconds')"
       " WHERE id = ?1", {open.queue_id});
  const Uuid delivered = add_session("2026-12-16T09:04:00+00:00", "finalized", Uuid::new_v4());
  make(delivered, "user-b");
  set_status(add_chunk(delivered, "microphone", 0), "verified");
  set_status(add_chunk(delivered, "system", 0), "abandoned");
  // For user-a the others' open recordings are the unregistered one and the uploading one. The
  // delivered one has its rows verified or abandoned and is done.
  EXPECT_EQ(others("user-a").dump(), R"({"recordings":2,"discards":0})");
  // Seen from user-b only user-a's unregistered session remains: 1.
  EXPECT_EQ(others("user-b").dump(), R"({"recordings":1,"discards":0})");

  ok("upsert_discard_tombstone", {{"meetingId", Uuid::new_v4().to_string()}, {"idempotencyKey", "b"}, {"maker", "user-b"}});
  ok("upsert_discard_tombstone", {{"meetingId", Uuid::new_v4().to_string()}, {"idempotencyKey", "a"}, {"maker", "user-a"}});
  ok("upsert_discard_tombstone", {{"meetingId", Uuid::new_v4().to_string()}, {"idempotencyKey", "n"}});
  // Of the three tombstones only user-b's counts for user-a. The own one and the one without a
  // maker do not.
  EXPECT_EQ(others("user-a").dump(), R"({"recordings":2,"discards":1})");

  // Once the other account's work has reached the service, nothing of it counts.
  set_status(open, "verified");
  // This session has no chunks, so a meeting is all it lacked to stop counting.
  attach(unregistered, Uuid::new_v4());
  exec("DELETE FROM discard_tombstones WHERE maker_user_id = 'user-b'");
  EXPECT_EQ(others("user-a").dump(), R"({"recordings":0,"discards":0})");
  // The tombstones of user-a and of nobody are still stored, and the plain count includes both.
  EXPECT_EQ(ok("count_undelivered_recordings")["discards"], 2) << "without otherThan: everything";
}

}  // namespace
}  // namespace tovelin
