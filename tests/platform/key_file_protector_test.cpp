/*
 * Puts a protector that seals secrets under a 32-byte key file through its paths on a real file
 * system: creating the key, reusing it, refusing a damaged one, and several threads creating it at
 * once. Each test works in a temporary folder, except those for the missing and the default path,
 * which need no file. The helpers make predictable bytes and open sealed output with decrypt_blob
 * directly, so some results are checked without going back through the protector. Environment
 * changes are undone when their scope ends.
 */
#include "platform/linux/key_file_protector.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <latch>
#include <optional>
#include <thread>

#include "core/audio_key.h"
#include "platform/linux/wrapped_bytes.h"
#include "support/temp_dir.h"

namespace tovelin::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

constexpr fs::perms kOwnerRw = fs::perms::owner_read | fs::perms::owner_write;

// A file that cannot be opened gives an empty vector, so a missing key file shows up as a failed
// comparison.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the whole content. The stream closes on return, so a protector called next reads the
// finished file.
void write_file(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Repeatable bytes that differ by seed: secret(1) begins 1, 14, 27, and wraps at index 20, where 1
// + 260 = 261 is stored as 5.
Bytes secret(std::uint8_t seed, std::size_t size = 32) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<std::uint8_t>(seed + i * 13);
  return out;
}

// The input must not exceed kAudioKeySize, because the copy runs to the end of the input; a
// shorter one leaves the rest of the key zero.
AudioKey key_from(const Bytes& bytes) {
  std::array<std::uint8_t, kAudioKeySize> a{};
  std::copy(bytes.begin(), bytes.end(), a.begin());
  return AudioKey(a);
}

TEST(KeyFileProtector, CreatesOwnerOnlyFoldersAndFileAndRoundTrips) {
  TempDir dir;
  // Neither folder exists yet, so the mode of both is the protector's doing.
  const fs::path key_file = dir.path() / "config" / "tovelin" / "wrapping.key";
  KeyFileProtector protector(key_file);
  const Bytes plain = secret(1);

  auto first = protector.protect(plain);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(has_marker(*first, kKeyFileMarker));
  // The 4-byte marker, 28 bytes added by sealing and the 32 plain bytes: 64 in all.
  EXPECT_EQ(first->size(), 4 + 28 + plain.size());
  EXPECT_EQ(fs::status(dir.path() / "config").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(key_file.parent_path()).permissions(), fs::perms::owner_all);
  // symlink_status does not follow links, so a link put in the file's place would not pass with
  // its target's mode.
  EXPECT_EQ(fs::symlink_status(key_file).permissions(), kOwnerRw);
  const Bytes wrapping_key = read_file(key_file);
  EXPECT_EQ(wrapping_key.size(), 32u);
  // Only the key file is left in its folder: the temporary name is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(key_file.parent_path()), fs::directory_iterator()),
            1);

  auto second = protector.protect(plain);
  ASSERT_TRUE(second);
  // Equal input under an unchanged key must still seal to different bytes, and both results must
  // open.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(read_file(key_file), wrapping_key);
  EXPECT_EQ(protector.unprotect(*first).value(), plain);
  EXPECT_EQ(protector.unprotect(*second).value(), plain);
  // The output is a sealed blob under the file's key, behind the marker.
  auto opened = decrypt_blob(key_from(wrapping_key), std::span(*first).subspan(4));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);
}

TEST(KeyFileProtector, ExistingKeyFileIsUsedAndNeverReplaced) {
  TempDir dir;
  const fs::path key_file = dir.path() / "tovelin" / "wrapping.key";
  const Bytes known = secret(7);
  // The key is known beforehand, so decrypt_blob can prove that the output was sealed under this
  // very key.
  write_file(key_file, known);
  KeyFileProtector protector(key_file);
  auto wrapped = protector.protect(secret(2));
  ASSERT_TRUE(wrapped) << wrapped.error().text();
  EXPECT_EQ(read_file(key_file), known);
  EXPECT_EQ(decrypt_blob(key_from(known), std::span(*wrapped).subspan(4)).value(), secret(2));
}

TEST(KeyFileProtector, KeyFileOfTheWrongLengthFailsBothWaysAndIsKept) {
  // Empty, one byte short and one byte long, around the 32 bytes a key file holds.
  for (std::size_t size : {0u, 31u, 33u}) {
    SCOPED_TRACE(size);
    TempDir dir;
    const fs::path key_file = dir.path() / "wrapping.key";
    // Bytes made under a proper key, then the file is damaged.
    write_file(key_file, secret(3));
    KeyFileProtector protector(key_file);
    auto wrapped = protector.protect(secret(4));
    ASSERT_TRUE(wrapped);
    // The protector that has just used the good key stays in use, so the errors below also show
    // that it reads the file again instead of relying on an earlier read.
    write_file(key_file, secret(5, size));

    auto protect = protector.protect(secret(4));
    ASSERT_FALSE(protect);
    EXPECT_EQ(protect.error(), AppError::encryption("protect data: key file has the wrong length"));
    auto unprotect = protector.unprotect(*wrapped);
    ASSERT_FALSE(unprotect);
    EXPECT_EQ(unprotect.error(),
              AppError::encryption("unprotect data: key file has the wrong length"));
    // A new key written here would make everything sealed under the old one unreadable for good,
    // so the damaged file has to stay as it is.
    EXPECT_EQ(read_file(key_file), secret(5, size));
  }
}

TEST(KeyFileProtector, UnprotectFailuresCreateNothing) {
  TempDir dir;
  TempDir other;
  KeyFileProtector elsewhere(other.path() / "wrapping.key");
  auto made_elsewhere = elsewhere.protect(secret(6));
  ASSERT_TRUE(made_elsewhere);

  const fs::path key_file = dir.path() / "cfg" / "wrapping.key";
  KeyFileProtector protector(key_file);
  // Reading must not create a key: a fresh one could not open existing data and would hide that
  // the right one is gone. Even the folder must stay absent.
  auto missing = protector.unprotect(*made_elsewhere);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::encryption("unprotect data: key file is missing"));
  EXPECT_FALSE(fs::exists(key_file.parent_path()));

  // From here on a key file exists, so the cases below get past the missing-file error.
  ASSERT_TRUE(protector.protect(secret(6)));
  Bytes tampered = *made_elsewhere;
  tampered.back() ^= 1;
  Bytes foreign(kSecretServiceMarker.begin(), kSecretServiceMarker.end());
  // Swaps the 4-byte marker and keeps the sealed bytes, so the marker alone decides this case.
  foreign.insert(foreign.end(), made_elsewhere->begin() + 4, made_elsewhere->end());
  struct Case {
    const char* name;
    Bytes bytes;
    const char* text;
  };
  // The texts tell the stages apart: a wrong or cut-off marker is refused as foreign, a marker
  // with nothing behind it as too short, and a full-length blob fails in decryption.
  const Case cases[] = {
      {"another file's key", *made_elsewhere, "unprotect data: decrypt failed"},
      {"tampered", tampered, "unprotect data: decrypt failed"},
      {"secret service marker", foreign, "unprotect data: not made by the key-file protector"},
      {"too short for a marker", Bytes{'U', 'K'},
       "unprotect data: not made by the key-file protector"},
      {"marker only", Bytes(kKeyFileMarker.begin(), kKeyFileMarker.end()),
       "unprotect data: ciphertext too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = protector.unprotect(c.bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AppError::encryption(c.text));
  }
}

// Repeats the race for the first key file 20 times, each in a new folder, since a single round
// could miss a bad interleaving.
TEST(KeyFileProtector, ConcurrentFirstProtectsAgreeOnOneKeyFile) {
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    const fs::path key_file = dir.path() / "tovelin" / "wrapping.key";
    constexpr int kThreads = 4;
    // One slot per thread, sized before the threads start, so they write without a lock; the joins
    // make the slots readable here.
    std::vector<std::optional<Result<Bytes>>> results(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Each thread has its own protector, so the file system is the one thing they can agree
        // through. The latch releases them together.
        KeyFileProtector protector(key_file);
        start.arrive_and_wait();
        results[i] = protector.protect(secret(static_cast<std::uint8_t>(i)));
      });
    }
    for (auto& t : threads)
      t.join();
    // A fifth protector opens all the outputs. Had one thread sealed under a key that another then
    // replaced, its output would fail here.
    KeyFileProtector reader(key_file);
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_TRUE(*results[i]) << results[i]->error().text();
      auto opened = reader.unprotect(**results[i]);
      ASSERT_TRUE(opened) << "round " << round << " thread " << i << ": " << opened.error().text();
      EXPECT_EQ(*opened, secret(static_cast<std::uint8_t>(i)));
    }
    // Threads that lost the race must also have removed their temporary files.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(key_file.parent_path()), fs::directory_iterator()), 1);
  }
}

TEST(KeyFileProtector, WithoutAConfigurationFolderEveryCallFails) {
  // Braces, because parentheses around fs::path() would declare a function.
  KeyFileProtector protector{fs::path()};
  EXPECT_EQ(protector.protect(secret(1)).error(),
            AppError::encryption("protect data: no configuration folder for the key file"));
  // Right marker and 64 bytes, as long as a sealed 32-byte secret, so neither marker nor length
  // can cause the error.
  Bytes marked(kKeyFileMarker.begin(), kKeyFileMarker.end());
  marked.resize(64);
  EXPECT_EQ(protector.unprotect(marked).error(),
            AppError::encryption("unprotect data: no configuration folder for the key file"));
}

// Sets a variable, or unsets it when value is null, and puts the former state back on destruction.
// The environment belongs to the whole process, so no other thread may use it meanwhile. The name
// is kept as a pointer and must outlive the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before the change, since setenv may invalidate what getenv returned. An empty
    // optional means the variable was unset, which differs from set but empty.
    if (const char* old = std::getenv(name))
      old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(KeyFileProtector, DefaultKeyFileFollowsTheUsersConfigurationFolder) {
  struct Case {
    const char* xdg_config_home;
    const char* home;
    const char* expected;  // null: the password database's home
  };
  // An absolute XDG_CONFIG_HOME wins; a relative, empty or unset one falls back to .config under
  // HOME.
  const Case cases[] = {
      {"/x/cfg", "/h", "/x/cfg/tovelin/wrapping.key"},
      {"relative/cfg", "/h", "/h/.config/tovelin/wrapping.key"},
      {"", "/h", "/h/.config/tovelin/wrapping.key"},
      {nullptr, "/h", "/h/.config/tovelin/wrapping.key"},
      {nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // A std::string must not be built from a null pointer, so unset variables get a label.
    SCOPED_TRACE(std::string(c.xdg_config_home ? c.xdg_config_home : "(unset)") + " " +
                 (c.home ? c.home : "(unset)"));
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg_config_home);
    ScopedEnv home("HOME", c.home);
    const fs::path path = KeyFileProtector::default_key_file();
    if (c.expected) {
      EXPECT_EQ(path, fs::path(c.expected));
    } else {
      // The home folder depends on the account running the test, so just the shape of the path is
      // checked.
      EXPECT_TRUE(path.is_absolute()) << path;
      EXPECT_EQ(path.filename(), "wrapping.key");
      EXPECT_EQ(path.parent_path().parent_path().filename(), ".config");
    }
  }
}

}  // namespace
}  // namespace tovelin::platform
