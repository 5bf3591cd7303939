/*
 * The tests call the settings and meeting cache commands by name with JSON arguments, then check
 * three things against each other: the reply, the rows left in the database, and the detail text
 * in the log. Secure values are also inspected below the command layer, by reading or planting the
 * raw sealed bytes and opening them with the key held by the shared state. Steps inside a test
 * build on the rows left by earlier steps, so their order matters. Several failures share one
 * error code, and there the logged detail is what tells them apart.
 */
#include "commands/settings_commands.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/settings_store.h"
#include "store_commands_fixture.h"
#include "support/capture_log.h"

namespace tovelin {
namespace {

using Bytes = std::vector<std::uint8_t>;
using commands::check_secure_setting_key;
using commands::kMaxSecureValueBytes;

// The helpers add the secure prefix themselves, so tests pass the same short key to them as to the
// commands: "session" here means the row "auth.session".
class SettingsCommandsTest : public testing::StoreCommandsTest {
 protected:
  Bytes stored_blob(std::string_view key) {
    // The result is nested, and both layers must hold a value before the bytes can be read. If
    // either is empty, the test is marked failed but carries on with an empty blob.
    auto blob = get_secure_setting(*db_, std::string(kSecureSettingPrefix) + std::string(key));
    EXPECT_TRUE(blob.has_value() && blob->has_value());
    return blob && *blob ? **blob : Bytes();
  }
  void store_blob(std::string_view key, const Bytes& blob) {
    // Writes the bytes as given, with no sealing, which is how a test plants a damaged blob. A
    // failed ASSERT leaves only this helper, not the calling test.
    ASSERT_TRUE(upsert_secure_setting(*db_, std::string(kSecureSettingPrefix) + std::string(key), blob));
  }
  // The detail of the one app_error the last failing call logged (the log quotes texts).
  static std::string logged_detail(const testing::CaptureLog& log) {
    // Exactly one event is expected, so a test opens a new CaptureLog right before the failing
    // call. A log spanning two failures would break the count.
    auto events = log.events_named("app_error");
    EXPECT_EQ(events.size(), 1u);
    if (events.empty()) return "";
    std::string detail = events.back().field("detail");
    // Drops the first and last character when the text starts with a quote: a quoted "decrypt
    // failed" is 16 characters, and substr(1, 14) leaves the bare 14. Escapes inside the text are
    // not undone.
    if (detail.size() >= 2 && detail.front() == '"') detail = detail.substr(1, detail.size() - 2);
    return detail;
  }
};

TEST_F(SettingsCommandsTest, PlainSettingsStoreTextUnderTheGivenKey) {
  // A key that was never set reads as null, which stays distinct from the stored empty string
  // checked below.
  EXPECT_EQ(ok("get_setting", {{"key", "general.closeToTray"}}), nullptr);
  ok("set_setting", {{"key", "general.closeToTray"}, {"value", "false"}});
  EXPECT_EQ(ok("get_setting", {{"key", "general.closeToTray"}}), "false");
  ok("set_setting", {{"key", "general.closeToTray"}, {"value", ""}});
  EXPECT_EQ(ok("get_setting", {{"key", "general.closeToTray"}}), "");
  // Both writes went to the same key, so the second replaced the first instead of adding a row.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM app_settings"), 1);
  // No key rule and no length limit for plain settings.
  const std::string long_key(5000, 'k');
  ok("set_setting", {{"key", long_key}, {"value", std::string(100'000, 'v')}});
  EXPECT_EQ(ok("get_setting", {{"key", long_key}}).get<std::string>().size(), 100'000u);
  // A missing argument comes back as a "string: " message, unlike the short codes such as
  // "internal" that the other failures give.
  EXPECT_EQ(code("set_setting", {{"key", "a"}}), "string: invalid args `value` for command "
                                                 "`set_setting`: command set_setting missing "
                                                 "required key value");
}

TEST_F(SettingsCommandsTest, SecureKeyRuleIsOneToTwoHundredVisibleAsciiBytes) {
  struct Case {
    std::string key;
    bool accepted;
  };
  // The cases sit on both sides of each limit: 200 bytes against 201, and '!' (0x21) and '~'
  // (0x7e) against space (0x20) and DEL (0x7f). The accented letter is two UTF-8 bytes, 0xc3 and
  // 0xa9, both above 0x7e.
  const std::vector<Case> cases = {
      {std::string(200, 'a'), true},
      {"!~", true},  // the two ends of the range
      {"supabase.auth.token", true},
      {std::string(201, 'a'), false},
      {"", false},
      {"has space", false},
      {"tab\there", false},
      {"del\x7f", false},
      {"caf\xc3\xa9", false},  // a non-ASCII letter
      {"\x20", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(check_secure_setting_key(c.key).has_value(), c.accepted);
    // These run before the write below, so an accepted key has no row yet. The empty code
    // therefore also shows that reading or deleting an absent key is no error.
    for (std::string command : {"get_secure_auth_setting", "delete_secure_auth_setting"}) {
      testing::CaptureLog log;
      EXPECT_EQ(code(command, {{"key", c.key}}), c.accepted ? "" : "internal") << command;
      if (!c.accepted) {
        EXPECT_EQ(logged_detail(log), "invalid secure setting key");
      }
    }
    testing::CaptureLog log;
    EXPECT_EQ(code("set_secure_auth_setting", {{"key", c.key}, {"value", "v"}}),
              c.accepted ? "" : "internal");
    if (c.accepted) {
      EXPECT_EQ(ok("get_secure_auth_setting", {{"key", c.key}}), "v");
    } else {
      EXPECT_EQ(logged_detail(log), "invalid secure setting key");
    }
  }
  // Only accepted keys made rows, each under the prefix.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM app_settings"), 3);
  // Equal to the total above, so no row lies outside the prefix. The three are the 200-byte key,
  // "!~" and "supabase.auth.token".
  EXPECT_EQ(integer("SELECT COUNT(*) FROM app_settings WHERE key LIKE 'auth.%'"), 3);
}

TEST_F(SettingsCommandsTest, SecureValueSizeIsCheckedBeforeTheKey) {
  // The limit is inclusive: exactly this many bytes are stored and read back, and one more is
  // refused below.
  const std::string largest(kMaxSecureValueBytes, 'x');
  ok("set_secure_auth_setting", {{"key", "big"}, {"value", largest}});
  EXPECT_EQ(ok("get_secure_auth_setting", {{"key", "big"}}), largest);
  EXPECT_EQ(stored_blob("big").size(), largest.size() + kBlobOverhead);

  // The empty key and "bad key" would each fail the key rule too. Getting the size message for
  // them is what proves that size is checked first.
  for (std::string key : {"big", "", "bad key"}) {
    SCOPED_TRACE(key);
    testing::CaptureLog log;
    EXPECT_EQ(code("set_secure_auth_setting", {{"key", key}, {"value", largest + "y"}}), "internal");
    EXPECT_EQ(logged_detail(log), "secure value is too large");
  }
  // The refused write to "big" left the earlier value in place.
  EXPECT_EQ(ok("get_secure_auth_setting", {{"key", "big"}}), largest);
}

TEST_F(SettingsCommandsTest, SecureValuesAreSealedWithAFreshNonceEachWrite) {
  // The value holds four two-byte characters, so its size is 27 bytes for 23 characters. The size
  // check below counts bytes.
  const std::string value = "{\"access_token\":\"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d\"}";
  ok("set_secure_auth_setting", {{"key", "session"}, {"value", value}});
  const Bytes first = stored_blob("session");
  EXPECT_EQ(ok("get_secure_auth_setting", {{"key", "session"}}), value);
  ok("set_secure_auth_setting", {{"key", "session"}, {"value", value}});
  const Bytes second = stored_blob("session");
  EXPECT_EQ(ok("get_secure_auth_setting", {{"key", "session"}}), value);

  ASSERT_EQ(first.size(), value.size() + kBlobOverhead);
  EXPECT_NE(first, second);
  // The nonce is the front part of the blob. Comparing it on its own ties the difference to the
  // nonce, since the same text was sealed under the same key both times.
  EXPECT_NE(Bytes(first.begin(), first.begin() + kBlobNonceSize),
            Bytes(second.begin(), second.begin() + kBlobNonceSize));
  // Really sealed under the state's key: the test opens it with that key; the text is not in it.
  auto opened = decrypt_blob(state_->audio_key(), second);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), value);
  EXPECT_EQ(std::string(second.begin(), second.end()).find("access_token"), std::string::npos);
  // The sealed bytes are kept apart from the text column, which stays NULL for a row written only
  // by the secure command.
  EXPECT_EQ(integer("SELECT value IS NULL FROM app_settings WHERE key = 'auth.session'"), 1);

  // Never set: null; deleting it succeeds; a deleted value reads as null.
  EXPECT_EQ(ok("get_secure_auth_setting", {{"key", "never"}}), nullptr);
  ok("delete_secure_auth_setting", {{"key", "never"}});
  ok("delete_secure_auth_setting", {{"key", "session"}});
  EXPECT_EQ(ok("get_secure_auth_setting", {{"key", "session"}}), nullptr);
  // Deleting removes the row itself rather than blanking its value.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM app_settings"), 0);
}

TEST_F(SettingsCommandsTest, BlobsThatDoNotOpenAreEncryptionFailures) {
  ok("set_secure_auth_setting", {{"key", "session"}, {"value", "secret"}});
  const Bytes good = stored_blob("session");
  struct Case {
    std::string name;
    Bytes blob;
    std::string detail;
  };
  std::vector<Case> cases;
  // Flips one bit in the first nonce byte, in the first byte after the nonce, and in the last
  // byte. A change in any of these places must stop the blob from opening.
  for (std::size_t at : {std::size_t{0}, kBlobNonceSize, good.size() - 1}) {
    Bytes flipped = good;
    flipped[at] ^= 0x01;
    cases.push_back({fmt::format("byte {} changed", at), flipped, "decrypt failed"});
  }
  // A blob of exactly the nonce's length still counts as too short. The 20-byte one gets past that
  // length check and fails in decryption instead, hence the different detail.
  cases.push_back({"nonce only", Bytes(good.begin(), good.begin() + kBlobNonceSize), "ciphertext too short"});
  cases.push_back({"no room for the tag", Bytes(good.begin(), good.begin() + 20), "decrypt failed"});
  cases.push_back({"empty", Bytes(), "ciphertext too short"});
  // The bytes 0xff and 0xfe never occur in UTF-8. Sealing them under the right key lets decryption
  // succeed, so the failure comes from the text check after it.
  auto not_utf8 = encrypt_blob(state_->audio_key(), Bytes{'o', 'k', 0xff, 0xfe});
  ASSERT_TRUE(not_utf8.has_value());
  cases.push_back({"opens to bytes that are not UTF-8", *not_utf8, "secure value is not utf-8"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_blob("session", c.blob);
    testing::CaptureLog log;
    EXPECT_EQ(code("get_secure_auth_setting", {{"key", "session"}}), "encryption_failure");
    EXPECT_EQ(logged_detail(log), c.detail);
  }

  // The current key opens what it sealed: after the key is replaced at run time the old blob no
  // longer opens, and a new write is readable again.
  store_blob("session", good);
  EXPECT_EQ(ok("get_secure_auth_setting", {{"key", "session"}}), "secret");
  state_->replace_audio_key(testing::random_audio_key());
  EXPECT_EQ(code("get_secure_auth_setting", {{"key", "session"}}), "encryption_failure");
  // The row still holds a blob the new key cannot open, so a write must not depend on reading the
  // old value first.
  ok("set_secure_auth_setting", {{"key", "session"}, {"value", "renewed"}});
  EXPECT_EQ(ok("get_secure_auth_setting", {{"key", "session"}}), "renewed");
}

TEST_F(SettingsCommandsTest, PlainAndSecureCommandsNeverCrossOver) {
  // The secure key "token" and the plain key "auth.token" name the same row, which is what lets
  // the two command families meet here.
  ok("set_secure_auth_setting", {{"key", "token"}, {"value", "secret"}});
  const Bytes sealed = stored_blob("token");
  // A plain read under the stored key fails rather than hand out anything.
  EXPECT_EQ(code("get_setting", {{"key", "auth.token"}}), "database_failure");
  // A plain write there sets the text and leaves the sealed value as it was.
  ok("set_setting", {{"key", "auth.token"}, {"value", "plain"}});
  EXPECT_EQ(ok("get_setting", {{"key", "auth.token"}}), "plain");
  // The row now carries a text and a sealed value side by side, and each read command returns its
  // own.
  EXPECT_EQ(stored_blob("token"), sealed);
  EXPECT_EQ(ok("get_secure_auth_setting", {{"key", "token"}}), "secret");
  // A secure read never returns a plain value, and a secure key never reaches a plain row.
  ok("set_setting", {{"key", "auth.plain_only"}, {"value", "visible"}});
  // The row "auth.plain_only" exists but has no sealed value, and that reads as null, not as a
  // failure to decrypt.
  EXPECT_EQ(ok("get_secure_auth_setting", {{"key", "plain_only"}}), nullptr);
  ok("set_setting", {{"key", "general.autostart"}, {"value", "true"}});
  // The prefix turns this key into "auth.general.autostart", so the read and the delete below both
  // miss the plain row.
  EXPECT_EQ(ok("get_secure_auth_setting", {{"key", "general.autostart"}}), nullptr);
  ok("delete_secure_auth_setting", {{"key", "general.autostart"}});
  EXPECT_EQ(ok("get_setting", {{"key", "general.autostart"}}), "true");
}

// Fills every field with a fixed value except the ones the tests vary. Times and session ids are
// taken as JSON so that null can be passed.
Json meeting(std::string id, std::string title, Json started_at, Json local_session = nullptr) {
  return {{"meeting_id", id},       {"title", title},
          {"entity_name", "Acme"},  {"status", "ready"},
          {"started_at", started_at}, {"duration_seconds", 3600},
          {"cached_summary", "sum"}, {"audio_available", true},
          {"local_session_id", local_session}};
}

TEST_F(SettingsCommandsTest, CachedMeetingsUpsertKeepsTheFirstLocalSession) {
  const std::string a = Uuid::new_v4().to_string();
  const std::string b = Uuid::new_v4().to_string();
  const std::string c = Uuid::new_v4().to_string();
  const std::string first_local = Uuid::new_v4().to_string();
  ok("cache_meetings", {{"meetings", Json::array({meeting(a, "A", "2026-12-15T10:00:00Z", first_local),
                                                  meeting(b, "B", nullptr),
                                                  meeting(c, "C", "2026-12-16T10:00:00Z")})}});
  // The ids are random and the meetings were sent as A, B, C, so the order C, A, B can only come
  // from the start times, newest first.
  Json listed = ok("cached_meetings");
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["meeting_id"], c);
  // Comparing the whole text also fixes the order of the fields and would catch an extra one.
  EXPECT_EQ(listed[1].dump(),
            fmt::format(R"({{"meeting_id":"{}","title":"A","entity_name":"Acme","status":"ready",)"
                        R"("started_at":"2026-12-15T10:00:00Z","duration_seconds":3600,)"
                        R"("cached_summary":"sum","audio_available":true,"local_session_id":"{}"}})",
                        a, first_local));
  EXPECT_EQ(listed[2]["meeting_id"], b) << "no start time comes last";

  // Sends the same meeting id with a different local session. The other changed fields are
  // overwritten, and even a null replaces "Acme", but the first session id survives.
  Json again = meeting(a, "A2", "2026-12-15T10:00:00Z", Uuid::new_v4().to_string());
  again["status"] = "processing";
  again["entity_name"] = nullptr;
  again["audio_available"] = false;
  ok("cache_meetings", {{"meetings", Json::array({again})}});
  // The start time did not change, so the meeting is still second in the list.
  Json updated = ok("cached_meetings")[1];
  EXPECT_EQ(updated["title"], "A2");
  EXPECT_EQ(updated["status"], "processing");
  EXPECT_EQ(updated["entity_name"], nullptr);
  EXPECT_EQ(updated["audio_available"], false);
  EXPECT_EQ(updated["local_session_id"], first_local);
  ok("cache_meetings", {{"meetings", Json::array()}});
  EXPECT_EQ(ok("cached_meetings").size(), 3u) << "meetings absent from the array stay";
}

TEST_F(SettingsCommandsTest, CachedMeetingsListDefaultsToFiftyNewestFirst) {
  Json batch = Json::array();
  for (int i = 0; i < 55; ++i) {
    // Days repeat after 28 meetings, so i / 28 is appended to keep all 55 texts distinct: i = 0
    // ends in "01T10:00:00Z0" and i = 28 in "01T10:00:00Z1". With ties, the strict comparison
    // below would fail. The two-digit day makes text order match day order.
    batch.push_back(meeting(Uuid::new_v4().to_string(), fmt::format("m{}", i),
                            fmt::format("2026-12-{:02}T10:00:00Z", 1 + i % 28) + std::to_string(i / 28)));
  }
  ok("cache_meetings", {{"meetings", batch}});
  Json listed = ok("cached_meetings");
  ASSERT_EQ(listed.size(), 50u);
  for (std::size_t i = 1; i < listed.size(); ++i) {
    EXPECT_GT(listed[i - 1]["started_at"].get<std::string>(), listed[i]["started_at"].get<std::string>());
  }
  // An explicit null limit acts like a missing one, while 0 is a real limit that gives an empty
  // list. A limit above the row count returns all 55.
  EXPECT_EQ(ok("cached_meetings", {{"limit", nullptr}}).size(), 50u);
  EXPECT_EQ(ok("cached_meetings", {{"limit", 60}}).size(), 55u);
  EXPECT_EQ(ok("cached_meetings", {{"limit", 0}}), Json::array());
}

TEST_F(SettingsCommandsTest, CacheMeetingsStopsAtTheFirstFailingStatement) {
  // The trigger makes the database itself refuse one title, so the arguments are well formed and
  // the failure happens partway through the writes.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON local_meeting_cache WHEN NEW.title = 'refused'"
       " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::string a = Uuid::new_v4().to_string();
  const std::string c = Uuid::new_v4().to_string();
  EXPECT_EQ(code("cache_meetings", {{"meetings", Json::array({meeting(a, "A", nullptr),
                                                              meeting(Uuid::new_v4().to_string(), "refused", nullptr),
                                                              meeting(c, "C", nullptr)})}}),
            "database_failure");
  Json listed = ok("cached_meetings");
  // The meeting before the failing one stays stored, so the batch is not rolled back, and the one
  // after it was never written.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["meeting_id"], a);

  // A malformed element is refused before anything is written.
  Json bad = meeting(c, "C", nullptr);
  bad.erase("status");
  // Only the first 55 characters are compared, which leaves the rest of the message free to
  // change.
  EXPECT_EQ(code("cache_meetings", {{"meetings", Json::array({meeting(c, "C", nullptr), bad})}})
                .substr(0, 55),
            "string: invalid args `meetings` for command `cache_meet");
  EXPECT_EQ(ok("cached_meetings").size(), 1u);
}

}  // namespace
}  // namespace tovelin
