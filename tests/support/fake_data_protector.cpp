/*
 * Stores plain bytes in a recognisable form and turns them back; both calls count themselves first
 * and then give their preset result, if one is set, without looking at the input.
 */
#include "support/fake_data_protector.h"

#include <algorithm>
#include <string_view>

namespace tovelin::testing {
namespace {
constexpr std::string_view kPrefix = "fake";
}

Result<std::vector<std::uint8_t>> FakeDataProtector::protect(std::span<const std::uint8_t> plain) {
  ++protect_calls_;
  if (protect_result_)
    return *protect_result_;
  std::vector<std::uint8_t> out(kPrefix.begin(), kPrefix.end());
  // Plain bytes 1 2 3 become f a k e 3 2 1; empty input leaves just the prefix.
  out.insert(out.end(), plain.rbegin(), plain.rend());
  return out;
}

Result<std::vector<std::uint8_t>> FakeDataProtector::unprotect(
    std::span<const std::uint8_t> protected_bytes) {
  ++unprotect_calls_;
  if (unprotect_result_)
    return *unprotect_result_;
  if (protected_bytes.size() < kPrefix.size() ||
      !std::equal(kPrefix.begin(), kPrefix.end(), protected_bytes.begin())) {
    return std::unexpected(AppError::encryption("fake unprotect: not fake bytes"));
  }
  // Reading backwards and stopping before the prefix restores 1 2 3.
  return std::vector<std::uint8_t>(protected_bytes.rbegin(),
                                   protected_bytes.rend() - static_cast<long>(kPrefix.size()));
}

}  // namespace tovelin::testing
