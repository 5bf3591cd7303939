/*
 * Tries one protector and then the other when writing, and goes by the leading marker when
 * reading, so bytes written through the fallback stay readable once the first choice works again.
 */
#include "platform/linux/user_data_protector.h"

#include "core/log.h"
#include "platform/linux/wrapped_bytes.h"

namespace tovelin::platform {

Result<std::vector<std::uint8_t>> UserDataProtector::protect(std::span<const std::uint8_t> plain) {
  auto by_service = secret_service_->protect(plain);
  // An error here goes no further than the log entry below; the caller sees only the key file's
  // own result.
  if (by_service)
    return by_service;
  log::warn("tovelin_lib::crypto", "data_protection_key_file_used",
            {{"reason", by_service.error().text()}, {"key_file", key_file_->key_file().string()}});
  return key_file_->protect(plain);
}

Result<std::vector<std::uint8_t>> UserDataProtector::unprotect(
    std::span<const std::uint8_t> protected_bytes) {
  // Reading has no fallback: each maker has its own wrapping key, so the other could not open
  // these bytes.
  if (has_marker(protected_bytes, kSecretServiceMarker)) {
    return secret_service_->unprotect(protected_bytes);
  }
  if (has_marker(protected_bytes, kKeyFileMarker))
    return key_file_->unprotect(protected_bytes);
  return fail(AppError::encryption("unprotect data: unknown protection marker"));
}

std::unique_ptr<DataProtector> make_user_data_protector(std::shared_ptr<ProtectionAhead> ahead) {
  return std::make_unique<UserDataProtector>(
      std::make_unique<SecretServiceProtector>(std::move(ahead)),
      std::make_unique<KeyFileProtector>(KeyFileProtector::default_key_file()));
}

}  // namespace tovelin::platform
