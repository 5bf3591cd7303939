/*
 * Stores recording sessions, their audio chunks and the chunks' upload-queue rows in SQLite, and
 * builds, measures and removes the session folders on disk. The database functions run one
 * statement or one transaction inside db.with or db.with_patience, while helpers that take a Conn
 * hold SQL that must also work under a lock or transaction already held. Full records are read
 * through the row mappers, which match cells to fields by position in the column-list constants.
 * Row functions and folder functions do not call each other, so removing a session completely
 * takes both a row delete and remove_session_audio_dir.
 */
#include "core/session_store.h"

#include <sys/stat.h>

#include <fmt/core.h>

#include <system_error>

#include "core/durable_file.h"

namespace tovelin {
namespace {

// An absent id becomes an explicit JSON null, so the key stays present in the record.
Json optional_id(const std::optional<Uuid>& id) { return id ? Json(id->to_string()) : Json(nullptr); }

// Drops the count that execute returns and keeps only success or error. This is why an update or
// delete that matches no row reports success here.
Status as_status(const Result<std::int64_t>& r) {
  if (!r) return fail(r.error());
  return {};
}

// The state is a literal and not a parameter, so a chunk row starts as 'closed' whichever insert
// function stores it.
constexpr std::string_view kInsertChunk =
    "INSERT INTO local_audio_chunks (id, session_id, channel, sequence, path, start_monotonic_ns,"
    " sample_count, duration_ms, sha256, size_bytes, state)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'closed')";

// Takes a Conn and not a Db so that it can run alone in insert_chunk_row or as one step of a
// larger transaction. The values follow the column order of kInsertChunk, not the field order of
// NewChunk, where size_bytes stands before path: ?5 is the path and ?10 the size.
Result<std::int64_t> run_chunk_insert(Conn& c, const NewChunk& chunk) {
  return c.execute(kInsertChunk, {chunk.id, chunk.session_id, chunk.channel, chunk.sequence,
                                  chunk.path, chunk.start_monotonic_ns, chunk.sample_count,
                                  chunk.duration_ms, chunk.sha256, chunk.size_bytes});
}

}  // namespace

Json LocalSession::to_json() const {
  Json out = Json::object();
  out["id"] = id.to_string();
  out["server_meeting_id"] = optional_id(server_meeting_id);
  out["state"] = state;
  out["title"] = title;
  out["source"] = source;
  out["entity_id"] = optional_id(entity_id);
  out["started_monotonic_ns"] = started_monotonic_ns;
  out["started_wall_time"] = started_wall_time;
  out["ended_wall_time"] = ended_wall_time ? Json(*ended_wall_time) : Json(nullptr);
  out["recovered"] = recovered;
  return out;
}

Json ChunkRow::to_json() const {
  Json out = Json::object();
  out["id"] = id.to_string();
  out["session_id"] = session_id.to_string();
  out["channel"] = channel;
  out["sequence"] = sequence;
  out["path"] = path;
  out["start_monotonic_ns"] = start_monotonic_ns;
  out["sample_count"] = sample_count;
  out["duration_ms"] = duration_ms;
  out["sha256"] = sha256;
  out["size_bytes"] = size_bytes;
  out["state"] = state;
  return out;
}

Json chunk_rows_to_json(const std::vector<ChunkRow>& rows) {
  Json out = Json::array();
  for (const auto& row : rows) out.push_back(row.to_json());
  return out;
}

// The numbers are positions in kLocalSessionColumns, for example 8 for ended_wall_time, so a
// column added or moved there has to be moved here too. The reads hand over plain values, and
// finish decides whether the row becomes a session or an error.
Result<LocalSession> map_session_row(const Row& row) {
  RowReader r(row);
  LocalSession s{
      .id = r.uuid(0),
      .server_meeting_id = r.optional_uuid(1),
      .state = r.text(2),
      .title = r.text(3),
      .source = r.text(4),
      .entity_id = r.optional_uuid(5),
      .started_monotonic_ns = r.integer(6),
      .started_wall_time = r.text(7),
      .ended_wall_time = r.optional_text(8),
      .recovered = r.flag(9),
  };
  return r.finish(std::move(s));
}

// Positions follow kChunkRowColumns in the same way, from 0 for id to 10 for state. The u32 reads
// for sequence and duration_ms are the ones that limit the range; the other numbers keep the full
// 64 bits.
Result<ChunkRow> map_chunk_row(const Row& row) {
  RowReader r(row);
  ChunkRow c{
      .id = r.uuid(0),
      .session_id = r.uuid(1),
      .channel = r.text(2),
      .sequence = r.u32(3),
      .path = r.text(4),
      .start_monotonic_ns = r.integer(5),
      .sample_count = r.integer(6),
      .duration_ms = r.u32(7),
      .sha256 = r.text(8),
      .size_bytes = r.integer(9),
      .state = r.text(10),
  };
  return r.finish(std::move(c));
}

// Leaves ended_wall_time out of the column list, since a session that starts as 'recording' has no
// end yet; set_session_state_ended fills it in later.
Status insert_session(Db& db, const NewSession& s) {
  return as_status(db.with([&](Conn& c) {
    return c.execute(
        "INSERT INTO local_recording_sessions (id, server_meeting_id, state, title, source,"
        " entity_id, started_monotonic_ns, started_wall_time, encryption_key_id)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        {s.id, s.server_meeting_id, "recording", s.title, s.source, s.entity_id,
         s.started_monotonic_ns, s.started_wall_time, s.encryption_key_id});
  }));
}

namespace {
// Shared by both set_session_state overloads, so the waiting rule is their only difference. Moving
// updated_at matters beyond bookkeeping: find_session_by_meeting picks the session with the latest
// value. The state text is stored as given, without a check against the known states.
Result<std::int64_t> run_session_state_update(Conn& c, const Uuid& session_id,
                                              std::string_view state) {
  return c.execute(
      "UPDATE local_recording_sessions SET state = ?2, updated_at = datetime('now')"
      " WHERE id = ?1",
      {session_id, state});
}
}  // namespace

Status set_session_state(Db& db, const Uuid& session_id, std::string_view state) {
  return as_status(db.with([&](Conn& c) { return run_session_state_update(c, session_id, state); }));
}

Status set_session_state(Db& db, const Uuid& session_id, std::string_view state, Patience patience) {
  return as_status(db.with_patience(
      patience, [&](Conn& c) { return run_session_state_update(c, session_id, state); }));
}

// State and end time change in one statement, so no reader can see the new state with the old end
// time.
Status set_session_state_ended(Db& db, const Uuid& session_id, std::string_view state,
                               std::string_view ended_wall_time) {
  return as_status(db.with([&](Conn& c) {
    return c.execute(
        "UPDATE local_recording_sessions SET state = ?2, ended_wall_time = ?3,"
        " updated_at = datetime('now') WHERE id = ?1",
        {session_id, state, ended_wall_time});
  }));
}

// Only database rows go; the audio folder stays on disk until remove_session_audio_dir is called.
Status delete_session(Db& db, const Uuid& session_id) {
  return as_status(db.with([&](Conn& c) {
    return c.execute("DELETE FROM local_recording_sessions WHERE id = ?1", {session_id});
  }));
}

// RETURNING reads the maker in the same statement that deletes the row, so no other writer can
// change it between a read and the delete. The id selects at most one session, hence the use of
// the first element alone.
Result<std::optional<std::string>> delete_session_returning_maker(Db& db, const Uuid& session_id) {
  auto makers = db.with([&](Conn& c) {
    return c.query("DELETE FROM local_recording_sessions WHERE id = ?1 RETURNING maker_user_id",
                   {session_id}, [](const Row& row) { return row.optional_text(0); });
  });
  if (!makers) return fail(std::move(makers.error()));
  // An empty list means no row was deleted. The caller gets the same answer as for a deleted row
  // whose maker was NULL and cannot tell the two apart.
  if (makers->empty()) return std::optional<std::string>();
  return std::move(makers->front());
}

Result<std::optional<Uuid>> find_session_by_meeting(Db& db, const Uuid& server_meeting_id) {
  // updated_at has whole seconds only; among rows of one second the one inserted last wins.
  auto found = db.with([&](Conn& c) {
    // The id is read as plain text and parsed below, because a mapper read would turn bad text
    // into the nil UUID, which a caller could take for a real session.
    return c.query_one(
        "SELECT id FROM local_recording_sessions WHERE server_meeting_id = ?1"
        " ORDER BY updated_at DESC, rowid DESC LIMIT 1",
        {server_meeting_id}, [](const Row& row) { return row.text(0); });
  });
  if (!found) return fail(std::move(found.error()));
  if (!*found) return std::optional<Uuid>();
  auto parsed = Uuid::parse(**found);
  if (!parsed) return std::optional<Uuid>();
  return std::optional<Uuid>(*parsed);
}

Result<std::vector<LocalSession>> query_session_rows(Conn& conn, std::string_view sql,
                                                     Params params) {
  return conn.query(sql, params, map_session_row);
}

namespace {
// The chunk row goes in first because the queue row refers to its id. An error returned from the
// lambda makes the transaction fail, so a chunk is not left stored without its place in the queue.
Status run_chunk_and_queue_insert(Conn& c, const NewChunk& chunk) {
  const Uuid queue_id = Uuid::new_v4();
  return c.transaction([&](Conn& t) -> Status {
    if (auto inserted = run_chunk_insert(t, chunk); !inserted) return fail(inserted.error());
    auto queued = t.execute("INSERT INTO upload_queue (id, session_id, chunk_id) VALUES (?1, ?2, ?3)",
                            {queue_id, chunk.session_id, chunk.id});
    return as_status(queued);
  });
}
}  // namespace

Status insert_chunk_and_enqueue(Db& db, const NewChunk& chunk) {
  return db.with([&](Conn& c) { return run_chunk_and_queue_insert(c, chunk); });
}

Status insert_chunk_and_enqueue(Db& db, const NewChunk& chunk, Patience patience) {
  return db.with_patience(patience, [&](Conn& c) { return run_chunk_and_queue_insert(c, chunk); });
}

Status insert_chunk_row(Db& db, const NewChunk& chunk) {
  return as_status(db.with([&](Conn& c) { return run_chunk_insert(c, chunk); }));
}

// Only the constant column list is formatted into the SQL, which keeps the SELECT in step with
// map_chunk_row; the session id is bound. Channels sort as text, which puts "microphone" before
// "system".
Result<std::vector<ChunkRow>> list_session_chunks(Db& db, const Uuid& session_id) {
  const std::string sql = fmt::format(
      "SELECT {} FROM local_audio_chunks WHERE session_id = ?1 ORDER BY channel, sequence",
      kChunkRowColumns);
  return db.with([&](Conn& c) { return c.query(sql, {session_id}, map_chunk_row); });
}

// Returns the number after the maximum, not the maximum: stored sequences 0, 1 and 5 give 6, and
// the gap is not filled. The number is not reserved, because the lock is released before the
// caller inserts; two callers asking about one channel before either inserts get the same answer.
Result<std::uint32_t> max_chunk_sequence(Db& db, const Uuid& session_id, std::string_view channel) {
  auto highest = db.with([&](Conn& c) {
    return c.query_one(
        "SELECT MAX(sequence) FROM local_audio_chunks WHERE session_id = ?1 AND channel = ?2",
        {session_id, channel}, [](const Row& row) { return row.optional_integer(0); });
  });
  if (!highest) return fail(std::move(highest.error()));
  // An aggregate always gives one row; NULL means the channel has no chunk yet.
  if (!*highest || !**highest) return 0u;
  // The three stars unwrap the Result, the row that may be missing and the cell that may be NULL;
  // the last two were checked just above.
  std::int64_t max = ***highest;
  // The highest accepted value is 4294967294, which gives 4294967295. With 4294967295 itself,
  // adding 1 and narrowing to 32 bits would wrap to 0 and reuse the first sequence.
  if (max < 0 || max >= static_cast<std::int64_t>(UINT32_MAX)) {
    return fail(AppError::database(
        fmt::format("max_chunk_sequence: stored sequence {} leaves no next sequence", max)));
  }
  return static_cast<std::uint32_t>(max + 1);
}

Result<std::optional<ChunkRow>> find_chunk_row(Db& db, const Uuid& chunk_id) {
  const std::string sql =
      fmt::format("SELECT {} FROM local_audio_chunks WHERE id = ?1", kChunkRowColumns);
  return db.with([&](Conn& c) { return c.query_one(sql, {chunk_id}, map_chunk_row); });
}

Status purge_discarded_sessions(Db& db) {
  return as_status(db.with([&](Conn& c) {
    return c.execute(
        "DELETE FROM local_recording_sessions"
        " WHERE state IN ('discard_requested', 'discarded', 'recovery_deleted')");
  }));
}

// IS NOT compares NULL as a value, so with no `except` the test holds for every row that has an
// id; with <> it would be NULL and the list would be empty. When a maker is given, rows whose
// maker_user_id is NULL do not match.
Result<std::vector<LocalSession>> list_recoverable_sessions(
    Db& db, const std::optional<Uuid>& except, const std::optional<std::string>& maker) {
  const std::string sql = fmt::format(
      "SELECT {} FROM local_recording_sessions"
      " WHERE state IN ('recording', 'paused', 'finalizing') AND recovered = 0"
      " AND id IS NOT ?1 AND (?2 IS NULL OR maker_user_id = ?2) ORDER BY started_wall_time DESC",
      kLocalSessionColumns);
  return db.with([&](Conn& c) { return query_session_rows(c, sql, {except, maker}); });
}

// Takes the session out of list_recoverable_sessions whatever its state. updated_at is left alone,
// so this does not change which session find_session_by_meeting picks.
Status mark_session_recovered(Db& db, const Uuid& session_id) {
  return as_status(db.with([&](Conn& c) {
    return c.execute("UPDATE local_recording_sessions SET recovered = 1 WHERE id = ?1",
                     {session_id});
  }));
}

// Removes the row only; the file at the chunk's path is not touched.
Status delete_chunk_row(Db& db, const Uuid& chunk_id) {
  return as_status(db.with(
      [&](Conn& c) { return c.execute("DELETE FROM local_audio_chunks WHERE id = ?1", {chunk_id}); }));
}

// The caller must give chunk.session_id the value of s.id, as the two rows are bound
// independently. The session goes in first because the chunk refers to it. Using run_chunk_insert
// and not the queueing variant keeps the recording out of the upload queue.
Status insert_kept_session_with_chunk(Db& db, const NewSession& s, std::string_view ended_wall_time,
                                      const NewChunk& chunk) {
  return db.with([&](Conn& c) {
    return c.transaction([&](Conn& t) -> Status {
      // The state is a literal here, so the parameter numbers differ from insert_session: ?3 is
      // the title, not the state, and ?8 is the end time.
      auto inserted = t.execute(
          "INSERT INTO local_recording_sessions (id, server_meeting_id, state, title, source,"
          " entity_id, started_monotonic_ns, started_wall_time, ended_wall_time,"
          " encryption_key_id) VALUES (?1, ?2, 'kept_local', ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
          {s.id, s.server_meeting_id, s.title, s.source, s.entity_id, s.started_monotonic_ns,
           s.started_wall_time, ended_wall_time, s.encryption_key_id});
      if (!inserted) return fail(inserted.error());
      return as_status(run_chunk_insert(t, chunk));
    });
  });
}

std::filesystem::path session_dir(const std::filesystem::path& data_dir, const Uuid& session_id) {
  return data_dir / "recordings" / session_id.to_string();
}

// Stops at the first failure and undoes nothing, so the microphone folder can exist without the
// system folder after an error.
Status create_channel_dirs(const std::filesystem::path& data_dir, const Uuid& session_id) {
  const auto base = session_dir(data_dir, session_id);
  for (std::string_view channel : {kChannelMicrophone, kChannelSystem}) {
    if (auto made = create_private_dirs(base / channel, "create channel folder"); !made) return made;
  }
  return {};
}

Status remove_session_audio_dir(const std::filesystem::path& data_dir, const Uuid& session_id) {
  const auto dir = session_dir(data_dir, session_id);
  std::error_code ec;
  auto status = std::filesystem::symlink_status(dir, ec);
  // A missing folder can come back with ec set as well as type not_found, so the error counts only
  // for other types. Testing ec alone would turn an already removed folder into a failure.
  if (ec && status.type() != std::filesystem::file_type::not_found) {
    // The audio may well still be there: not knowing is not the same as gone.
    return fail(storage_error_from_io("read session folder status", ec));
  }
  if (status.type() == std::filesystem::file_type::not_found) return {};
  std::filesystem::remove_all(dir, ec);
  if (ec) return fail(storage_error_from_io("remove session folder", ec));
  return {};
}

// Only builds the path; create_channel_dirs makes the microphone folder that it points into.
std::filesystem::path imported_audio_path(const std::filesystem::path& data_dir,
                                          const Uuid& session_id) {
  return session_dir(data_dir, session_id) / kChannelMicrophone / "000000.wav";
}

// Adds up what it can read, so the result can be too low and errors are not reported. Subfolders
// are counted by recursion and their own directory entries add nothing: files of 100 and 50 bytes
// beside a subfolder holding 30 give 180.
std::uint64_t dir_size_bytes(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    // Each entry has its own error code, so one that cannot be read is skipped while ec stays
    // reserved for the walk itself.
    std::error_code entry_ec;
    auto status = entry.symlink_status(entry_ec);
    if (entry_ec) continue;
    if (status.type() == std::filesystem::file_type::directory) {
      total += dir_size_bytes(entry.path());
    } else if (struct stat own{}; ::lstat(entry.path().c_str(), &own) == 0) {
      // A link counts with its own size and is not followed.
      total += static_cast<std::uint64_t>(own.st_size);
    }
  }
  return total;
}

}  // namespace tovelin
