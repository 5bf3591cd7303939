/*
 * Exercises the settings and meeting-cache functions against a real database that the StoreTest
 * base opens anew for each test. Values go in through the store functions, or through raw SQL
 * where a test needs a row they would not write, and come back through the getters or the row
 * mapper. Results have two layers: the outer one tells whether the call worked, the inner optional
 * whether a value is there. Plain and sealed values share the app_settings table but sit in
 * separate columns, so several tests write one kind and then read the other.
 */
#include "core/settings_store.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "store_fixture.h"

namespace tovelin {
namespace {

using Bytes = std::vector<std::uint8_t>;

class SettingsStoreTest : public testing::StoreTest {};

TEST_F(SettingsStoreTest, PlainSettingsReadWhatWasLastWritten) {
  // A key that was never written is a successful read holding nullopt, so the outer and inner
  // layers are checked apart.
  auto never = get_setting_value(*db_, "general.closeToTray");
  ASSERT_TRUE(never.has_value());
  EXPECT_EQ(*never, std::nullopt);

  ASSERT_TRUE(upsert_setting(*db_, "general.closeToTray", "false"));
  EXPECT_EQ(get_setting_value(*db_, "general.closeToTray").value(), "false");
  ASSERT_TRUE(upsert_setting(*db_, "general.closeToTray", "true"));
  EXPECT_EQ(get_setting_value(*db_, "general.closeToTray").value(), "true");
  // Both writes landed on one row: the second replaced the value and added nothing.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM app_settings"), 1);

  // Keys and values go in as they are: quotes, blanks, empty texts.
  ASSERT_TRUE(upsert_setting(*db_, "x' OR '1'='1", ""));
  // The empty text comes back as a value, distinct from the nullopt of an absent key. Reading "x"
  // next finds nothing, so the quotes stayed part of the key and did not end it early.
  EXPECT_EQ(get_setting_value(*db_, "x' OR '1'='1").value(), "");
  EXPECT_EQ(get_setting_value(*db_, "x").value(), std::nullopt);
}

TEST_F(SettingsStoreTest, SecureRowsKeepTheirSealedBytesApartFromPlainValues) {
  const std::string key = std::string(kSecureSettingPrefix) + "session";
  // The zero bytes and 0xff would expose storage that treats the blob as text: a copy stopping at
  // the first zero would come back empty.
  const Bytes sealed = {0, 1, 2, 0xff, 0, 42};

  auto none = get_secure_setting(*db_, key);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);

  ASSERT_TRUE(upsert_secure_setting(*db_, key, sealed));
  EXPECT_EQ(get_secure_setting(*db_, key).value(), sealed);
  EXPECT_EQ(integer("SELECT value IS NULL FROM app_settings WHERE key = ?1", {key}), 1);

  // A secure row read as a plain setting fails instead of giving away the sealed bytes.
  auto as_plain = get_setting_value(*db_, key);
  ASSERT_FALSE(as_plain.has_value());
  EXPECT_EQ(as_plain.error().kind(), ErrorKind::kDatabase);

  // A plain write on that key sets value and leaves the sealed bytes.
  ASSERT_TRUE(upsert_setting(*db_, key, "plain"));
  EXPECT_EQ(get_setting_value(*db_, key).value(), "plain");
  EXPECT_EQ(get_secure_setting(*db_, key).value(), sealed);

  // A secure write replaces the bytes and clears the plain value again.
  const Bytes resealed = {9, 9, 9};
  ASSERT_TRUE(upsert_secure_setting(*db_, key, resealed));
  EXPECT_EQ(get_secure_setting(*db_, key).value(), resealed);
  EXPECT_FALSE(get_setting_value(*db_, key).has_value());
  // Three writes of both kinds went to this key, and they still share a single row.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM app_settings"), 1);

  // A plain row has no sealed bytes; an empty blob stays an empty blob, not NULL.
  ASSERT_TRUE(upsert_setting(*db_, "themePreference", "dark"));
  EXPECT_EQ(get_secure_setting(*db_, "themePreference").value(), std::nullopt);
  ASSERT_TRUE(upsert_secure_setting(*db_, "auth.empty", {}));
  EXPECT_EQ(get_secure_setting(*db_, "auth.empty").value(), std::optional<Bytes>(Bytes{}));

  // encrypted_value holding text (not written by this program) is a failure, not bytes.
  exec("UPDATE app_settings SET encrypted_value = 'text' WHERE key = 'auth.empty'");
  EXPECT_FALSE(get_secure_setting(*db_, "auth.empty").has_value());

  ASSERT_TRUE(delete_setting(*db_, key));
  EXPECT_EQ(get_secure_setting(*db_, key).value(), std::nullopt);
  EXPECT_TRUE(delete_setting(*db_, key));  // already gone: fine
}

TEST_F(SettingsStoreTest, CachedMeetingRowFieldRules) {
  // Supplies meeting_id and title; each case adds the other seven columns. Literals carry no
  // useful column names, so their order has to match what the mapper reads by position.
  constexpr std::string_view kPrefix = "SELECT '33333333-3333-4333-8333-333333333333', 'Weekly', ";
  struct Case {
    std::string rest;  // entity_name .. local_session_id
    bool ok;
    std::string json;  // of the mapped record, when ok
  };
  const std::string id = "33333333-3333-4333-8333-333333333333";
  // The first good row shows two lenient rules: audio_available 2 reads as true, and a malformed
  // local_session_id becomes the all-zero id, while NULL stays null. The second keeps a negative
  // duration. Numbers are otherwise strict: a fraction, text or NULL fails the row, and so does
  // 4294967296, which is 2^32 and one more than 32 unsigned bits can hold.
  const std::vector<Case> cases = {
      {"NULL, 'ready', NULL, 0, NULL, 2, 'not-a-uuid'", true,
       fmt::format(R"({{"meeting_id":"{}","title":"Weekly","entity_name":null,"status":"ready",)"
                   R"("started_at":null,"duration_seconds":0,"cached_summary":null,)"
                   R"("audio_available":true,"local_session_id":"00000000-0000-0000-0000-000000000000"}})",
                   id)},
      {"'Acme', 'ready', '2026-12-01', -5, 'סיכום', 0, NULL", true,
       fmt::format(R"({{"meeting_id":"{}","title":"Weekly","entity_name":"Acme","status":"ready",)"
                   R"("started_at":"2026-12-01","duration_seconds":-5,"cached_summary":"סיכום",)"
                   R"("audio_available":false,"local_session_id":null}})",
                   id)},
      {"NULL, NULL, NULL, 0, NULL, 0, NULL", false, ""},         // status NULL
      {"NULL, 'ready', NULL, 1.5, NULL, 0, NULL", false, ""},    // fraction
      {"NULL, 'ready', NULL, '12', NULL, 0, NULL", false, ""},   // text
      {"NULL, 'ready', NULL, 0, NULL, 4294967296, NULL", false, ""},
      {"NULL, 'ready', NULL, 0, NULL, NULL, NULL", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    auto rows = map_one(fmt::format("{}{}", kPrefix, c.rest), map_cached_meeting_row);
    if (!c.ok) {
      ASSERT_FALSE(rows.has_value());
      EXPECT_EQ(rows.error().kind(), ErrorKind::kDatabase);
      continue;
    }
    ASSERT_TRUE(rows.has_value()) << rows.error().text();
    EXPECT_EQ(rows->at(0).to_json().dump(), c.json);
  }
  // The shared prefix fixes the first two columns, so NULL in meeting_id and in title is tried
  // here with complete rows.
  EXPECT_FALSE(map_one("SELECT NULL, 't', NULL, 's', NULL, 0, NULL, 0, NULL", map_cached_meeting_row)
                   .has_value());
  EXPECT_FALSE(map_one("SELECT 'm', NULL, NULL, 's', NULL, 0, NULL, 0, NULL", map_cached_meeting_row)
                   .has_value());
}

TEST_F(SettingsStoreTest, CacheRowsReadBackAndDelete) {
  const Uuid meeting = Uuid::new_v4();
  exec("INSERT INTO local_meeting_cache (meeting_id, title, status, duration_seconds,"
       " audio_available, local_session_id) VALUES (?1, 't', 'ready', 60, 1, ?2)",
       {meeting, Uuid::new_v4()});
  // Selecting with kCachedMeetingColumns keeps the column order in step with the mapper, which the
  // literal rows above cannot check against the real table.
  auto rows = db_->with([&](Conn& c) {
    return c.query(fmt::format("SELECT {} FROM local_meeting_cache", kCachedMeetingColumns), {},
                   map_cached_meeting_row);
  });
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0).meeting_id, meeting);
  EXPECT_EQ(rows->at(0).duration_seconds, 60);
  EXPECT_TRUE(rows->at(0).audio_available);

  // Deleting an unknown id succeeds, and the count after it shows that the cached row was left
  // alone.
  EXPECT_TRUE(delete_cached_meeting(*db_, Uuid::new_v4()));  // not cached: fine
  EXPECT_EQ(integer("SELECT COUNT(*) FROM local_meeting_cache"), 1);
  ASSERT_TRUE(delete_cached_meeting(*db_, meeting));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM local_meeting_cache"), 0);
}

}  // namespace
}  // namespace tovelin
