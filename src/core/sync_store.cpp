/*
 * Stores the outcomes of upload, registration, finalization and discard jobs in the database,
 * decides when a failed job is due again, and lists the jobs that are due. A session is listed for
 * registration until attach_server_meeting stores its meeting id; only then can its chunks be
 * listed for upload, and once each queue row is verified or abandoned the session can be listed
 * for finalization. A recorded failure moves the job's next time forward by a random delay, which
 * keeps it off its list until then. The jobs share no state in memory except the per-thread random
 * generator; everything else passes through the Db.
 */
#include "core/sync_store.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>

namespace tovelin {
namespace {

// Counted in characters, not bytes: 200 characters of valid UTF-8 can take up to 800 bytes in the
// column.
constexpr std::size_t kStoredErrorChars = 200;
// A claim's wait for the Db lock, and for another connection's write lock.
constexpr Patience kClaimPatience{.lock = std::chrono::milliseconds(100),
                                  .busy = std::chrono::milliseconds(50)};

// Drops the number of changed rows, so an update that matches no row is a success. A caller that
// must know whether the row existed has to read the count itself, as attach_server_meeting does.
Status as_status(const Result<std::int64_t>& r) {
  if (!r) return fail(r.error());
  return {};
}

// Stops at the largest u32 because wrapping round to 0 would shorten the delay of a job that has
// failed very often to the one second that attempt 0 gets.
std::uint32_t next_attempt(std::uint32_t attempt) {
  return attempt == std::numeric_limits<std::uint32_t>::max() ? attempt : attempt + 1;
}

// One generator for each thread, so draws need no lock. It is seeded on the thread's first draw,
// with eight random bytes folded into one 64-bit number, the first byte ending up highest.
std::mt19937_64& thread_generator() {
  thread_local std::mt19937_64 generator = [] {
    std::array<std::uint8_t, 8> seed{};
    secure_random_bytes(seed);
    std::uint64_t value = 0;
    for (auto b : seed) value = (value << 8) | b;
    return std::mt19937_64(value);
  }();
  return generator;
}

Json optional_id(const std::optional<Uuid>& id) { return id ? Json(id->to_string()) : Json(nullptr); }

}  // namespace

std::uint64_t retry_delay_for_draw(std::uint32_t attempt, double u) {
  if (attempt == 0) return 1;
  // A comparison with NaN is false, so the negated test catches it where u < 0.0 would let it
  // through, and converting NaN to an integer further down is undefined.
  if (!(u >= 0.0)) u = 0.0;  // also NaN
  if (u > 1.0) u = 1.0;
  // Attempts start at 1 here, so the subtraction cannot wrap. The cap of 16 keeps the shift below
  // the width of the 64-bit value; it changes no result, since the base has long reached 300 by
  // then.
  const std::uint32_t exponent = std::min<std::uint32_t>(attempt - 1, 16);
  const std::uint64_t base = std::min<std::uint64_t>((std::uint64_t{1} << exponent) * 2, 300);
  const double x = u * static_cast<double>(base);
  // Whole seconds of x rounded to the nearest nanosecond (ties to even); splitting off the whole
  // seconds first keeps the fraction's nanoseconds exact enough to round correctly.
  const double whole = std::floor(x);
  const double fraction_ns = std::nearbyint((x - whole) * 1e9);
  // A fraction that rounds up to a full 1e9 nanoseconds carries into the seconds: 6.9999999999
  // becomes 7, not 6. The carry cannot pass the base, because an x equal to the base has no
  // fraction.
  std::uint64_t seconds = static_cast<std::uint64_t>(whole) + (fraction_ns >= 1e9 ? 1 : 0);
  return std::max<std::uint64_t>(seconds, 1);
}

std::uint64_t retry_delay_seconds(std::uint32_t attempt) {
  if (attempt == 0) return 1;
  // k / 2^53 for k in 0..2^53 is uniform over [0, 1] with both ends reachable.
  std::uniform_int_distribution<std::uint64_t> draw(0, std::uint64_t{1} << 53);
  // Each integer up to 2^53 is exact in a double and the factor is a power of two, so this step
  // rounds nothing and u stays within 0 and 1.
  const double u = static_cast<double>(draw(thread_generator())) * 0x1p-53;
  return retry_delay_for_draw(attempt, u);
}

// The text is bound as a parameter to datetime('now', ?), where SQLite reads it as an offset from
// the current time. The wording is SQLite's modifier syntax and cannot be changed freely.
std::string retry_modifier(std::uint64_t delay_seconds) {
  return fmt::format("+{} seconds", delay_seconds);
}

// The fallback replaces only an absent text; an empty one is stored as it is. Characters are
// counted by their first bytes, and the cut falls just before the first byte of the 201st, so for
// 201 two-byte characters it returns 400 bytes. A text of exactly 200 characters runs through the
// loop and is returned whole.
std::string stored_error_text(const std::optional<std::string>& text, std::string_view fallback) {
  std::string_view source = text ? std::string_view(*text) : fallback;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < source.size(); ++i) {
    // In UTF-8 each byte after a character's first has the top bits 10, so such bytes are passed
    // over without being counted.
    const bool continuation = (static_cast<unsigned char>(source[i]) & 0xC0) == 0x80;
    if (continuation) continue;
    if (chars == kStoredErrorChars) return std::string(source.substr(0, i));
    ++chars;
  }
  return std::string(source);
}

// ---- records ----

Result<PendingChunkRow> map_pending_chunk_row(const Row& row) {
  // The indexes follow the column order of the SELECT in list_pending_uploads, and both must
  // change together. No read is checked on its own; finish decides whether the row as a whole is a
  // value or an error.
  RowReader r(row);
  PendingChunkRow p{
      .queue_id = r.uuid(0),
      .session_id = r.uuid(1),
      .chunk_id = r.uuid(2),
      .attempt_count = r.u32(3),
      .status = r.text(4),
      .channel = r.text(5),
      .sequence = r.u32(6),
      .path = r.text(7),
      .sha256 = r.text(8),
      .size_bytes = r.integer(9),
      .duration_ms = r.u32(10),
      .start_monotonic_ns = r.integer(11),
      .server_meeting_id = r.optional_uuid(12),
  };
  return r.finish(std::move(p));
}

// Leaves behind the session id, the status and the local path, so none of them reaches the UI
// through to_json. The start is cut to whole milliseconds: 1,999,999 ns becomes 1.
std::optional<PendingChunk> PendingChunk::from_row(const PendingChunkRow& row) {
  if (!row.server_meeting_id) return std::nullopt;
  return PendingChunk{
      .queue_id = row.queue_id,
      .chunk_id = row.chunk_id,
      .meeting_id = *row.server_meeting_id,
      .channel = row.channel,
      .sequence = row.sequence,
      .sha256 = row.sha256,
      .size_bytes = row.size_bytes,
      .duration_ms = row.duration_ms,
      .start_ms = row.start_monotonic_ns / 1'000'000,
      .attempt_count = row.attempt_count,
  };
}

Json PendingChunk::to_json() const {
  Json out = Json::object();
  out["queue_id"] = queue_id.to_string();
  out["chunk_id"] = chunk_id.to_string();
  out["meeting_id"] = meeting_id.to_string();
  out["channel"] = channel;
  out["sequence"] = sequence;
  out["sha256"] = sha256;
  out["size_bytes"] = size_bytes;
  out["duration_ms"] = duration_ms;
  out["start_ms"] = start_ms;
  out["attempt_count"] = attempt_count;
  return out;
}

Json PendingRegistration::to_json() const {
  Json out = Json::object();
  out["session"] = session.to_json();
  out["attempt_count"] = attempt_count;
  return out;
}

// The two channels are compared, not added: 61,001 ms of microphone and 60,000 ms of system audio
// give 62 seconds, not 122. Chunks with another channel name count for nothing, and an empty list
// gives 0. The sums are 64-bit, so adding many u32 durations does not overflow them.
std::uint64_t finalization_duration_seconds(const std::vector<ChunkRow>& chunks) {
  std::uint64_t microphone_ms = 0;
  std::uint64_t system_ms = 0;
  for (const auto& chunk : chunks) {
    if (chunk.channel == kChannelMicrophone) microphone_ms += chunk.duration_ms;
    if (chunk.channel == kChannelSystem) system_ms += chunk.duration_ms;
  }
  const std::uint64_t longest = std::max(microphone_ms, system_ms);
  return longest / 1000 + (longest % 1000 != 0 ? 1 : 0);
}

Result<PendingFinalization> PendingFinalization::build(const LocalSession& session,
                                                       const std::vector<ChunkRow>& chunks,
                                                       std::uint32_t attempt_count,
                                                       const std::vector<Uuid>& left_out) {
  // Must come before the record is filled, which reads the optional meeting id without a further
  // check.
  if (!session.server_meeting_id) return fail(AppError::internal("missing meeting id"));
  // The duration is taken from all chunks, before those in left_out are skipped below. For a
  // session without a stored end time, ended_at is the moment of this call, so building the record
  // again later gives a different value.
  PendingFinalization out{
      .session_id = session.id,
      .meeting_id = *session.server_meeting_id,
      .ended_at = session.ended_wall_time ? *session.ended_wall_time : now_rfc3339(),
      .duration_seconds = finalization_duration_seconds(chunks),
      .recovered = session.recovered,
      .attempt_count = attempt_count,
      .expected_chunks = {},
  };
  out.expected_chunks.reserve(chunks.size());
  for (const auto& chunk : chunks) {
    // Compares by chunk id, not queue id. The order of the remaining chunks is kept, and the list
    // ends up empty when each chunk is left out.
    if (std::ranges::find(left_out, chunk.id) != left_out.end()) continue;
    out.expected_chunks.push_back({chunk.channel, chunk.sequence, chunk.sha256});
  }
  return out;
}

Json PendingFinalization::to_json() const {
  Json out = Json::object();
  out["session_id"] = session_id.to_string();
  out["meeting_id"] = meeting_id.to_string();
  out["ended_at"] = ended_at;
  out["duration_seconds"] = duration_seconds;
  out["recovered"] = recovered;
  out["attempt_count"] = attempt_count;
  Json expected = Json::array();
  for (const auto& chunk : expected_chunks) {
    Json item = Json::object();
    item["channel"] = chunk.channel;
    item["sequence"] = chunk.sequence;
    item["sha256"] = chunk.sha256;
    expected.push_back(std::move(item));
  }
  out["expected_chunks"] = std::move(expected);
  return out;
}

Json DiscardTombstone::to_json() const {
  Json out = Json::object();
  out["meeting_id"] = meeting_id.to_string();
  out["idempotency_key"] = idempotency_key;
  out["retry_count"] = retry_count;
  return out;
}

Result<DiscardTombstone> map_tombstone_row(const Row& row) {
  RowReader r(row);
  DiscardTombstone t{.meeting_id = r.uuid(0), .idempotency_key = r.text(1), .retry_count = r.u32(2)};
  return r.finish(std::move(t));
}

Json StoppedSession::to_json() const {
  Json out = Json::object();
  out["session_id"] = session_id.to_string();
  // The member is present even without a meeting id, as null, so the reader can rely on the key.
  out["meeting_id"] = optional_id(meeting_id);
  out["duration_seconds"] = duration_seconds;
  out["chunk_count"] = chunk_count;
  return out;
}

// ---- statements ----

Status set_queue_status(Db& db, const Uuid& queue_id, std::string_view status) {
  // Changes neither attempt_count nor next_attempt_at. A row set back to pending while its next
  // attempt lies in the future is therefore not listed until that time has passed.
  return as_status(db.with([&](Conn& c) {
    return c.execute("UPDATE upload_queue SET status = ?2, updated_at = datetime('now') WHERE id = ?1",
                     {queue_id, status});
  }));
}

// The test for an abandoned row is part of each UPDATE, so no other writer can abandon the row
// between the test and the write. A report for such a row changes nothing and still succeeds.
Status record_upload_result(Db& db, const Uuid& queue_id, bool success, std::uint32_t attempt,
                            const std::optional<std::string>& error) {
  if (success) {
    return as_status(db.with([&](Conn& c) {
      return c.execute(
          "UPDATE upload_queue SET status = 'verified', updated_at = datetime('now')"
          " WHERE id = ?1 AND status <> 'abandoned'",
          {queue_id});
    }));
  }
  // The delay follows the caller's attempt, while the statement raises the stored count by itself,
  // so an outdated attempt distorts only the delay and never the count. With attempt 2 the delay
  // is drawn for attempt 3, from 1 to 8 seconds.
  const std::string modifier = retry_modifier(retry_delay_seconds(next_attempt(attempt)));
  const std::string text = stored_error_text(error, "upload_failed");
  return as_status(db.with([&](Conn& c) {
    return c.execute(
        "UPDATE upload_queue SET status = 'failed', attempt_count = attempt_count + 1,"
        " next_attempt_at = datetime('now', ?2), last_error = ?3, updated_at = datetime('now')"
        " WHERE id = ?1 AND status <> 'abandoned'",
        {queue_id, modifier, text});
  }));
}

// Registration has no status column to set: the session stays on its due list by having no server
// meeting id, and this only moves its next time. The success side is attach_server_meeting.
Status record_registration_failure(Db& db, const Uuid& session_id, std::uint32_t attempt,
                                   const std::optional<std::string>& error) {
  const std::string modifier = retry_modifier(retry_delay_seconds(next_attempt(attempt)));
  const std::string text = stored_error_text(error, "registration_failed");
  return as_status(db.with([&](Conn& c) {
    return c.execute(
        "UPDATE local_session_sync SET registration_attempt_count = registration_attempt_count + 1,"
        " registration_next_at = datetime('now', ?2), registration_last_error = ?3,"
        " updated_at = datetime('now') WHERE session_id = ?1",
        {session_id, modifier, text});
  }));
}

Status record_finalization_result(Db& db, const Uuid& session_id, bool success,
                                  std::uint32_t attempt, const std::optional<std::string>& error) {
  const std::string modifier = retry_modifier(retry_delay_seconds(next_attempt(attempt)));
  if (success) {
    // The status done is what takes the session off the list, since list_finalization_due accepts
    // only pending and failed.
    return as_status(db.with([&](Conn& c) {
      return c.execute(
          "UPDATE local_session_sync SET finalization_status = 'done',"
          " finalization_last_error = NULL, updated_at = datetime('now') WHERE session_id = ?1",
          {session_id});
    }));
  }
  const std::string text = stored_error_text(error, "finalize_failed");
  return as_status(db.with([&](Conn& c) {
    return c.execute(
        "UPDATE local_session_sync SET finalization_status = 'failed',"
        " finalization_attempt_count = finalization_attempt_count + 1,"
        " finalization_next_at = datetime('now', ?2), finalization_last_error = ?3,"
        " updated_at = datetime('now') WHERE session_id = ?1",
        {session_id, modifier, text});
  }));
}

// The result has two layers: the outer one tells whether the query ran, the inner one whether it
// found a row. A missing sync row is made an error here, so callers never take it for a count of
// zero.
Result<SyncAttemptCounts> get_sync_attempt_counts(Db& db, const Uuid& session_id) {
  auto counts = db.with([&](Conn& c) {
    return c.query_one(
        "SELECT registration_attempt_count, finalization_attempt_count FROM local_session_sync"
        " WHERE session_id = ?1",
        {session_id}, [](const Row& row) -> Result<SyncAttemptCounts> {
          RowReader r(row);
          SyncAttemptCounts out{.registration = r.u32(0), .finalization = r.u32(1)};
          return r.finish(out);
        });
  });
  if (!counts) return fail(std::move(counts.error()));
  if (!*counts) {
    return fail(AppError::database("get_sync_attempt_counts: query returned no rows"));
  }
  return **counts;
}

// Keeps the order of the sessions.
Result<std::vector<PendingRegistration>> attach_registration_attempts(
    Db& db, std::vector<LocalSession> sessions) {
  std::vector<PendingRegistration> out;
  out.reserve(sessions.size());
  for (auto& session : sessions) {
    // Runs before the session is moved into the result, as it still needs the id. Each count is
    // read under its own lock, so the counts are not one snapshot, and a sync row removed in
    // between fails the whole call.
    auto counts = get_sync_attempt_counts(db, session.id);
    if (!counts) return fail(std::move(counts.error()));
    out.push_back({std::move(session), counts->registration});
  }
  return out;
}

// ---- due lists and registration ----

Result<std::vector<PendingChunk>> list_pending_uploads(Db& db, std::uint32_t limit,
                                                       const std::optional<std::string>& maker) {
  // Both sides of the time test are datetime() text of fixed width, so comparing them as text
  // compares them by time, to the second. With a maker given, a session that has none is left out,
  // because NULL equals nothing in SQL; claim_unmade is what gives it one.
  auto rows = db.with([&](Conn& c) {
    return c.query(
        "SELECT q.id, q.session_id, q.chunk_id, q.attempt_count, q.status, c.channel, c.sequence,"
        " c.path, c.sha256, c.size_bytes, c.duration_ms, c.start_monotonic_ns, s.server_meeting_id"
        " FROM upload_queue q"
        " JOIN local_audio_chunks c ON c.id = q.chunk_id"
        " JOIN local_recording_sessions s ON s.id = q.session_id"
        " WHERE q.status IN ('pending', 'failed') AND q.next_attempt_at <= datetime('now')"
        " AND s.server_meeting_id IS NOT NULL AND (?2 IS NULL OR s.maker_user_id = ?2)"
        " ORDER BY c.sequence ASC LIMIT ?1",
        {limit, maker}, map_pending_chunk_row);
  });
  if (!rows) return fail(std::move(rows.error()));
  std::vector<PendingChunk> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    // The query already demands a server meeting id, so from_row drops no row here and the list is
    // as long as the SQL limit allowed.
    if (auto chunk = PendingChunk::from_row(row)) out.push_back(std::move(*chunk));
  }
  return out;
}

// The session columns are named nowhere else in these joins, so they need no table prefix.
Result<std::vector<LocalSession>> list_registration_due(Db& db, std::uint32_t limit,
                                                        const std::optional<std::string>& maker) {
  // The state recording is included, so a session can be registered while it is still running and
  // its chunks can be uploaded before it ends. The column list is the shared one that
  // query_session_rows is given, not a list of this function's own.
  const std::string sql = fmt::format(
      "SELECT {} FROM local_recording_sessions s"
      " JOIN local_session_sync y ON y.session_id = s.id"
      " WHERE s.server_meeting_id IS NULL"
      " AND s.state IN ('recording', 'paused', 'finalizing', 'finalized')"
      " AND y.registration_next_at <= datetime('now')"
      " AND (?2 IS NULL OR s.maker_user_id = ?2)"
      " ORDER BY s.started_wall_time ASC LIMIT ?1",
      kLocalSessionColumns);
  return db.with([&](Conn& c) { return query_session_rows(c, sql, {limit, maker}); });
}

Result<std::vector<LocalSession>> list_finalization_due(Db& db, std::uint32_t limit,
                                                        const std::optional<std::string>& maker) {
  // An abandoned row's chunk will never reach the server, so it neither holds the session back
  // nor is expected by it; a session with no chunk left to expect has nothing to finalize.
  const std::string sql = fmt::format(
      "SELECT {} FROM local_recording_sessions s"
      " JOIN local_session_sync y ON y.session_id = s.id"
      " WHERE s.state = 'finalized' AND s.server_meeting_id IS NOT NULL"
      " AND y.finalization_status IN ('pending', 'failed')"
      " AND y.finalization_next_at <= datetime('now')"
      " AND EXISTS (SELECT 1 FROM local_audio_chunks c WHERE c.session_id = s.id"
      " AND NOT EXISTS (SELECT 1 FROM upload_queue a WHERE a.chunk_id = c.id"
      " AND a.status = 'abandoned'))"
      " AND NOT EXISTS (SELECT 1 FROM upload_queue q WHERE q.session_id = s.id"
      " AND q.status NOT IN ('verified', 'abandoned'))"
      " AND (?2 IS NULL OR s.maker_user_id = ?2)"
      " ORDER BY s.ended_wall_time ASC LIMIT ?1",
      kLocalSessionColumns);
  return db.with([&](Conn& c) { return query_session_rows(c, sql, {limit, maker}); });
}

// Gives PendingFinalization::build its two lists: chunks with the abandoned ones included, for the
// duration, and the abandoned ids as left_out. Reading both in one query keeps them in step; with
// two, a chunk abandoned in between could be missing from one of them.
Result<FinalizationChunks> list_finalization_chunks(Db& db, const Uuid& session_id) {
  struct Item {
    ChunkRow row;
    bool abandoned = false;
  };
  const std::string sql = fmt::format(
      "SELECT {}, EXISTS (SELECT 1 FROM upload_queue q WHERE q.chunk_id = c.id"
      " AND q.status = 'abandoned')"
      " FROM local_audio_chunks c WHERE c.session_id = ?1 ORDER BY c.channel, c.sequence",
      kChunkRowColumns);
  auto items = db.with([&](Conn& c) {
    return c.query(sql, {session_id}, [](const Row& row) -> Result<Item> {
      auto chunk = map_chunk_row(row);
      if (!chunk) return fail(std::move(chunk.error()));
      // The flag follows directly after the columns of kChunkRowColumns, which take up 0 to 10. If
      // that list grows or shrinks, this index must move with it.
      auto abandoned = row.flag(11);
      if (!abandoned) return fail(std::move(abandoned.error()));
      return Item{std::move(*chunk), *abandoned};
    });
  });
  if (!items) return fail(std::move(items.error()));
  FinalizationChunks out;
  out.chunks.reserve(items->size());
  for (auto& item : *items) {
    // The id is copied before the next line moves the row away.
    if (item.abandoned) out.abandoned.push_back(item.row.id);
    out.chunks.push_back(std::move(item.row));
  }
  return out;
}

// Both updates share one transaction, so a session never gets its meeting id while a failed second
// update leaves the old error behind. An id already stored is overwritten. From here on the
// session is off the registration list and its queued chunks can come up in list_pending_uploads.
Result<bool> attach_server_meeting(Db& db, const Uuid& session_id, const Uuid& meeting_id) {
  bool found = false;
  Status stored = db.with([&](Conn& c) {
    return c.transaction([&](Conn& t) -> Status {
      auto changed = t.execute(
          "UPDATE local_recording_sessions SET server_meeting_id = ?2, updated_at = datetime('now')"
          " WHERE id = ?1",
          {session_id, meeting_id});
      if (!changed) return fail(std::move(changed.error()));
      // Set inside the transaction but returned only after it has succeeded, so a failed write
      // never reports true. An unknown session ends the transaction early without an error.
      found = *changed > 0;
      if (!found) return {};
      return as_status(t.execute(
          "UPDATE local_session_sync SET registration_last_error = NULL,"
          " updated_at = datetime('now') WHERE session_id = ?1",
          {session_id}));
    });
  });
  if (!stored) return fail(std::move(stored.error()));
  return found;
}

// ---- discard tombstones ----

Status upsert_discard_tombstone(Db& db, const Uuid& meeting_id, std::string_view idempotency_key,
                                const std::optional<std::string>& maker) {
  // In the update part, excluded is the row that was to be inserted and the bare maker_user_id the
  // one already stored, so COALESCE takes a given maker and otherwise keeps the old. Only a
  // conflict on meeting_id is handled this way; one on the key still fails.
  return as_status(db.with([&](Conn& c) {
    return c.execute(
        "INSERT INTO discard_tombstones (meeting_id, idempotency_key, maker_user_id)"
        " VALUES (?1, ?2, ?3)"
        " ON CONFLICT(meeting_id) DO UPDATE SET idempotency_key = excluded.idempotency_key,"
        " next_retry_at = datetime('now'),"
        " maker_user_id = COALESCE(excluded.maker_user_id, maker_user_id)",
        {meeting_id, idempotency_key, maker});
  }));
}

Result<std::vector<DiscardTombstone>> list_due_tombstones(Db& db, std::uint32_t limit,
                                                          const std::optional<std::string>& maker) {
  return db.with([&](Conn& c) {
    return c.query(
        "SELECT meeting_id, idempotency_key, retry_count FROM discard_tombstones"
        " WHERE next_retry_at <= datetime('now') AND (?2 IS NULL OR maker_user_id = ?2)"
        " ORDER BY created_at ASC LIMIT ?1",
        {limit, maker}, map_tombstone_row);
  });
}

// Takes the delay as given and draws none, unlike the other failure records: a delay of 90 is
// bound as "+90 seconds".
Status bump_discard_tombstone(Db& db, const Uuid& meeting_id, std::uint64_t delay_seconds) {
  const std::string modifier = retry_modifier(delay_seconds);
  return as_status(db.with([&](Conn& c) {
    return c.execute(
        "UPDATE discard_tombstones SET retry_count = retry_count + 1,"
        " next_retry_at = datetime('now', ?2) WHERE meeting_id = ?1",
        {meeting_id, modifier});
  }));
}

// Ends the retries for this meeting. Deleting a tombstone that is not there succeeds too, so a
// repeated call does no harm.
Status delete_discard_tombstone(Db& db, const Uuid& meeting_id) {
  return as_status(db.with([&](Conn& c) {
    return c.execute("DELETE FROM discard_tombstones WHERE meeting_id = ?1", {meeting_id});
  }));
}

// ---- what has not reached the service ----

Json UndeliveredCounts::to_json() const {
  Json out = Json::object();
  out["recordings"] = recordings;
  out["discards"] = discards;
  return out;
}

// A session counts once, however many of its queue rows are open. With other_than, rows without a
// maker drop out, because comparing NULL with <> is not true: of three sessions made by A, by B
// and by nobody, other_than A counts one.
Result<UndeliveredCounts> count_undelivered(Db& db, const std::optional<std::string>& other_than) {
  auto counts = db.with([&](Conn& c) {
    return c.query_one(
        "SELECT (SELECT COUNT(*) FROM local_recording_sessions s"
        " WHERE ((s.server_meeting_id IS NOT NULL AND EXISTS (SELECT 1 FROM upload_queue q"
        " WHERE q.session_id = s.id AND q.status NOT IN ('verified', 'abandoned')))"
        " OR (s.server_meeting_id IS NULL"
        " AND s.state IN ('recording', 'paused', 'finalizing', 'finalized')))"
        " AND (?1 IS NULL OR s.maker_user_id <> ?1)),"
        " (SELECT COUNT(*) FROM discard_tombstones WHERE ?1 IS NULL OR maker_user_id <> ?1)",
        {other_than}, [](const Row& row) -> Result<UndeliveredCounts> {
          RowReader r(row);
          UndeliveredCounts out{.recordings = r.u32(0), .discards = r.u32(1)};
          return r.finish(out);
        });
  });
  if (!counts) return fail(std::move(counts.error()));
  // A SELECT of two subqueries without a FROM gives one row even when both tables are empty, where
  // the counts are 0; this check only guards the dereference below.
  if (!*counts) return fail(AppError::database("count_undelivered: query returned no rows"));
  return **counts;
}

Status claim_unmade(Db& db, std::string_view maker) {
  // The page claims on the main loop (at a sign-in, at the first sight of a recording, and in the
  // sync loop's passes when a start may have gone unseen). Most claims find nothing to give, and a
  // read does not wait for another program's write lock, so only a claim with something to give
  // writes, and it waits only briefly for that lock: a refused claim is made again next time.
  return db.with_patience(kClaimPatience, [&](Conn& c) -> Status {
    // Reads first, outside the transaction, and gets 1 when either table has a row without a
    // maker, else 0.
    auto unmade = c.query_one(
        "SELECT EXISTS (SELECT 1 FROM local_recording_sessions WHERE maker_user_id IS NULL)"
        " OR EXISTS (SELECT 1 FROM discard_tombstones WHERE maker_user_id IS NULL)",
        {}, [](const Row& row) { return row.integer(0); });
    if (!unmade) return fail(std::move(unmade.error()));
    if (!*unmade || **unmade == 0) return {};
    // The state may have changed since the read, but each UPDATE repeats the IS NULL condition, so
    // a maker set in the meantime is never overwritten. The transaction keeps sessions and
    // tombstones together: if the second update fails, the first is not kept either.
    return c.transaction([&](Conn& t) -> Status {
      auto sessions = t.execute(
          "UPDATE local_recording_sessions SET maker_user_id = ?1 WHERE maker_user_id IS NULL",
          {maker});
      if (!sessions) return fail(std::move(sessions.error()));
      return as_status(t.execute(
          "UPDATE discard_tombstones SET maker_user_id = ?1 WHERE maker_user_id IS NULL", {maker}));
    });
  });
}

}  // namespace tovelin
