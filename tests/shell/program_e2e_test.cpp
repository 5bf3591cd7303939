// The program itself under Xvfb and the private session bus: start-up with its data directory,
// key, store, file log, tray and detection thread; the window-close rule; the second start; and
// the one exit route (quit_app, a close that goes ahead, SIGTERM, SIGINT, SIGHUP).
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "core/db.h"
#include "core/settings_store.h"
#include "program_fixture.h"
#include "tray_host_stub.h"

namespace tovelin::testing {
namespace {

using namespace std::chrono_literals;

// The tray's answer and the page object are all that started() waits for, so the window and the
// detection thread, which may come later, are polled for instead of checked once.
TEST_F(ProgramTest, StartsWithItsDataDirectoryKeyStoreTrayAndDetectionThreadAndShowsMain) {
  auto host = start();
  ASSERT_TRUE(started(*host)) << host->output();
  for (const char* entry : {"audio.key", "tovelin.sqlite", "recordings", "logs"}) {
    EXPECT_TRUE(std::filesystem::exists(data_dir() / entry)) << entry;
  }
  // It begins as false so that an empty logs folder fails the test too.
  bool log_file = false;
  for (const auto& f : std::filesystem::directory_iterator(data_dir() / "logs")) {
    std::ifstream in(f.path());
    std::string first;
    std::getline(in, first);
    log_file = f.path().filename().string().starts_with("tovelin-") &&
               first.starts_with("==== file logging started ");
  }
  EXPECT_TRUE(log_file);
  EXPECT_TRUE(wait_until([&] { return main_visible(*host); })) << host->output();
  EXPECT_TRUE(wait_until([&] { return has_thread(host->pid(), kDetectionComm); }));
  auto tray = host->request({{"op", "tray"}});
  ASSERT_TRUE(tray.ok);
  EXPECT_EQ(tray.value["id"], "tovelin-tray");
  EXPECT_EQ(tray.value["items"][0]["text"], "לא מתעד");
  EXPECT_TRUE(host->wait_for_output("file_logging_ready"));

  auto version = host->eval("main", "return await window.__TOVELIN__.invoke('app_version');");
  EXPECT_EQ(version.value, "0.1.0");
}

TEST_F(ProgramTest, StaysHiddenWhenAskedToStartMinimized) {
  struct Case {
    std::vector<std::string> extra;
    std::optional<std::string> setting;
  };
  // The two ways to ask for a hidden start: the environment variable, here with nothing after its
  // equals sign, and the stored setting with no variable at all.
  const Case cases[] = {{{"TOVELIN_START_MINIMIZED="}, std::nullopt}, {{}, "true"}};
  for (const auto& c : cases) {
    // Each case gets a fresh root, so no setting or file carries over. It is declared before the
    // host and so outlives it: the folder is removed only after the process has ended.
    TempDir root;
    env_.root = root.path();
    env_.extra = c.extra;
    if (c.setting) {
      // The path is built from this case's root, because data_dir() still points into the
      // fixture's own folder.
      const auto dir = root.path() / "data" / "Tovelin";
      std::filesystem::create_directories(dir);
      auto db = open_database(dir);
      ASSERT_TRUE(db.has_value());
      ASSERT_TRUE(upsert_setting(**db, "general.startMinimized", *c.setting).has_value());
    }
    auto host = start();
    ASSERT_TRUE(started(*host)) << host->output();
    // Checked once and without waiting, as start-up is over by now and main must not have been
    // shown.
    EXPECT_FALSE(main_visible(*host));
    EXPECT_TRUE(has_thread(host->pid(), kDetectionComm) ||
                wait_until([&] { return has_thread(host->pid(), kDetectionComm); }));
  }
}

TEST_F(ProgramTest, ClosingMainHidesItToTheTrayAndTheTrayStillReachesIt) {
  // A tray host of the test's own shows the icon, so the close may hide main.
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  // The order of declaration matters at the end of the test: the host is stopped first, then the
  // tray stub, then the bus.
  TrayHostStub tray;
  ASSERT_TRUE(tray.ready());
  auto host = start();
  ASSERT_TRUE(started(*host));
  ASSERT_TRUE(wait_until([&] { return main_visible(*host); }));
  // The listener has to be in place before the close, or the event could pass unseen.
  listen(*host, "tovelin://hidden-to-tray");
  ASSERT_TRUE(host->eval("main", "await window.__TOVELIN__.window.close(); return true;").ok);
  EXPECT_TRUE(wait_until([&] { return !main_visible(*host); }));
  // Asking for exactly one delivery means a second one that arrives early fails the wait as well.
  EXPECT_TRUE(wait_until([&] { return received(*host, "tovelin://hidden-to-tray").size() == 1; }));
  EXPECT_EQ(received(*host, "tovelin://hidden-to-tray")[0], Json(nullptr));
  // The page is still there for the tray and the commands.
  auto shown = host->eval("main", "await window.__TOVELIN__.invoke('show_main_window'); return true;");
  EXPECT_TRUE(shown.ok);
  EXPECT_TRUE(wait_until([&] { return main_visible(*host); }));
}

TEST_F(ProgramTest, AClosedMainWithCloseToTrayOffEndsTheProgram) {
  // The setting is written before the program starts, so that it is already stored when the
  // program opens its data folder.
  preset("general.closeToTray", "false");
  auto host = start();
  ASSERT_TRUE(started(*host));
  (void)host->eval("main", "await window.__TOVELIN__.window.close(); return true;");
  // A timeout gives no value and death by a signal gives 128 or more, so only a regular exit with
  // code 0 passes.
  EXPECT_EQ(host->wait_exit(60s), std::optional<int>(0)) << host->output();
}

TEST_F(ProgramTest, QuitAppEndsTheProgramWithZero) {
  auto host = start();
  ASSERT_TRUE(started(*host));
  // The program may be gone before the evaluation's own answer could come back.
  (void)host->eval("main", "window.__TOVELIN__.invoke('quit_app'); return true;");
  EXPECT_EQ(host->wait_exit(60s), std::optional<int>(0)) << host->output();
}

TEST_F(ProgramTest, TerminationSignalsGoThroughTheExitRequest) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    TempDir root;
    env_.root = root.path();
    auto host = start();
    ASSERT_TRUE(started(*host));
    ASSERT_EQ(::kill(host->pid(), sig), 0);
    // A signal that simply killed the program would show here as 143 for SIGTERM, 130 for SIGINT
    // or 129 for SIGHUP.
    EXPECT_EQ(host->wait_exit(60s), std::optional<int>(0)) << host->output();
    // The log line shows that the program handled the signal itself; the log file can still be
    // read after the exit.
    EXPECT_NE(host->output().find("exit_signal_received"), std::string::npos);
  }
}

TEST_F(ProgramTest, ASecondStartRevealsMainHandsOverItsArgumentsAndExitsZero) {
  // The first program starts hidden, so that main becoming visible later can be put down to the
  // second start.
  env_.extra = {"TOVELIN_START_MINIMIZED=1"};
  auto first = start();
  ASSERT_TRUE(started(*first));
  ASSERT_FALSE(main_visible(*first));
  listen(*first, "tovelin://second-instance");
  // The same env_ gives both programs the same folders. It is built directly, not with start(),
  // because start() expects a control connection and this process is meant to hand over and exit.
  HostProcess second(env_, {"tovelin://auth/verify?code=abc&next=1", "--x"}, false);
  EXPECT_EQ(second.wait_exit(60s), std::optional<int>(0)) << second.output();
  EXPECT_TRUE(wait_until([&] { return main_visible(*first); }));
  EXPECT_TRUE(wait_until([&] { return received(*first, "tovelin://second-instance").size() == 1; }));
  // The payload holds the arguments in their order, without the program's own name. Two plain
  // strings in braces make a JSON array, not an object.
  EXPECT_EQ(received(*first, "tovelin://second-instance")[0],
            Json({"tovelin://auth/verify?code=abc&next=1", "--x"}));
}

// A recording started through the page on the test PulseAudio daemon: closing main only hides
// it, an exit by quit_app or SIGTERM leaves the session `recording` with its chunks stored, and
// the next start offers it for recovery.
TEST_F(ProgramTest, ARecordingSurvivesTheCloseAndIsLeftRecoverableByEitherExit) {
  // A tray host of the test's own shows the icon, so the close may hide main.
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  TrayHostStub tray;
  ASSERT_TRUE(tray.ready());
  // PULSE_SERVER names the daemon to record from, and HostEnvironment passes it on to the program.
  // Without it a client would look for the user's own sound server.
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run the tests through scripts/with-test-services";
  for (bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "quit_app");
    TempDir root;
    env_.root = root.path();
    auto host = start();
    ASSERT_TRUE(started(*host)) << host->output();
    auto id = host->eval("main", "return await window.__TOVELIN__.invoke('start_recording', "
                                 "{request: {source: 'manual', title: 'Weekly'}});");
    // The id must be a string, as it is the key for both database queries and for the comparison
    // after the restart.
    ASSERT_TRUE(id.ok && id.value.is_string()) << id.value.dump() << host->output();
    ASSERT_TRUE(host->eval("main", "await window.__TOVELIN__.window.close(); return true;").ok);
    EXPECT_TRUE(wait_until([&] { return !main_visible(*host); }));
    auto snapshot = host->eval("main", "return await window.__TOVELIN__.invoke('recording_snapshot');");
    ASSERT_TRUE(snapshot.ok) << snapshot.value.dump();
    EXPECT_EQ(snapshot.value["state"], "recording");
    // Enough audio for a first chunk to close on each channel.
    ASSERT_TRUE(host->wait_for_output("chunk_persisted", 60s)) << host->output();
    if (by_signal) {
      ASSERT_EQ(::kill(host->pid(), SIGTERM), 0);
    } else {
      (void)host->eval("main", "window.__TOVELIN__.invoke('quit_app'); return true;");
    }
    // The exit has to be complete before the test opens the database, so that the rows read below
    // are what the program finally left behind.
    ASSERT_EQ(host->wait_exit(60s), std::optional<int>(0)) << host->output();
    EXPECT_NE(host->output().find("recording_suspended_for_exit"), std::string::npos);

    auto db = open_database(root.path() / "data" / "Tovelin");
    ASSERT_TRUE(db.has_value());
    auto state = (*db)->with([&](Conn& c) {
      return c.query_one("SELECT state FROM local_recording_sessions WHERE id = ?1",
                         {id.value.get<std::string>()}, [](const Row& row) { return row.text(0); });
    });
    // Two layers are checked: the outer one says whether the query worked, the inner one whether
    // it found a row.
    ASSERT_TRUE(state.has_value() && state->has_value());
    // The row must not be marked as finished by the exit, as an unfinished session is what the
    // next start is expected to offer.
    EXPECT_EQ(**state, "recording");
    auto chunks = (*db)->with([&](Conn& c) {
      return c.query_one("SELECT COUNT(*) FROM local_audio_chunks WHERE session_id = ?1",
                         {id.value.get<std::string>()}, [](const Row& row) { return row.integer(0); });
    });
    ASSERT_TRUE(chunks.has_value() && chunks->has_value());
    EXPECT_GE(**chunks, 1);
    // Lets go of the test's own database handle before the next program opens the same folder. The
    // chunk count was copied out and is still used below.
    db->reset();

    // The next start offers the session for recovery, with its stored chunks intact.
    auto next = start();
    ASSERT_TRUE(started(*next)) << next->output();
    auto offered = next->eval("main", "return await window.__TOVELIN__.invoke('find_recoverable_sessions');");
    ASSERT_TRUE(offered.ok && offered.value.is_array()) << offered.value.dump();
    // The root is new in each round, so this round's session is the only one there can be.
    ASSERT_EQ(offered.value.size(), 1u) << offered.value.dump();
    EXPECT_EQ(offered.value[0]["session"]["id"], id.value);
    // Every stored chunk must count as valid: with 2 rows in the table, valid_chunks has to be 2
    // and corrupt_chunks 0.
    EXPECT_EQ(offered.value[0]["valid_chunks"].get<std::int64_t>(), **chunks);
    EXPECT_EQ(offered.value[0]["corrupt_chunks"], 0);
    (void)next->eval("main", "window.__TOVELIN__.invoke('quit_app'); return true;");
    ASSERT_EQ(next->wait_exit(60s), std::optional<int>(0)) << next->output();
  }
}

TEST_F(ProgramTest, ARelativeDataDirectoryEndsStartUpWithAClearMessage) {
  for (std::string_view value : {"relative/data", "./x"}) {
    TempDir root;
    env_.root = root.path();
    env_.extra = {"TOVELIN_DATA_DIR=" + std::string(value)};
    // No control socket is asked for, because start-up is expected to fail and start() would
    // report the missing connection as an error.
    HostProcess host(env_, {}, false);
    auto code = host.wait_exit(60s);
    ASSERT_TRUE(code.has_value());
    // Death by a signal is also not 0, for example 134 after an abort, so the message checked next
    // is what shows a deliberate refusal.
    EXPECT_NE(*code, 0);
    EXPECT_NE(host.output().find("TOVELIN_DATA_DIR must be an absolute path"), std::string::npos)
        << host.output();
  }
}

TEST_F(ProgramTest, AnEmptyDataDirectoryVariableCountsAsUnset) {
  env_.extra = {"TOVELIN_DATA_DIR="};
  auto host = start();
  ASSERT_TRUE(started(*host)) << host->output();
  // The key file under the XDG data folder shows that the program fell back to its usual place.
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "audio.key"));
}

}  // namespace
}  // namespace tovelin::testing
