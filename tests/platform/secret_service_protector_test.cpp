// The Secret Service protector against a real gnome-keyring on the private session bus of
// scripts/with-test-services. The cases share that keyring, so they hold its resource lock.
#include "platform/linux/secret_service_protector.h"

#include <gtest/gtest.h>

#include "core/audio_key.h"
#include "keyring_control.h"
#include "platform/linux/user_data_protector.h"
#include "platform/linux/wrapped_bytes.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"

namespace tovelin::platform {
namespace {

namespace fs = std::filesystem;
using namespace tovelin::testing;
using Bytes = std::vector<std::uint8_t>;

// Each case checks the keyring-backed protector from outside: what protect and unprotect return,
// what wrapping_key_items finds in the keyring, and whether decrypt_blob and wrap_bytes, called
// directly, agree with the protector on the wrapping key. secret builds repeatable byte patterns
// and key_from turns one into a key, so a case can plant a known wrapping key or seal a blob by
// hand. The fixture unlocks the keyring and empties it of wrapping keys before and after each
// case. Cases that lock the keyring unlock it again before they end.
Bytes secret(std::uint8_t seed, std::size_t size = 32) {
  Bytes out(size);
  // The cast keeps the sum modulo 256: seed 1 gives 1, 12, 23 and so on up to 254 at index 23,
  // then 9 at index 24. The first byte is the seed itself, so different seeds give different
  // values.
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<std::uint8_t>(seed + i * 11);
  return out;
}

// The copy runs to the end of the input, not of the array, so bytes may hold at most kAudioKeySize
// values. A shorter input would leave zeros at the end of the key.
AudioKey key_from(const Bytes& bytes) {
  std::array<std::uint8_t, kAudioKeySize> a{};
  std::copy(bytes.begin(), bytes.end(), a.begin());
  return AudioKey(a);
}

// GoogleTest builds a new fixture object for each case, so protector_ starts fresh every time
// while the keyring behind it is shared. That is why only the keyring needs cleaning between
// cases.
class SecretServiceTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the case's body, so no case runs without a keyring, with a locked
  // one, or with items left from another case.
  void SetUp() override {
    const std::string missing = keyring_missing_reason();
    if (!missing.empty())
      GTEST_FAIL() << missing;
    // Unlocking comes before clearing, so that the clean-up works on an open keyring.
    if (default_keyring_locked())
      unlock_default_keyring();
    clear_wrapping_key_items();
    ASSERT_FALSE(default_keyring_locked());
    ASSERT_EQ(wrapping_key_items().total, 0);
  }
  // Runs after a failed SetUp or a body that stopped early as well. So it asks again whether there
  // is a keyring at all, and unlocks one that a case left locked when an ASSERT ended it halfway.
  void TearDown() override {
    if (!keyring_missing_reason().empty())
      return;
    if (default_keyring_locked())
      unlock_default_keyring();
    clear_wrapping_key_items();
  }

  SecretServiceProtector protector_;
};

TEST_F(SecretServiceTest, FirstProtectCreatesOneItemAndLaterOnesReuseIt) {
  auto first = protector_.protect(secret(1));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(has_marker(*first, kSecretServiceMarker));
  // The 4 is the marker that subspan(4) skips below, the 32 is the length of the secret, and the
  // 28 is what sealing adds: 64 bytes in all.
  EXPECT_EQ(first->size(), 4 + 28 + 32u);
  auto items = wrapping_key_items();
  ASSERT_EQ(items.total, 1);
  ASSERT_EQ(items.unlocked_secrets.size(), 1u);
  // Kept as a copy to compare after the second protect: the same count alone would not show that
  // the item still holds the same key.
  const Bytes wrapping_key = items.unlocked_secrets[0];
  // Has to stop the case on a mismatch, because key_from below copies as many bytes as it is
  // given.
  ASSERT_EQ(wrapping_key.size(), 32u);
  // A sealed blob under the item's key, behind the marker.
  EXPECT_EQ(decrypt_blob(key_from(wrapping_key), std::span(*first).subspan(4)).value(), secret(1));

  auto second = protector_.protect(secret(2));
  ASSERT_TRUE(second) << second.error().text();
  items = wrapping_key_items();
  EXPECT_EQ(items.total, 1);
  EXPECT_EQ(items.unlocked_secrets.at(0), wrapping_key);

  // A new protector shares no members with protector_, so it can open both blobs only with the key
  // it finds in the keyring.
  SecretServiceProtector next_start;
  EXPECT_EQ(next_start.unprotect(*first).value(), secret(1));
  EXPECT_EQ(next_start.unprotect(*second).value(), secret(2));
}

TEST_F(SecretServiceTest, ExistingItemIsAdoptedAndNeverReplaced) {
  const Bytes known = secret(40);
  // Stored before the protector's first call, which therefore finds a key it did not make. The
  // blob must then open under exactly these bytes.
  store_wrapping_key_item(known);
  auto wrapped = protector_.protect(secret(3));
  ASSERT_TRUE(wrapped) << wrapped.error().text();
  auto items = wrapping_key_items();
  EXPECT_EQ(items.total, 1);
  EXPECT_EQ(items.unlocked_secrets.at(0), known);
  EXPECT_EQ(decrypt_blob(key_from(known), std::span(*wrapped).subspan(4)).value(), secret(3));
}

TEST_F(SecretServiceTest, ItemOfTheWrongLengthIsKeptAndRefusedBothWays) {
  // Sixteen bytes where a wrapping key has 32. The count and the content at the end show that the
  // protector neither overwrote the item nor put a good one beside it.
  store_wrapping_key_item(secret(5, 16));
  auto protect = protector_.protect(secret(4));
  ASSERT_FALSE(protect);
  EXPECT_EQ(protect.error(),
            AppError::encryption("protect data: wrapping key has the wrong length"));
  // Sealed by hand, since protect refuses here. The blob is well formed and carries the right
  // marker, so the refusal comes from the stored item and not from the blob.
  auto marked = wrap_bytes(kSecretServiceMarker, key_from(secret(6)), secret(4));
  ASSERT_TRUE(marked);
  auto unprotect = protector_.unprotect(*marked);
  ASSERT_FALSE(unprotect);
  EXPECT_EQ(unprotect.error(),
            AppError::encryption("unprotect data: wrapping key has the wrong length"));
  auto items = wrapping_key_items();
  EXPECT_EQ(items.total, 1);
  EXPECT_EQ(items.unlocked_secrets.at(0), secret(5, 16));
}

TEST_F(SecretServiceTest, UnprotectOnlyReadsAndTellsMissingFromDamaged) {
  auto wrapped = protector_.protect(secret(7));
  ASSERT_TRUE(wrapped);
  Bytes tampered = *wrapped;
  // Index 10 lies behind the 4-byte marker, so the blob is still recognised as the Secret
  // Service's and the flipped bit shows up only when decrypting.
  tampered[10] ^= 0x80;
  EXPECT_EQ(protector_.unprotect(tampered).error(),
            AppError::encryption("unprotect data: decrypt failed"));
  Bytes file_marked = *wrapped;
  // Overwrites just the marker. The sealed part still fits the key in the keyring, so the refusal
  // can come only from the marker.
  std::copy(kKeyFileMarker.begin(), kKeyFileMarker.end(), file_marked.begin());
  EXPECT_EQ(protector_.unprotect(file_marked).error(),
            AppError::encryption("unprotect data: not made by the secret service protector"));

  // The same protector has just sealed with this key, yet it must report the key as missing: it
  // may not open the blob from memory. The count of 0 afterwards shows that unprotect makes no new
  // key either.
  clear_wrapping_key_items();
  auto missing = protector_.unprotect(*wrapped);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::encryption("unprotect data: wrapping key is missing"));
  EXPECT_EQ(wrapping_key_items().total, 0);
}

TEST_F(SecretServiceTest, EveryItemIsTriedWhenTwoCreatorsRaced) {
  auto first = protector_.protect(secret(8));
  ASSERT_TRUE(first);
  const Bytes other = secret(90);
  store_wrapping_key_item(other);
  ASSERT_EQ(wrapping_key_items().total, 2);
  // One blob is sealed under each of the two items. Whichever item a lookup returns first, it is
  // the wrong one for one of the blobs, so a protector that stopped at the first item would fail
  // one of the two checks below.
  auto under_other = wrap_bytes(kSecretServiceMarker, key_from(other), secret(9));
  ASSERT_TRUE(under_other);
  EXPECT_EQ(protector_.unprotect(*first).value(), secret(8));
  EXPECT_EQ(protector_.unprotect(*under_other).value(), secret(9));
}

TEST_F(SecretServiceTest, LockedKeyringRefusesBothWaysCreatesNothingAndOpensAgainOnceUnlocked) {
  auto wrapped = protector_.protect(secret(10));
  ASSERT_TRUE(wrapped);
  // Read while the keyring is open, because the secrets are listed only for unlocked items. It is
  // compared again after the unlock.
  const Bytes wrapping_key = wrapping_key_items().unlocked_secrets.at(0);

  lock_default_keyring();
  ASSERT_TRUE(default_keyring_locked());
  auto unprotect = protector_.unprotect(*wrapped);
  ASSERT_FALSE(unprotect);
  EXPECT_EQ(unprotect.error(), AppError::encryption("unprotect data: keyring is locked"));
  auto protect = protector_.protect(secret(11));
  ASSERT_FALSE(protect);
  EXPECT_EQ(protect.error(), AppError::encryption("protect data: keyring is locked"));
  // Neither refused call may have unlocked the keyring on the way.
  EXPECT_TRUE(default_keyring_locked());

  unlock_default_keyring();
  ASSERT_FALSE(default_keyring_locked());
  // Counted after unlocking, when the item's secret can be read again: still one item with the old
  // key, so the refused protect left nothing behind.
  auto items = wrapping_key_items();
  EXPECT_EQ(items.total, 1);
  EXPECT_EQ(items.unlocked_secrets.at(0), wrapping_key);
  EXPECT_EQ(protector_.unprotect(*wrapped).value(), secret(10));
}

TEST_F(SecretServiceTest, LockedKeyringWithoutItemGetsNoItem) {
  lock_default_keyring();
  ASSERT_TRUE(default_keyring_locked());
  auto protect = protector_.protect(secret(12));
  ASSERT_FALSE(protect);
  EXPECT_EQ(protect.error(), AppError::encryption("protect data: keyring is locked"));
  // No item exists under which this could have been sealed, so it is made by hand with an
  // unrelated key. Only the kind of the error is checked for it, not the text.
  auto marked = wrap_bytes(kSecretServiceMarker, key_from(secret(13)), secret(12));
  ASSERT_TRUE(marked);
  auto unprotect = protector_.unprotect(*marked);
  ASSERT_FALSE(unprotect);
  EXPECT_EQ(unprotect.error().kind(), ErrorKind::kEncryption);
  unlock_default_keyring();
  EXPECT_EQ(wrapping_key_items().total, 0);
}

// A connection opened ahead only saves the first call its open: what that call finds is the
// keyring as it is at the call, and the keys it makes open with any other protector.
TEST_F(SecretServiceTest, ConnectionOpenedAheadServesTheFirstCallWithTheKeyringAsItIsThen) {
  {
    auto ahead = open_protection_ahead();
    // Locked after the connection was opened but before the protector's first call. The refusal
    // shows that the state counts at the time of the call.
    lock_default_keyring();
    SecretServiceProtector locked(ahead);
    // The test gives up its own handle before the call, so protect has to manage with what the
    // protector was handed.
    ahead.reset();
    auto refused = locked.protect(secret(1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AppError::encryption("protect data: keyring is locked"));
    EXPECT_EQ(wrapping_key_items().total, 0);
    unlock_default_keyring();
  }

  SecretServiceProtector first(open_protection_ahead());
  auto sealed = first.protect(secret(2));
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_EQ(wrapping_key_items().total, 1);
  auto again = first.protect(secret(3));  // a connection of its own from here on
  ASSERT_TRUE(again) << again.error().text();
  // The two blobs are opened crosswise: the one sealed over the connection opened ahead by a plain
  // protector, and the one from the second call by a protector with a connection opened ahead.
  SecretServiceProtector later;
  EXPECT_EQ(later.unprotect(*sealed).value(), secret(2));
  SecretServiceProtector opened_ahead(open_protection_ahead());
  EXPECT_EQ(opened_ahead.unprotect(*again).value(), secret(3));

  // One that no call takes is let go once its open has ended.
  auto unused = open_protection_ahead();
  // Dropped without any protector having had it. The item count must stay at 1.
  unused.reset();
  EXPECT_EQ(wrapping_key_items().total, 1);
}

TEST_F(SecretServiceTest, ProgramProtectorUsesTheUnlockedKeyringAndFallsBackWhenLocked) {
  TempDir config;
  const fs::path key_file = config.path() / "tovelin" / "wrapping.key";
  // The Secret Service protector comes first and the key file second. The order matters, as the
  // second is used only when the first cannot protect.
  UserDataProtector chooser(std::make_unique<SecretServiceProtector>(),
                            std::make_unique<KeyFileProtector>(key_file));
  CaptureLog log;

  TempDir data_dir;
  auto key = load_or_create_audio_key(data_dir.path(), chooser);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(wrapping_key_items().total, 1);
  EXPECT_FALSE(fs::exists(key_file));
  EXPECT_EQ(log.count("data_protection_key_file_used"), 0u);

  lock_default_keyring();
  // A second data directory made while the keyring is locked goes to the key file.
  TempDir second_dir;
  // This directory has no key yet, so the call has to protect a new one, and with the keyring
  // locked that falls to the key file.
  auto second = load_or_create_audio_key(second_dir.path(), chooser);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(fs::exists(key_file));
  auto warnings = log.events_named("data_protection_key_file_used");
  ASSERT_EQ(warnings.size(), 1u);
  // Field values with blanks are written as JSON strings.
  EXPECT_EQ(warnings[0].field("reason"), "\"protect data: keyring is locked\"");
  // The first key file is the keyring's: locked, it does not open, and the key file is not tried.
  auto locked = load_or_create_audio_key(data_dir.path(), chooser);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), AppError::encryption("unprotect data: keyring is locked"));
  // The keyring is still locked here, so this key opens through the key file alone.
  auto from_file = load_or_create_audio_key(second_dir.path(), chooser);
  ASSERT_TRUE(from_file) << from_file.error().text();
  EXPECT_EQ(*from_file, *second);

  unlock_default_keyring();
  auto reloaded = load_or_create_audio_key(data_dir.path(), chooser);
  ASSERT_TRUE(reloaded) << reloaded.error().text();
  // The refused load above must not have replaced the stored key: once unlocked, the first
  // directory gives the same key as at the start.
  EXPECT_EQ(*reloaded, *key);
  EXPECT_EQ(wrapping_key_items().total, 1);
}

}  // namespace
}  // namespace tovelin::platform
