/*
 * Compares the audio key in use with the key ids kept in the settings and in the session rows. The
 * start-up check loads both ids, records the current one if the store has none, then tests each
 * session with the same predicate that is open to other callers. Database errors are passed up
 * unchanged.
 */
#include "core/key_identity.h"

#include "core/log.h"
#include "core/settings_store.h"

namespace tovelin {

Result<StoreKey> store_key(Db& db, const AudioKey& key) {
  auto stored = get_setting_value(db, kStoreAudioKeySetting);
  if (!stored) return fail(std::move(stored.error()));
  return StoreKey{audio_key_id(key), std::move(*stored)};
}

bool sealed_with_other_key(const StoreKey& key, std::string_view session_key_id) {
  // With no store id to go by, a legacy session counts as sealed with the current key.
  if (session_key_id == kLegacyAudioKeyId) return key.store && *key.store != key.current;
  return session_key_id != key.current;
}

Result<std::optional<std::string>> session_key_id(Db& db, const Uuid& session_id) {
  return db.with([&](Conn& c) {
    return c.query_one("SELECT encryption_key_id FROM local_recording_sessions WHERE id = ?1",
                       {session_id}, [](const Row& row) { return row.text(0); });
  });
}

Status record_store_key(Db& db, const AudioKey& key) {
  return upsert_setting(db, kStoreAudioKeySetting, audio_key_id(key));
}

Result<std::uint32_t> check_store_key(Db& db, const AudioKey& key) {
  auto known = store_key(db, key);
  if (!known) return fail(std::move(known.error()));
  // This must precede the count, which judges legacy sessions by the store's id. An id already
  // recorded is left alone even if it differs, so the original key still matches later.
  if (!known->store) {
    if (auto recorded = record_store_key(db, key); !recorded) return fail(std::move(recorded.error()));
    known->store = known->current;
  }
  auto ids = db.with([&](Conn& c) {
    return c.query("SELECT encryption_key_id FROM local_recording_sessions", {},
                   [](const Row& row) { return row.text(0); });
  });
  if (!ids) return fail(std::move(ids.error()));
  std::uint32_t other = 0;
  for (const std::string& id : *ids) {
    if (sealed_with_other_key(*known, id)) ++other;
  }
  if (other > 0 || *known->store != known->current) {
    log::warn("tovelin_lib::crypto", "audio_key_mismatch",
              {{"sessions", other},
               {"detail",
                "earlier recordings cannot be opened with this audio key; they are kept, and a "
                "start with the key they were sealed with opens them again"}});
  }
  return other;
}

}  // namespace tovelin
