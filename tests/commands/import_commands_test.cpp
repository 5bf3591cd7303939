/*
 * Drives the three import commands over a real store and data folder: begin makes a staging
 * folder, append adds base64 slices to its audio.wav, and finish turns the file into one sealed
 * chunk of a new session for a meeting. The tests then look at all the places this leaves traces,
 * namely the reply, the listing, the database rows, the files and the log. Failures are forced at
 * each stage to show what survives: staged bytes that were acknowledged, files outside the staging
 * folder, and the meeting's earlier copy.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "local_data_fixture.h"
#include "support/file_size_limit.h"

namespace tovelin::testing {
namespace {

// Packs three bytes into 24 bits and writes them as four letters of six bits each, padding a short
// tail with '='. The single byte 1 becomes 0x010000, whose top two groups are 0 and 16, giving
// "AQ==". Empty input gives an empty string.
std::string base64(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size() because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // Zero, one or two bytes are left at this point; with zero left neither branch runs and no
  // padding is added.
  if (i + 1 == bytes.size()) {
    std::uint32_t v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// A repeating byte pattern with no audio header, which the import accepts. The value wraps at 256,
// and the seed shifts the pattern so that slices from different calls can be told apart: seed 1
// starts 1, 14, 27 and seed 2 starts 2, 15, 28.
std::vector<std::uint8_t> wav_bytes(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 13);
  return out;
}

// Wraps each import command in a helper. append() and finish() return the Outcome unchecked, so
// that tests can expect failures; begin() and the slices in import() are expected to succeed.
class ImportTest : public LocalDataTest {
 protected:
  // The reply is the staging id as text, which is also the name of the folder under
  // import_staging.
  std::string begin() {
    auto o = call("begin_import_audio_store");
    EXPECT_TRUE(o.ok) << o.value.dump();
    return o.value.get<std::string>();
  }
  Outcome append(const std::string& staging, std::span<const std::uint8_t> bytes) {
    return call("append_import_audio_store", {{"stagingId", staging}, {"dataBase64", base64(bytes)}});
  }
  Outcome finish(const std::string& staging, const Uuid& meeting, std::string title = "t",
                 std::uint32_t duration_ms = 5000) {
    return call("finish_import_audio_store", {{"stagingId", staging},
                                              {"meetingId", meeting.to_string()},
                                              {"title", title},
                                              {"durationMs", duration_ms}});
  }
  // Stages the bytes in slices and finishes them.
  Outcome import(const Uuid& meeting, const std::vector<std::uint8_t>& wav, std::string title = "t",
                 std::uint32_t duration_ms = 5000) {
    const std::string staging = begin();
    // The last slice takes what is left, so 100 bytes go as 40, 40 and 20.
    for (std::size_t at = 0; at < wav.size(); at += 40) {
      auto part = std::span(wav).subspan(at, std::min<std::size_t>(40, wav.size() - at));
      EXPECT_TRUE(append(staging, part).ok);
    }
    return finish(staging, meeting, std::move(title), duration_ms);
  }
  // The detail of the last app_error the dispatcher logged.
  static std::string last_detail(const CaptureLog& log) {
    auto events = log.events_named("app_error");
    // A text that matches no expected detail, so a missing log entry fails the comparison instead
    // of reading from an empty list.
    if (events.empty()) return "<none>";
    std::string detail = events.back().field("detail");  // formatted as a quoted text
    // Removes only the outer quotes; escapes inside the text stay as logged.
    if (detail.size() >= 2 && detail.front() == '"') detail = detail.substr(1, detail.size() - 2);
    return detail;
  }
  fs::path staging_path(const std::string& id) { return dir_.path() / "import_staging" / id; }
};

TEST_F(ImportTest, FinishedImportIsOneSealedKeptChunkWithoutUpload) {
  const Uuid meeting = Uuid::new_v4();
  const auto wav = wav_bytes(1000);
  const std::string staging = begin();
  // Owner only for both the shared parent and the folder of this import, since the staged audio
  // lies there unsealed until the finish.
  EXPECT_EQ(fs::status(dir_.path() / "import_staging").permissions() & fs::perms::mask,
            fs::perms::owner_all);
  EXPECT_EQ(fs::status(staging_path(staging)).permissions() & fs::perms::mask, fs::perms::owner_all);
  // begin() already creates the file, so the appends find an empty one to extend.
  EXPECT_EQ(fs::file_size(staging_path(staging) / "audio.wav"), 0u);
  // 1000 bytes go as three slices of 300 and one of 100, so the stored result also proves that
  // slices are joined in order.
  for (std::size_t at = 0; at < wav.size(); at += 300) {
    ASSERT_TRUE(append(staging, std::span(wav).subspan(at, std::min<std::size_t>(300, wav.size() - at))).ok);
  }
  // Capturing starts after the appends, so the events belong to the finish.
  CaptureLog log;
  auto o = finish(staging, meeting, "ישיבה", 5000);
  ASSERT_TRUE(o.ok) << o.value.dump();
  EXPECT_EQ(o.value, nullptr);
  // A successful finish uses up the staging folder; the sealed copy is then the one that remains.
  EXPECT_FALSE(fs::exists(staging_path(staging)));

  auto local = call("local_audio_for_meeting", {{"meetingId", meeting.to_string()}});
  ASSERT_EQ(local.value.size(), 1u) << local.value.dump();
  const Json& chunk = local.value[0];
  EXPECT_EQ(chunk["channel"], "microphone");
  EXPECT_EQ(chunk["sequence"], 0);
  // Derived from the duration passed in, not from the bytes: 5000 ms at 16 samples per ms is
  // 80000, while the file holds only 1000 bytes.
  EXPECT_EQ(chunk["sample_count"], 80000);
  EXPECT_EQ(chunk["duration_ms"], 5000);
  // Size and hash describe the plain audio, not the sealed file on disk.
  EXPECT_EQ(chunk["size_bytes"], 1000);
  EXPECT_EQ(chunk["state"], "closed");
  EXPECT_EQ(chunk["sha256"], audio::sha256_hex(wav));
  const auto session = Uuid::parse(chunk["session_id"].get<std::string>()).value();
  EXPECT_EQ(chunk["path"], imported_audio_path(dir_.path(), session).string());
  // The folder for the other channel exists too, although an import fills only the microphone one.
  EXPECT_TRUE(fs::is_directory(session_dir(dir_.path(), session) / "system"));

  // Reads the file itself: it must open with the state's key and give back the staged bytes
  // unchanged.
  auto opened = decrypt_blob(state_->audio_key(), read_bytes(chunk["path"].get<std::string>()));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, wav);

  // The listing does not show how the session is filed, so these rows are read straight from the
  // database.
  EXPECT_EQ(text("SELECT state FROM local_recording_sessions WHERE id = ?1", {session}), "kept_local");
  EXPECT_EQ(text("SELECT source FROM local_recording_sessions WHERE id = ?1", {session}), "import");
  EXPECT_EQ(text("SELECT title FROM local_recording_sessions WHERE id = ?1", {session}), "ישיבה");
  EXPECT_EQ(text("SELECT server_meeting_id FROM local_recording_sessions WHERE id = ?1", {session}),
            meeting.to_string());
  EXPECT_NE(text("SELECT ended_wall_time FROM local_recording_sessions WHERE id = ?1", {session}), "");
  // An import must not start an upload by itself; the sync row further down stays "waiting".
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_queue"), 0);
  EXPECT_EQ(text("SELECT finalization_status FROM local_session_sync WHERE session_id = ?1", {session}),
            "waiting");

  auto events = log.events_named("import_audio_stored_locally");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("bytes"), "1000");
  EXPECT_EQ(events[0].field("session_id"), session.to_string());
}

// The data folder fills up in the middle of an append: the append fails and the staged file
// keeps only what was acknowledged, so a caller that goes on stores exactly the slices that
// succeeded.
TEST_F(ImportTest, AnAppendThatRunsOutOfSpaceLeavesTheStagedFileAsItWas) {
  const Uuid meeting = Uuid::new_v4();
  // Three seeds make the slices distinct, so leftovers of the refused one would show up in the
  // final comparison.
  const auto first = wav_bytes(300'000, 1);
  const auto cut = wav_bytes(200'000, 2);
  const auto last = wav_bytes(100'000, 3);
  const std::string staging = begin();
  ASSERT_TRUE(append(staging, first).ok);
  {
    // The cap is 350,000 bytes: 300,000 are already there, so the slice of 200,000 fits only in
    // part. The braces end the cap before the next append, which brings the file to 400,000.
    FileSizeLimit full(first.size() + 50'000);
    auto o = append(staging, cut);
    EXPECT_EQ(o.code(), "storage_failure");
  }
  // Back to exactly the acknowledged length; a partial tail would shift every later slice.
  EXPECT_EQ(fs::file_size(staging_path(staging) / "audio.wav"), first.size());
  ASSERT_TRUE(append(staging, last).ok);
  auto o = finish(staging, meeting);
  ASSERT_TRUE(o.ok) << o.value.dump();

  auto local = call("local_audio_for_meeting", {{"meetingId", meeting.to_string()}});
  ASSERT_EQ(local.value.size(), 1u) << local.value.dump();
  // The expected content is the first and last slice joined, without a byte of the refused one.
  std::vector<std::uint8_t> acknowledged = first;
  acknowledged.insert(acknowledged.end(), last.begin(), last.end());
  EXPECT_EQ(local.value[0]["size_bytes"], acknowledged.size());
  auto opened = decrypt_blob(state_->audio_key(), read_bytes(local.value[0]["path"].get<std::string>()));
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(*opened == acknowledged);
}

TEST_F(ImportTest, SizeTitleAndDurationRules) {
  CaptureLog log;
  const std::string staging = begin();
  // One byte below the accepted minimum of 44.
  ASSERT_TRUE(append(staging, wav_bytes(43)).ok);
  auto o = finish(staging, Uuid::new_v4());
  EXPECT_EQ(o.code(), "internal");
  EXPECT_EQ(last_detail(log), "imported audio too small");
  // The failed finish leaves the staged bytes in place, so the same id can take one more byte and
  // be finished again.
  EXPECT_TRUE(fs::exists(staging_path(staging) / "audio.wav"));
  ASSERT_TRUE(append(staging, wav_bytes(1)).ok);  // now exactly 44 bytes
  const Uuid meeting = Uuid::new_v4();
  std::string long_title;
  // 300 letters of two bytes each, so a limit counted in bytes and one counted in letters give
  // different results, and a careless cut could split a letter.
  for (int i = 0; i < 300; ++i) long_title += "ש";
  o = finish(staging, meeting, long_title, 0);
  ASSERT_TRUE(o.ok) << o.value.dump();
  auto local = call("local_audio_for_meeting", {{"meetingId", meeting.to_string()}}).value;
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0]["duration_ms"], 1);
  // The duration is raised from 0 to 1 ms, but the sample count stays 0, so it follows the
  // duration that was sent.
  EXPECT_EQ(local[0]["sample_count"], 0);
  EXPECT_EQ(local[0]["size_bytes"], 44);
  EXPECT_EQ(text("SELECT title FROM local_recording_sessions WHERE server_meeting_id = ?1", {meeting}),
            long_title.substr(0, 400));  // 200 two-byte letters
}

TEST_F(ImportTest, SliceLimitsAndUnknownStaging) {
  CaptureLog log;
  const std::string staging = begin();
  struct Case {
    std::string data;
    std::string detail;
  };
  // Both ends of the size range and two kinds of malformed text: "abc" has a wrong length, "ab!d"
  // a character outside the alphabet. 2,097,153 is one byte over 2 MiB.
  const std::vector<Case> refused = {
      {"", "staging chunk must be 1B..2MiB"},
      {base64(wav_bytes(2'097'153)), "staging chunk must be 1B..2MiB"},
      {"abc", "bad base64: "},
      {"ab!d", "bad base64: "},
  };
  for (const Case& c : refused) {
    // Only a few letters in the trace, as one case is megabytes long.
    SCOPED_TRACE(c.data.substr(0, 8));
    auto o = call("append_import_audio_store", {{"stagingId", staging}, {"dataBase64", c.data}});
    EXPECT_EQ(o.code(), "internal");
    // Compares just the start, since the wording after "bad base64: " is not pinned.
    EXPECT_EQ(last_detail(log).substr(0, c.detail.size()), c.detail);
  }
  EXPECT_EQ(fs::file_size(staging_path(staging) / "audio.wav"), 0u);
  // Exactly 2 MiB is still accepted, and the refused slices before it added nothing to the file.
  ASSERT_TRUE(append(staging, wav_bytes(2'097'152)).ok);
  EXPECT_EQ(fs::file_size(staging_path(staging) / "audio.wav"), 2'097'152u);

  // A well-formed id that was never begun gets not_found, unlike the bad slices above, which are
  // internal errors.
  const std::string never = Uuid::new_v4().to_string();
  EXPECT_EQ(append(never, wav_bytes(10)).code(), "not_found");
  EXPECT_EQ(finish(never, Uuid::new_v4()).code(), "not_found");
  // Sent by hand because finish() takes an unsigned duration. The -1 fails while the arguments are
  // read, so the reply is a text and the staging id is not the cause.
  auto o = call("finish_import_audio_store", {{"stagingId", staging},
                                             {"meetingId", Uuid::new_v4().to_string()},
                                             {"title", "t"},
                                             {"durationMs", -1}});
  EXPECT_TRUE(o.value.is_string()) << o.value.dump();
}

TEST_F(ImportTest, ALinkInPlaceOfAStagingFolderTakesNoWriteOutside) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "audio.wav") << "the user's file";
  const std::string staging = begin();
  fs::remove_all(staging_path(staging));
  // The id is genuine and the link leads to a folder with its own audio.wav, so following it would
  // find a file to write to. Append and finish must both refuse.
  fs::create_directory_symlink(outside, staging_path(staging));
  EXPECT_EQ(append(staging, wav_bytes(100)).code(), "storage_failure");
  EXPECT_EQ(finish(staging, Uuid::new_v4()).code(), "storage_failure");
  // A link in the staged file's own place.
  const std::string second = begin();
  fs::remove(staging_path(second) / "audio.wav");
  fs::create_symlink(outside / "audio.wav", staging_path(second) / "audio.wav");
  EXPECT_EQ(append(second, wav_bytes(100)).code(), "storage_failure");
  // Looked at after all the refused calls, so it covers the folder link as well as the file link.
  EXPECT_EQ(testing::read_file(outside / "audio.wav"), "the user's file");
  // With an empty umask the file gets exactly the mode the code asks for, so 0600 cannot be owed
  // to the environment. The mask belongs to the whole process and is put back right after the
  // call.
  const mode_t saved = ::umask(0);
  const std::string third = begin();
  ::umask(saved);
  EXPECT_EQ(fs::status(staging_path(third) / "audio.wav").permissions(), fs::perms(0600));
}

TEST_F(ImportTest, NewCopyReplacesTheOldOneOnlyOnceItIsStored) {
  const Uuid meeting = Uuid::new_v4();
  ASSERT_TRUE(import(meeting, wav_bytes(100, 1)).ok);
  auto first = call("local_audio_for_meeting", {{"meetingId", meeting.to_string()}}).value;
  ASSERT_EQ(first.size(), 1u);
  const auto old_session = Uuid::parse(first[0]["session_id"].get<std::string>()).value();

  // A store that refuses the next chunk row: the finish fails after sealing and writing.
  exec("CREATE TRIGGER refuse_chunk BEFORE INSERT ON local_audio_chunks WHEN NEW.size_bytes = 45"
       " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // 45 bytes pass the minimum size and match the trigger, so the failure comes from the database
  // and not from a size check.
  auto o = import(meeting, wav_bytes(45, 2));
  EXPECT_EQ(o.code(), "database_failure");
  auto still = call("local_audio_for_meeting", {{"meetingId", meeting.to_string()}}).value;
  // The old copy must be listed exactly as before, which means it is not removed until the new one
  // is in.
  EXPECT_EQ(still, first);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_recording_sessions"), 1);
  // One folder left: the files written for the refused session were cleaned up again.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path() / "recordings"), fs::directory_iterator()), 1);

  // 200 bytes do not match the trigger, which is still in place, so this import goes through.
  const auto wav = wav_bytes(200, 3);
  ASSERT_TRUE(import(meeting, wav).ok);
  auto replaced = call("local_audio_for_meeting", {{"meetingId", meeting.to_string()}}).value;
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0]["sequence"], 0);
  EXPECT_EQ(replaced[0]["size_bytes"], 200);
  // The replacement is a new session starting at sequence 0, not a second chunk in the old one.
  // The checks below make sure that the old one is gone from disk and from both tables.
  EXPECT_NE(replaced[0]["session_id"], old_session.to_string());
  EXPECT_FALSE(fs::exists(session_dir(dir_.path(), old_session)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_recording_sessions WHERE id = ?1", {old_session}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_session_sync WHERE session_id = ?1", {old_session}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_recording_sessions"), 1);
}

}  // namespace
}  // namespace tovelin::testing
