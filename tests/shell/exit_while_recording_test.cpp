// The window-close rule and quit_app while a recording runs, on the recorder with the scripted
// audio backend, the real store and the command table.
#include <gtest/gtest.h>

#include <thread>

#include "commands/recorder_link.h"
#include "commands/recording_driver.h"
#include "core/settings_store.h"
#include "shell/window_events.h"
#include "support/capture_log.h"
#include "support/fake_audio_backend.h"
#include "support/fake_clock.h"

namespace tovelin::shell {
namespace {

using namespace std::chrono_literals;
using platform::AudioFlow;

// Every case begins with a running recording: SetUp gives the fake backend a microphone and
// speakers, starts a session through the driver and lets packets flow. The cases then close the
// main window or call quit_app and compare three views of the result: the fake shell's record of
// windows, events and exit requests, the recorder's live state, and the rows in the database.
// integer and session_state read those rows for the session that SetUp started.
class ExitWhileRecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_->add_endpoint(AudioFlow::kCapture, "mic-1", "Microphone");
    backend_->add_endpoint(AudioFlow::kRender, "speakers-1", "Speakers");
    backend_->set_default(AudioFlow::kCapture, "mic-1");
    backend_->set_default(AudioFlow::kRender, "speakers-1");
    testing::DriverOptions options;
    options.audio = backend_;
    options.clock = clock_;
    options.capture_clock = steady_clock();
    driver_ = std::make_unique<testing::RecordingDriver>(std::move(options));
    // 100 shifted left by 30 is 107,374,182,400 bytes, or 100 GiB, so the recording does not run
    // short of disk space.
    driver_->set_free_bytes(std::uint64_t{100} << 30);
    auto reply = driver_->start({{"source", "manual"}, {"title", "Weekly"}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    session_ = reply.value.get<std::string>();
    // Moves only the fake clock. The captures use another clock and run on in real time, which is
    // why the loop below has to wait.
    clock_->advance(7200ms);
    // Let both captures deliver a good number of packets.
    const int before = backend_->calls("next_packet_size");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (backend_->calls("next_packet_size") < before + 60 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
  }

  // The session id is bound as ?1, so the statement needs exactly that one parameter. The result
  // is unwrapped twice, once for the database call and once for the row; a failed query and a
  // missing row both give -1, which no COUNT returns.
  std::int64_t integer(const std::string& sql) {
    auto n = driver_->db().with([&](Conn& conn) {
      return conn.query_one(sql, {session_}, [](const Row& row) { return row.integer(0); });
    });
    return n && *n ? **n : -1;
  }
  std::string session_state() {
    auto s = driver_->db().with([&](Conn& conn) {
      return conn.query_one("SELECT state FROM local_recording_sessions WHERE id = ?1", {session_},
                            [](const Row& row) { return row.text(0); });
    });
    // Stands for a failed query or a missing row, and cannot be mistaken for the state the case
    // expects.
    return s && *s ? **s : std::string("<none>");
  }

  std::shared_ptr<testing::FakeAudioBackend> backend_ =
      std::make_shared<testing::FakeAudioBackend>();
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  std::unique_ptr<testing::RecordingDriver> driver_;
  std::string session_;
};

TEST_F(ExitWhileRecordingTest, ClosingMainHidesItEvenWithCloseToTrayOffAndTheRecordingGoesOn) {
  // Switched off explicitly, so the hiding checked below cannot come from this setting.
  ASSERT_TRUE(upsert_setting(driver_->db(), "general.closeToTray", "false").has_value());
  auto& shell = driver_->shell();
  ASSERT_TRUE(shell.show_window("main"));
  // The window handler returns true for a close it has dealt with itself: the window is hidden,
  // and no exit is requested.
  EXPECT_TRUE(on_close_requested(shell, &driver_->state(), "main"));
  EXPECT_FALSE(shell.window_visible("main"));
  EXPECT_EQ(shell.events_named("tovelin://hidden-to-tray").size(), 1u);
  EXPECT_TRUE(shell.exit_requests().empty());
  EXPECT_TRUE(commands::recording_active(driver_->state()));
  EXPECT_EQ(driver_->call("recording_snapshot").value["state"], "recording");
}

TEST_F(ExitWhileRecordingTest, WithNoTrayShowingTheIconClosingMainMinimizesItAndTheRecordingGoesOn) {
  auto& shell = driver_->shell();
  shell.set_tray_shown(false);
  ASSERT_TRUE(shell.show_window("main"));
  // Drops the record of the show_window call above, so that the list compared below holds only
  // what the close request caused.
  shell.clear();
  EXPECT_TRUE(on_close_requested(shell, &driver_->state(), "main"));
  std::vector<std::string> calls;
  for (const auto& c : shell.window_calls()) calls.push_back(c.call + " " + c.label);
  EXPECT_EQ(calls, std::vector<std::string>{"minimize main"});
  // A minimized window still counts as visible here, and no event about hiding to the tray is
  // sent.
  EXPECT_TRUE(shell.window_visible("main"));
  EXPECT_TRUE(shell.events_named("tovelin://hidden-to-tray").empty());
  EXPECT_TRUE(shell.exit_requests().empty());
  EXPECT_TRUE(commands::recording_active(driver_->state()));
  EXPECT_EQ(driver_->call("recording_snapshot").value["state"], "recording");
}

TEST_F(ExitWhileRecordingTest, QuitAppLeavesTheSessionRecordingWithItsChunksStored) {
  testing::CaptureLog log;
  auto reply = driver_->call("quit_app");
  EXPECT_TRUE(reply.ok);
  EXPECT_FALSE(commands::recording_active(driver_->state()));
  // The live recorder has stopped, but the stored row keeps the state it had while running. The
  // session is suspended for the exit, not finished.
  EXPECT_EQ(session_state(), "recording");
  EXPECT_GE(integer("SELECT COUNT(*) FROM local_audio_chunks WHERE session_id = ?1"), 2);
  EXPECT_EQ(log.count("recording_suspended_for_exit"), 1u);
  // Exactly one exit request, with exit code 0.
  EXPECT_EQ(driver_->shell().exit_requests(), std::vector<int>{0});
  auto tray = driver_->shell().tray_recording_calls();
  ASSERT_FALSE(tray.empty());
  // The last word to the tray must be that no recording runs, whatever it was told before.
  EXPECT_FALSE(tray.back());
}

}  // namespace
}  // namespace tovelin::shell
