// The one error type of the native side.
//
// Every fallible function returns Result<T>: its value or an AppError. An AppError has a fixed
// machine-readable code (the only thing the web UI sees, together with the hint), a detail text
// for the log, and a hint for the two variants whose payload the UI can use (invalid_state and
// disk_full). AppError values are plain data: they own their texts, move freely between threads
// and are never shared.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "core/json.h"

namespace tovelin {

enum class ErrorKind : std::uint8_t {
  kAudioUnavailable = 0,
  kMicrophoneDenied,
  kNoOutputDevice,
  kAlreadyRecording,
  kNotRecording,
  kDiskFull,
  kStorage,
  kEncryption,
  kDatabase,
  kEncoder,
  kInvalidState,
  kNotFound,
  kInternal,
};

inline constexpr int kErrorKindCount = 13;

class AppError {
 public:
  // Constructors named after the variants.
  static AppError audio_unavailable(std::string text) { return {ErrorKind::kAudioUnavailable, std::move(text)}; }
  static AppError microphone_denied() { return {ErrorKind::kMicrophoneDenied, {}}; }
  static AppError no_output_device() { return {ErrorKind::kNoOutputDevice, {}}; }
  static AppError already_recording() { return {ErrorKind::kAlreadyRecording, {}}; }
  static AppError not_recording() { return {ErrorKind::kNotRecording, {}}; }
  static AppError disk_full(std::uint64_t available_bytes);
  static AppError storage(std::string text) { return {ErrorKind::kStorage, std::move(text)}; }
  static AppError encryption(std::string text) { return {ErrorKind::kEncryption, std::move(text)}; }
  static AppError database(std::string text) { return {ErrorKind::kDatabase, std::move(text)}; }
  static AppError encoder(std::string text) { return {ErrorKind::kEncoder, std::move(text)}; }
  static AppError invalid_state(std::string from, std::string to);
  static AppError not_found() { return {ErrorKind::kNotFound, {}}; }
  static AppError internal(std::string text) { return {ErrorKind::kInternal, std::move(text)}; }

  ErrorKind kind() const { return kind_; }
  // The text payload of the text variants; empty for the others.
  const std::string& text() const { return text_; }
  std::uint64_t available_bytes() const { return available_bytes_; }
  const std::string& from() const { return text_; }
  const std::string& to() const { return to_; }

  bool operator==(const AppError&) const = default;

 private:
  AppError(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  ErrorKind kind_;
  std::string text_;  // text payload, or `from` of invalid_state
  std::string to_;
  std::uint64_t available_bytes_ = 0;
};

template <class T>
using Result = std::expected<T, AppError>;
using Status = Result<void>;

inline std::unexpected<AppError> fail(AppError error) { return std::unexpected(std::move(error)); }

// The lower snake case code, e.g. "disk_full". Static text.
std::string_view error_code(const AppError& error);
// The log detail: the payload text, "available=<n>", "<from>-><to>" or empty.
std::string error_detail(const AppError& error);
// The IPC hint: "<from> -> <to>", "<n>" or none.
std::optional<std::string> error_hint(const AppError& error);
// Display text: exactly the code.
std::string app_error_display(const AppError& error);
// Debug text: the variant name with its payload, e.g. Storage("disk gone"),
// DiskFull { available_bytes: 5 }.
std::string app_error_debug(const AppError& error);
// AppErrorWrapper(<debug text>), used where an error goes into a log field as debug text.
std::string app_error_wrapper_debug(const AppError& error);

// Writes the ERROR event app_error (target tovelin_lib::error, fields code and detail) and hands
// the error back unchanged. Each error is logged once: where it reaches the UI through a command
// the dispatcher does it; elsewhere the code that handles the error does.
AppError log_app_error(AppError error);

// The IPC error value: {"code": ..., "hint": ... or null}, exactly these two members in order.
Json error_to_bridge_value(AppError error);

// Conversions at the boundary. The step prefix follows the house style "step: lower-level text".
AppError storage_error_from_io(const std::error_code& ec);
AppError storage_error_from_io(std::string_view step, const std::error_code& ec);
// errno-based failures of POSIX calls.
AppError storage_error_from_errno(std::string_view step, int err);

}  // namespace tovelin
