#include "core/settings_store.h"

namespace tovelin {
namespace {

Status as_status(const Result<std::int64_t>& r) {
  if (!r) return fail(r.error());
  return {};
}

}  // namespace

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
  if (!*found) return Bytes();
  return std::move(**found);
}

Status delete_setting(Db& db, std::string_view stored_key) {
  return as_status(db.with([&](Conn& c) {
    return c.execute("DELETE FROM app_settings WHERE key = ?1", {stored_key});
  }));
}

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

}  // namespace tovelin
