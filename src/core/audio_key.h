// The audio key and sealed blobs.
//
// Everything kept on disk that holds meeting audio or the user's sign-in session is sealed under
// one 32-byte AES-256 key, the AudioKey. It is made once per data directory (and anew when the
// local data is wiped), stored only in the
// protected form that the user's DataProtector gives (the file `audio.key`, nothing else in it),
// loaded at every start and then kept in memory, immutable, copied freely. It is never written in
// the clear and never logged.
//
// A sealed blob is: a 12-byte nonce (fresh random bytes for every seal), the AES-256-GCM
// ciphertext of the n-byte plaintext, the 16-byte GCM tag; n + 28 bytes in all, with no header and
// no associated data. encrypt_blob and decrypt_blob are pure (no files, no locks, no shared state)
// and may run on any thread. decrypt_blob releases no plaintext unless the tag matches.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/data_protection.h"

namespace tovelin {

inline constexpr std::size_t kAudioKeySize = 32;
inline constexpr std::size_t kBlobNonceSize = 12;
inline constexpr std::size_t kBlobTagSize = 16;
inline constexpr std::size_t kBlobOverhead = kBlobNonceSize + kBlobTagSize;
// Plaintexts longer than this are refused.
inline constexpr std::uint64_t kMaxBlobPlaintext = std::uint64_t{1} << 36;

class AudioKey {
 public:
  explicit AudioKey(const std::array<std::uint8_t, kAudioKeySize>& bytes) : bytes_(bytes) {}

  const std::array<std::uint8_t, kAudioKeySize>& bytes() const { return bytes_; }
  bool operator==(const AudioKey&) const = default;

 private:
  std::array<std::uint8_t, kAudioKeySize> bytes_;
};

// Loads `audio.key` from the data directory and unprotects it, or, when that file does not exist,
// makes a new key from the secure random source, protects it and writes it durably (through
// `audio.key.tmp`), logging INFO `audio_key_created` (target tovelin_lib::crypto). A key file that
// exists but cannot be read is `storage_failure` and is left as it is: a key is made only when the
// file is absent. Errors: `storage_failure` (file I/O), `encryption_failure` (the protector's own
// error, or "stored key has the wrong length" when the unprotected key is not 32 bytes).
[[nodiscard]] Result<AudioKey> load_or_create_audio_key(const std::filesystem::path& data_dir,
                                                        platform::DataProtector& protector);

// Makes a new key from the secure random source, protects it and writes it durably over
// `audio.key` (through `audio.key.tmp`), replacing any key stored there, and logs INFO
// `audio_key_created`. Only the wipe of the local data replaces a key: everything sealed under the
// old one becomes unreadable. Errors as load_or_create_audio_key; on failure the stored key file
// is unchanged (unless only the final folder flush failed).
[[nodiscard]] Result<AudioKey> create_audio_key(const std::filesystem::path& data_dir,
                                                platform::DataProtector& protector);

// The key id of a key scheme from before key ids named the key itself: it tells no key apart.
inline constexpr std::string_view kLegacyAudioKeyId = "dpapi-v1";

// Names a key without revealing it: "dpapi-v1:" and 32 hex digits of a one-way digest of the key.
// The store keeps the id of its key and every session the id of the key that sealed its audio,
// so that a foreign or new key is told apart from damaged chunks.
std::string audio_key_id(const AudioKey& key);

// Seals a plaintext. Errors: `encryption_failure` "encrypt failed".
[[nodiscard]] Result<std::vector<std::uint8_t>> encrypt_blob(const AudioKey& key,
                                                             std::span<const std::uint8_t> plain);

// Opens a sealed blob. Errors: `encryption_failure` "ciphertext too short" (12 bytes or fewer),
// "decrypt failed" (no room for the tag, oversize, wrong key or any altered byte).
[[nodiscard]] Result<std::vector<std::uint8_t>> decrypt_blob(const AudioKey& key,
                                                             std::span<const std::uint8_t> sealed);

}  // namespace tovelin
