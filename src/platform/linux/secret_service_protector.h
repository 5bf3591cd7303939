// The Secret Service protector: the wrapping key as a secret item of this application.
//
// The 32-byte wrapping key is one item (schema "app.tovelin.WrappingKey", attribute purpose =
// "audio-key-wrapping") in the user's Secret Service. protect() uses the existing item, or creates
// it in the default collection when there is none; it refuses (and creates nothing) when the
// service does not answer, has no default collection, or the collection or an existing item is
// locked, and it never replaces an existing item, whatever its state. unprotect() only reads: a
// locked keyring and a missing item are told apart and both fail. Nothing prompts: no call asks to
// unlock, and items are created only in a collection that is already unlocked. Output: marker
// "SSK1", then a sealed blob under the wrapping key.
//
// Every call opens its own proxy of the service, so the locked state it sees is current rather
// than a cached property; only the first call may take one opened ahead (open_protection_ahead),
// which reads nothing before that call either: the items and their locked state are searched for
// by the call itself.
#pragma once

#include <memory>

#include "platform/data_protection.h"

namespace tovelin::platform {

class SecretServiceProtector final : public DataProtector {
 public:
  SecretServiceProtector() = default;
  explicit SecretServiceProtector(std::shared_ptr<ProtectionAhead> ahead)
      : ahead_(std::move(ahead)) {}

  Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain) override;
  Result<std::vector<std::uint8_t>> unprotect(
      std::span<const std::uint8_t> protected_bytes) override;

 private:
  std::shared_ptr<ProtectionAhead> ahead_;  // taken by the first call
};

// The schema and attribute of the wrapping-key item, for tools that inspect the keyring.
inline constexpr const char* kWrappingKeySchemaName = "app.tovelin.WrappingKey";
inline constexpr const char* kWrappingKeyPurposeAttribute = "purpose";
inline constexpr const char* kWrappingKeyPurpose = "audio-key-wrapping";

}  // namespace tovelin::platform
