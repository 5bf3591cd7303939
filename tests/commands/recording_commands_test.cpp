// The recording commands through the dispatcher, on the scripted audio backend, with the real
// store. Durations come from a fake clock that only the test moves; the capture threads pace
// themselves by the real clock, so the channels fill with silence while a test runs.
#include "commands/recording_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "commands/recording_driver.h"
#include "core/session_store.h"
#include "support/capture_log.h"
#include "support/fake_audio_backend.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/write_lock_elsewhere.h"

namespace tovelin::commands {
namespace {

using namespace std::chrono_literals;
using testing::recording_threads;
using testing::recording_threads_gone;
using audio::RecorderState;
using platform::AudioFlow;
using testing::FakeAudioBackend;

// 100 GiB. The shift is done in 64 bits because 100 << 30 does not fit a 32-bit int. The value
// lies far above every free-space limit tested below: 2 GiB to start, 1258291200 bytes for the
// warning, and the writer's floor.
constexpr std::uint64_t kPlenty = std::uint64_t{100} << 30;
// An upper bound for waits that normally end much sooner. It is used up only when the awaited
// thing does not happen, so a large value costs a passing run nothing.
constexpr auto kGenerous = 30s;

// Polls every 2 ms against the real steady clock, so moving the fake clock does not shorten a
// wait. The predicate is tested before the deadline, hence at least once even with a zero bound. A
// timeout returns false and records no failure by itself: the caller has to wrap the call in an
// EXPECT or ASSERT.
template <class P>
bool wait_until(P predicate, std::chrono::milliseconds bound = kGenerous) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Builds the whole error object a refused command answers with. The hint member is present even
// when there is none, as null, because the tests compare complete objects and a missing member
// would not be equal to a null one.
Json error_value(std::string_view code, std::optional<std::string> hint = std::nullopt) {
  return Json{{"code", code}, {"hint", hint ? Json(*hint) : Json(nullptr)}};
}

// Fixture with one microphone and one speaker endpoint, both set as defaults, and a driver built
// over them. The members are public because the failure tables further down hold lambdas that
// reach into the fixture through a plain reference, which protected members would not allow.
class RecordingCommandsTest : public ::testing::Test {
 public:
  RecordingCommandsTest() {
    backend_->add_endpoint(AudioFlow::kCapture, "mic-1", "Microphone");
    backend_->add_endpoint(AudioFlow::kRender, "speakers-1", "Speakers");
    backend_->set_default(AudioFlow::kCapture, "mic-1");
    backend_->set_default(AudioFlow::kRender, "speakers-1");
    make_driver({});
  }

  // Replaces the driver while keeping the same backend and clock, so call counts and faults set on
  // the backend carry over. The processes and windows are what the desktop scanner will report;
  // both are empty for tests in which no meeting program runs.
  void make_driver(std::vector<platform::ProcessInfo> processes,
                   std::vector<platform::WindowInfo> windows = {}) {
    // Destroys the old driver before the new one is built. Assigning over it directly would keep
    // both alive during construction, sharing one audio backend.
    driver_.reset();
    testing::DriverOptions options;
    options.audio = backend_;
    options.clock = clock_;
    // Captures pace themselves by real time while durations follow clock_. A test that needs both
    // a duration and stored audio must therefore call clock_->advance and let_captures_run;
    // neither does the other's work.
    options.capture_clock = steady_clock();
    // The lists are captured by value because the scanner is made later, when this function's
    // parameters no longer exist.
    options.make_scanner = [processes, windows] {
      return std::unique_ptr<platform::DesktopScanner>(
          std::make_unique<testing::FixedDesktop>(processes, windows));
    };
    driver_ = std::make_unique<testing::RecordingDriver>(std::move(options));
    driver_->set_free_bytes(kPlenty);
  }

  // Starts a recording and returns its session id, which a successful reply carries as a bare
  // string. A refused start records a failure and returns an empty id, so the test carries on and
  // its later checks on that id fail too.
  std::string start_ok(Json request = {{"source", "manual"}, {"title", "Weekly"}}) {
    Reply reply = driver_->start(std::move(request));
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    return reply.value.is_string() ? reply.value.get<std::string>() : std::string();
  }

  Json snapshot() {
    Reply reply = driver_->call("recording_snapshot");
    EXPECT_TRUE(reply.ok);
    return reply.value;
  }

  // Lets both capture threads run a good number of passes, so each channel has samples.
  void let_captures_run() {
    // The backend's counter is cumulative and sums both capture threads, so the wait is for 60
    // further calls from now, not 60 in total. ASSERT returns from this helper alone; after a
    // timeout the calling test continues with the failure recorded.
    const int before = backend_->calls("next_packet_size");
    ASSERT_TRUE(wait_until([&] { return backend_->calls("next_packet_size") >= before + 60; }));
  }

  // Runs a query that yields one integer. The result has two layers, an error or an optional row,
  // and both must be present. Otherwise it gives -1, which no COUNT(*) can return.
  std::int64_t count(const std::string& sql) {
    auto n = driver_->db().with([&](Conn& conn) {
      return conn.query_one(sql, {}, [](const Row& row) { return row.integer(0); });
    });
    EXPECT_TRUE(n.has_value());
    return n && *n ? **n : -1;
  }

  std::string session_state(const std::string& id) {
    auto state = driver_->db().with([&](Conn& conn) {
      return conn.query_one("SELECT state FROM local_recording_sessions WHERE id = ?1", {id},
                            [](const Row& row) { return row.text(0); });
    });
    return state && *state ? **state : std::string("<none>");
  }

  void exec(const std::string& sql) {
    auto done = driver_->db().with([&](Conn& conn) { return conn.execute_batch(sql); });
    ASSERT_TRUE(done.has_value());
  }

  // Turns the logged recording_state events into "from->to" texts in the order they happened. It
  // sees what the given log captured, so the log must be created before the moves of interest, and
  // cleared if earlier ones should not count.
  std::vector<std::string> state_moves(const testing::CaptureLog& log) {
    std::vector<std::string> moves;
    for (const auto& e : log.events_named("recording_state")) {
      moves.push_back(e.field("from") + "->" + e.field("to"));
    }
    return moves;
  }

  std::filesystem::path session_folder(const std::string& id) {
    return driver_->data_dir() / "recordings" / id;
  }

  // The test keeps its own shared handle to the backend and clock it gives the driver, so it can
  // script them while a recording runs. driver_ is declared last and so destroyed first, while the
  // other two still exist.
  std::shared_ptr<FakeAudioBackend> backend_ = std::make_shared<FakeAudioBackend>();
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  std::unique_ptr<testing::RecordingDriver> driver_;
};

TEST_F(RecordingCommandsTest, PauseResumeAndStopCountOnlyActiveTime) {
  testing::CaptureLog log;
  const std::string id = start_ok();
  EXPECT_EQ(driver_->shell().tray_recording_calls(), std::vector<bool>{true});
  Json s = snapshot();
  EXPECT_EQ(s["state"], "recording");
  EXPECT_EQ(s["session_id"], id);
  EXPECT_EQ(s["title"], "Weekly");
  EXPECT_EQ(s["source"], "manual");
  EXPECT_TRUE(s["started_at"].is_string());
  EXPECT_EQ(session_state(id), "recording");
  EXPECT_TRUE(std::filesystem::is_directory(session_folder(id) / "microphone"));
  EXPECT_TRUE(std::filesystem::is_directory(session_folder(id) / "system"));

  clock_->advance(10s);
  EXPECT_EQ(snapshot()["elapsed_seconds"], 10u);
  ASSERT_TRUE(driver_->call("pause_recording").ok);
  s = snapshot();
  EXPECT_EQ(s["state"], "paused");
  // Kept for comparison after the second pause: if that pause restarted the first, this time would
  // move by 3 s.
  const Json first_paused_at = s["paused_at"];
  EXPECT_TRUE(first_paused_at.is_string());

  // A second pause (another window, the tray) must not restart the pause.
  clock_->advance(3s);
  Reply again = driver_->call("pause_recording");
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.value, nullptr);
  // The pause has now lasted 3 + 2 = 5 s, but it is still running, so elapsed stays at 10 and the
  // total at 0 until the resume adds the whole 5000 ms at once.
  clock_->advance(2s);
  s = snapshot();
  EXPECT_EQ(s["elapsed_seconds"], 10u) << "time passed while paused";
  EXPECT_EQ(s["paused_total_ms"], 0u) << "the running pause is not in the total";
  EXPECT_EQ(s["paused_at"], first_paused_at);

  ASSERT_TRUE(driver_->call("resume_recording").ok);
  s = snapshot();
  EXPECT_EQ(s["state"], "recording");
  EXPECT_EQ(s["paused_total_ms"], 5000u);
  EXPECT_EQ(s["paused_at"], nullptr);
  // A resume while recording changes nothing.
  ASSERT_TRUE(driver_->call("resume_recording").ok);
  EXPECT_EQ(snapshot()["paused_total_ms"], 5000u);

  clock_->advance(4500ms);
  // 10 s + 4.5 s = 14.5 s of active time, cut down to whole seconds and not rounded. The stop's
  // duration below follows the same rule.
  EXPECT_EQ(snapshot()["elapsed_seconds"], 14u);
  let_captures_run();

  Reply stopped = driver_->call("stop_recording");
  ASSERT_TRUE(stopped.ok) << stopped.value.dump();
  // The number of chunks depends on how the captures really ran, so it is read from the store and
  // used as the expected value, with a lower bound of one chunk per channel.
  const std::int64_t rows =
      count("SELECT COUNT(*) FROM local_audio_chunks WHERE session_id = '" + id + "'");
  EXPECT_GE(rows, 2) << "each channel closes its last chunk";
  // Comparing the dumped text also fixes the order of the members and the form of the numbers,
  // which a comparison of values would not show completely.
  EXPECT_EQ(stopped.value.dump(), Json({{"session_id", id},
                                        {"meeting_id", nullptr},
                                        {"duration_seconds", 14},
                                        {"chunk_count", rows}})
                                      .dump());
  EXPECT_EQ(session_state(id), "finalized");
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_recording_sessions WHERE ended_wall_time IS NULL"), 0);
  // Every stored chunk must have its queue entry, still waiting, by the time the stop answers.
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_queue WHERE status = 'pending'"), rows);
  EXPECT_EQ(audio::recorder_state(driver_->recorder()), RecorderState::kIdle);
  EXPECT_EQ(driver_->shell().tray_recording_calls(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(recording_threads_gone());
  // The list ends at finalized although the recorder is already idle above: going back to idle
  // writes no recording_state event. The same holds after a discard and after a failed start.
  EXPECT_EQ(state_moves(log),
            (std::vector<std::string>{"idle->preparing", "preparing->recording",
                                      "recording->paused", "paused->recording",
                                      "recording->finalizing", "finalizing->finalized"}));
  auto stopped_events = log.events_named("recording_stopped");
  ASSERT_EQ(stopped_events.size(), 1u);
  EXPECT_EQ(stopped_events[0].field("seconds"), "14");
  EXPECT_EQ(stopped_events[0].field("chunks"), std::to_string(rows));
  ASSERT_EQ(log.count("recording_started"), 1u);
  EXPECT_EQ(log.events_named("recording_started")[0].field("source"), "manual");

  // Every stored chunk is a sealed file in place, 28 bytes longer than its plaintext.
  auto chunks = list_session_chunks(driver_->db(), Uuid::parse_or_nil(id));
  ASSERT_TRUE(chunks.has_value());
  for (const ChunkRow& chunk : *chunks) {
    EXPECT_EQ(std::filesystem::file_size(chunk.path), static_cast<std::uintmax_t>(chunk.size_bytes) + 28);
  }
}

// Stops without resuming first. Of 6 s active and 100 s paused, the duration must be 6: the pause
// still open at the stop has not been added to the total yet and has to be taken off separately.
TEST_F(RecordingCommandsTest, AStopWhilePausedLeavesTheRunningPauseOut) {
  testing::CaptureLog log;
  const std::string id = start_ok();
  clock_->advance(6s);
  ASSERT_TRUE(driver_->call("pause_recording").ok);
  clock_->advance(100s);
  Reply stopped = driver_->call("stop_recording");
  ASSERT_TRUE(stopped.ok) << stopped.value.dump();
  EXPECT_EQ(stopped.value["duration_seconds"], 6u);
  EXPECT_EQ(state_moves(log).back(), "finalizing->finalized");
  // Moves 0 to 2 are the two of the start and the pause, so index 3 is the stop itself, which goes
  // straight from paused to finalizing without passing through recording.
  EXPECT_EQ(state_moves(log).at(3), "paused->finalizing");
  EXPECT_EQ(session_state(id), "finalized");
}

// exit_flush ends the captures and stores what they delivered, but does not finalize. The row
// deliberately stays in the recording state, while the recorder in memory becomes idle and
// inactive.
TEST_F(RecordingCommandsTest, ExitFlushStoresTheOpenChunksAndLeavesTheSessionForRecovery) {
  testing::CaptureLog log;
  const std::string id = start_ok();
  clock_->advance(7200ms);
  let_captures_run();
  // Drops the start's own moves, so that the check for no state moves below covers the flush
  // alone.
  log.clear();
  exit_flush(driver_->shared_state());

  EXPECT_EQ(log.count("exit_flushed_active_recording"), 1u);
  auto suspended = log.events_named("recording_suspended_for_exit");
  ASSERT_EQ(suspended.size(), 1u);
  EXPECT_EQ(suspended[0].field("session"), id);
  // 7.2 s of active time, given in whole seconds as for a stop.
  EXPECT_EQ(suspended[0].field("seconds"), "7");
  EXPECT_TRUE(state_moves(log).empty()) << "a suspend moves through no state";
  EXPECT_EQ(log.count("recording_stopped"), 0u);
  EXPECT_EQ(session_state(id), "recording");
  EXPECT_GE(count("SELECT COUNT(*) FROM local_audio_chunks WHERE session_id = '" + id + "'"), 2);
  EXPECT_EQ(audio::recorder_state(driver_->recorder()), RecorderState::kIdle);
  EXPECT_FALSE(audio::is_recording_active(driver_->recorder()));
  EXPECT_TRUE(recording_threads_gone());

  // Nothing active: the hook does nothing.
  log.clear();
  exit_flush(driver_->shared_state());
  EXPECT_TRUE(log.events().empty());
  // A null state must be accepted without effect; the check here is that the call returns at all.
  exit_flush(nullptr);
  // The recorder takes the next recording.
  start_ok();
}

// The two capture threads do not stop at the same instant, yet the stored sample counts must be
// equal, or the channels would drift apart at the end. Both ways of ending a recording are tried
// on the same driver, which also shows that the first leaves the recorder usable.
TEST_F(RecordingCommandsTest, BothChannelsEndAtTheSameSampleHoweverTheRecordingEnds) {
  for (const bool finalize : {true, false}) {
    SCOPED_TRACE(finalize ? "stop" : "exit flush");
    const std::string id = start_ok();
    let_captures_run();
    if (finalize) {
      ASSERT_TRUE(driver_->call("stop_recording").ok);
    } else {
      exit_flush(driver_->shared_state());
    }
    // The scripted devices deliver nothing: each channel is its timeline's zeros, stored in full.
    auto totals = driver_->db().with([&](Conn& conn) {
      return conn.query(
          "SELECT SUM(sample_count) FROM local_audio_chunks WHERE session_id = ?1 "
          "GROUP BY channel ORDER BY channel",
          {id}, [](const Row& row) { return row.integer(0); });
    });
    ASSERT_TRUE(totals.has_value());
    // One sum per channel. A channel that stored no chunk would have no group at all and would
    // show up here as a missing row, not as a zero.
    ASSERT_EQ(totals->size(), 2u);
    // Without this, two channels that both stored zero samples would pass the equality below.
    EXPECT_GT((*totals)[0], 0);
    EXPECT_EQ((*totals)[0], (*totals)[1]);
  }
}

// Each refusal is checked twice: by its error value, and by what must not have changed, such as
// the recorder's state, the tray, the rows and the folder.
TEST_F(RecordingCommandsTest, RefusalsLeaveTheRecorderAsItWas) {
  // Nothing recording.
  for (const char* command :
       {"stop_recording", "pause_recording", "resume_recording", "discard_recording"}) {
    SCOPED_TRACE(command);
    Reply reply = driver_->call(command);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, error_value("not_recording"));
  }
  EXPECT_EQ(driver_->shell().tray_recording_calls(), std::vector<bool>{});

  // Free space: 2 GiB is enough, one byte less is not.
  driver_->set_free_bytes(2147483647u);
  Reply full = driver_->start({{"source", "manual"}});
  EXPECT_EQ(full.value, error_value("disk_full", "2147483647"));
  EXPECT_EQ(audio::recorder_state(driver_->recorder()), RecorderState::kIdle);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_recording_sessions"), 0);
  // The recordings folder itself may or may not have been created by the refused start; what must
  // not exist is a session folder inside it.
  EXPECT_FALSE(std::filesystem::exists(driver_->data_dir() / "recordings") &&
               !std::filesystem::is_empty(driver_->data_dir() / "recordings"));
  driver_->set_free_bytes(2147483648u);
  start_ok();

  // One recording at a time, paused or not.
  EXPECT_EQ(driver_->start({{"source", "manual"}}).value, error_value("already_recording"));
  ASSERT_TRUE(driver_->call("pause_recording").ok);
  EXPECT_EQ(driver_->start({{"source", "manual"}}).value, error_value("already_recording"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_recording_sessions"), 1);
}

// One row of the table below: the recorder is walked along path, the command is called, and the
// whole reply value is compared with expected.
struct StateCase {
  std::vector<RecorderState> path;  // moves from idle
  std::string command;
  Json expected;
};

// Drives the state machine directly, to reach combinations the commands do not produce by
// themselves. The first part has a state but no active recording behind it, the second an active
// recording with a state that does not fit.
TEST_F(RecordingCommandsTest, CommandsRefuseARecorderInTheWrongState) {
  using S = RecorderState;
  // Without an active recording.
  const std::vector<StateCase> idle_cases = {
      {{S::kPreparing, S::kRecording, S::kFinalizing}, "stop_recording",
       error_value("invalid_state", "finalizing -> finalizing")},
      {{S::kPreparing, S::kRecording, S::kDiscarding}, "stop_recording",
       error_value("invalid_state", "discarding -> finalizing")},
      {{S::kPreparing, S::kRecording, S::kFinalizing}, "discard_recording",
       error_value("invalid_state", "finalizing -> discarding")},
      {{S::kPreparing, S::kRecording, S::kFinalizing, S::kFinalized}, "discard_recording",
       error_value("invalid_state", "finalized -> discarding")},
      {{S::kPreparing, S::kRecording, S::kDiscarding}, "start_recording",
       error_value("invalid_state", "discarding -> preparing")},
      {{S::kPreparing, S::kFailed}, "discard_recording", error_value("not_recording")},
      {{S::kPreparing, S::kRecording}, "discard_recording", error_value("not_recording")},
      {{S::kPreparing, S::kRecording, S::kFinalizing, S::kFinalized}, "stop_recording",
       error_value("not_recording")},
  };
  for (const StateCase& c : idle_cases) {
    SCOPED_TRACE(c.command + " after " + std::to_string(c.path.size()) + " moves");
    // Each path is counted from idle, but the previous case left the recorder somewhere else.
    // set_idle puts it back without going through the transition rules, which would refuse some of
    // these moves.
    driver_->recorder().state().set_idle();
    for (S step : c.path) ASSERT_TRUE(driver_->recorder().state().transition(step).has_value());
    Reply reply = c.command == "start_recording" ? driver_->start({{"source", "manual"}})
                                                 : driver_->call(c.command);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, c.expected);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_recording_sessions"), 0);
  // A discard that finds no recording in `recording` takes the recorder back to idle.
  driver_->recorder().state().set_idle();
  for (S step : {S::kPreparing, S::kRecording}) {
    ASSERT_TRUE(driver_->recorder().state().transition(step).has_value());
  }
  // In the table the same case was checked for its reply; here it is repeated for its side effect,
  // because the loop resets the state before each case and would hide it.
  EXPECT_EQ(driver_->call("discard_recording").value, error_value("not_recording"));
  EXPECT_EQ(audio::recorder_state(driver_->recorder()), S::kIdle);

  // With an active recording whose state was moved on behind the commands' back.
  start_ok();
  // Moves the state alone. The captures, the writer and the active recording continue, so each
  // command below finds a recording but may not make its move.
  ASSERT_TRUE(driver_->recorder().state().transition(S::kFinalizing).has_value());
  const std::vector<std::pair<std::string, Json>> active_cases = {
      {"pause_recording", error_value("invalid_state", "finalizing -> paused")},
      {"resume_recording", error_value("invalid_state", "finalizing -> recording")},
      {"stop_recording", error_value("invalid_state", "finalizing -> finalizing")},
      {"discard_recording", error_value("invalid_state", "finalizing -> discarding")},
  };
  for (const auto& [command, expected] : active_cases) {
    SCOPED_TRACE(command);
    Reply reply = driver_->call(command);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, expected);
  }
  // Refused in finalizing, a stop or discard leaves the recording in place. This differs from a
  // stop refused in idle, tested next, where the recording has already been taken out when the
  // move fails.
  EXPECT_TRUE(audio::is_recording_active(driver_->recorder()));
}

TEST_F(RecordingCommandsTest, ARecordingReleasedByARefusedStopFinishesOnItsOwn) {
  const std::string id = start_ok();
  let_captures_run();
  // Out of step: the recorder says idle while a recording is active, so the move to finalizing
  // is refused after the recording was taken out.
  driver_->recorder().state().set_idle();
  Reply stopped = driver_->call("stop_recording");
  EXPECT_EQ(stopped.value, error_value("invalid_state", "idle -> finalizing"));
  EXPECT_FALSE(audio::is_recording_active(driver_->recorder()));
  // The writer was left to end by itself: it closes the last chunks once the captures are gone.
  EXPECT_TRUE(recording_threads_gone());
  // The refused stop does not wait for the writer, so the last chunks may reach the store after
  // the reply. Hence a poll, where the tests of an ordinary stop read the count at once.
  EXPECT_TRUE(wait_until([&] {
    return count("SELECT COUNT(*) FROM local_audio_chunks WHERE session_id = '" + id + "'") >= 2;
  }));
  // The refusal comes before the row would be finalized, so the row keeps its state although the
  // audio is complete. The tray must still return to idle, since nothing is being recorded any
  // more.
  EXPECT_EQ(session_state(id), "recording");
  EXPECT_EQ(driver_->shell().tray_recording_calls(), (std::vector<bool>{true, false}));
}

struct StartFailure {
  std::string name;
  // Receives the whole fixture, since the faults sit in different places: the audio backend, the
  // database and the data folder.
  std::function<void(RecordingCommandsTest&)> inject;
  std::string code;
};

// A start does its work in several steps, and each case makes a different one fail. Whatever was
// done before that point must be undone: the row, the session folder, the threads and the open
// streams.
TEST_F(RecordingCommandsTest, AFailedStartLeavesNoRowFolderOrThread) {
  const std::vector<StartFailure> cases = {
      {"microphone refused",
       [](RecordingCommandsTest& t) {
         t.backend_->fail_at("activate", {"", testing::kFakeAccessDenied, true});
       },
       "microphone_denied"},
      {"microphone does not initialise",
       [](RecordingCommandsTest& t) {
         t.backend_->fail_at("initialize", {"", testing::kFakeNotFound, false});
       },
       "audio_unavailable"},
      {"session row refused",
       [](RecordingCommandsTest& t) {
         // The trigger aborts the insert and nothing else, so the database still answers the count
         // made after the failed start.
         t.exec("CREATE TRIGGER refuse_insert BEFORE INSERT ON local_recording_sessions "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
       },
       "database_failure"},
      {"recordings folder is a file",
       [](RecordingCommandsTest& t) {
         // A plain file under the name of the folder makes it impossible to create session folders
         // in it.
         std::ofstream(t.driver_->data_dir() / "recordings") << "x";
       },
       "storage_failure"},
  };
  for (const StartFailure& c : cases) {
    SCOPED_TRACE(c.name);
    // A new driver for each case, so its tray calls start empty. It must come before the fault is
    // injected, because two of the faults are placed in the driver's own store or data folder.
    make_driver({});
    c.inject(*this);
    testing::CaptureLog log;
    Reply reply = driver_->start({{"source", "manual"}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value["code"], c.code);
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_recording_sessions"), 0);
    const auto recordings = driver_->data_dir() / "recordings";
    // In the last case this path is the one-byte file put there by the test, for which is_empty
    // would answer false, so the check is made for a real folder alone.
    if (std::filesystem::is_directory(recordings)) {
      EXPECT_TRUE(std::filesystem::is_empty(recordings));
    }
    EXPECT_TRUE(recording_threads_gone());
    EXPECT_EQ(backend_->live_streams(), 0);
    EXPECT_EQ(audio::recorder_state(driver_->recorder()), RecorderState::kIdle);
    EXPECT_FALSE(audio::is_recording_active(driver_->recorder()));
    EXPECT_EQ(state_moves(log), (std::vector<std::string>{"idle->preparing", "preparing->failed"}));
    // The tray is told of a recording once the start has succeeded. A failed one must send
    // nothing, not even a switch on followed by a switch off.
    EXPECT_EQ(driver_->shell().tray_recording_calls(), std::vector<bool>{});
  }
  // After a failed start the next one works.
  make_driver({});
  // The fault is spent by the first start that meets it. The second start therefore succeeds on
  // the same driver and backend with nothing cleared in between.
  backend_->fail_at("activate", {"", testing::kFakeAccessDenied, true});
  EXPECT_FALSE(driver_->start({{"source", "manual"}}).ok);
  start_ok();
}

// Holds the start in the middle of opening a capture, and looks at which threads exist at that
// moment.
TEST_F(RecordingCommandsTest, TheWriterRunsBeforeACaptureOpens) {
  backend_->hold("initialize");
  // The start blocks until the hold is released, so it needs a thread of its own. Without
  // std::launch::async the call could be deferred until get(), and the wait below would see no
  // initialize at all.
  auto reply = std::async(std::launch::async, [&] { return driver_->start({{"source", "manual"}}); });
  ASSERT_TRUE(wait_until([&] { return backend_->calls("initialize") >= 1; }));
  EXPECT_TRUE(wait_until([] {
    const auto threads = recording_threads();
    return std::ranges::find(threads, "tovelin-chunk-w") != threads.end();
  })) << "the chunk writer must drain the queue while a capture is still opening";
  EXPECT_EQ(backend_->calls("start"), 0) << "no capture has started yet";
  // Must come before get(), which waits for the start, which in turn waits for this release.
  backend_->release("initialize");
  EXPECT_TRUE(reply.get().ok);
}

// The counterpart of a stop: the same captures and writer have to end, but the rows, the queue
// entries and the folder must all be gone when the reply arrives.
TEST_F(RecordingCommandsTest, ADiscardLeavesNothingBehind) {
  testing::CaptureLog log;
  const std::string id = start_ok();
  clock_->advance(3s);
  let_captures_run();
  Reply discarded = driver_->call("discard_recording");
  ASSERT_TRUE(discarded.ok) << discarded.value.dump();
  // Two differences from a stop's answer: chunk_count is 0 however much was captured, since
  // nothing is kept, and maker_user_id is added. The duration still counts the 3 s of active time.
  EXPECT_EQ(discarded.value.dump(), Json({{"session_id", id},
                                          {"meeting_id", nullptr},
                                          {"duration_seconds", 3},
                                          {"chunk_count", 0},
                                          {"maker_user_id", nullptr}})
                                        .dump());
  for (const char* table : {"local_recording_sessions", "local_audio_chunks", "upload_queue"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  EXPECT_FALSE(std::filesystem::exists(session_folder(id)));
  EXPECT_TRUE(recording_threads_gone());
  EXPECT_EQ(audio::recorder_state(driver_->recorder()), RecorderState::kIdle);
  EXPECT_EQ(driver_->shell().tray_recording_calls(), (std::vector<bool>{true, false}));
  EXPECT_EQ(state_moves(log).back(), "recording->discarding");
  auto events = log.events_named("recording_discarded");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("seconds"), "3");
  EXPECT_EQ(events[0].field("meeting"), "none");
}

// The meeting of a discarded recording is in its maker's account, whoever is signed in when it is
// discarded: the answer names that maker as the row held it, or none when it was never given one.
TEST_F(RecordingCommandsTest, ADiscardNamesTheRecordingsMaker) {
  for (const char* maker : {"user-a", ""}) {
    SCOPED_TRACE(maker);
    const std::string id = start_ok();
    // The pass that skips this block makes no claim, so its discard must answer null for the
    // maker. In the other pass the second claim comes too late, and the answer must still be
    // user-a.
    if (*maker) {
      ASSERT_TRUE(driver_->call("claim_recordings", {{"maker", maker}}).ok);
      // a claim by someone signed in later gives nothing that already has its maker
      ASSERT_TRUE(driver_->call("claim_recordings", {{"maker", "user-b"}}).ok);
    }
    let_captures_run();
    Reply discarded = driver_->call("discard_recording");
    ASSERT_TRUE(discarded.ok) << discarded.value.dump();
    EXPECT_EQ(discarded.value["session_id"], id);
    EXPECT_EQ(discarded.value["maker_user_id"], *maker ? Json(maker) : Json(nullptr));
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_recording_sessions"), 0);
  }
}

// The stop fails at its last step, after the captures have ended and the chunks are stored. The
// error must be reported, yet the recorder and the tray must not stay stuck in a recording that no
// longer runs.
TEST_F(RecordingCommandsTest, AStopThatCannotFinalizeTheRowStillFreesTheRecorder) {
  const std::string id = start_ok();
  let_captures_run();
  exec("CREATE TRIGGER refuse_finalize BEFORE UPDATE ON local_recording_sessions "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  Reply stopped = driver_->call("stop_recording");
  EXPECT_FALSE(stopped.ok);
  EXPECT_EQ(stopped.value, error_value("database_failure"));
  EXPECT_EQ(audio::recorder_state(driver_->recorder()), RecorderState::kIdle);
  EXPECT_EQ(session_state(id), "recording") << "left for recovery";
  EXPECT_GE(count("SELECT COUNT(*) FROM local_audio_chunks"), 2) << "the audio is stored";
  EXPECT_EQ(driver_->shell().tray_recording_calls(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(recording_threads_gone());
  // The trigger refuses every update of the table, so it is removed before the recorder is tried
  // again.
  exec("DROP TRIGGER refuse_finalize;");
  start_ok();
}

TEST_F(RecordingCommandsTest, ADiscardThatCannotDeleteTheRowStillFreesTheRecorder) {
  const std::string id = start_ok();
  let_captures_run();
  // Refuses the removal of the session row, which lets the test check that the discard does not
  // remove files whose row is still there.
  exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON local_recording_sessions "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  Reply discarded = driver_->call("discard_recording");
  EXPECT_FALSE(discarded.ok);
  EXPECT_EQ(discarded.value, error_value("database_failure"));
  EXPECT_EQ(audio::recorder_state(driver_->recorder()), RecorderState::kIdle);
  // The audio goes only with its row; both are offered at the next start, to be discarded there.
  EXPECT_EQ(session_state(id), "recording");
  EXPECT_TRUE(std::filesystem::exists(session_folder(id) / "microphone" / "000000.opus"));
  // Its chunks are still to be uploaded once it is recovered.
  EXPECT_GT(count("SELECT COUNT(*) FROM upload_queue"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_queue WHERE status <> 'pending'"), 0);
  EXPECT_EQ(driver_->shell().tray_recording_calls(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(recording_threads_gone());
  exec("DROP TRIGGER refuse_delete;");
  start_ok();
}

// Another program holds the store's write lock when a recording is discarded, and lets it go some
// seconds later. A delete that waits the lock out throws the audio away with the row; one that
// the lock outlasts answers database_failure within about a busy timeout and leaves both the
// audio and the row, offered for recovery. Either way the session's chunk files are on disk
// exactly when its row is, and the recorder is free for the next recording.
TEST_F(RecordingCommandsTest, ADiscardUnderAnotherProgramsLockRemovesTheAudioOnlyWithItsRow) {
  struct Case {
    const char* name;
    std::chrono::milliseconds held;  // from the discard's call
    bool deleted;
  };
  // The two times lie on either side of the delete's wait. After 2 s the delete can still go
  // through; with 8 s it must give up first, and the 7 s bound below lies before the lock's
  // release.
  for (const Case& c : {Case{"the lock goes during the delete's wait", 2s, true},
                        Case{"the lock outlasts the delete's wait", 8s, false}}) {
    SCOPED_TRACE(c.name);
    const std::string id = start_ok();
    let_captures_run();
    // Taken only now, because the start has to write its session row and would itself run into the
    // lock.
    auto lock = std::make_unique<testing::WriteLockElsewhere>(driver_->data_dir() / "tovelin.sqlite");
    ASSERT_TRUE(lock->failure().empty()) << lock->failure();
    lock->release_after(c.held);
    const auto asked = std::chrono::steady_clock::now();
    Reply discarded = driver_->call("discard_recording");
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(discarded.ok, c.deleted) << discarded.value.dump();
    if (!c.deleted) {
      EXPECT_EQ(discarded.value, error_value("database_failure"));
      EXPECT_LT(took, 7s) << "about one busy timeout";
      // Together with the time bound this shows that the delete gave up by itself and did not fail
      // after the lock had gone.
      EXPECT_FALSE(lock->released_at()) << "answered before the lock went";
    }
    const bool row = count("SELECT COUNT(*) FROM local_recording_sessions WHERE id = '" + id + "'") == 1;
    // With an error code, exists answers false for a failure instead of throwing, so a removed
    // folder cannot end the test with an exception.
    std::error_code ec;
    // One first chunk in either channel counts as files left. After a successful discard both must
    // be missing, so a half-removed session is caught too.
    const bool files = std::filesystem::exists(session_folder(id) / "microphone" / "000000.opus", ec) ||
                       std::filesystem::exists(session_folder(id) / "system" / "000000.opus", ec);
    EXPECT_EQ(row, !c.deleted);
    EXPECT_EQ(files, row);
    EXPECT_EQ(audio::recorder_state(driver_->recorder()), RecorderState::kIdle);
    EXPECT_TRUE(recording_threads_gone());
    // The lock object goes before the recovery commands and the next pass, as both of them write
    // to the store.
    lock.reset();
    if (!c.deleted) {
      // Offered again, the recording is kept whole: its chunks come back from their files.
      EXPECT_EQ(session_state(id), "recording");
      Reply listed = driver_->call("find_recoverable_sessions");
      ASSERT_TRUE(listed.ok) << listed.value.dump();
      ASSERT_EQ(listed.value.size(), 1u);
      EXPECT_EQ(listed.value[0]["session"]["id"], id);
      EXPECT_GE(listed.value[0]["valid_chunks"].get<int>(), 2);
      EXPECT_EQ(listed.value[0]["corrupt_chunks"], 0);
      ASSERT_TRUE(driver_->call("discard_session", {{"sessionId", id}}).ok);
      EXPECT_FALSE(std::filesystem::exists(session_folder(id)));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_recording_sessions"), 0);
  }
  // The calls of both passes on one driver. The failed discard of the second pass must switch the
  // tray off just like the successful one.
  EXPECT_EQ(driver_->shell().tray_recording_calls(), (std::vector<bool>{true, false, true, false}));
}

// One situation at the start of a recording and the system stream expected from it. An empty
// inject means no fault is set. With system_runs false the microphone is the sole stream opened,
// and opened_process is not looked at.
struct SystemCase {
  std::string name;
  Json request;
  bool zoom_runs = false;
  std::function<void(FakeAudioBackend&)> inject;
  std::optional<std::uint32_t> opened_process;  // the system stream that runs; none: endpoint
  bool system_runs = true;
  bool fell_back = false;
  std::vector<std::string> warnings;
};

TEST_F(RecordingCommandsTest, TheSystemChannelFallsBackStepByStep) {
  constexpr std::uint32_t kZoomPid = 4242;
  // fell_back tells whether the recording got less than it asked for. Google Meet and an unknown
  // platform use the endpoint as their normal source, so it stays false. For Zoom the endpoint is
  // second best: the flag is set when its process is not found, without a warning, and when its
  // loopback fails, with one.
  const std::vector<SystemCase> cases = {
      {"no platform", {{"source", "manual"}}, false, nullptr, std::nullopt, true, false, {}},
      {"platform without process loopback",
       {{"source", "detected"}, {"detected_platform", "google_meet"}}, true, nullptr,
       std::nullopt, true, false, {}},
      {"unknown platform", {{"source", "detected"}, {"detected_platform", "skype"}}, true,
       nullptr, std::nullopt, true, false, {}},
      {"zoom not found", {{"source", "detected"}, {"detected_platform", "zoom"}}, false, nullptr,
       std::nullopt, true, true, {}},
      {"zoom found", {{"source", "detected"}, {"detected_platform", "zoom"}}, true, nullptr,
       kZoomPid, true, false, {}},
      {"zoom found, its loopback fails",
       {{"source", "detected"}, {"detected_platform", "zoom"}}, true,
       [](FakeAudioBackend& b) {
         b.set_activation(FakeAudioBackend::Activation::kFail, {"", testing::kFakeNotFound, false});
       },
       std::nullopt, true, true, {"process_loopback_failed_using_endpoint"}},
      {"no output device", {{"source", "manual"}}, false,
       [](FakeAudioBackend& b) { b.set_default(AudioFlow::kRender, std::nullopt); }, std::nullopt,
       false, true, {"system_audio_unavailable_recording_microphone_only"}},
  };
  for (const SystemCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new backend for each case, because opens() accumulates and a scripted fault would reach
    // the next case. It is set up before make_driver, which hands it to the driver; inject then
    // works on that same object.
    backend_ = std::make_shared<FakeAudioBackend>();
    backend_->add_endpoint(AudioFlow::kCapture, "mic-1", "Microphone");
    backend_->add_endpoint(AudioFlow::kRender, "speakers-1", "Speakers");
    backend_->set_default(AudioFlow::kCapture, "mic-1");
    backend_->set_default(AudioFlow::kRender, "speakers-1");
    if (c.zoom_runs) {
      // The scanner gets a process and a window with the same process id, so that Zoom counts as
      // found with its meeting window.
      make_driver({{kZoomPid, 1, "zoom"}}, {{kZoomPid, "Zoom Meeting"}});
    } else {
      make_driver({});
    }
    if (c.inject) c.inject(*backend_);
    // Takes in warnings and above. Ordinary events of the recorder would otherwise end up in the
    // list compared below.
    testing::CaptureLog log(*log::Filter::parse("warn"));
    start_ok(c.request);

    const auto opens = backend_->opens();
    ASSERT_EQ(opens.size(), c.system_runs ? 2u : 1u);
    EXPECT_FALSE(opens[0].loopback) << "the microphone opens first";
    if (c.system_runs) {
      EXPECT_TRUE(opens[1].loopback);
      EXPECT_EQ(opens[1].process_id, c.opened_process);
      if (!c.opened_process) {
        EXPECT_EQ(opens[1].endpoint_id, "speakers-1");
      }
    }
    EXPECT_EQ(snapshot()["system_audio_fell_back"], c.fell_back);
    std::vector<std::string> warnings;
    for (const auto& e : log.events()) {
      // Warnings from other parts of the program are left out, so that they cannot break the
      // comparison with the expected list.
      if (e.target == "tovelin_lib::recorder") warnings.push_back(e.message);
    }
    EXPECT_EQ(warnings, c.warnings);
    if (c.warnings == std::vector<std::string>{"process_loopback_failed_using_endpoint"}) {
      // The warning must say which process failed and with what error code, since the recording
      // itself continues and shows no more than the fallback flag.
      EXPECT_EQ(log.events_named(c.warnings[0])[0].field("process_id"), std::to_string(kZoomPid));
      EXPECT_EQ(log.events_named(c.warnings[0])[0].field("code"), "audio_unavailable");
    }
    if (!c.system_runs) {
      EXPECT_EQ(log.events_named(c.warnings[0])[0].field("code"), "no_output_device");
      EXPECT_EQ(snapshot()["system_level"], 0.0);
    }
    Reply stopped = driver_->call("stop_recording");
    EXPECT_TRUE(stopped.ok) << stopped.value.dump();
  }
}

// The disk fills up under a running recording: the writer stops storing, and the recording ends
// as a stop ends it (what was stored is kept, the session finalized, the tray back to idle) with
// the reason in the snapshot until the next start.
TEST_F(RecordingCommandsTest, ARecordingTheWriterCannotStoreEndsAndTheSnapshotSaysWhy) {
  testing::CaptureLog log;
  const std::string id = start_ok();
  let_captures_run();
  // One byte below the floor, 314572799 as the hint below shows. A running recording may thus go
  // on far below the 2 GiB that a start requires.
  driver_->set_free_bytes(audio::kDiskFloorBytes - 1);
  backend_->break_stream();  // the reopen's boundary closes the open chunk now
  // Nobody calls a stop here: the program ends the recording by itself on another thread, so the
  // test can do no more than wait for the state to change.
  ASSERT_TRUE(wait_until([&] { return snapshot()["state"] == "idle"; }))
      << "the recording went on storing nothing";
  const Json s = snapshot();
  EXPECT_EQ(s["stop_error"], error_value("disk_full", "314572799"));
  EXPECT_EQ(s["microphone_level"], 0.0);
  EXPECT_EQ(s["system_level"], 0.0);
  EXPECT_EQ(session_state(id), "finalized");
  EXPECT_FALSE(audio::is_recording_active(driver_->recorder()));
  EXPECT_TRUE(recording_threads_gone());
  // Polled separately, because the tray may be told a little after the snapshot already says idle.
  EXPECT_TRUE(wait_until([&] {
    auto calls = driver_->shell().tray_recording_calls();
    return !calls.empty() && !calls.back();
  }));
  // One event gives the cause and the other is that of an ordinary stop. Exactly one of each shows
  // that the recording was ended once, through the usual path.
  EXPECT_EQ(log.count("recording_stopped_by_writer"), 1u);
  EXPECT_EQ(log.count("recording_stopped"), 1u);

  // The next recording starts afresh.
  driver_->set_free_bytes(kPlenty);
  start_ok();
  EXPECT_EQ(snapshot()["stop_error"], nullptr);
  EXPECT_TRUE(driver_->call("stop_recording").ok);
  // An ordinary stop must leave no reason behind; the member is for recordings that ended by
  // themselves.
  EXPECT_EQ(snapshot()["stop_error"], nullptr);
}

// The store busy with another statement of the program for longer than the snapshot may wait:
// the snapshot answers soon all the same, with the upload counts it read last.
TEST_F(RecordingCommandsTest, ASnapshotWhileTheStoreIsBusyAnswersSoonWithTheLastCounts) {
  const std::string id = start_ok();
  // High sequence numbers keep these hand-made chunks clear of the ones the running writer numbers
  // from 0.
  for (std::uint32_t sequence : {900u, 901u}) {
    NewChunk chunk{.id = Uuid::new_v4(),
                   .session_id = Uuid::parse_or_nil(id),
                   .start_monotonic_ns = 0,
                   .sample_count = 16000,
                   .size_bytes = 100,
                   .path = "/nowhere",
                   .sha256 = std::string(64, 'a'),
                   .sequence = sequence,
                   .duration_ms = 1000,
                   .channel = "system"};
    ASSERT_TRUE(insert_chunk_and_enqueue(driver_->db(), chunk));
  }
  // Marks one of the two entries as uploaded, so that total and done differ and a mix-up of the
  // two would be seen.
  exec("UPDATE upload_queue SET status = 'verified' WHERE rowid = (SELECT MIN(rowid) FROM upload_queue)");
  // These calls are part of the setup too: they make the snapshot read the counts it must fall
  // back on while the store is held.
  EXPECT_EQ(snapshot()["uploads_total"], 2);
  EXPECT_EQ(snapshot()["uploads_done"], 1);

  // As a statement that waits out the busy timeout behind another program's lock.
  std::promise<void> holding;
  // Sleeps inside with(), so the database stays occupied for 3 s. The promise is fulfilled from
  // within the callback, which guarantees that the store is already held when the snapshot is
  // asked for.
  std::thread holder([&] {
    (void)driver_->db().with([&](Conn&) {
      holding.set_value();
      std::this_thread::sleep_for(3s);
      return 0;
    });
  });
  holding.get_future().wait();
  const auto asked = std::chrono::steady_clock::now();
  const Json busy = snapshot();
  const auto took = std::chrono::steady_clock::now() - asked;
  // The holder is joined before the checks and the stop: the stop needs the store, and the time
  // has been taken already, so the wait does not count.
  holder.join();
  // Well under the 3 s of the holder, so the snapshot cannot have waited for the store to become
  // free.
  EXPECT_LT(took, 1s);
  EXPECT_EQ(busy["state"], "recording");
  EXPECT_EQ(busy["session_id"], id);
  EXPECT_EQ(busy["uploads_total"], 2);
  EXPECT_EQ(busy["uploads_done"], 1);
  EXPECT_TRUE(driver_->call("stop_recording").ok);
}

TEST_F(RecordingCommandsTest, TheSnapshotHasItsMembersInOrder) {
  // Almost no space, yet the idle snapshot below must say disk_warning false: the warning concerns
  // a running recording.
  driver_->set_free_bytes(1);
  const Json idle = snapshot();
  // Compared as text, since this fixes the order of the members, null against a missing member,
  // and 0.0 for levels against 0 for counts.
  EXPECT_EQ(idle.dump(),
            R"({"state":"idle","session_id":null,"meeting_id":null,"title":"","source":"",)"
            R"("elapsed_seconds":0,"started_at":null,"paused_total_ms":0,"paused_at":null,)"
            R"("microphone_level":0.0,"system_level":0.0,"microphone_silent_seconds":0,)"
            R"("system_silent_seconds":0,"chunks_written":0,"uploads_done":0,"uploads_total":0,)"
            R"("system_audio_fell_back":false,"audio_device_changed":false,)"
            R"("audio_device_recovering":false,"disk_warning":false,"stop_error":null})");

  driver_->set_free_bytes(kPlenty);
  start_ok();
  // One byte under the warning limit of 1258291200. The space is lowered after the start, which
  // would be refused with so little.
  driver_->set_free_bytes(1258291199);
  Json s = snapshot();
  std::vector<std::string> keys;
  for (const auto& [key, value] : s.items()) keys.push_back(key);
  std::vector<std::string> idle_keys;
  for (const auto& [key, value] : idle.items()) idle_keys.push_back(key);
  // Compares names and order but not values, so a member present in one state and missing in the
  // other is caught.
  EXPECT_EQ(keys, idle_keys);
  EXPECT_EQ(s["disk_warning"], true);
  driver_->set_free_bytes(1258291200);
  EXPECT_EQ(snapshot()["disk_warning"], false);
}

// The snapshot's upload counts, on a real store: counted once while nothing is written, and
// counted again after any row is written, for another session, and on a reopened connection.
TEST(UploadCountCache, CountsAgainOnlyAfterAWrite) {
  testing::TempDir dir;
  auto opened = open_database(dir.path());
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  Db& db = **opened;
  const auto run = [&](const std::string& sql) {
    auto done = db.with([&](Conn& conn) { return conn.execute_batch(sql); });
    ASSERT_TRUE(done.has_value()) << done.error().text();
  };
  run("INSERT INTO local_recording_sessions (id, state, source, started_monotonic_ns,"
      " started_wall_time) VALUES ('s1', 'recording', 'manual', 0, 'now'),"
      " ('s2', 'recording', 'manual', 0, 'now')");
  // Four chunks but two queue entries at first: the total must follow the queue and not the
  // chunks. c2 is queued later on.
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    run("INSERT INTO local_audio_chunks (id, session_id, channel, sequence, path,"
        " start_monotonic_ns, sample_count, duration_ms, sha256, size_bytes) VALUES ('c" + n +
        "', 's1', 'microphone', " + n + ", 'p', 0, 1, 1, 'h', 1)");
  }
  run("INSERT INTO upload_queue (id, session_id, chunk_id) VALUES ('q0', 's1', 'c0'),"
      " ('q1', 's1', 'c1')");

  UploadCountCache cache;
  const auto counts = [&](const std::string& session) {
    auto c = db.with([&](Conn& conn) { return cache.counts(conn, session); });
    EXPECT_TRUE(c.has_value());
    // A failed read gives a pair of the largest values, which cannot equal any count expected
    // here.
    return c ? std::pair(c->total, c->done) : std::pair(~0u, ~0u);
  };
  for (int i = 0; i < 10; ++i) EXPECT_EQ(counts("s1"), std::pair(2u, 0u));
  // Ten calls with nothing written in between cost a single count.
  EXPECT_EQ(cache.reads(), 1u);

  run("UPDATE upload_queue SET status = 'verified' WHERE id = 'q0'");
  EXPECT_EQ(counts("s1"), std::pair(2u, 1u));
  run("INSERT INTO upload_queue (id, session_id, chunk_id) VALUES ('q2', 's1', 'c2')");
  EXPECT_EQ(counts("s1"), std::pair(3u, 1u));
  EXPECT_EQ(counts("s1"), std::pair(3u, 1u));
  // The first count, one after the update and one after the insert make 3. The repeated call
  // before this line adds none.
  EXPECT_EQ(cache.reads(), 3u);

  // A write elsewhere may have touched the queue through a cascade: it counts again.
  run("DELETE FROM local_audio_chunks WHERE id = 'c2'");
  // Deleting chunk c2 takes its queue entry q2 with it, so the total goes from 3 to 2 although no
  // statement named the queue.
  EXPECT_EQ(counts("s1"), std::pair(2u, 1u));
  EXPECT_EQ(counts("s2"), std::pair(0u, 0u));
  // The fourth count follows the delete. The fifth is for s2: nothing was written since, but the
  // cached counts belong to s1 and must not be given for another session.
  EXPECT_EQ(cache.reads(), 5u);

  // A reopened connection starts its count of writes afresh: the cache does not take it for
  // the old one.
  auto reopened = db.reopen_in_place(nullptr, nullptr);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
  run("UPDATE upload_queue SET status = 'verified' WHERE id = 'q1'");
  // Both remaining entries are now verified. A cache that mistook the new connection's state for
  // the old one would still answer 1 done.
  EXPECT_EQ(counts("s1"), std::pair(2u, 2u));
  EXPECT_EQ(cache.reads(), 6u);
}

// The same rule seen through the whole snapshot: counts cached by one call must not hide what is
// written to the queue before the next.
TEST_F(RecordingCommandsTest, TheSnapshotsUploadCountsFollowTheQueue) {
  const std::string id = start_ok();
  EXPECT_EQ(snapshot()["uploads_total"], 0);
  // The chunks go in before the queue entries that refer to them, and use sequence 900 to stay
  // clear of the running recording's own chunks.
  exec("INSERT INTO local_audio_chunks (id, session_id, channel, sequence, path,"
       " start_monotonic_ns, sample_count, duration_ms, sha256, size_bytes) VALUES"
       " ('c0', '" + id + "', 'microphone', 900, 'p', 0, 1, 1, 'h', 1),"
       " ('c1', '" + id + "', 'system', 900, 'p', 0, 1, 1, 'h', 1)");
  exec("INSERT INTO upload_queue (id, session_id, chunk_id) VALUES ('q0', '" + id +
       "', 'c0'), ('q1', '" + id + "', 'c1')");
  Json s = snapshot();
  EXPECT_EQ(s["uploads_total"], 2);
  EXPECT_EQ(s["uploads_done"], 0);
  exec("UPDATE upload_queue SET status = 'verified' WHERE id = 'q1'");
  s = snapshot();
  EXPECT_EQ(s["uploads_total"], 2);
  EXPECT_EQ(s["uploads_done"], 1);
  EXPECT_TRUE(driver_->call("stop_recording").ok);
}

}  // namespace
}  // namespace tovelin::commands
