// The recovery, local-audio and wipe commands while a recording runs, through the recording
// driver on the scripted audio backend.
#include <gtest/gtest.h>

#include <filesystem>

#include "audio/recorder.h"
#include "commands/recording_driver.h"
#include "core/session_store.h"
#include "support/fake_audio_backend.h"
#include "support/fake_data_protector.h"

namespace tovelin::testing {
namespace {

namespace fs = std::filesystem;
using platform::AudioFlow;

// The hint key is present even when there is no hint, as null, so whole replies can be compared
// with one equality.
Json error_value(std::string_view code, std::optional<std::string> hint = std::nullopt) {
  return Json{{"code", code}, {"hint", hint ? Json(*hint) : Json(nullptr)}};
}

// Gives each test a driver with one microphone and one output, both set as defaults, so that
// start() can leave the devices unnamed. State is checked from outside the commands, through the
// database row and the session folder.
class ActiveSessionTest : public ::testing::Test {
 protected:
  ActiveSessionTest() {
    backend_->add_endpoint(AudioFlow::kCapture, "mic-1", "Microphone");
    backend_->add_endpoint(AudioFlow::kRender, "speakers-1", "Speakers");
    backend_->set_default(AudioFlow::kCapture, "mic-1");
    backend_->set_default(AudioFlow::kRender, "speakers-1");
    DriverOptions options;
    options.audio = backend_;
    // An empty desktop: no process or window of the machine running the tests can influence a
    // recording.
    options.make_scanner = [] {
      return std::unique_ptr<platform::DesktopScanner>(std::make_unique<FixedDesktop>(
          std::vector<platform::ProcessInfo>{}, std::vector<platform::WindowInfo>{}));
    };
    driver_ = std::make_unique<RecordingDriver>(std::move(options));
    // 100 GiB. The 64-bit type is needed because 100 << 30 overflows a 32-bit int.
    driver_->set_free_bytes(std::uint64_t{100} << 30);
    // Set before any test body runs, so that no recording starts without the fake protector in
    // place.
    driver_->state().key_protector = std::make_shared<FakeDataProtector>();
  }

  // Uses EXPECT because the fatal ASSERT macros need a function returning void.
  Uuid start() {
    auto reply = driver_->start({{"source", "manual"}, {"title", "Weekly"}});
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    return Uuid::parse(reply.value.get<std::string>()).value();
  }
  // Writes the column directly instead of calling attach_meeting, so just the database row learns
  // of the meeting. The ASSERT leaves this helper only, not the calling test.
  void set_meeting(const Uuid& session, const Uuid& meeting) {
    auto done = driver_->db().with([&](Conn& c) {
      return c.execute("UPDATE local_recording_sessions SET server_meeting_id = ?1 WHERE id = ?2",
                       {meeting, session});
    });
    ASSERT_TRUE(done.has_value());
  }
  std::string state_of(const Uuid& session) {
    auto v = driver_->db().with([&](Conn& c) {
      return c.query_one("SELECT state FROM local_recording_sessions WHERE id = ?1", {session},
                         [](const Row& row) { return row.text(0); });
    });
    return v && *v ? **v : "<none>";
  }
  fs::path folder(const Uuid& session) { return session_dir(driver_->data_dir(), session); }

  // Declared before driver_, so it exists when the constructor body hands it over, and the driver
  // is destroyed first.
  std::shared_ptr<FakeAudioBackend> backend_ = std::make_shared<FakeAudioBackend>();
  std::unique_ptr<RecordingDriver> driver_;
};

TEST_F(ActiveSessionTest, RunningRecordingIsNeverOfferedOrTouchedByRecovery) {
  // Inserted as a bare row with no recorder behind it, which is how a session cut short looks to
  // recovery.
  const Uuid interrupted = Uuid::new_v4();
  ASSERT_TRUE(insert_session(driver_->db(), NewSession{.id = interrupted,
                                                       .server_meeting_id = std::nullopt,
                                                       .title = "",
                                                       .source = "manual",
                                                       .entity_id = std::nullopt,
                                                       .started_monotonic_ns = 0,
                                                       .started_wall_time = "2026-01-01T00:00:00+00:00"}));
  const Uuid running = start();

  auto list = driver_->call("find_recoverable_sessions");
  ASSERT_TRUE(list.ok) << list.value.dump();
  // Exactly one entry: the interrupted session is offered, the running one is left out although
  // its row is in the same table.
  ASSERT_EQ(list.value.size(), 1u) << list.value.dump();
  EXPECT_EQ(list.value[0]["session"]["id"], interrupted.to_string());

  // Pairs a command with the state it would move the session to, which is the second half of the
  // refusal's hint: recover_session gives "recording -> finalized".
  struct Case {
    std::string command;
    std::string to;
  };
  for (const Case& c : std::vector<Case>{{"recover_session", "finalized"},
                                         {"discard_session", "recovery_deleted"},
                                         {"keep_session_without_processing", "kept_local"}}) {
    SCOPED_TRACE(c.command);
    auto reply = driver_->call(c.command, {{"sessionId", running.to_string()}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, error_value("invalid_state", "recording -> " + c.to));
    // A refusal must come before any write, so both the row and the folder are checked after each
    // command.
    EXPECT_EQ(state_of(running), "recording");
    EXPECT_TRUE(fs::is_directory(folder(running) / "microphone"));
  }
  ASSERT_TRUE(driver_->call("pause_recording").ok);
  // A paused recording still belongs to the recorder, so recovery is refused here too, with the
  // hint naming the paused state.
  auto paused = driver_->call("recover_session", {{"sessionId", running.to_string()}});
  EXPECT_EQ(paused.value, error_value("invalid_state", "paused -> finalized"));

  // Once it has stopped, it is an ordinary finished session.
  ASSERT_TRUE(driver_->call("stop_recording").ok);
  EXPECT_EQ(state_of(running), "finalized");
  EXPECT_TRUE(driver_->call("keep_session_without_processing", {{"sessionId", running.to_string()}}).ok);
}

TEST_F(ActiveSessionTest, DeleteCommandsLeaveTheRunningRecordingsFolder) {
  const Uuid meeting = Uuid::new_v4();
  const Uuid other = Uuid::new_v4();
  // A folder with no session row, made before the recording starts; it is the one that
  // delete_all_local_audio may remove.
  fs::create_directories(folder(other) / "microphone");
  const Uuid running = start();
  // delete_local_audio is given a meeting, so the running session needs one to be found by.
  set_meeting(running, meeting);

  // Refused, in whichever state the recording is, and nothing is removed.
  auto reply = driver_->call("delete_local_audio", {{"meetingId", meeting.to_string()}});
  EXPECT_EQ(reply.value, error_value("invalid_state", "recording -> deleted"));
  EXPECT_TRUE(fs::is_directory(folder(running) / "microphone"));
  ASSERT_TRUE(driver_->call("pause_recording").ok);
  reply = driver_->call("delete_local_audio", {{"meetingId", meeting.to_string()}});
  EXPECT_EQ(reply.value, error_value("invalid_state", "paused -> deleted"));
  EXPECT_TRUE(fs::is_directory(folder(running) / "microphone"));
  // Back to recording, so that the sweep below meets a live recording and not a paused one.
  ASSERT_TRUE(driver_->call("resume_recording").ok);

  reply = driver_->call("delete_all_local_audio");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  // The count covers removed folders only. Unlike the delete by meeting, the sweep passes over the
  // running session and still succeeds.
  EXPECT_EQ(reply.value, 1);
  EXPECT_FALSE(fs::exists(folder(other)));
  EXPECT_TRUE(fs::is_directory(folder(running) / "microphone"));
  ASSERT_TRUE(driver_->call("stop_recording").ok);
}

TEST_F(ActiveSessionTest, WipeStopsTheRecordingAndTheNextOneRunsOnTheFreshStoreAndKey) {
  const Uuid running = start();
  // Kept as a value, since the wipe replaces the key held by the state.
  const AudioKey before = driver_->state().audio_key();
  auto reply = driver_->call("wipe_local_data");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_FALSE(audio::is_recording_active(driver_->recorder()));
  EXPECT_EQ(driver_->shell().tray_recording_calls().back(), false);
  // Folder and row must both go: a row alone would point at missing audio, a folder alone would
  // leave audio behind.
  EXPECT_FALSE(fs::exists(folder(running)));
  EXPECT_EQ(state_of(running), "<none>");

  EXPECT_NE(driver_->state().audio_key(), before);
  // The recorder holds a key of its own, which has to follow the new one; otherwise the next
  // recording would go on with the wiped key.
  EXPECT_EQ(driver_->recorder().key(), driver_->state().audio_key());

  const Uuid next = start();
  EXPECT_EQ(state_of(next), "recording");
  ASSERT_TRUE(driver_->call("stop_recording").ok);
  EXPECT_EQ(state_of(next), "finalized");
  // A second opening from the data directory shows that the new session reached the database
  // stored there, not just the connection the driver holds.
  auto on_disk = open_database(driver_->data_dir());
  ASSERT_TRUE(on_disk.has_value());
  auto found = (*on_disk)->with([&](Conn& c) {
    return c.query_one("SELECT state FROM local_recording_sessions WHERE id = ?1", {next},
                       [](const Row& row) { return row.text(0); });
  });
  ASSERT_TRUE(found.has_value());
  // The result wraps an optional: the check above covers the query, this one the row and its
  // state.
  EXPECT_EQ(*found, std::optional<std::string>("finalized"));
}

}  // namespace
}  // namespace tovelin::testing
