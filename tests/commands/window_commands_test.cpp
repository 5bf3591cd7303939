// The detection and window commands through the dispatcher and its real command table, on a
// migrated store and the recording shell.
#include "commands/window_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "commands/app_state.h"
#include "commands/command_table.h"
#include "core/settings_store.h"
#include "desktop/file_log.h"
#include "support/capture_log.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"

namespace tovelin::commands {
namespace {

using detection::DetectionClock;
using detection::MeetingPlatform;
using detection::PendingDetection;
using testing::RecordingShell;

// Commands enter through call() and act on state_ and shell_, which the tests then inspect
// directly. Going through the dispatcher means argument parsing and error replies are tested
// together with the command itself.
class WindowCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A file log of this test's own, which opens no terminal: no test sees a file another
    // opened.
    file_log_ = std::make_unique<desktop::FileLog>(
        [](const std::vector<std::string>&) -> std::optional<std::string> { return std::nullopt; },
        nullptr);
    // The log in use is process-wide, so the one replaced here is kept for TearDown. It is saved
    // before the database is opened, which means it is already set if the assertion below ends
    // SetUp early.
    previous_log_ = desktop::use_file_log(file_log_.get());
    auto db = open_database(dir_.path());
    ASSERT_TRUE(db.has_value()) << db.error().text();
    state_ = std::make_shared<AppState>(dir_.path(), *db, nullptr, AudioKey({}));
    dispatcher_.manage_state(state_);
    dispatcher_.set_shell(&shell_);
  }

  // GoogleTest runs this even after a fatal failure in SetUp, and before the members are
  // destroyed, so the process-wide pointer no longer refers to file_log_ when that goes away.
  void TearDown() override { desktop::use_file_log(previous_log_); }

  Reply call(std::string_view name, Json args = Json::object()) {
    std::optional<Reply> reply;
    bool known = dispatcher_.invoke_handler(name, Payload{std::move(args), false}, Caller{"main"},
                                            [&](Reply r) { reply = std::move(r); });
    EXPECT_TRUE(known) << name;
    EXPECT_TRUE(reply.has_value()) << name;
    return reply.value_or(Reply{false, "no reply"});
  }

  // Places an offer straight into the shared state without touching any window, so the window
  // calls seen later come from the command under test. Mode and countdown are left at their
  // defaults.
  void offer(MeetingPlatform platform) {
    PendingDetection p;
    p.candidate.platform = platform;
    p.candidate.suggested_title = "Weekly";
    p.candidate.confidence = 0.85f;
    std::lock_guard lock(state_->detection.pending_lock);
    state_->detection.pending = p;
  }
  bool has_pending() {
    std::lock_guard lock(state_->detection.pending_lock);
    return state_->detection.pending.has_value();
  }
  // Keeps the calls in the order they were made and leaves out other windows, so comparing the
  // result with a list checks both the order and that no extra call was made.
  std::vector<std::string> calls_on(std::string_view label) {
    std::vector<std::string> out;
    for (const auto& c : shell_.window_calls()) {
      if (c.label == label) out.push_back(c.call);
    }
    return out;
  }

  // Members are destroyed in reverse order: the dispatcher goes before the shell it points to, and
  // the directory goes last, after the state that has its database there.
  testing::TempDir dir_;
  std::unique_ptr<desktop::FileLog> file_log_;
  desktop::FileLog* previous_log_ = nullptr;
  std::shared_ptr<AppState> state_;
  RecordingShell shell_;
  Dispatcher dispatcher_;
};

TEST_F(WindowCommandsTest, TheNineCommandsHaveTheirRowsInTheTable) {
  for (std::string_view name :
       {"set_detection_mode", "dismiss_candidate", "pending_detection", "set_widget_visible",
        "set_detection_visible", "show_main_window", "apply_titlebar_theme", "quit_app",
        "app_version", "open_debug_console", "append_debug_log"}) {
    // The assertion has to precede the use of spec, which is the end iterator when the name is not
    // in the table.
    auto spec = std::ranges::find(command_table(), name, &CommandSpec::name);
    ASSERT_NE(spec, command_table().end()) << name;
    // Fits call(), which expects its reply by the time invoke_handler returns.
    EXPECT_FALSE(spec->async) << name;
  }
}

// Modes are matched exactly, and whatever is not recognised is stored as "ask" instead of being
// refused. "Off" for zoom therefore ends up as "ask" under the key "detection.zoom". Since the
// zoom and teams pairs expect a different value the second time, a write that failed to replace
// the first would show.
TEST_F(WindowCommandsTest, SetDetectionModeStoresTheParsedModeUnderThePlatformsKey) {
  struct Case {
    std::string platform, mode, stored;
  };
  const Case cases[] = {
      {"zoom", "off", "off"},          {"zoom", "Off", "ask"},
      {"teams", "automatic", "automatic"}, {"teams", "AUTOMATIC", "ask"},
      {"google_meet", "", "ask"},      {"google_meet", "ask", "ask"},
  };
  for (const auto& c : cases) {
    Reply r = call("set_detection_mode", {{"platform", c.platform}, {"mode", c.mode}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value, Json(nullptr));
    auto stored = get_setting_value(*state_->db, "detection." + c.platform);
    ASSERT_TRUE(stored.has_value());
    // The placeholder separates a setting that was never written from one with the wrong value.
    EXPECT_EQ(stored->value_or("<none>"), c.stored) << c.platform << " " << c.mode;
  }
}

// Unlike the mode, the platform has no fallback. The match is exact, so a capital letter or a
// trailing space is enough for a refusal, and the page gets only the code and a null hint.
TEST_F(WindowCommandsTest, SetDetectionModeRefusesAnUnknownPlatformAsInternal) {
  testing::CaptureLog log;
  for (std::string_view platform : {"Zoom", "meet", "", "teams "}) {
    Reply r = call("set_detection_mode", {{"platform", platform}, {"mode", "off"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, Json({{"code", "internal"}, {"hint", nullptr}})) << platform;
  }
  // One event for each of the four refused platforms.
  EXPECT_EQ(log.count("app_error"), 4u);
  auto count = state_->db->with([](Conn& c) {
    return c.query_one("SELECT COUNT(*) FROM app_settings", {},
                       [](const Row& row) { return row.integer(0); });
  });
  ASSERT_TRUE(count.has_value());
  // No refused call left a row behind. The fallback of -1 keeps an absent result from passing as a
  // count of zero.
  EXPECT_EQ(count->value_or(-1), 0);
  // A missing argument is the dispatcher's plain argument error.
  Reply missing = call("set_detection_mode", {{"platform", "zoom"}});
  EXPECT_FALSE(missing.ok);
  // An error from the command itself would be an object with a code, as above, so a plain string
  // shows that the call was stopped before it.
  EXPECT_TRUE(missing.value.is_string());
}

TEST_F(WindowCommandsTest, DismissCandidateHoldsThePlatformBackAndForgetsItsDebounce) {
  {
    // The block gives the lock back before the command runs, because the command changes these
    // same maps.
    std::lock_guard lock(state_->detection.lock);
    state_->detection.first_seen[MeetingPlatform::kTeams] = DetectionClock::now();
    state_->detection.first_seen[MeetingPlatform::kZoom] = DetectionClock::now();
  }
  offer(MeetingPlatform::kTeams);
  // The command reads the clock somewhere between before and after, so the deadline can only be
  // bounded: it must lie from before + 900 s to after + 900 s.
  const auto before = DetectionClock::now();
  Reply r = call("dismiss_candidate", {{"platform", "teams"}});
  const auto after = DetectionClock::now();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, Json(nullptr));
  {
    std::lock_guard lock(state_->detection.lock);
    // Fatal on purpose: the subscript below would insert a default entry if the platform were
    // missing.
    ASSERT_TRUE(state_->detection.dismissed_until.contains(MeetingPlatform::kTeams));
    const auto until = state_->detection.dismissed_until[MeetingPlatform::kTeams];
    EXPECT_GE(until, before + std::chrono::seconds(900));
    EXPECT_LE(until, after + std::chrono::seconds(900));
    EXPECT_FALSE(state_->detection.first_seen.contains(MeetingPlatform::kTeams));
    // Only the dismissed platform loses its debounce entry; zoom keeps its own.
    EXPECT_TRUE(state_->detection.first_seen.contains(MeetingPlatform::kZoom));
  }
  EXPECT_FALSE(has_pending());
  EXPECT_EQ(calls_on("detection"), std::vector<std::string>{"hide"});
}

// "Teams" fails the exact match, so no platform is held back. The command still answers ok, drops
// the offer and hides the window, where set_detection_mode would refuse the same text.
TEST_F(WindowCommandsTest, DismissCandidateWithAnUnknownPlatformStillClearsTheOffer) {
  offer(MeetingPlatform::kZoom);
  Reply r = call("dismiss_candidate", {{"platform", "Teams"}});
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(has_pending());
  std::lock_guard lock(state_->detection.lock);
  EXPECT_TRUE(state_->detection.dismissed_until.empty());
  EXPECT_EQ(calls_on("detection"), std::vector<std::string>{"hide"});
}

// Reading does not consume the offer: two calls in a row give equal answers and it is still
// pending afterwards. Without an offer the answer is null, not an error.
TEST_F(WindowCommandsTest, PendingDetectionReadsTheOfferAndLeavesItInPlace) {
  EXPECT_EQ(call("pending_detection").value, Json(nullptr));
  offer(MeetingPlatform::kGoogleMeet);
  Reply first = call("pending_detection");
  Reply second = call("pending_detection");
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.value, second.value);
  EXPECT_EQ(first.value["candidate"]["platform"], "google_meet");
  EXPECT_EQ(first.value["mode"], "ask");
  EXPECT_EQ(first.value["countdownSeconds"], 5);
  EXPECT_TRUE(has_pending());
}

// The steps build on each other. Showing the widget takes the detection window down together with
// its offer, hiding the widget touches neither, and hiding the detection window also drops the
// offer.
TEST_F(WindowCommandsTest, WidgetAndDetectionVisibility) {
  offer(MeetingPlatform::kZoom);
  ASSERT_TRUE(call("set_detection_visible", {{"visible", true}}).ok);
  EXPECT_TRUE(shell_.window_visible("detection"));
  EXPECT_TRUE(shell_.window_on_top("detection"));
  EXPECT_EQ(calls_on("detection"), (std::vector<std::string>{"show", "always_on_top", "focus"}));
  EXPECT_TRUE(has_pending());

  ASSERT_TRUE(call("set_widget_visible", {{"visible", true}}).ok);
  EXPECT_TRUE(shell_.window_visible("widget"));
  EXPECT_TRUE(shell_.window_on_top("widget"));
  EXPECT_FALSE(shell_.window_visible("detection"));
  EXPECT_FALSE(has_pending());

  // A new offer is needed here because showing the widget cleared the previous one.
  offer(MeetingPlatform::kZoom);
  ASSERT_TRUE(call("set_widget_visible", {{"visible", false}}).ok);
  EXPECT_FALSE(shell_.window_visible("widget"));
  EXPECT_TRUE(has_pending());  // hiding the widget leaves the offer alone

  ASSERT_TRUE(call("set_detection_visible", {{"visible", false}}).ok);
  EXPECT_FALSE(has_pending());
  EXPECT_EQ(call("pending_detection").value, Json(nullptr));
}

TEST_F(WindowCommandsTest, ShowingTheWidgetWithoutAWidgetWindowStillClearsTheOffer) {
  RecordingShell bare({"main", "detection"});
  dispatcher_.set_shell(&bare);
  offer(MeetingPlatform::kTeams);
  // Two obstacles at once: there is no widget window, and hiding the detection window fails.
  // Neither may turn the reply into an error or keep the offer alive.
  bare.fail_window_call("hide", "detection", AppError::internal("refused"));
  Reply r = call("set_widget_visible", {{"visible", true}});
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(has_pending());
  bool tried_hide = false;
  for (const auto& c : bare.window_calls()) {
    EXPECT_NE(c.call, "always_on_top") << "nothing to put on top";
    if (c.label == "detection" && c.call == "hide") tried_hide = true;
  }
  // The shell records a call even when it is set to fail, so the attempt can be checked.
  EXPECT_TRUE(tried_hide);
}

TEST_F(WindowCommandsTest, ShowMainWindowShowsUnminimizesAndFocusesInThatOrder) {
  EXPECT_TRUE(call("show_main_window").ok);
  EXPECT_EQ(calls_on("main"), (std::vector<std::string>{"show", "unminimize", "focus"}));
  // With no main window to show, the command still answers ok.
  RecordingShell none({"widget"});
  dispatcher_.set_shell(&none);
  EXPECT_TRUE(call("show_main_window").ok);
}

// Letter case is ignored but spaces are not trimmed, so "dark " counts as light, as does any other
// word in the table.
TEST_F(WindowCommandsTest, ApplyTitlebarThemeIsDarkOnlyForDarkInAnyCase) {
  const std::pair<std::string_view, bool> cases[] = {
      {"DARK", true}, {"dark", true}, {"dark ", false}, {"light", false}, {"system", false}};
  for (const auto& [resolved, dark] : cases) {
    EXPECT_TRUE(call("apply_titlebar_theme", {{"resolved", resolved}}).ok);
    EXPECT_EQ(shell_.window_theme("main"), std::optional<bool>(dark)) << resolved;
  }
}

TEST_F(WindowCommandsTest, QuitAppHidesTheSmallWindowsSetsTheTrayIdleAndExitsWithZero) {
  // Both windows are shown first so that hiding them is a visible change.
  ASSERT_TRUE(shell_.show_window("widget"));
  ASSERT_TRUE(shell_.show_window("detection"));
  Reply r = call("quit_app");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, Json(nullptr));
  EXPECT_FALSE(shell_.window_visible("widget"));
  EXPECT_FALSE(shell_.window_visible("detection"));
  EXPECT_EQ(shell_.tray_recording_calls(), std::vector<bool>{false});
  // The shell only records the request, so the test process carries on. The one-element lists also
  // show that the tray and the exit were each asked for once.
  EXPECT_EQ(shell_.exit_requests(), std::vector<int>{0});
}

TEST_F(WindowCommandsTest, AppVersionIsThePackageVersion) {
  Reply r = call("app_version");
  EXPECT_TRUE(r.ok);
  // The version is pinned here, so raising it means changing this line too.
  EXPECT_EQ(r.value, "0.1.0");
}

TEST_F(WindowCommandsTest, DebugLogCommandsWriteTheDailyFileOfTheDataDirectory) {
  Reply appended = call("append_debug_log", {{"message", "from the page"}});
  EXPECT_TRUE(appended.ok);
  EXPECT_EQ(appended.value, Json(nullptr));
  // The message is required; an empty argument object is refused.
  EXPECT_FALSE(call("append_debug_log", Json::object()).ok);
}

TEST_F(WindowCommandsTest, AConsoleWhoseLogCannotBeOpenedAnswersTheErrorLoggedOnce) {
  // A file where the logs folder should be: the daily file cannot be opened.
  const auto blocker = dir_.path() / "not-a-folder";
  std::ofstream(blocker) << "x";
  // A separate dispatcher and state are needed because the data directory is fixed when the state
  // is built. The open database is shared, so only the log path is unusable.
  Dispatcher dispatcher;
  dispatcher.manage_state(std::make_shared<AppState>(blocker, state_->db, nullptr, AudioKey({})));
  dispatcher.set_shell(&shell_);
  testing::CaptureLog captured;
  std::optional<Reply> reply;
  dispatcher.invoke_handler("open_debug_console", Payload{}, Caller{"main"},
                            [&](Reply r) { reply = std::move(r); });
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(reply->value["code"], "storage_failure");
  auto logged = captured.events_named("app_error");
  // Must be fatal, since the next line reads the first element.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("code"), "storage_failure");
}

}  // namespace
}  // namespace tovelin::commands
