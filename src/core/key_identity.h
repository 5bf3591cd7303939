// Which audio key the store's recordings were sealed with.
//
// The store keeps the id of its audio key (audio_key_id) in the settings row `store.audioKeyId`,
// written when the store is new (or first met without one) and again by the wipe of the local
// data, which makes a new key and a new store together; every session row keeps in
// `encryption_key_id` the id of the key that sealed its audio. A key that names another id is a
// foreign or a new key (`audio.key` replaced, lost or from another account), not a sign of damaged
// chunks: such sessions are neither offered for recovery nor touched by it, and a later start
// with the right key opens them again. Sessions from before key ids were kept carry the bare
// scheme name; for them the store's id decides.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/audio_key.h"
#include "core/db.h"
#include "core/error.h"
#include "core/ids.h"

namespace tovelin {

inline constexpr std::string_view kStoreAudioKeySetting = "store.audioKeyId";

// What the store knows of the key in use.
struct StoreKey {
  std::string current;               // audio_key_id of the key in use
  std::optional<std::string> store;  // the store's own key id, if it has one
};

[[nodiscard]] Result<StoreKey> store_key(Db& db, const AudioKey& key);

// Whether a session whose encryption_key_id is `session_key_id` was sealed with another key.
bool sealed_with_other_key(const StoreKey& key, std::string_view session_key_id);

// The session's encryption_key_id; none when there is no such session.
[[nodiscard]] Result<std::optional<std::string>> session_key_id(Db& db, const Uuid& session_id);

// Records the key's id as the store's.
[[nodiscard]] Status record_store_key(Db& db, const AudioKey& key);

// Run once at start-up, after the store is open: a store without a key id takes the key in use;
// when the store's key or any session's key is another one, WARN `audio_key_mismatch` (target
// tovelin_lib::crypto) says so once, with the number of sessions it keeps unopened. Returns
// that number.
[[nodiscard]] Result<std::uint32_t> check_store_key(Db& db, const AudioKey& key);

}  // namespace tovelin
