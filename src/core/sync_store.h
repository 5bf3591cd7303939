// The sync queue's durable state: upload, registration and finalization outcomes, the retry
// back-off, and the records the sync commands hand to the UI.
//
// Outcome functions take the Db lock for one statement; the back-off is drawn before the lock is
// taken. A queue id or session id without a row changes nothing and succeeds. Errors are
// database_failure and are returned, not logged: the caller that handles them logs them once.
//
// Failure bookkeeping: `attempt` is the job's attempt count as the UI last received it. A failure
// stores attempt_count + 1, schedules the next try retry_delay_seconds(attempt + 1) seconds from
// now (attempt + 1 saturates at the largest u32), and stores the caller's error text, or the
// job's default ("upload_failed", "registration_failed", "finalize_failed"), cut to its first
// 200 characters (Unicode scalar values, never in the middle of one).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/session_store.h"

namespace tovelin {

// ---- back-off ----

// Whole seconds before the next try of a job's attempt `attempt`: 1 for 0, else a uniform draw
// u in [0, 1] (both ends included, per-thread generator) times min(2^attempt, 300), rounded to the
// nearest nanosecond, whole seconds taken, at least 1. Never above the base.
std::uint64_t retry_delay_seconds(std::uint32_t attempt);
// The same rule for a given draw u (clamped to [0, 1]).
std::uint64_t retry_delay_for_draw(std::uint32_t attempt, double u);
// The datetime('now', ?) modifier for a delay: "+7 seconds".
std::string retry_modifier(std::uint64_t delay_seconds);
// The stored error text: `text` or `fallback`, cut to its first 200 Unicode scalar values.
std::string stored_error_text(const std::optional<std::string>& text, std::string_view fallback);

// ---- records ----

// One row of the pending-upload join, as read from its thirteen columns (queue id, session id,
// chunk id, attempt_count, status, channel, sequence, path, sha256, size_bytes, duration_ms,
// start_monotonic_ns, server_meeting_id).
struct PendingChunkRow {
  Uuid queue_id;
  Uuid session_id;
  Uuid chunk_id;
  std::uint32_t attempt_count = 0;
  std::string status;
  std::string channel;
  std::uint32_t sequence = 0;
  std::string path;
  std::string sha256;
  std::int64_t size_bytes = 0;
  std::uint32_t duration_ms = 0;
  std::int64_t start_monotonic_ns = 0;
  std::optional<Uuid> server_meeting_id;
};
Result<PendingChunkRow> map_pending_chunk_row(const Row& row);

// One due upload as the UI receives it.
struct PendingChunk {
  Uuid queue_id;
  Uuid chunk_id;
  Uuid meeting_id;
  std::string channel;
  std::uint32_t sequence = 0;
  std::string sha256;
  std::int64_t size_bytes = 0;
  std::uint32_t duration_ms = 0;
  std::int64_t start_ms = 0;  // start_monotonic_ns / 1,000,000, truncated
  std::uint32_t attempt_count = 0;

  // None when the row's session has no server meeting id.
  static std::optional<PendingChunk> from_row(const PendingChunkRow& row);
  Json to_json() const;
};

// One session waiting to be created on the server.
struct PendingRegistration {
  LocalSession session;
  std::uint32_t attempt_count = 0;  // registration_attempt_count

  Json to_json() const;  // {"session": {...ten members...}, "attempt_count": n}
};

struct ExpectedChunk {
  std::string channel;
  std::uint32_t sequence = 0;
  std::string sha256;
};

// One finalized session whose chunks are all verified.
struct PendingFinalization {
  Uuid session_id;
  Uuid meeting_id;
  std::string ended_at;
  std::uint64_t duration_seconds = 0;
  bool recovered = false;
  std::uint32_t attempt_count = 0;  // finalization_attempt_count
  std::vector<ExpectedChunk> expected_chunks;

  // From the session, its chunk rows in list_session_chunks order and its finalization attempt
  // count: ended_at is ended_wall_time or, without one, the current time; duration_seconds is the
  // larger of the microphone and system totals of duration_ms, in seconds rounded up. A session
  // without a server meeting id is internal "missing meeting id".
  // Chunks whose ids are in `left_out` (their upload was abandoned: the server never gets them)
  // still count towards duration_seconds but are not expected.
  static Result<PendingFinalization> build(const LocalSession& session,
                                           const std::vector<ChunkRow>& chunks,
                                           std::uint32_t attempt_count,
                                           const std::vector<Uuid>& left_out = {});
  Json to_json() const;
};
// The larger channel total of duration_ms, in whole seconds rounded up.
std::uint64_t finalization_duration_seconds(const std::vector<ChunkRow>& chunks);

// One due server-side discard.
struct DiscardTombstone {
  Uuid meeting_id;  // text that does not parse reads as the nil UUID
  std::string idempotency_key;
  // Failed sends so far: the UI's back-off before the next one is drawn from it.
  std::uint32_t retry_count = 0;

  Json to_json() const;
};
// Column 0 meeting_id, column 1 idempotency_key, column 2 retry_count.
Result<DiscardTombstone> map_tombstone_row(const Row& row);

// The result of stop_recording and discard_recording.
struct StoppedSession {
  Uuid session_id;
  std::optional<Uuid> meeting_id;
  std::uint64_t duration_seconds = 0;
  std::uint32_t chunk_count = 0;

  Json to_json() const;
};

// ---- statements ----

// Any row, whatever its status (abandoning is final, so this is the one way out of it).
Status set_queue_status(Db& db, const Uuid& queue_id, std::string_view status);
// Success: `verified`. Failure: `failed`, attempt_count + 1, next try after the back-off, error.
// A failure report turns even a `verified` row back to `failed`. An `abandoned` row stays as it
// is: its chunk is gone or unwanted, and reviving it would hold up the session's finalization.
Status record_upload_result(Db& db, const Uuid& queue_id, bool success, std::uint32_t attempt,
                            const std::optional<std::string>& error);
Status record_registration_failure(Db& db, const Uuid& session_id, std::uint32_t attempt,
                                   const std::optional<std::string>& error);
// Success: `done`, last error cleared, attempt count kept. Failure: `failed`, attempt count + 1,
// next try after the back-off, error.
Status record_finalization_result(Db& db, const Uuid& session_id, bool success,
                                  std::uint32_t attempt, const std::optional<std::string>& error);

struct SyncAttemptCounts {
  std::uint32_t registration = 0;
  std::uint32_t finalization = 0;
};
// database_failure when the session has no sync row or a count is outside u32.
Result<SyncAttemptCounts> get_sync_attempt_counts(Db& db, const Uuid& session_id);
// Pairs each session with its registration attempt count, one short lock per session; the first
// failure ends the walk and is returned.
Result<std::vector<PendingRegistration>> attach_registration_attempts(
    Db& db, std::vector<LocalSession> sessions);

// ---- due lists and registration ----
//
// Each listing holds the Db lock for its one query; `limit` is the SQL row limit as given (0 gives
// an empty list). A row that does not map fails the whole list. With a `maker`, a list holds only
// the items that user made (the session's, or the tombstone's, maker_user_id), chosen before the
// limit; without one, everyone's.

// Due uploads: `pending` or `failed` rows whose next_attempt_at has passed and whose session has
// a server meeting id, ordered by the chunk's sequence only (chunks of both channels and of
// different sessions with the same sequence come in the database's order).
Result<std::vector<PendingChunk>> list_pending_uploads(Db& db, std::uint32_t limit,
                                                       const std::optional<std::string>& maker = {});

// Sessions due for registration: no server meeting id, state `recording`, `paused`, `finalizing`
// or `finalized`, registration_next_at passed; oldest started_wall_time first.
Result<std::vector<LocalSession>> list_registration_due(Db& db, std::uint32_t limit,
                                                        const std::optional<std::string>& maker = {});

// Sessions due for finalization: `finalized`, with a server meeting id, finalization `pending` or
// `failed` and due, and every queue row `verified` or `abandoned` (a session without chunks
// qualifies too); oldest ended_wall_time first.
Result<std::vector<LocalSession>> list_finalization_due(Db& db, std::uint32_t limit,
                                                        const std::optional<std::string>& maker = {});

// A session's chunk rows in list_session_chunks order, and the ids of those whose queue row is
// `abandoned`, read by one query.
struct FinalizationChunks {
  std::vector<ChunkRow> chunks;
  std::vector<Uuid> abandoned;
};
Result<FinalizationChunks> list_finalization_chunks(Db& db, const Uuid& session_id);

// Stores the server meeting id on the session and clears its registration_last_error, in one
// transaction. False (and nothing changed) when the session has no row.
Result<bool> attach_server_meeting(Db& db, const Uuid& session_id, const Uuid& meeting_id);

// ---- discard tombstones ----

// Inserts the tombstone, due now; for a meeting that has one, replaces only its key and makes it
// due now (created_at and retry_count are kept, and its maker unless one is given). A key held by
// another meeting's tombstone is database_failure (the key is unique).
Status upsert_discard_tombstone(Db& db, const Uuid& meeting_id, std::string_view idempotency_key,
                                const std::optional<std::string>& maker = {});
// Tombstones whose next_retry_at has passed, oldest created_at first.
Result<std::vector<DiscardTombstone>> list_due_tombstones(Db& db, std::uint32_t limit,
                                                          const std::optional<std::string>& maker = {});
// retry_count + 1 and next_retry_at = now + delay. A delay that puts the time beyond what SQLite's
// date functions represent gives no time at all, which the column refuses: database_failure, and
// the row is unchanged.
Status bump_discard_tombstone(Db& db, const Uuid& meeting_id, std::uint64_t delay_seconds);
Status delete_discard_tombstone(Db& db, const Uuid& meeting_id);

// ---- what has not reached the service ----

// Recordings whose audio the sync loop has still to deliver, whatever their retry times: a
// session with a server meeting id and a queue row that is neither `verified` nor `abandoned`, or
// one without a server meeting id in a state that is registered (`recording`, `paused`,
// `finalizing`, `finalized`). Discards: every tombstone. With `other_than`, only what has a maker
// and another one than that user.
struct UndeliveredCounts {
  std::uint32_t recordings = 0;
  std::uint32_t discards = 0;

  Json to_json() const;
};
Result<UndeliveredCounts> count_undelivered(Db& db, const std::optional<std::string>& other_than = {});

// Gives `maker` every session and tombstone that has no maker yet, in one transaction. Writes only
// when something has no maker, and then waits only briefly (Db::with_patience) for the Db lock
// and for another connection's lock: past that, database_failure.
Status claim_unmade(Db& db, std::string_view maker);

}  // namespace tovelin
