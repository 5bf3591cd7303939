// Settings and the offline meeting list in the store.
//
// app_settings rows come in two forms. A plain setting holds its text in `value` and NULL in
// `encrypted_value`. A secure setting (key "auth." + the caller's key) holds NULL in `value` and a
// sealed blob in `encrypted_value`; this module stores and returns those bytes as they are and
// never seals or opens them. A key that was never set has no row; there are no defaults here: each
// reader of a setting applies its own rule for a missing row.
//
// Each function takes the Db lock for its one statement. Errors are database_failure, returned and
// not logged. Updates and deletes of a missing key or meeting succeed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_records.h"
#include "core/db.h"
#include "core/error.h"
#include "core/ids.h"

namespace tovelin {

inline constexpr std::string_view kSecureSettingPrefix = "auth.";

// The plain value of a key, or none without a row. A row whose value is NULL (a secure setting
// read under its stored key) is database_failure: sealed bytes never come back from here.
Result<std::optional<std::string>> get_setting_value(Db& db, std::string_view key);
// Inserts the key or replaces its value; encrypted_value is never touched.
Status upsert_setting(Db& db, std::string_view key, std::string_view value);

// The secure row under its full stored key: value NULL and the sealed bytes, inserted or replaced
// in one statement.
Status upsert_secure_setting(Db& db, std::string_view stored_key,
                             const std::vector<std::uint8_t>& sealed);
// The sealed bytes of a stored key; none when there is no row or its encrypted_value is NULL.
Result<std::optional<std::vector<std::uint8_t>>> get_secure_setting(Db& db,
                                                                    std::string_view stored_key);
// Deletes the row of a stored key.
Status delete_setting(Db& db, std::string_view stored_key);

// The column list of a cache row, in CachedMeeting field order.
inline constexpr std::string_view kCachedMeetingColumns =
    "meeting_id, title, entity_name, status, started_at, duration_seconds, cached_summary, "
    "audio_available, local_session_id";
// A row selecting kCachedMeetingColumns. meeting_id text that does not parse is the nil UUID, as
// is a local_session_id text (NULL is none); audio_available is true for anything but 0; a NULL
// meeting_id, title or status, or a duration_seconds that is not an integer, is database_failure.
Result<CachedMeeting> map_cached_meeting_row(const Row& row);
Status delete_cached_meeting(Db& db, const Uuid& meeting_id);
// The same, waiting no longer than `patience` (Db::with_patience).
Status delete_cached_meeting(Db& db, const Uuid& meeting_id, Patience patience);
// Inserts the meeting with all nine fields, or replaces every field of a cached one but its
// local_session_id, which keeps the value stored when the row was first inserted.
Status upsert_cached_meeting(Db& db, const CachedMeeting& meeting);
// The first `limit` rows, newest started_at first (text order; rows without one come last).
Result<std::vector<CachedMeeting>> list_cached_meetings(Db& db, std::uint32_t limit);

}  // namespace tovelin
