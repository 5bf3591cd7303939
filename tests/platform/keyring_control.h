// Drives the test keyring started by scripts/services/20-keyring.sh: reads, stores and removes the
// wrapping-key items, and locks and unlocks the default collection without any prompt. Every
// helper fails the current test (gtest ADD_FAILURE) when the keyring does not answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tovelin::testing {

// Empty when the test keyring is there; else the reason, for a clear failure.
std::string keyring_missing_reason();

struct WrappingKeyItems {
  int total = 0;  // locked ones included
  std::vector<std::vector<std::uint8_t>> unlocked_secrets;
};
WrappingKeyItems wrapping_key_items();
void store_wrapping_key_item(const std::vector<std::uint8_t>& secret);
void clear_wrapping_key_items();

bool default_keyring_locked();
void lock_default_keyring();
// With the throw-away password of the test keyring.
void unlock_default_keyring();

}  // namespace tovelin::testing
