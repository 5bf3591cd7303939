/*
 * Checks what the storage commands list, count, delete and wipe, and above all what they must
 * leave alone. Most tests build sessions and chunks with the LocalDataTest helpers, run a command
 * through `call`, then compare three things: the reply, the folders on disk and the rows in the
 * store. The wipe tests also follow the audio key, which exists in memory, in audio.key and as an
 * id in app_settings, and must agree in all three afterwards. The last test calls the staging
 * folder functions directly, with no store behind them.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "core/staging_folders.h"
#include "local_data_fixture.h"

namespace tovelin::testing {
namespace {

using StorageTest = LocalDataTest;

// A fresh store carries every migration.
const auto kMigrationCount = static_cast<std::int64_t>(schema_migrations().size());

// fs::status follows links, so this is the mode of the target. Masking drops bits outside the
// permission set, so the result can be compared directly with owner_all, which is 0700.
fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

TEST_F(StorageTest, LocalAudioFollowsTheNewestSessionAndOnlyFilesOnDisk) {
  const Uuid meeting = Uuid::new_v4();
  const Uuid older = add_session("2026-12-16T08:00:00+00:00", meeting);
  // The older session has a chunk file of its own, so its absence from the answer shows that
  // sessions of one meeting are not merged.
  add_chunk(older, "microphone", 0);
  const Uuid newer = add_session("2026-12-16T09:00:00+00:00", meeting);
  // The chunks are added as system 0, microphone 1, microphone 0, so the expected order of
  // microphone 0, microphone 1, system 0 cannot come from insertion order.
  const ChunkRow sys0 = add_chunk(newer, "system", 0);
  const ChunkRow mic1 = add_chunk(newer, "microphone", 1);
  const ChunkRow mic0 = add_chunk(newer, "microphone", 0);
  const ChunkRow gone = add_chunk(newer, "microphone", 2);
  // Only the file goes and the row stays. That leaves four rows for the newer session but three
  // entries in the answer.
  fs::remove(gone.path);

  auto o = call("local_audio_for_meeting", {{"meetingId", meeting.to_string()}});
  ASSERT_TRUE(o.ok) << o.value.dump();
  ASSERT_EQ(o.value.size(), 3u);
  EXPECT_EQ(o.value[0], mic0.to_json());
  EXPECT_EQ(o.value[1], mic1.to_json());
  EXPECT_EQ(o.value[2], sys0.to_json());

  // An unknown meeting is not an error: the answer is an empty list.
  o = call("local_audio_for_meeting", {{"meetingId", Uuid::new_v4().to_string()}});
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.value, Json::array());

  o = call("delete_local_audio", {{"meetingId", meeting.to_string()}});
  ASSERT_TRUE(o.ok) << o.value.dump();
  EXPECT_EQ(o.value, nullptr);
  // The delete works on the newest session alone, so the older session's folder is still there.
  EXPECT_FALSE(fs::exists(session_dir(dir_.path(), newer)));
  EXPECT_TRUE(fs::exists(session_dir(dir_.path(), older)));
  // All four rows survive the delete, including the one whose file was already gone. Deleting
  // local audio frees the disk and leaves the record of the chunks.
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_audio_chunks WHERE session_id = ?1", {newer}), 4);
  o = call("local_audio_for_meeting", {{"meetingId", meeting.to_string()}});
  // The list stays empty and does not fall back to the older session, whose file still exists. The
  // newest session is chosen first, and files are looked for afterwards.
  EXPECT_EQ(o.value, Json::array());

  o = call("delete_local_audio", {{"meetingId", Uuid::new_v4().to_string()}});
  EXPECT_TRUE(o.ok);
}

TEST_F(StorageTest, DeleteAllRemovesFolderTreesOnlyAndUsageCountsWhatIsLeft) {
  const fs::path recordings = dir_.path() / "recordings";
  auto o = call("delete_all_local_audio");
  ASSERT_TRUE(o.ok) << o.value.dump();
  // With no session folders the answer is the count 0, and the recordings folder itself must stay
  // in place.
  EXPECT_EQ(o.value, 0);
  EXPECT_TRUE(fs::is_directory(recordings));
  EXPECT_EQ(call("local_storage_usage").value, 0);

  const Uuid a = add_session("2026-12-16T08:00:00+00:00");
  const ChunkRow a0 = add_chunk(a, "microphone", 0);
  const Uuid b = add_session("2026-12-16T09:00:00+00:00");
  const ChunkRow b0 = add_chunk(b, "system", 3);
  const std::vector<std::uint8_t> stray(1000, 7);
  write_bytes(recordings / "stray.bin", stray);
  // Usage is compared with the sizes on disk, which for chunks are the sealed files, plus the 1000
  // bytes of a file that belongs to no session.
  const auto expected = static_cast<std::uint64_t>(fs::file_size(a0.path) + fs::file_size(b0.path) + 1000);
  EXPECT_EQ(call("local_storage_usage").value, expected);

  o = call("delete_all_local_audio");
  ASSERT_TRUE(o.ok) << o.value.dump();
  // Two session folders were removed. The stray file is neither deleted nor part of this count,
  // yet usage goes on counting its 1000 bytes.
  EXPECT_EQ(o.value, 2);
  EXPECT_FALSE(fs::exists(session_dir(dir_.path(), a)));
  EXPECT_FALSE(fs::exists(session_dir(dir_.path(), b)));
  EXPECT_TRUE(fs::exists(recordings / "stray.bin"));
  EXPECT_EQ(call("local_storage_usage").value, 1000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_audio_chunks"), 2);  // rows are not touched
}

// Only the program's own session folders go, wherever `recordings` points: with `recordings` a
// link to a folder of the user's, the user's folders, files and links there stay, and so does the
// link itself. The count answered is the count of session folders removed.
TEST_F(StorageTest, DeleteAllAndWipeRemoveOnlySessionFoldersWhereverRecordingsPoints) {
  const fs::path recordings = dir_.path() / "recordings";
  // This folder lies outside recordings and is reached only through a link placed inside it. A
  // removal that followed links would delete the song.
  const fs::path music = dir_.path() / "music";
  fs::create_directories(music);
  std::ofstream(music / "song.mp3") << "the user's own";
  struct Case {
    const char* command;
    bool linked;
    Json answer;
  };
  int n = 0;
  // Both commands run with recordings as a link and as a real folder. The delete answers the
  // number of session folders, 2, while the wipe answers null.
  for (const Case& c : {Case{"delete_all_local_audio", true, 2}, Case{"wipe_local_data", true, nullptr},
                        Case{"delete_all_local_audio", false, 2}, Case{"wipe_local_data", false, nullptr}}) {
    SCOPED_TRACE(fmt::format("{}, recordings {}", c.command, c.linked ? "a link" : "a folder"));
    // remove_all on a link removes the link and not what it points to, so this resets recordings
    // in either form.
    fs::remove_all(recordings);
    // The counter moves only in the linked cases, giving elsewhere-0 and elsewhere-1, so the
    // second linked case starts with an unused target.
    const fs::path target = c.linked ? dir_.path() / fmt::format("elsewhere-{}", n++) : recordings;
    fs::create_directories(target);
    if (c.linked) fs::create_directory_symlink(target, recordings);
    fs::create_directories(target / "photos");
    std::ofstream(target / "photos" / "p1.jpg") << "the user's own";
    std::ofstream(target / "notes.txt") << "the user's own";
    fs::create_directory_symlink(music, target / "music");
    // A folder named like a session id, but not in the form the program writes.
    std::string upper = Uuid::new_v4().to_string();
    // toupper is undefined for negative values other than EOF, so the character goes through
    // unsigned char first.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    fs::create_directories(target / upper);
    std::ofstream(target / upper / "x.txt") << "the user's own";
    const Uuid a = add_session("2026-12-16T08:00:00+00:00");
    add_chunk(a, "microphone", 0);
    const Uuid b = add_session("2026-12-16T09:00:00+00:00");
    add_chunk(b, "system", 0);
    // The sessions were added after the link was made, so their files must have landed in the
    // target. Without this check, the later "is gone" checks could pass on files that were never
    // there.
    ASSERT_TRUE(fs::exists(target / a.to_string() / "microphone" / "000000.opus"));

    auto o = call(c.command);
    ASSERT_TRUE(o.ok) << o.value.dump();
    EXPECT_EQ(o.value, c.answer);
    EXPECT_FALSE(fs::exists(target / a.to_string()));
    EXPECT_FALSE(fs::exists(target / b.to_string()));
    EXPECT_EQ(read_file(target / "photos" / "p1.jpg"), "the user's own");
    EXPECT_EQ(read_file(target / "notes.txt"), "the user's own");
    EXPECT_EQ(read_file(target / upper / "x.txt"), "the user's own");
    EXPECT_TRUE(fs::is_symlink(target / "music"));
    EXPECT_EQ(read_file(music / "song.mp3"), "the user's own");
    EXPECT_EQ(fs::is_symlink(recordings), c.linked);
    if (c.linked) {
      // read_symlink gives the stored target, so this also catches a link that was removed and
      // made again pointing elsewhere.
      EXPECT_EQ(fs::read_symlink(recordings), target);
    }
  }
}

// A wipe must leave a store and a key that fit together and are ready for use. The test fills each
// place that holds data, wipes, checks each place, and then records again to see that the new
// chunk can be read from disk.
TEST_F(StorageTest, WipeLeavesAFreshStoreAndKeyThatTheNextRecordingUses) {
  const Uuid session = add_session("2026-12-16T08:00:00+00:00", Uuid::new_v4());
  add_chunk(session, "microphone", 0);
  exec("INSERT INTO app_settings (key, value) VALUES ('general.autostart', 'true')");
  const AudioKey old_key = state_->audio_key();
  const auto old_key_file = read_bytes(dir_.path() / "audio.key");
  // Holders of this pointer are not told about the wipe. The store therefore has to be renewed
  // inside the shared Db; a new Db in the state would leave them on the old one.
  const std::shared_ptr<Db> handle = state_->db;  // as the recorder keeps it

  // Unsealed audio in passage, and the logs.
  fs::create_directories(dir_.path() / "import_staging" / "s1");
  write_bytes(dir_.path() / "import_staging" / "s1" / "audio.wav", std::vector<std::uint8_t>(50, 1));
  fs::create_directories(dir_.path() / "http_upload_buffers");
  write_bytes(dir_.path() / "http_upload_buffers" / "b1", std::vector<std::uint8_t>(50, 2));
  fs::create_directories(dir_.path() / "logs");
  write_bytes(dir_.path() / "logs" / "tovelin-20261216.log", std::vector<std::uint8_t>(5, 'x'));

  CaptureLog log;
  auto o = call("wipe_local_data");
  ASSERT_TRUE(o.ok) << o.value.dump();
  EXPECT_EQ(o.value, nullptr);

  EXPECT_TRUE(fs::is_empty(dir_.path() / "recordings"));
  for (std::string_view folder : {kImportStagingFolder, kUploadBuffersFolder}) {
    SCOPED_TRACE(folder);
    EXPECT_TRUE(fs::is_empty(dir_.path() / folder));
    // The staging folders are emptied but still exist, open to their owner alone.
    EXPECT_EQ(mode_of(dir_.path() / folder), fs::perms::owner_all);
  }
  // The log file is not part of the local data that a wipe removes.
  EXPECT_TRUE(fs::exists(dir_.path() / "logs" / "tovelin-20261216.log"));
  EXPECT_EQ(shell_.events_named("tovelin://local-data-wiped").size(), 1u);
  EXPECT_EQ(shell_.events_named("tovelin://local-data-wiped")[0].payload, nullptr);
  ASSERT_EQ(log.count("local_data_wiped"), 1u);
  EXPECT_EQ(log.events_named("local_data_wiped")[0].target, "tovelin_lib::state");

  // The same shared handle now holds a fresh, migrated store.
  EXPECT_EQ(state_->db, handle);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_recording_sessions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migrations"), kMigrationCount);

  // A fresh key, stored, and the one in memory; the fresh store names it as its key.
  EXPECT_NE(state_->audio_key(), old_key);
  // The autostart setting went with the old store. The one row left is the key id that the next
  // check reads.
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings"), 1);
  EXPECT_EQ(text("SELECT value FROM app_settings WHERE key = 'store.audioKeyId'"),
            audio_key_id(state_->audio_key()));
  EXPECT_NE(read_bytes(dir_.path() / "audio.key"), old_key_file);
  // The key is loaded back from disk. Equality with the key in memory shows that the file already
  // held it, since a newly created random key would differ.
  auto stored_key = load_or_create_audio_key(dir_.path(), *protector_);
  ASSERT_TRUE(stored_key.has_value());
  EXPECT_EQ(*stored_key, state_->audio_key());

  // A recording after the wipe lands in the file on disk and opens with the stored key.
  const Uuid next = add_session("2026-12-16T10:00:00+00:00");
  const ChunkRow chunk = add_chunk(next, "microphone", 0);
  // A second connection opens the database by its folder. A row written through the old handle
  // shows up here only if that handle works on the file now on disk.
  auto reopened = open_database(dir_.path());
  ASSERT_TRUE(reopened.has_value());
  auto rows = list_session_chunks(**reopened, next);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  auto valid = commands::verify_chunk_file(*stored_key, (*rows)[0]);
  ASSERT_TRUE(valid.has_value());
  EXPECT_TRUE(*valid);
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_queue WHERE chunk_id = ?1", {chunk.id}), 1);
}

// Neither the key file nor the recordings folder exists. The wipe still succeeds, announces itself
// once and leaves a new audio.key and a migrated store.
TEST_F(StorageTest, WipeWithNothingThereStillSucceeds) {
  fs::remove(dir_.path() / "audio.key");
  fs::remove_all(dir_.path() / "recordings");
  auto o = call("wipe_local_data");
  ASSERT_TRUE(o.ok) << o.value.dump();
  EXPECT_EQ(shell_.events_named("tovelin://local-data-wiped").size(), 1u);
  EXPECT_TRUE(fs::exists(dir_.path() / "audio.key"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migrations"), kMigrationCount);
}

// A fresh key the protector refuses does not end the wipe: the recordings, the staged audio and
// the store still go, audio.key and the key in memory stay the old one (which the fresh store
// names), and the key's failure is the answer.
TEST_F(StorageTest, WipeWhoseFreshKeyIsRefusedStillRemovesTheRecordingsAndTheStore) {
  const Uuid session = add_session("2026-12-16T08:00:00+00:00", Uuid::new_v4());
  const ChunkRow chunk = add_chunk(session, "microphone", 0);
  exec("INSERT INTO app_settings (key, value) VALUES ('general.autostart', 'true')");
  // Rows go into the settings and the meeting cache besides the session and its chunk, so that the
  // sum below would show a leftover in any of these tables.
  exec("INSERT INTO local_meeting_cache (meeting_id, status) VALUES ('m1', 'done')");
  fs::create_directories(dir_.path() / "import_staging" / "s1");
  write_bytes(dir_.path() / "import_staging" / "s1" / "audio.wav", std::vector<std::uint8_t>(50, 1));
  const AudioKey old_key = state_->audio_key();
  const auto old_key_file = read_bytes(dir_.path() / "audio.key");

  // Set only after the chunk was sealed and the old key file read, so the refusal meets the wipe's
  // fresh key and not the preparation.
  protector_->set_protect_result(fail(AppError::encryption("keyring locked")));
  auto o = call("wipe_local_data");
  EXPECT_EQ(o.code(), "encryption_failure");

  EXPECT_FALSE(fs::exists(chunk.path));
  EXPECT_TRUE(fs::is_empty(dir_.path() / "recordings"));
  EXPECT_TRUE(fs::is_empty(dir_.path() / "import_staging"));
  // A connection of its own reads the store files: nothing of the old store is in them.
  auto fresh = open_database(dir_.path());
  ASSERT_TRUE(fresh.has_value());
  auto counted = (*fresh)->with([](Conn& c) {
    // One sum over four tables: a single remaining row makes it non-zero. The key id row is left
    // out because the fresh store writes it itself.
    return c.query_one(
        "SELECT (SELECT COUNT(*) FROM local_recording_sessions) + (SELECT COUNT(*) FROM local_audio_chunks)"
        " + (SELECT COUNT(*) FROM local_meeting_cache)"
        " + (SELECT COUNT(*) FROM app_settings WHERE key <> 'store.audioKeyId')",
        {}, [](const Row& row) { return row.integer(0); });
  });
  ASSERT_TRUE(counted.has_value());
  // Dereferenced twice: the outer layer is the result of the query, the inner one the row that may
  // be absent.
  EXPECT_EQ(**counted, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_recording_sessions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migrations"), kMigrationCount);

  EXPECT_EQ(state_->audio_key(), old_key);
  EXPECT_EQ(read_bytes(dir_.path() / "audio.key"), old_key_file);
  // No half-written key file stays behind beside the one still in force.
  EXPECT_FALSE(fs::exists(dir_.path() / "audio.key.tmp"));
  EXPECT_EQ(text("SELECT value FROM app_settings WHERE key = 'store.audioKeyId'"), audio_key_id(old_key));
  // The wiped event goes with a successful answer only; here the command answered the key's
  // failure.
  EXPECT_TRUE(shell_.events_named("tovelin://local-data-wiped").empty());
}

// Sweeping empties the two staging folders, including nested content, resets their mode to 0700
// and leaves their neighbours alone. A data folder without them is a success too.
TEST(StagingFolders, SweepEmptiesBothFoldersAndMakesThemPrivate) {
  TempDir dir;
  EXPECT_TRUE(sweep_staging_folders(dir.path()));  // neither folder there
  for (std::string_view folder : {kImportStagingFolder, kUploadBuffersFolder}) {
    fs::create_directories(dir.path() / folder / "nested" / "deeper");
    std::ofstream(dir.path() / folder / "nested" / "deeper" / "f") << "audio";
    std::ofstream(dir.path() / folder / "top") << "audio";
    // Opened to everyone first, so that the 0700 found afterwards must have been set by the sweep.
    fs::permissions(dir.path() / folder, fs::perms::all);
  }
  std::ofstream(dir.path() / "keep.txt") << "not staged";
  ASSERT_TRUE(sweep_staging_folders(dir.path()));
  for (std::string_view folder : {kImportStagingFolder, kUploadBuffersFolder}) {
    EXPECT_TRUE(fs::is_empty(dir.path() / folder));
    EXPECT_EQ(mode_of(dir.path() / folder), fs::perms::owner_all);
  }
  EXPECT_TRUE(fs::exists(dir.path() / "keep.txt"));

  // The parent "a" does not exist either, so the call has to create the whole path. The mode is
  // checked on the last folder.
  ASSERT_TRUE(create_private_folder(dir.path() / "a" / "b"));
  EXPECT_EQ(mode_of(dir.path() / "a" / "b"), fs::perms::owner_all);
}

}  // namespace
}  // namespace tovelin::testing
