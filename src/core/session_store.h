// Recording sessions and their chunks in the store, and each session's folder on disk.
//
// Statement functions take the Db lock for their one statement (insert_chunk_and_enqueue for its
// one transaction) and release it before returning. They return database_failure on any SQLite
// failure and never log it: the caller that handles an error logs it once. Updates and deletes
// that match no row succeed and change nothing. query_session_rows and the row mappers run inside
// a caller's Db::with, for queries that other modules own.
//
// Identifiers are bound and written as canonical lower-case text; reading an identifier column
// that does not parse gives the nil UUID (find_session_by_meeting gives none instead).
// started_wall_time / ended_wall_time are RFC 3339 texts made by the callers and kept unchanged.
//
// Folder helpers take no lock. Layout: <data_dir>/recordings/<session id>/{microphone,system}/.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/audio_key.h"
#include "core/db.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/json.h"

namespace tovelin {

inline constexpr std::string_view kChannelMicrophone = "microphone";
inline constexpr std::string_view kChannelSystem = "system";

// One row of local_recording_sessions.
struct LocalSession {
  Uuid id;
  std::optional<Uuid> server_meeting_id;
  std::string state;
  std::string title;
  std::string source;
  std::optional<Uuid> entity_id;
  std::int64_t started_monotonic_ns = 0;
  std::string started_wall_time;
  std::optional<std::string> ended_wall_time;
  bool recovered = false;

  // The ten members in field order. The UI receives it only as the member `session` of an
  // enclosing record.
  Json to_json() const;
  bool operator==(const LocalSession&) const = default;
};

// One row of local_audio_chunks.
struct ChunkRow {
  Uuid id;
  Uuid session_id;
  std::string channel;
  std::uint32_t sequence = 0;
  std::string path;
  std::int64_t start_monotonic_ns = 0;
  std::int64_t sample_count = 0;
  std::uint32_t duration_ms = 0;
  std::string sha256;
  std::int64_t size_bytes = 0;
  std::string state;

  Json to_json() const;  // the eleven members in field order
  bool operator==(const ChunkRow&) const = default;
};
// A JSON array of chunk rows (empty list: empty array).
Json chunk_rows_to_json(const std::vector<ChunkRow>& rows);

// What the recorder and the audio import hand to insert_session. The row starts as `recording`
// with the key id of the key that seals its audio (audio_key_id).
struct NewSession {
  Uuid id;
  std::optional<Uuid> server_meeting_id;
  std::string title;
  std::string source;
  std::optional<Uuid> entity_id;
  std::int64_t started_monotonic_ns = 0;
  std::string started_wall_time;
  std::string encryption_key_id = std::string(kLegacyAudioKeyId);
};

// What the chunk writer and the audio import hand to the chunk inserts.
struct NewChunk {
  Uuid id;
  Uuid session_id;
  std::int64_t start_monotonic_ns = 0;
  std::int64_t sample_count = 0;
  std::int64_t size_bytes = 0;
  std::string path;
  std::string sha256;
  std::uint32_t sequence = 0;
  std::uint32_t duration_ms = 0;
  std::string channel;  // "microphone" or "system"
};

// The column lists of the two records, in record order, for queries that select them.
inline constexpr std::string_view kLocalSessionColumns =
    "id, server_meeting_id, state, title, source, entity_id, started_monotonic_ns, "
    "started_wall_time, ended_wall_time, recovered";
inline constexpr std::string_view kChunkRowColumns =
    "id, session_id, channel, sequence, path, start_monotonic_ns, sample_count, duration_ms, "
    "sha256, size_bytes, state";

// Row mappers for rows that select those columns in that order. A NULL where a value is required,
// a wrong-typed cell, or sequence/duration_ms outside 0..4294967295 is database_failure;
// `recovered` is true for any value other than 0.
Result<LocalSession> map_session_row(const Row& row);
Result<ChunkRow> map_chunk_row(const Row& row);

// ---- sessions ----

Status insert_session(Db& db, const NewSession& session);
Status set_session_state(Db& db, const Uuid& session_id, std::string_view state);
// The same, waiting no longer than `patience` for the Db lock and for another connection's lock
// (Db::with_patience).
Status set_session_state(Db& db, const Uuid& session_id, std::string_view state, Patience patience);
// Also sets ended_wall_time; a change to `finalized` makes the session's finalization pending.
Status set_session_state_ended(Db& db, const Uuid& session_id, std::string_view state,
                               std::string_view ended_wall_time);
// Chunk rows, their queue rows and the sync row go with it.
Status delete_session(Db& db, const Uuid& session_id);
// The same, answering the maker_user_id the row had when it went: none when it had none or
// there was no row.
Result<std::optional<std::string>> delete_session_returning_maker(Db& db, const Uuid& session_id);
// The id of the session of this server meeting that changed last (latest updated_at; of those
// written in the same second, the one inserted last); none when there is none or its id text
// does not parse.
Result<std::optional<Uuid>> find_session_by_meeting(Db& db, const Uuid& server_meeting_id);
// Runs a session query (selecting kLocalSessionColumns in order) on a connection the caller holds;
// the first failing row fails the whole call.
Result<std::vector<LocalSession>> query_session_rows(Conn& conn, std::string_view sql,
                                                     Params params);

// ---- chunks ----

// The chunk row and its upload-queue row (a new random id, pending, due now) in one transaction:
// either both are stored or neither is.
Status insert_chunk_and_enqueue(Db& db, const NewChunk& chunk);
// The same, waiting no longer than `patience` for the Db lock and for another connection's lock
// (Db::with_patience).
Status insert_chunk_and_enqueue(Db& db, const NewChunk& chunk, Patience patience);
// The chunk row alone, with no queue row (imported audio, and a file that the recovery's adoption
// stores as an unreadable chunk).
Status insert_chunk_row(Db& db, const NewChunk& chunk);
// A session's chunks ordered by channel, then sequence (all microphone rows before all system
// rows).
Result<std::vector<ChunkRow>> list_session_chunks(Db& db, const Uuid& session_id);
// The next free sequence on a channel: the highest stored one plus 1, or 0 when there is none.
// A stored sequence that leaves no next one in 0..4294967295 is database_failure.
Result<std::uint32_t> max_chunk_sequence(Db& db, const Uuid& session_id, std::string_view channel);

// The chunk row of an id; none when there is none.
Result<std::optional<ChunkRow>> find_chunk_row(Db& db, const Uuid& chunk_id);

// ---- recovery and import ----

// Deletes every session in discard_requested, discarded or recovery_deleted (chunk, queue and
// sync rows by cascade; folders are not touched).
Status purge_discarded_sessions(Db& db);
// Sessions in recording, paused or finalizing that were not recovered yet, newest start first;
// `except` (the running recording) is left out; with a `maker`, only that user's sessions.
Result<std::vector<LocalSession>> list_recoverable_sessions(
    Db& db, const std::optional<Uuid>& except, const std::optional<std::string>& maker = {});
Status mark_session_recovered(Db& db, const Uuid& session_id);
// One chunk row (its queue row goes by cascade).
Status delete_chunk_row(Db& db, const Uuid& chunk_id);
// An imported recording in one transaction: the session row, already kept_local with its end
// time, and its one chunk row without a queue row. Either both are stored or neither is.
Status insert_kept_session_with_chunk(Db& db, const NewSession& session,
                                      std::string_view ended_wall_time, const NewChunk& chunk);

// ---- folders (no lock) ----

std::filesystem::path session_dir(const std::filesystem::path& data_dir, const Uuid& session_id);
// Creates the session's microphone, then its system folder, with missing parents. storage_failure.
Status create_channel_dirs(const std::filesystem::path& data_dir, const Uuid& session_id);
// Removes the session folder with everything in it; a folder that does not exist is success.
// Any other failure, including one to read the folder's status, is storage_failure.
Status remove_session_audio_dir(const std::filesystem::path& data_dir, const Uuid& session_id);
// <session folder>/microphone/000000.wav
std::filesystem::path imported_audio_path(const std::filesystem::path& data_dir,
                                          const Uuid& session_id);
// The total size of the files below a folder; folders reached through a symbolic link are not
// followed, links count 0, and whatever cannot be listed or read counts 0.
std::uint64_t dir_size_bytes(const std::filesystem::path& folder);

}  // namespace tovelin
