/*
 * Turns an AppError into its code, log detail, hint and debug text, and builds storage errors from
 * system error codes. The name tables are indexed by the numeric value of ErrorKind, while the
 * payload texts are chosen by switches and tests on the kind, so a new kind has to be considered
 * in both. Apart from the logging in log_app_error, the functions only compute values from their
 * arguments.
 */
#include "core/error.h"

#include <fmt/core.h>

#include <array>
#include <cstring>

#include "core/log.h"

namespace tovelin {
namespace {

// Entries must stand in the order of ErrorKind: kStorage is 6 and picks "storage_failure". A
// missing entry would still compile and leave an empty text at the end.
constexpr std::array<std::string_view, kErrorKindCount> kCodes = {
    "audio_unavailable", "microphone_denied", "no_output_device", "already_recording",
    "not_recording",     "disk_full",         "storage_failure",  "encryption_failure",
    "database_failure",  "encoder_failure",   "invalid_state",    "not_found",
    "internal",
};

// Same order rule as kCodes; these names appear only in the debug text.
constexpr std::array<std::string_view, kErrorKindCount> kVariantNames = {
    "AudioUnavailable", "MicrophoneDenied", "NoOutputDevice", "AlreadyRecording",
    "NotRecording",     "DiskFull",         "Storage",        "Encryption",
    "Database",         "Encoder",          "InvalidState",   "NotFound",
    "Internal",
};

// kInvalidState also stores something in the text field, but as its `from` half, so it is left out
// and handled separately. A new kind with a text must be listed here, or error_detail and
// app_error_debug drop that text.
bool has_text_payload(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kAudioUnavailable:
    case ErrorKind::kStorage:
    case ErrorKind::kEncryption:
    case ErrorKind::kDatabase:
    case ErrorKind::kEncoder:
    case ErrorKind::kInternal:
      return true;
    default:
      return false;
  }
}

std::string debug_quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Other bytes pass unchanged, including remaining control characters. UTF-8 text survives,
      // because the bytes of its multi-byte characters never equal the ASCII ones escaped above.
      default: out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

AppError AppError::disk_full(std::uint64_t available_bytes) {
  AppError e(ErrorKind::kDiskFull, {});
  e.available_bytes_ = available_bytes;
  return e;
}

AppError AppError::invalid_state(std::string from, std::string to) {
  // `from` goes into the text field, which from() reads back.
  AppError e(ErrorKind::kInvalidState, std::move(from));
  e.to_ = std::move(to);
  return e;
}

std::string_view error_code(const AppError& error) {
  return kCodes[static_cast<std::size_t>(error.kind())];
}

std::string error_detail(const AppError& error) {
  switch (error.kind()) {
    case ErrorKind::kDiskFull:
      return fmt::format("available={}", error.available_bytes());
    case ErrorKind::kInvalidState:
      return error.from() + "->" + error.to();
    default:
      return has_text_payload(error.kind()) ? error.text() : std::string();
  }
}

std::optional<std::string> error_hint(const AppError& error) {
  switch (error.kind()) {
    case ErrorKind::kDiskFull:
      return fmt::format("{}", error.available_bytes());
    case ErrorKind::kInvalidState:
      return error.from() + " -> " + error.to();
    default:
      // Text payloads yield no hint, so error_to_bridge_value does not pass them on.
      return std::nullopt;
  }
}

std::string app_error_display(const AppError& error) { return std::string(error_code(error)); }

std::string app_error_debug(const AppError& error) {
  std::string_view name = kVariantNames[static_cast<std::size_t>(error.kind())];
  if (has_text_payload(error.kind())) return fmt::format("{}({})", name, debug_quote(error.text()));
  if (error.kind() == ErrorKind::kDiskFull) {
    // Doubled braces are fmt's escape for a literal brace.
    return fmt::format("{} {{ available_bytes: {} }}", name, error.available_bytes());
  }
  if (error.kind() == ErrorKind::kInvalidState) {
    return fmt::format("{} {{ from: {}, to: {} }}", name, debug_quote(error.from()),
                       debug_quote(error.to()));
  }
  return std::string(name);
}

std::string app_error_wrapper_debug(const AppError& error) {
  return "AppErrorWrapper(" + app_error_debug(error) + ")";
}

AppError log_app_error(AppError error) {
  constexpr std::string_view kTarget = "tovelin_lib::error";
  // Checked first so that the detail string is not built when the event would be dropped.
  if (log::enabled(log::Level::kError, kTarget)) {
    log::error(kTarget, "app_error",
               {{"code", error_code(error)}, {"detail", error_detail(error)}});
  }
  return error;
}

Json error_to_bridge_value(AppError error) {
  Json value = Json::object();
  value["code"] = std::string(error_code(error));
  auto hint = error_hint(error);
  // Set even without a hint, so the member is present as null and not left out.
  value["hint"] = hint ? Json(*hint) : Json(nullptr);
  return value;
}

AppError storage_error_from_io(const std::error_code& ec) { return AppError::storage(ec.message()); }

AppError storage_error_from_io(std::string_view step, const std::error_code& ec) {
  return AppError::storage(fmt::format("{}: {}", step, ec.message()));
}

// generic_category supplies the POSIX message, so ENOENT with step "open a" reads "open a: No such
// file or directory". Every errno becomes kStorage, ENOSPC included; kDiskFull comes only from
// AppError::disk_full.
AppError storage_error_from_errno(std::string_view step, int err) {
  return storage_error_from_io(step, std::error_code(err, std::generic_category()));
}

}  // namespace tovelin
