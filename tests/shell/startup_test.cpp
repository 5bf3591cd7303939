// Start-up on a real data directory, store and key file, with the recording shell and a fake
// data protector in place of the desktop.
#include "shell/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "core/audio_key.h"
#include "core/session_store.h"
#include "core/settings_store.h"
#include "support/capture_log.h"
#include "support/fake_data_protector.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"

namespace tovelin::shell {
namespace {

using testing::CaptureLog;
using testing::FakeDataProtector;
using testing::RecordingShell;
using testing::TempDir;

// Runs setup() against a StartupHost whose callbacks write their names into steps_, so a test can
// check the order of the stages and the point where a failed start stopped.
class StartupTest : public ::testing::Test {
 protected:
  StartupTest() : data_(dir_.path() / "data"), log_file_(desktop::spawn_detached, err_) {
    env_["TOVELIN_DATA_DIR"] = data_.string();
    host_.shell = &shell_;
    // Looks the name up in env_ at call time, so a test may change env_ after the fixture is built
    // and before it calls setup().
    host_.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env_.find(std::string(name));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    host_.log_file = &log_file_;
    // A new protector is made for each call, and protector_fails_ is read then, so a test can set
    // the flag in its body.
    host_.make_protector = [this]() -> std::unique_ptr<platform::DataProtector> {
      steps_.push_back("protector");
      auto p = std::make_unique<FakeDataProtector>();
      if (protector_fails_) p->set_protect_result(fail(AppError::encryption("no keyring")));
      return p;
    };
    // managed_ is a second owner of the state. A test that starts again on the same directory
    // resets it first, or the earlier state would still be alive.
    host_.manage_state = [this](std::shared_ptr<AppState> s) {
      steps_.push_back("state");
      managed_ = std::move(s);
    };
    host_.build_tray = [this]() -> Status {
      steps_.push_back("tray");
      return tray_result_;
    };
    // Compares with managed_, so this also fails if detection starts before the state has been
    // handed over.
    host_.start_detection = [this](std::shared_ptr<AppState> s) -> Status {
      steps_.push_back("detection");
      EXPECT_EQ(s, managed_) << "the thread gets the managed state";
      return {};
    };
    // Recorded as a step so that tests can see whether the desktop was asked at all.
    host_.desktop_prefers_dark = [this] {
      steps_.push_back("desktop_scheme");
      return desktop_dark_;
    };
  }
  ~StartupTest() override { std::fclose(err_); }

  // Settings go into the store before start-up opens it.
  void preset(std::string_view key, std::string_view value) {
    // setup() has not run yet, so the data directory may not exist.
    std::filesystem::create_directories(data_);
    // The handle is local to this helper and is gone before setup() opens the same store.
    auto db = open_database(data_);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(upsert_setting(**db, key, value).has_value());
  }

  // Keeps the calls in the order they were made and drops those for other windows.
  std::vector<std::string> main_calls() const {
    std::vector<std::string> out;
    for (const auto& c : shell_.window_calls()) {
      if (c.label == "main") out.push_back(c.call);
    }
    return out;
  }

  // Members are initialised in declaration order: dir_ has to stay above data_, and err_ above
  // log_file_, because each second one is built from the first.
  TempDir dir_;
  std::filesystem::path data_;
  std::FILE* err_ = std::tmpfile();
  desktop::FileLog log_file_;
  std::map<std::string, std::string> env_;
  RecordingShell shell_;
  StartupHost host_;
  std::vector<std::string> steps_;
  std::shared_ptr<AppState> managed_;
  bool protector_fails_ = false;
  Status tray_result_;
  std::optional<bool> desktop_dark_;
};

TEST_F(StartupTest, BringsEverythingUpInOrderAndShowsMain) {
  // Has to exist before setup() runs, or the events of the start would be missed.
  CaptureLog log;
  auto state = setup(host_);
  ASSERT_TRUE(state.has_value()) << state.error().text();
  EXPECT_EQ(*state, managed_);
  EXPECT_EQ((*state)->data_dir, data_);
  for (const char* entry : {"recordings", "logs", "audio.key", "tovelin.sqlite"}) {
    EXPECT_TRUE(std::filesystem::exists(data_ / entry)) << entry;
  }
  // "desktop_scheme" is absent because no theme preference is stored, and without one the desktop
  // is not asked.
  EXPECT_EQ(steps_, (std::vector<std::string>{"protector", "state", "tray", "detection"}));

  // The log file opened after the state was handed over and before the tray was built.
  auto ready = log.events_named("file_logging_ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].target, "tovelin_lib");
  EXPECT_TRUE(std::filesystem::exists(ready[0].field("path"))) << ready[0].field("path");

  // No autostart setting is stored, and absent counts as wanted.
  EXPECT_TRUE(shell_.autostart());
  EXPECT_EQ(shell_.window_theme("main"), std::optional<bool>(false));
  // The theme is set before the window is shown, so the title bar already has its colour when the
  // window appears.
  EXPECT_EQ(main_calls(), (std::vector<std::string>{"theme", "show", "unminimize", "focus"}));
  EXPECT_TRUE(shell_.window_visible("main"));
  EXPECT_FALSE(shell_.window_visible("widget"));
  EXPECT_FALSE(shell_.window_visible("detection"));
}

TEST_F(StartupTest, ASecondStartFindsTheSameKeyAndStore) {
  auto first = setup(host_);
  ASSERT_TRUE(first.has_value());
  // A copy, because the state that owns the key is released before the comparison.
  const AudioKey key = (*first)->audio_key();
  ASSERT_TRUE(upsert_setting(*(*first)->db, "probe", "kept").has_value());
  // Both owners, the returned pointer and managed_, have to let go so that the second start works
  // from the files and not beside a live first state.
  first->reset();
  managed_.reset();
  auto second = setup(host_);
  ASSERT_TRUE(second.has_value());
  // Equal keys show that the second start read audio.key back instead of making a new key.
  EXPECT_EQ((*second)->audio_key(), key);
  auto probe = get_setting_value(*(*second)->db, "probe");
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->value_or(""), "kept");
}

TEST_F(StartupTest, AKeyThatIsNotTheStoresIsSaidOncePerStartAndTheRightKeyOpensAgain) {
  std::vector<std::uint8_t> key_file;
  {
    auto first = setup(host_);
    ASSERT_TRUE(first.has_value()) << first.error().text();
    // This row ties the store to the first key through encryption_key_id. Without a session there
    // would be nothing for a different key to mismatch.
    const NewSession session{.id = Uuid::new_v4(), .server_meeting_id = std::nullopt, .title = "t",
                             .source = "manual", .entity_id = std::nullopt,
                             .started_monotonic_ns = 0, .started_wall_time = "now",
                             .encryption_key_id = audio_key_id((*first)->audio_key())};
    ASSERT_TRUE(insert_session(*(*first)->db, session).has_value());
    // Keeps the file's raw bytes, so the very same key file can be put back later.
    std::ifstream in(data_ / "audio.key", std::ios::binary);
    key_file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    managed_.reset();
  }
  auto mismatches = [](const CaptureLog& log) { return log.events_named("audio_key_mismatch"); };
  // audio.key gone: a new key is made, and the log says what it cannot open.
  std::filesystem::remove(data_ / "audio.key");
  {
    CaptureLog log;
    auto second = setup(host_);
    ASSERT_TRUE(second.has_value()) << second.error().text();
    auto said = mismatches(log);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].level, log::Level::kWarn);
    // The field counts the sessions the current key does not match, here the one inserted above.
    EXPECT_EQ(said[0].field("sessions"), "1");
    managed_.reset();
  }
  {
    // A new capture for each start, so the count covers this start alone. The key made by the
    // previous start is now in audio.key, and the session still carries the id of the first key.
    CaptureLog log;
    ASSERT_TRUE(setup(host_).has_value());
    EXPECT_EQ(mismatches(log).size(), 1u);  // again at the next start, still once
    managed_.reset();
  }
  // The right key back: nothing to say.
  std::ofstream(data_ / "audio.key", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(key_file.data()), static_cast<std::streamsize>(key_file.size()));
  // The temporary ofstream above closed at the end of its statement, so the restored bytes are in
  // the file before setup() reads it.
  CaptureLog log;
  ASSERT_TRUE(setup(host_).has_value());
  EXPECT_TRUE(mismatches(log).empty());
}

TEST_F(StartupTest, LeftoverStagingIsSweptAndTheStateKeepsItsProtector) {
  // Covers both shapes of leftover: a file inside a subfolder of import_staging, and a file
  // directly in http_upload_buffers.
  for (const char* folder : {"import_staging/a", "http_upload_buffers"}) {
    std::filesystem::create_directories(data_ / folder);
  }
  std::ofstream(data_ / "import_staging" / "a" / "audio.wav") << "unsealed";
  std::ofstream(data_ / "http_upload_buffers" / "b") << "unsealed";
  auto state = setup(host_);
  ASSERT_TRUE(state.has_value()) << state.error().text();
  // is_empty throws for a path that does not exist, so this also requires the staging folder
  // itself to remain after the sweep.
  EXPECT_TRUE(std::filesystem::is_empty(data_ / "import_staging"));
  EXPECT_TRUE(std::filesystem::is_empty(data_ / "http_upload_buffers"));
  EXPECT_NE((*state)->key_protector, nullptr);
}

TEST_F(StartupTest, WhatStartUpCreatesIsTheUsersAloneWhateverTheUmask) {
  struct Case {
    std::string name;
    mode_t umask;
    bool data_dir_exists;  // a folder the user made and named
  };
  const std::vector<Case> cases = {
      {"fresh, open umask", 0, false},
      {"fresh, usual umask", 022, false},
      {"the user's own folder", 022, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the folder name, which keeps the rows from sharing files.
    const std::filesystem::path data = dir_.path() / c.name;
    env_["TOVELIN_DATA_DIR"] = data.string();
    if (c.data_dir_exists) {
      std::filesystem::create_directories(data);
      // Set explicitly because the mode from create_directories depends on the umask the tests run
      // under.
      std::filesystem::permissions(data, std::filesystem::perms(0755),
                                   std::filesystem::perm_options::replace);
    }
    // Each row gets its own log object, so its file opens under that row's data directory. host_
    // points at this local only until the end of the row, where log_file_ is put back before the
    // local is destroyed.
    desktop::FileLog log_file(desktop::spawn_detached, err_);
    host_.log_file = &log_file;
    // The umask belongs to the whole process. It is restored right after setup(), ahead of the
    // first ASSERT, so that a failing row cannot leave it changed for later tests.
    const mode_t saved = ::umask(c.umask);
    auto state = setup(host_);
    ::umask(saved);
    ASSERT_TRUE(state.has_value()) << state.error().text();
    auto mode = [](const std::filesystem::path& p) {
      return static_cast<unsigned>(std::filesystem::status(p).permissions());
    };
    // A folder the user already had keeps its 0755, while one made by start-up is 0700. By default
    // a new directory would get 0777 under umask 0 and 0755 under 022, so 0700 has to be asked
    // for.
    EXPECT_EQ(mode(data), c.data_dir_exists ? 0755u : 0700u);
    EXPECT_EQ(mode(data / "recordings"), 0700u);
    EXPECT_EQ(mode(data / "logs"), 0700u);
    EXPECT_EQ(mode(data / "audio.key"), 0600u);
    EXPECT_EQ(mode(data / "tovelin.sqlite"), 0600u);
    // A write makes sure the -wal and -shm files exist. The usual umask is back by now, and SQLite
    // gives these files the permissions of the database file.
    ASSERT_TRUE(upsert_setting(*(*state)->db, "probe", "x").has_value());
    EXPECT_EQ(mode(data / "tovelin.sqlite-wal"), 0600u);
    EXPECT_EQ(mode(data / "tovelin.sqlite-shm"), 0600u);
    std::size_t logs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(data / "logs")) {
      EXPECT_EQ(mode(entry.path()), 0600u) << entry.path();
      ++logs;
    }
    // Guards the loop above, which would pass without checking anything if the folder were empty.
    EXPECT_EQ(logs, 1u);
    host_.log_file = &log_file_;
    managed_.reset();
  }
}

TEST_F(StartupTest, AFailedMigrationEndsStartUpBeforeTheTrayAndTheDetectionThread) {
  std::filesystem::create_directories(data_);
  // Plain text lacks the SQLite header, so the file exists but cannot be used as a database.
  std::ofstream(data_ / "tovelin.sqlite") << "this is not a database file, not at all";
  auto state = setup(host_);
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().kind(), ErrorKind::kDatabase);
  // The key is prepared before the store is opened, so "protector" is recorded, and the state is
  // never handed over.
  EXPECT_EQ(steps_, std::vector<std::string>{"protector"});
  EXPECT_FALSE(shell_.window_visible("main"));
  EXPECT_TRUE(shell_.window_calls().empty());
}

TEST_F(StartupTest, AKeyThatCannotBeProtectedEndsStartUpBeforeTheStore) {
  // The directory is fresh and has no audio.key, so start-up has to protect a new key, and that is
  // the call that fails.
  protector_fails_ = true;
  auto state = setup(host_);
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().kind(), ErrorKind::kEncryption);
  EXPECT_FALSE(std::filesystem::exists(data_ / "tovelin.sqlite"));
  EXPECT_EQ(steps_, std::vector<std::string>{"protector"});
}

TEST_F(StartupTest, AFailingLogFileDoesNotStopStartUp) {
  // A folder where today's file should be: the open fails.
  std::filesystem::create_directories(desktop::log_file_path(data_, std::chrono::system_clock::now()));
  CaptureLog log;
  auto state = setup(host_);
  ASSERT_TRUE(state.has_value()) << state.error().text();
  // The same steps as in a normal start: the failure is logged and nothing is skipped.
  EXPECT_EQ(steps_, (std::vector<std::string>{"protector", "state", "tray", "detection"}));
  auto failed = log.events_named("file_logging_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::kError);
  EXPECT_EQ(failed[0].target, "tovelin_lib");
  EXPECT_FALSE(failed[0].field("error").empty());
  EXPECT_TRUE(shell_.window_visible("main"));
}

TEST_F(StartupTest, ATrayThatCannotBeBuiltEndsStartUpBeforeDetection) {
  tray_result_ = fail(AppError::internal("tray: cannot create the item"));
  auto state = setup(host_);
  ASSERT_FALSE(state.has_value());
  // The state had already been handed over when the tray failed. The main window stays hidden
  // because showing it comes after the tray.
  EXPECT_EQ(steps_, (std::vector<std::string>{"protector", "state", "tray"}));
  EXPECT_FALSE(shell_.window_visible("main"));
}

TEST_F(StartupTest, ARelativeDataDirectoryEndsStartUpAndCreatesNothing) {
  env_["TOVELIN_DATA_DIR"] = "relative-data";
  auto state = setup(host_);
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().kind(), ErrorKind::kStorage);
  // Even the protector is not made, so the directory is resolved before anything else.
  EXPECT_TRUE(steps_.empty());
  EXPECT_FALSE(std::filesystem::exists("relative-data"));
}

TEST_F(StartupTest, OnlyAnExactFalseTurnsStartAtLoginOff) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"true", true}, {"False", true}, {"0", true}, {"false", false}};
  for (const auto& [value, enabled] : cases) {
    SCOPED_TRACE(value.value_or("<none>"));
    // A new directory for each row, so a setting stored by one row cannot reach the next.
    TempDir fresh;
    data_ = fresh.path() / "d";
    env_["TOVELIN_DATA_DIR"] = data_.string();
    if (value) preset("general.autostart", *value);
    (void)shell_.set_autostart(!enabled);
    ASSERT_TRUE(setup(host_).has_value());
    // The switch was put to the opposite value before setup(), so a match shows that start-up
    // wrote it. For "false" it went from on to off.
    EXPECT_EQ(shell_.autostart(), enabled);
  }
}

TEST_F(StartupTest, StartsHiddenOnlyForAnExactTrueOrAPresentVariable) {
  struct Case {
    std::optional<std::string> setting;
    std::optional<std::string> variable;
    bool hidden;
  };
  // In the last row both texts are "false" and the window is still hidden, since the variable
  // counts by being present and not by its text.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false}, {"true", std::nullopt, true},
      {"TRUE", std::nullopt, false},       {"1", std::nullopt, false},
      {std::nullopt, "", true},            {std::nullopt, "0", true},
      {"false", "false", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("<none>") + " / " + c.variable.value_or("<unset>"));
    TempDir fresh;
    data_ = fresh.path() / "d";
    env_["TOVELIN_DATA_DIR"] = data_.string();
    // env_ lasts across the rows, so a variable left from an earlier row would hide the window
    // here too.
    env_.erase("TOVELIN_START_MINIMIZED");
    if (c.variable) env_["TOVELIN_START_MINIMIZED"] = *c.variable;
    if (c.setting) preset("general.startMinimized", *c.setting);
    // A new shell for each row, so that a window shown by an earlier row is not still counted as
    // visible.
    RecordingShell shell;
    host_.shell = &shell;
    ASSERT_TRUE(setup(host_).has_value());
    EXPECT_EQ(shell.window_visible("main"), !c.hidden);
  }
}

TEST_F(StartupTest, TheTitleBarFollowsThePreferenceAndForSystemTheDesktop) {
  struct Case {
    std::optional<std::string> preference;
    std::optional<bool> desktop_dark;
    bool dark;
    bool asks_desktop;
  };
  const Case cases[] = {
      {std::nullopt, true, false, false}, {"dark", false, true, false},
      {"light", true, false, false},      {"system", true, true, true},
      {"system", false, false, true},     {"system", std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preference.value_or("<none>"));
    TempDir fresh;
    data_ = fresh.path() / "d";
    env_["TOVELIN_DATA_DIR"] = data_.string();
    if (c.preference) preset("themePreference", *c.preference);
    desktop_dark_ = c.desktop_dark;
    // steps_ collects over all rows, and the count below is for this row alone.
    steps_.clear();
    RecordingShell shell;
    host_.shell = &shell;
    ASSERT_TRUE(setup(host_).has_value());
    EXPECT_EQ(shell.window_theme("main"), std::optional<bool>(c.dark));
    // Fixed preferences and a missing one must not ask the desktop. "system" asks exactly once,
    // even when the answer is unknown.
    EXPECT_EQ(std::ranges::count(steps_, "desktop_scheme"), c.asks_desktop ? 1 : 0);
  }
}

}  // namespace
}  // namespace tovelin::shell
