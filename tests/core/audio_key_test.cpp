/*
 * Checks how the audio key is created, stored and loaded again, and how blobs are sealed and
 * opened with such a key. The key tests work on a temporary directory with a fake protector, whose
 * call counts and preset results show which step was reached. Their common rule is that an
 * existing key file is never replaced, whatever goes wrong with it. The blob tests then cover the
 * length, the layout and the refusal of altered, cut or lengthened input.
 */
#include "core/audio_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "support/capture_log.h"
#include "support/fake_data_protector.h"
#include "support/temp_dir.h"

namespace tovelin {
namespace {

namespace fs = std::filesystem;
using testing::CaptureLog;
using testing::FakeDataProtector;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

// Reads in binary mode. A file that cannot be opened gives an empty result, not an error.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Turns two digits at a time into one byte, so "530f" gives 0x53 and 0x0f. A single digit left
// over at the end is dropped, and text that does not start with a hex digit makes stoi throw.
Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Keys with different fill values differ in every byte, which is enough to stand for another key.
AudioKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, kAudioKeySize> bytes{};
  bytes.fill(fill);
  return AudioKey(bytes);
}

// Gives repeatable bytes that change from one position to the next: 3, 10, 17 and so on. The cast
// wraps the values at 256, so index 36 gives 255 and index 37 gives 6.
Bytes pattern(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

// ---- the key file

TEST(AudioKey, FreshDirectoryCreatesTheKeyOnceAndTheNextStartLoadsTheSameKey) {
  TempDir dir;
  FakeDataProtector protector;
  CaptureLog log;

  auto created = load_or_create_audio_key(dir.path(), protector);
  ASSERT_TRUE(created) << created.error().text();
  const fs::path key_file = dir.path() / "audio.key";
  EXPECT_FALSE(fs::exists(dir.path() / "audio.key.tmp"));
  // The file holds exactly the protector's bytes for the key, nothing in the clear.
  auto stored = read_file(key_file);
  // Comparing with a second protect call works only as long as the fake gives the same output for
  // the same input.
  auto expected = protector.protect(created->bytes());
  ASSERT_TRUE(expected);
  EXPECT_EQ(stored, *expected);
  // Exact equality, so any access for the group or others fails the test.
  EXPECT_EQ(fs::status(key_file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  auto events = log.events_named("audio_key_created");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "tovelin_lib::crypto");
  EXPECT_EQ(events[0].level, log::Level::kInfo);
  EXPECT_TRUE(events[0].fields.empty());

  // Cleared so that the empty log checked below speaks for the second load alone.
  log.clear();
  // A new fake starts its counters at zero, so a count of zero protect calls proves that the key
  // was loaded and not made again. It must still be able to undo what the first one wrote.
  FakeDataProtector next_start;
  auto loaded = load_or_create_audio_key(dir.path(), next_start);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, *created);
  EXPECT_EQ(next_start.protect_calls(), 0);
  EXPECT_TRUE(log.events().empty());
  EXPECT_EQ(read_file(key_file), stored);
}

TEST(AudioKey, TwoDataDirectoriesGetDifferentKeys) {
  TempDir a, b;
  // One protector serves both directories, so the difference has to come from the keys.
  FakeDataProtector protector;
  auto first = load_or_create_audio_key(a.path(), protector);
  auto second = load_or_create_audio_key(b.path(), protector);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
}

TEST(AudioKey, StaleTemporaryFileFromACrashIsOverwrittenAndRemoved) {
  TempDir dir;
  // Leftovers of an interrupted write. If these bytes found their way into the key file, the
  // reload below could not return the same key.
  write_file(dir.path() / "audio.key.tmp", Bytes(100, 0xEE));
  FakeDataProtector protector;
  auto key = load_or_create_audio_key(dir.path(), protector);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_FALSE(fs::exists(dir.path() / "audio.key.tmp"));
  FakeDataProtector reload;
  auto again = load_or_create_audio_key(dir.path(), reload);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *key);
}

TEST(AudioKey, UnprotectedKeyOfTheWrongLengthFailsAndKeepsTheFile) {
  // 31 and 33 sit on either side of the required 32 bytes, so both a minimum and a maximum check
  // are needed to pass.
  for (std::size_t size : {0u, 1u, 31u, 33u, 64u}) {
    SCOPED_TRACE(size);
    TempDir dir;
    const Bytes stored = {'f', 'a', 'k', 'e', 1, 2, 3};
    write_file(dir.path() / "audio.key", stored);
    FakeDataProtector protector;
    // The preset result is what counts; the stored bytes serve only to show that the file is
    // untouched.
    protector.set_unprotect_result(Bytes(size, 0x42));
    auto key = load_or_create_audio_key(dir.path(), protector);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), AppError::encryption("stored key has the wrong length"));
    // No protect call means that no replacement key was prepared, which would have cut off all
    // audio sealed under the old one.
    EXPECT_EQ(protector.protect_calls(), 0);
    EXPECT_EQ(read_file(dir.path() / "audio.key"), stored);
  }
}

TEST(AudioKey, ProtectorFailureAtLoadIsPassedOnAndTheFileIsKept) {
  TempDir dir;
  const Bytes stored = {'x', 'y', 'z'};
  write_file(dir.path() / "audio.key", stored);
  FakeDataProtector protector;
  protector.set_unprotect_result(
      std::unexpected(AppError::encryption("unprotect data: keyring is locked")));
  auto key = load_or_create_audio_key(dir.path(), protector);
  ASSERT_FALSE(key);
  // The whole error is compared, so the protector's text must come through without any rewording.
  EXPECT_EQ(key.error(), AppError::encryption("unprotect data: keyring is locked"));
  EXPECT_EQ(protector.protect_calls(), 0);
  EXPECT_EQ(read_file(dir.path() / "audio.key"), stored);
}

TEST(AudioKey, ProtectorFailureAtCreationWritesNothing) {
  TempDir dir;
  FakeDataProtector protector;
  CaptureLog log;
  protector.set_protect_result(std::unexpected(AppError::encryption("protect data: no way")));
  auto key = load_or_create_audio_key(dir.path(), protector);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), AppError::encryption("protect data: no way"));
  // Neither the key file nor the temporary one may exist, so protecting the key has to succeed
  // before anything is written.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_EQ(log.count("audio_key_created"), 0u);
}

TEST(AudioKey, KeyFileThatExistsButCannotBeReadIsStorageFailureAndIsNeverReplaced) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& key_file);
    bool (*unchanged)(const fs::path& key_file);
  };
  // Both obstacles also hold for root, which would read past plain file permissions. The link's
  // target is its own name, so following it never ends at a file; code that takes this for a
  // missing key would go on to create one.
  const Case cases[] = {
      {"a folder in its place", [](const fs::path& p) { fs::create_directory(p); },
       [](const fs::path& p) { return fs::is_directory(p) && fs::is_empty(p); }},
      {"a link to itself", [](const fs::path& p) { fs::create_symlink(p.filename(), p); },
       [](const fs::path& p) { return fs::is_symlink(p) && fs::read_symlink(p) == p.filename(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path key_file = dir.path() / "audio.key";
    c.make(key_file);
    FakeDataProtector protector;
    auto key = load_or_create_audio_key(dir.path(), protector);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().kind(), ErrorKind::kStorage);
    EXPECT_NE(key.error().text().find("audio.key"), std::string::npos) << key.error().text();
    // The failure comes before the protector is asked for anything, in either direction.
    EXPECT_EQ(protector.protect_calls() + protector.unprotect_calls(), 0);
    EXPECT_TRUE(c.unchanged(key_file));
    EXPECT_FALSE(fs::exists(dir.path() / "audio.key.tmp"));
  }
}

TEST(AudioKey, MissingDataDirectoryIsStorageFailure) {
  TempDir dir;
  FakeDataProtector protector;
  auto key = load_or_create_audio_key(dir.path() / "absent", protector);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind(), ErrorKind::kStorage);
  // The data directory has to exist beforehand; the function does not make it.
  EXPECT_FALSE(fs::exists(dir.path() / "absent"));
}

// ---- sealed blobs

TEST(SealedBlob, RoundTripsAndIsTwentyEightBytesLongerThanThePlaintext) {
  const AudioKey key = key_of(0x11);
  // The sizes include no data and both sides of the 16-byte AES block. GCM does not pad, so the
  // overhead stays at 12 bytes of nonce plus 16 of tag: 17 bytes become 45.
  for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 4096u, 1u << 20}) {
    SCOPED_TRACE(size);
    const Bytes plain = pattern(size);
    auto sealed = encrypt_blob(key, plain);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), size + 28);
    auto opened = decrypt_blob(key, *sealed);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, plain);
  }
}

TEST(SealedBlob, SealingTwiceGivesDifferentBlobsThatBothOpen) {
  const AudioKey key = key_of(0x22);
  const Bytes plain = pattern(64);
  auto a = encrypt_blob(key, plain);
  auto b = encrypt_blob(key, plain);
  ASSERT_TRUE(a && b);
  // The first 12 bytes are the nonce. It must differ between blobs sealed with the same key,
  // because GCM loses its protection when a nonce is used twice.
  EXPECT_NE(Bytes(a->begin(), a->begin() + 12), Bytes(b->begin(), b->begin() + 12));
  EXPECT_NE(*a, *b);
  EXPECT_EQ(decrypt_blob(key, *a).value(), plain);
  EXPECT_EQ(decrypt_blob(key, *b).value(), plain);
}

// The layout is nonce, ciphertext, tag: a blob built by hand from a published AES-256-GCM test
// vector (zero key and nonce, no associated data) must open.
TEST(SealedBlob, OpensBlobsBuiltFromKnownAesGcmVectors) {
  const AudioKey zero = key_of(0);
  struct Case {
    Bytes plain;
    Bytes ciphertext;
    Bytes tag;
  };
  // The first case has no ciphertext and gives 12 + 16 = 28 bytes, the shortest blob that can
  // open. The second gives 12 + 16 + 16 = 44.
  const Case cases[] = {
      {{}, {}, hex("530f8afbc74536b9a963b4f1c4cb738b")},
      {Bytes(16, 0), hex("cea7403d4d606b6e074ec5d3baf39d18"),
       hex("d0d1c8a799996bf0265b98b5d48ab919")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain.size());
    Bytes blob(12, 0);
    blob.insert(blob.end(), c.ciphertext.begin(), c.ciphertext.end());
    blob.insert(blob.end(), c.tag.begin(), c.tag.end());
    auto opened = decrypt_blob(zero, blob);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, c.plain);
  }
}

TEST(SealedBlob, EveryFlippedBitInNonceCiphertextOrTagFailsToOpen) {
  const AudioKey key = key_of(0x33);
  for (std::size_t size : {0u, 40u}) {
    auto sealed = encrypt_blob(key, pattern(size));
    ASSERT_TRUE(sealed);
    // Covers 224 bits for the empty plaintext and 544 for the 40-byte one. Bit 100, for example,
    // is mask 0x10 in byte 12, the first byte after the nonce.
    for (std::size_t bit = 0; bit < sealed->size() * 8; ++bit) {
      // A fresh copy each round, so that exactly one bit differs from the sealed blob.
      Bytes altered = *sealed;
      altered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      auto opened = decrypt_blob(key, altered);
      ASSERT_FALSE(opened) << "size " << size << " bit " << bit;
      EXPECT_EQ(opened.error(), AppError::encryption("decrypt failed"));
    }
  }
}

TEST(SealedBlob, WrongKeyTruncatedOrExtendedBlobFailsToOpen) {
  const AudioKey key = key_of(0x44);
  auto sealed = encrypt_blob(key, pattern(50));
  ASSERT_TRUE(sealed);
  // The tag is taken from the end, so one byte less or more shifts which bytes count as tag and
  // the check fails.
  Bytes truncated(sealed->begin(), sealed->end() - 1);
  Bytes extended = *sealed;
  extended.push_back(0);
  EXPECT_EQ(decrypt_blob(key_of(0x45), *sealed).error(), AppError::encryption("decrypt failed"));
  EXPECT_EQ(decrypt_blob(key, truncated).error(), AppError::encryption("decrypt failed"));
  EXPECT_EQ(decrypt_blob(key, extended).error(), AppError::encryption("decrypt failed"));
}

TEST(SealedBlob, ShortInputsFailWithTheirOwnTexts) {
  const AudioKey key = key_of(0x55);
  // Up to 12 bytes there is nothing after the nonce, which has its own text. From 13 to 27 bytes
  // something follows, but too little for a whole tag, so opening fails like any altered blob. The
  // loop stops before 28, where a blob can be complete.
  for (std::size_t size = 0; size < 28; ++size) {
    SCOPED_TRACE(size);
    auto opened = decrypt_blob(key, pattern(size));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(),
              AppError::encryption(size <= 12 ? "ciphertext too short" : "decrypt failed"));
  }
}

}  // namespace
}  // namespace tovelin
