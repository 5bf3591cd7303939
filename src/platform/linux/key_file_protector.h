// The key-file protector: the fallback where no Secret Service can keep the wrapping key.
//
// The 32-byte wrapping key lives in one file readable only by the user (folders created 0700, the
// file 0600), under the user's configuration folder and so outside the data directory. protect()
// creates the file when it does not exist: the key is written and flushed under a unique temporary
// name and then linked to the final name, which fails if that name exists, so the file appears
// complete or not at all and an existing one is never replaced (a concurrent creator's key is
// adopted). unprotect() only reads it. Output: marker "UKF1", then a sealed blob under the key.
#pragma once

#include <filesystem>

#include "platform/data_protection.h"

namespace tovelin::platform {

class KeyFileProtector final : public DataProtector {
 public:
  // `key_file` empty: no configuration folder was found, and every call fails.
  explicit KeyFileProtector(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

  // $XDG_CONFIG_HOME/tovelin/wrapping.key when that variable holds an absolute path, else
  // $HOME/.config/tovelin/wrapping.key (HOME from the password database when unset); empty when
  // neither gives an absolute path.
  static std::filesystem::path default_key_file();

  const std::filesystem::path& key_file() const { return key_file_; }

  Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain) override;
  Result<std::vector<std::uint8_t>> unprotect(
      std::span<const std::uint8_t> protected_bytes) override;

 private:
  std::filesystem::path key_file_;
};

}  // namespace tovelin::platform
