/*
 * Reads and writes the key-value settings and the cached meeting list in SQLite. Each function is
 * a single statement under the Db lock, and writes that may meet an existing row use INSERT with
 * ON CONFLICT, so callers need not look first. Plain and secure settings share one table and
 * differ in which of its two value columns is filled.
 */
#include "core/settings_store.h"

#include <fmt/core.h>

namespace tovelin {
namespace {

// Drops the row count, so deleting a key or meeting that is not there counts as success.
Status as_status(const Result<std::int64_t>& r) {
  if (!r) return fail(r.error());
  return {};
}

}  // namespace

// No row gives an empty optional, while a stored empty text gives an optional holding "", so a
// caller can tell unset from empty.
Result<std::optional<std::string>> get_setting_value(Db& db, std::string_view key) {
  return db.with([&](Conn& c) {
    return c.query_one("SELECT value FROM app_settings WHERE key = ?1", {key},
                       [](const Row& row) { return row.text(0); });
  });
}

Status upsert_setting(Db& db, std::string_view key, std::string_view value) {
  return as_status(db.with([&](Conn& c) {
    return c.execute(
        "INSERT INTO app_settings (key, value, updated_at) VALUES (?1, ?2, datetime('now'))"
        " ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = datetime('now')",
        {key, value});
  }));
}

// The conflict branch also sets value to NULL, so a plain row under the same key becomes a secure
// one and its old text does not remain beside the sealed bytes.
Status upsert_secure_setting(Db& db, std::string_view stored_key,
                             const std::vector<std::uint8_t>& sealed) {
  return as_status(db.with([&](Conn& c) {
    return c.execute(
        "INSERT INTO app_settings (key, value, encrypted_value, updated_at)"
        " VALUES (?1, NULL, ?2, datetime('now'))"
        " ON CONFLICT(key) DO UPDATE SET value = NULL, encrypted_value = excluded.encrypted_value,"
        " updated_at = datetime('now')",
        {stored_key, SqlParam::blob(sealed)});
  }));
}

Result<std::optional<std::vector<std::uint8_t>>> get_secure_setting(Db& db,
                                                                    std::string_view stored_key) {
  using Bytes = std::optional<std::vector<std::uint8_t>>;
  auto found = db.with([&](Conn& c) {
    return c.query_one("SELECT encrypted_value FROM app_settings WHERE key = ?1", {stored_key},
                       [](const Row& row) { return row.optional_blob(0); });
  });
  if (!found) return fail(std::move(found.error()));
  // Two optionals are nested here: the outer one is empty when there is no row, the inner one when
  // the column is NULL. Both reach the caller as none.
  if (!*found) return Bytes();
  return std::move(**found);
}

Status delete_setting(Db& db, std::string_view stored_key) {
  return as_status(db.with([&](Conn& c) {
    return c.execute("DELETE FROM app_settings WHERE key = ?1", {stored_key});
  }));
}

// Positions follow kCachedMeetingColumns, so a change to that list must be made here as well.
Result<CachedMeeting> map_cached_meeting_row(const Row& row) {
  RowReader r(row);
  CachedMeeting m{
      .meeting_id = r.uuid(0),
      .title = r.text(1),
      .entity_name = r.optional_text(2),
      .status = r.text(3),
      .started_at = r.optional_text(4),
      .duration_seconds = r.integer(5),
      .cached_summary = r.optional_text(6),
      .audio_available = r.flag(7),
      .local_session_id = r.optional_uuid(8),
  };
  return r.finish(std::move(m));
}

Status delete_cached_meeting(Db& db, const Uuid& meeting_id) {
  return as_status(db.with([&](Conn& c) {
    return c.execute("DELETE FROM local_meeting_cache WHERE meeting_id = ?1", {meeting_id});
  }));
}

// Repeats the SQL of the overload above; a change to one has to be made in both.
Status delete_cached_meeting(Db& db, const Uuid& meeting_id, Patience patience) {
  return as_status(db.with_patience(patience, [&](Conn& c) {
    return c.execute("DELETE FROM local_meeting_cache WHERE meeting_id = ?1", {meeting_id});
  }));
}

// The conflict branch does not name local_session_id, so ?9 counts only on the first insert. A
// meeting first cached without a session keeps NULL there even if a later call passes an id.
Status upsert_cached_meeting(Db& db, const CachedMeeting& m) {
  return as_status(db.with([&](Conn& c) {
    return c.execute(
        "INSERT INTO local_meeting_cache (meeting_id, title, entity_name, status, started_at,"
        " duration_seconds, cached_summary, audio_available, local_session_id, updated_at)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, datetime('now'))"
        " ON CONFLICT(meeting_id) DO UPDATE SET title = excluded.title,"
        " entity_name = excluded.entity_name, status = excluded.status,"
        " started_at = excluded.started_at, duration_seconds = excluded.duration_seconds,"
        " cached_summary = excluded.cached_summary, audio_available = excluded.audio_available,"
        " updated_at = datetime('now')",
        {m.meeting_id, m.title, m.entity_name, m.status, m.started_at, m.duration_seconds,
         m.cached_summary, m.audio_available, m.local_session_id});
  }));
}

// SQLite ranks NULL below all other values, so descending order puts meetings without a start
// last. A limit of 0 gives an empty list, and the unsigned type rules out a negative limit, which
// SQLite would read as no limit.
Result<std::vector<CachedMeeting>> list_cached_meetings(Db& db, std::uint32_t limit) {
  const std::string sql = fmt::format(
      "SELECT {} FROM local_meeting_cache ORDER BY started_at DESC LIMIT ?1", kCachedMeetingColumns);
  return db.with([&](Conn& c) { return c.query(sql, {limit}, map_cached_meeting_row); });
}

}  // namespace tovelin
