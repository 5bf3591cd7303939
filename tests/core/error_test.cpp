/*
 * Pins the forms an AppError takes for its different readers: the bare code, the detail, the debug
 * text, and the code-and-hint value for the bridge. One table drives these forms, and the bridge
 * value leaves the detail out. The other tests cover log_app_error, which emits an app_error event
 * and hands the same error back, and the conversion of an errno into a storage error. The logging
 * tests rely on the shared log subscriber, so they set it up before the call.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/capture_log.h"

namespace tovelin {
namespace {

// One error with its expected forms. The hint is Json rather than a string so that nullptr can
// stand for a JSON null.
struct ErrorCase {
  AppError error;
  std::string code;
  std::string detail;
  Json hint;
  std::string debug;
};

TEST(AppErrorTest, EveryVariantHasItsCodeDetailHintAndDebugText) {
  // The byte count of disk_full is expected as a string in the hint. The largest 64-bit value,
  // 18446744073709551615, must come through digit for digit, which a reader that holds numbers as
  // doubles could not do.
  const std::vector<ErrorCase> cases = {
      {AppError::audio_unavailable("Activate: -2147023728"), "audio_unavailable",
       "Activate: -2147023728", nullptr, "AudioUnavailable(\"Activate: -2147023728\")"},
      {AppError::microphone_denied(), "microphone_denied", "", nullptr, "MicrophoneDenied"},
      {AppError::no_output_device(), "no_output_device", "", nullptr, "NoOutputDevice"},
      {AppError::already_recording(), "already_recording", "", nullptr, "AlreadyRecording"},
      {AppError::not_recording(), "not_recording", "", nullptr, "NotRecording"},
      {AppError::disk_full(0), "disk_full", "available=0", "0",
       "DiskFull { available_bytes: 0 }"},
      {AppError::disk_full(std::numeric_limits<std::uint64_t>::max()), "disk_full",
       "available=18446744073709551615", "18446744073709551615",
       "DiskFull { available_bytes: 18446744073709551615 }"},
      {AppError::storage("write: no space"), "storage_failure", "write: no space", nullptr,
       "Storage(\"write: no space\")"},
      {AppError::encryption("bad tag"), "encryption_failure", "bad tag", nullptr,
       "Encryption(\"bad tag\")"},
      {AppError::database("locked"), "database_failure", "locked", nullptr,
       "Database(\"locked\")"},
      {AppError::encoder("opus -1"), "encoder_failure", "opus -1", nullptr,
       "Encoder(\"opus -1\")"},
      {AppError::invalid_state("paused", "finalizing"), "invalid_state", "paused->finalizing",
       "paused -> finalizing", "InvalidState { from: \"paused\", to: \"finalizing\" }"},
      {AppError::not_found(), "not_found", "", nullptr, "NotFound"},
      {AppError::internal("secret \"detail\""), "internal", "secret \"detail\"", nullptr,
       "Internal(\"secret \\\"detail\\\"\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(error_code(c.error), c.code);
    EXPECT_EQ(app_error_display(c.error), c.code);
    EXPECT_EQ(error_detail(c.error), c.detail);
    EXPECT_EQ(app_error_debug(c.error), c.debug);
    Json bridge = error_to_bridge_value(c.error);
    // Comparing the dumped text also checks value types: a hint of "0" differs from a bare 0.
    EXPECT_EQ(bridge.dump(), Json({{"code", c.code}, {"hint", c.hint}}).dump());
  }
}

TEST(AppErrorTest, BridgeValueHasExactlyCodeThenHint) {
  Json v = error_to_bridge_value(AppError::internal("never shown"));
  EXPECT_EQ(v.dump(), R"({"code":"internal","hint":null})");
}

TEST(AppErrorTest, LogAppErrorWritesOneEventAndReturnsTheErrorUnchanged) {
  testing::CaptureLog capture;
  AppError e = log_app_error(AppError::disk_full(42));
  EXPECT_EQ(e, AppError::disk_full(42));
  auto events = capture.events_named("app_error");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::kError);
  EXPECT_EQ(events[0].target, "tovelin_lib::error");
  EXPECT_EQ(events[0].field("code"), "disk_full");
  EXPECT_EQ(events[0].field("detail"), "available=42");
}

TEST(AppErrorTest, LogAppErrorWithLoggingOffStillReturnsTheError) {
  // set_subscriber returns the one it replaces. It is put back before the check so that later
  // tests still log as before.
  auto previous = log::set_subscriber(nullptr);
  AppError e = log_app_error(AppError::invalid_state("idle", "paused"));
  log::set_subscriber(previous);
  EXPECT_EQ(e, AppError::invalid_state("idle", "paused"));
}

TEST(AppErrorTest, IoErrorsBecomeStorageWithTheStepPrefix) {
  AppError e = storage_error_from_errno("rename chunk", ENOSPC);
  EXPECT_EQ(error_code(e), "storage_failure");
  EXPECT_EQ(error_detail(e), "rename chunk: No space left on device");
}

}  // namespace
}  // namespace tovelin
