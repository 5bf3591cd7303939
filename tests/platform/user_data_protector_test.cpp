// The program's protector where no Secret Service answers. The session bus address points at a
// socket that does not exist, before anything in this process connects to a bus.
#include "platform/linux/user_data_protector.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "core/audio_key.h"
#include "platform/linux/wrapped_bytes.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"

namespace tovelin::platform {
namespace {

namespace fs = std::filesystem;
using testing::CaptureLog;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

// With no Secret Service to reach, protect turns to the key file and logs a warning, while
// unprotect goes by the marker at the front of the blob and never switches to the other protector.
// The lambda sets the bus address during static initialization, before main starts the cases. make
// joins both protectors around a key file in a case's temporary folder; the last case takes the
// program's own protector from make_user_data_protector instead.
const bool kNoBus = [] {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tovelin-no-bus", 1);
  return true;
}();

// A file that cannot be opened gives an empty result and no error, so the caller checks the size
// before using the bytes as a key.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// With seed 1 the bytes start 1, 4, 11, 14. The product i * 5 ends at 155, so the cast cuts
// nothing off.
Bytes secret(std::uint8_t seed) {
  Bytes out(32);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(seed ^ (i * 5));
  return out;
}

UserDataProtector make(const fs::path& key_file) {
  return UserDataProtector(std::make_unique<SecretServiceProtector>(),
                           std::make_unique<KeyFileProtector>(key_file));
}

TEST(UserDataProtector, WithoutASecretServiceProtectsWithTheKeyFileAndWarns) {
  ASSERT_TRUE(kNoBus);
  TempDir dir;
  // The folder tovelin does not exist yet, so protecting has to create it along with the key file.
  const fs::path key_file = dir.path() / "tovelin" / "wrapping.key";
  auto protector = make(key_file);
  CaptureLog log;

  auto wrapped = protector.protect(secret(1));
  ASSERT_TRUE(wrapped) << wrapped.error().text();
  EXPECT_TRUE(has_marker(*wrapped, kKeyFileMarker));
  EXPECT_TRUE(fs::exists(key_file));
  auto warnings = log.events_named("data_protection_key_file_used");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::kWarn);
  EXPECT_EQ(warnings[0].target, "tovelin_lib::crypto");
  EXPECT_EQ(warnings[0].field("key_file"), key_file.string());
  // Only part of the reason is compared, as it may go on with details of the failed connection.
  EXPECT_NE(warnings[0].field("reason").find("protect data: secret service did not answer"),
            std::string::npos)
      << warnings[0].field("reason");

  auto opened = protector.unprotect(*wrapped);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, secret(1));
}

TEST(UserDataProtector, TheMarkerAloneDecidesWhichProtectorOpens) {
  TempDir dir;
  const fs::path key_file = dir.path() / "wrapping.key";
  auto protector = make(key_file);
  // Called for its effect: it creates the key file whose bytes are read next.
  ASSERT_TRUE(protector.protect(secret(2)));
  const Bytes file_key = read_file(key_file);
  ASSERT_EQ(file_key.size(), 32u);

  // Bytes sealed under the key file's own key but marked as the Secret Service's: the key file
  // would open them, so only a failure from the Secret Service side shows it was not tried.
  std::array<std::uint8_t, kAudioKeySize> key_bytes{};
  std::copy(file_key.begin(), file_key.end(), key_bytes.begin());
  auto marked_service = wrap_bytes(kSecretServiceMarker, AudioKey(key_bytes), secret(3));
  ASSERT_TRUE(marked_service);
  auto refused = protector.unprotect(*marked_service);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kEncryption);
  EXPECT_TRUE(refused.error().text().starts_with("unprotect data: secret service did not answer"))
      << refused.error().text();

  // Same key and same data as above with only the marker changed, and now it opens. The marker
  // therefore made the difference.
  auto marked_file = wrap_bytes(kKeyFileMarker, AudioKey(key_bytes), secret(3));
  ASSERT_TRUE(marked_file);
  EXPECT_EQ(protector.unprotect(*marked_file).value(), secret(3));

  // Empty, shorter than a 4-byte marker, long enough but all zeros, and a full-length marker that
  // is not a known one. All four must end in the same error and not in a read past the end.
  for (const Bytes& unknown :
       {Bytes{}, Bytes{'S', 'S', 'K'}, Bytes(60, 0), Bytes{'U', 'K', 'F', '2', 1, 2, 3}}) {
    auto result = protector.unprotect(unknown);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AppError::encryption("unprotect data: unknown protection marker"));
  }
  EXPECT_EQ(read_file(key_file), file_key);
}

TEST(UserDataProtector, ProgramProtectorKeepsItsKeyFileInTheConfigurationFolder) {
  TempDir dir;
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied into a string because a later setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  CaptureLog log;
  TempDir data_dir;
  // Each load gets a protector of its own, so the second must find the key file on disk. Both
  // results are checked only after the variable is restored, so a failing ASSERT cannot leave it
  // changed for other cases.
  auto key = load_or_create_audio_key(data_dir.path(), *make_user_data_protector());
  auto reloaded = load_or_create_audio_key(data_dir.path(), *make_user_data_protector());
  if (saved)
    ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");

  ASSERT_TRUE(key) << key.error().text();
  EXPECT_TRUE(fs::exists(dir.path() / "tovelin" / "wrapping.key"));
  // One warning for two loads: the first protects a new key and warns, the second only opens it.
  EXPECT_EQ(log.count("data_protection_key_file_used"), 1u);
  ASSERT_TRUE(reloaded) << reloaded.error().text();
  EXPECT_EQ(*reloaded, *key);
}

}  // namespace
}  // namespace tovelin::platform
