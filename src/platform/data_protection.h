// Protection of small secrets (the audio key) for the current user.
//
// protect() turns bytes into a protected form that only the same user on the same machine can
// turn back with unprotect(); nothing ever prompts the user. The protected bytes are opaque to
// callers and are stored exactly as given (audio.key holds nothing else). Each implementation
// starts its output with its own marker, and unprotect() decides by that marker alone which
// implementation opens the bytes: bytes made by one are never tried with another.
//
// On Linux the program's protector (make_user_data_protector) wraps the bytes under a per-user
// 32-byte wrapping key: kept in the Secret Service when it answers with an unlocked keyring at the
// moment the key is first needed, else in a key file readable only by the user under the user's
// configuration folder (outside the data directory), with a warning in the log. A wrapping key is
// created only by protect(), only when none exists yet, and an existing one is never replaced;
// unprotect() never creates anything. A locked keyring, a missing wrapping key, foreign or
// damaged bytes at unprotect() are `encryption_failure`, as is any failure of protect().
//
// Calls block (D-Bus round trips, file I/O); make them off the UI thread or at start-up. One
// protector may be used from one thread at a time.
//
// open_protection_ahead() begins, on a thread of its own, the connection that the first call of a
// protector will need (on Linux the Secret Service's, with its session), so that start-up can do
// other work meanwhile. Nothing is read, created or stored ahead: the protector given the result
// takes the connection at its first call, waiting for the open if it has not ended, and opens one
// of its own as before when the early open failed. A result that no protector took waits for the
// open when it goes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"

namespace tovelin::platform {

class DataProtector {
 public:
  virtual ~DataProtector() = default;

  [[nodiscard]] virtual Result<std::vector<std::uint8_t>> protect(
      std::span<const std::uint8_t> plain) = 0;
  [[nodiscard]] virtual Result<std::vector<std::uint8_t>> unprotect(
      std::span<const std::uint8_t> protected_bytes) = 0;
};

class ProtectionAhead;

[[nodiscard]] std::shared_ptr<ProtectionAhead> open_protection_ahead();

// The protector of the program for the current user (see above); `ahead`, when given, is the
// connection that its first call takes.
std::unique_ptr<DataProtector> make_user_data_protector(
    std::shared_ptr<ProtectionAhead> ahead = nullptr);

}  // namespace tovelin::platform
