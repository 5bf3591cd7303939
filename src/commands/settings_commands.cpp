/*
 * Answers the UI commands that read and write settings and the list of cached meetings, all kept
 * in the program's database. Each handler hands its argument readers and a lambda to with_args,
 * and the lambda passes the store's result or error to the reply. Plain settings go to the store
 * as given. Secure ones pass a key check, get a prefix on their key, and are sealed with the audio
 * key on the way in and opened with it on the way out, so a value can be read back only while that
 * key is in use.
 */
#include "commands/settings_commands.h"

#include <algorithm>

#include "commands/app_state.h"
#include "commands/command_table.h"
#include "core/audio_key.h"
#include "core/command_records.h"
#include "core/settings_store.h"
#include "core/unicode_text.h"

namespace tovelin::commands {
namespace {

constexpr std::uint32_t kCachedMeetingsLimit = 50;

// Get, set and delete must all build the row's key here, or they would miss each other's rows.
std::string stored_secure_key(std::string_view key) {
  return std::string(kSecureSettingPrefix) + std::string(key);
}

// The span borrows the text's bytes, so the text must outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Result<std::optional<std::string>> get_secure(AppState& state, std::string_view key) {
  if (auto checked = check_secure_setting_key(key); !checked) return fail(checked.error());
  auto sealed = get_secure_setting(*state.db, stored_secure_key(key));
  if (!sealed) return fail(std::move(sealed.error()));
  // No row is a success with no value, which the caller can tell apart from a value that does not
  // open.
  if (!*sealed) return std::optional<std::string>();
  auto plain = decrypt_blob(state.audio_key(), **sealed);
  if (!plain) return fail(std::move(plain.error()));
  std::string text(plain->begin(), plain->end());
  // Text that the UTF-8 conversion would alter is refused rather than answered changed.
  if (to_valid_utf8(text) != text) return fail(AppError::encryption("secure value is not utf-8"));
  return std::optional<std::string>(std::move(text));
}

Status set_secure(AppState& state, std::string_view key, std::string_view value) {
  // Size is tested before the key, so an oversized value under a bad key is answered as too large.
  if (value.size() > kMaxSecureValueBytes) {
    return fail(AppError::internal("secure value is too large"));
  }
  if (auto checked = check_secure_setting_key(key); !checked) return checked;
  auto sealed = encrypt_blob(state.audio_key(), bytes_of(value));
  if (!sealed) return fail(std::move(sealed.error()));
  return upsert_secure_setting(*state.db, stored_secure_key(key), *sealed);
}

// Nothing is decrypted here, so a value that no longer opens with the audio key can still be
// deleted.
Status delete_secure(AppState& state, std::string_view key) {
  if (auto checked = check_secure_setting_key(key); !checked) return checked;
  return delete_setting(*state.db, stored_secure_key(key));
}

Status cache_meetings(Db& db, const std::vector<CachedMeeting>& meetings) {
  for (const auto& meeting : meetings) {
    // The first failure ends the loop and is the answer; nothing here takes back the upserts
    // before it. An empty list succeeds.
    if (auto stored = upsert_cached_meeting(db, meeting); !stored) return stored;
  }
  return {};
}

Result<Json> cached_meetings(Db& db, std::uint32_t limit) {
  auto meetings = list_cached_meetings(db, limit);
  if (!meetings) return fail(std::move(meetings.error()));
  Json out = Json::array();
  for (const auto& meeting : *meetings) out.push_back(meeting.to_json());
  return out;
}

}  // namespace

Status check_secure_setting_key(std::string_view key) {
  const bool visible = std::ranges::all_of(key, [](char c) {
    // As unsigned, a byte such as 0xC3 compares as 195, above 0x7E, whether or not char is signed.
    // Space (0x20) falls just below the range.
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x21 && b <= 0x7E;
  });
  // all_of is true for an empty key, so emptiness needs its own test. The length limit applies to
  // the key without its prefix.
  if (key.empty() || key.size() > kMaxSecureKeyBytes || !visible) {
    return fail(AppError::internal("invalid secure setting key"));
  }
  return {};
}

void cmd_get_setting(const Invocation& call) {
  with_args(
      call,
      [&](std::string key) {
        call.respond_optional_string(get_setting_value(*call.state()->db, key));
      },
      call.args().text("key"));
}

void cmd_set_setting(const Invocation& call) {
  with_args(
      call,
      [&](std::string key, std::string value) {
        call.respond_unit(upsert_setting(*call.state()->db, key, value));
      },
      call.args().text("key"), call.args().text("value"));
}

void cmd_get_secure_auth_setting(const Invocation& call) {
  with_args(
      call, [&](std::string key) { call.respond_optional_string(get_secure(*call.state(), key)); },
      call.args().text("key"));
}

void cmd_set_secure_auth_setting(const Invocation& call) {
  with_args(
      call,
      [&](std::string key, std::string value) {
        call.respond_unit(set_secure(*call.state(), key, value));
      },
      call.args().text("key"), call.args().text("value"));
}

void cmd_delete_secure_auth_setting(const Invocation& call) {
  with_args(
      call, [&](std::string key) { call.respond_unit(delete_secure(*call.state(), key)); },
      call.args().text("key"));
}

void cmd_cache_meetings(const Invocation& call) {
  with_args(
      call,
      [&](std::vector<CachedMeeting> meetings) {
        call.respond_unit(cache_meetings(*call.state()->db, meetings));
      },
      call.args().records<CachedMeeting>("meetings"));
}

void cmd_cached_meetings(const Invocation& call) {
  with_args(
      call,
      [&](std::uint32_t limit) { call.respond_json(cached_meetings(*call.state()->db, limit)); },
      call.args().limit(kCachedMeetingsLimit));
}

void register_settings_commands(CommandRows& rows) {
  rows.push_back({"get_setting", false, true, &cmd_get_setting});
  rows.push_back({"set_setting", false, true, &cmd_set_setting});
  rows.push_back({"get_secure_auth_setting", false, true, &cmd_get_secure_auth_setting});
  rows.push_back({"set_secure_auth_setting", false, true, &cmd_set_secure_auth_setting});
  rows.push_back({"delete_secure_auth_setting", false, true, &cmd_delete_secure_auth_setting});
  rows.push_back({"cache_meetings", false, true, &cmd_cache_meetings});
  rows.push_back({"cached_meetings", false, true, &cmd_cached_meetings});
}

}  // namespace tovelin::commands
