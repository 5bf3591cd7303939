// The program's protector on Linux: the Secret Service when it can keep the wrapping key, else
// the key file.
//
// protect() asks the Secret Service protector first; when that refuses (no answer, no default
// keyring, a locked keyring or item, any other failure) it logs the WARN event
// `data_protection_key_file_used` (target tovelin_lib::crypto, fields `reason` and `key_file`) and
// protects with the key file instead. unprotect() reads the marker and hands the bytes to the one
// protector that made them; unknown bytes fail with "unprotect data: unknown protection marker".
#pragma once

#include <memory>

#include "platform/linux/key_file_protector.h"
#include "platform/linux/secret_service_protector.h"

namespace tovelin::platform {

class UserDataProtector final : public DataProtector {
 public:
  UserDataProtector(std::unique_ptr<SecretServiceProtector> secret_service,
                    std::unique_ptr<KeyFileProtector> key_file)
      : secret_service_(std::move(secret_service)), key_file_(std::move(key_file)) {}

  Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain) override;
  Result<std::vector<std::uint8_t>> unprotect(
      std::span<const std::uint8_t> protected_bytes) override;

 private:
  std::unique_ptr<SecretServiceProtector> secret_service_;
  std::unique_ptr<KeyFileProtector> key_file_;
};

}  // namespace tovelin::platform
