// A data protector for tests of code that stores protected bytes. protect() prefixes "fake" and
// reverses the bytes, unprotect() undoes that (other bytes fail), so the stored form is never the
// plain one. Either call can be made to give a fixed result instead; calls are counted.
#pragma once

#include <optional>

#include "platform/data_protection.h"

namespace tovelin::testing {

class FakeDataProtector final : public platform::DataProtector {
 public:
  Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain) override;
  Result<std::vector<std::uint8_t>> unprotect(
      std::span<const std::uint8_t> protected_bytes) override;

  void set_protect_result(Result<std::vector<std::uint8_t>> result) {
    protect_result_ = std::move(result);
  }
  void set_unprotect_result(Result<std::vector<std::uint8_t>> result) {
    unprotect_result_ = std::move(result);
  }

  int protect_calls() const { return protect_calls_; }
  int unprotect_calls() const { return unprotect_calls_; }

 private:
  std::optional<Result<std::vector<std::uint8_t>>> protect_result_;
  std::optional<Result<std::vector<std::uint8_t>>> unprotect_result_;
  int protect_calls_ = 0;
  int unprotect_calls_ = 0;
};

}  // namespace tovelin::testing
