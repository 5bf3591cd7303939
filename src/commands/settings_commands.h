// Settings, secure settings and the offline meeting list, as commands of the web UI.
//
// get_setting / set_setting read and write a plain value under exactly the caller's key, with no
// check and no length limit; a plain read never returns sealed bytes (a secure row read under its
// stored key is database_failure).
//
// The secure commands keep a value sealed with the current audio key (AppState::audio_key(), read
// at each call since wiping the local data replaces it) under the row "auth." + the caller's key,
// with a fresh nonce on every write. A caller's key is 1 to 200 bytes, each in 0x21..0x7E
// (check_secure_setting_key); anything else is internal "invalid secure setting key". A value
// above 32,768 bytes is internal "secure value is too large", checked before the key. Reading a
// key that was never set gives null; a blob that does not open, or opens to bytes that are not
// UTF-8, is encryption_failure. Only the read of the row holds the Db lock; sealing and opening
// run outside it.
//
// cache_meetings writes each meeting with its own statement, in array order, and stops at the
// first failure (earlier ones stay); a cached meeting's local_session_id is never replaced.
// cached_meetings lists the first `limit` (default 50) rows, newest started_at first.
#pragma once

#include <string_view>

#include "commands/dispatcher.h"
#include "core/error.h"

namespace tovelin::commands {

inline constexpr std::size_t kMaxSecureKeyBytes = 200;
inline constexpr std::size_t kMaxSecureValueBytes = 32'768;

// The caller's secure key rule.
Status check_secure_setting_key(std::string_view key);

void cmd_get_setting(const Invocation& call);
void cmd_set_setting(const Invocation& call);
void cmd_get_secure_auth_setting(const Invocation& call);
void cmd_set_secure_auth_setting(const Invocation& call);
void cmd_delete_secure_auth_setting(const Invocation& call);
void cmd_cache_meetings(const Invocation& call);
void cmd_cached_meetings(const Invocation& call);

}  // namespace tovelin::commands
