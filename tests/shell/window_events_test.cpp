// The window-close rule and the second start, on a real store and the recording shell.
#include "shell/window_events.h"

#include <gtest/gtest.h>

#include "core/settings_store.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"

namespace tovelin::shell {
namespace {

using testing::RecordingShell;

// Each test gets a fresh store in a temporary directory and a recording shell with main and widget
// already visible. on_close_requested returns true when it has dealt with the close itself and
// false when the window may close as usual.
class WindowEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_database(dir_.path());
    ASSERT_TRUE(db.has_value());
    state_ = std::make_shared<AppState>(dir_.path(), *db, nullptr, AudioKey({}));
    ASSERT_TRUE(shell_.show_window("main"));
    ASSERT_TRUE(shell_.show_window("widget"));
    // Drops the two show calls made here, so a test's exact list of window calls holds nothing
    // from the setup. Visibility is kept.
    shell_.clear();
  }

  // Declared before state_, so it is destroyed after it and the directory outlives the state that
  // uses it.
  testing::TempDir dir_;
  std::shared_ptr<AppState> state_;
  RecordingShell shell_;
};

TEST_F(WindowEventsTest, ClosingMainHidesItUnlessCloseToTrayIsExactlyFalse) {
  // The empty optional must come first: later rounds overwrite the setting and none removes it.
  // "False" shows that the comparison respects case, and "0" and "" that other false-like values
  // still hide the window.
  const std::optional<std::string> values[] = {std::nullopt, "true", "False", "0", ""};
  for (const auto& value : values) {
    SCOPED_TRACE(value.value_or("<none>"));
    if (value) {
      ASSERT_TRUE(upsert_setting(*state_->db, "general.closeToTray", *value).has_value());
    }
    // The round before left main hidden. Showing it again and clearing the log lets each round
    // expect exactly one event.
    ASSERT_TRUE(shell_.show_window("main"));
    shell_.clear();
    EXPECT_TRUE(on_close_requested(shell_, state_.get(), "main"));
    EXPECT_FALSE(shell_.window_visible("main"));
    auto hidden = shell_.events_named("tovelin://hidden-to-tray");
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_EQ(hidden[0].payload, Json(nullptr));
    EXPECT_TRUE(shell_.exit_requests().empty());
  }
}

TEST_F(WindowEventsTest, WithNoTrayShowingTheIconClosingMainMinimizesItInsteadOfHidingIt) {
  shell_.set_tray_shown(false);
  EXPECT_TRUE(on_close_requested(shell_, state_.get(), "main"));
  std::vector<std::string> calls;
  for (const auto& c : shell_.window_calls()) calls.push_back(c.call + " " + c.label);
  // Comparing the whole list also proves that no hide call was made.
  EXPECT_EQ(calls, std::vector<std::string>{"minimize main"});
  EXPECT_TRUE(shell_.window_visible("main"));
  EXPECT_TRUE(shell_.events_named("tovelin://hidden-to-tray").empty());
  EXPECT_TRUE(shell_.exit_requests().empty());
  // With close-to-tray off the close still ends the program, tray or not.
  ASSERT_TRUE(upsert_setting(*state_->db, "general.closeToTray", "false").has_value());
  EXPECT_TRUE(on_close_requested(shell_, state_.get(), "main"));
  EXPECT_EQ(shell_.exit_requests(), std::vector<int>{0});
}

TEST_F(WindowEventsTest, AClosedMainWithCloseToTrayOffQuitsTheProgram) {
  ASSERT_TRUE(upsert_setting(*state_->db, "general.closeToTray", "false").has_value());
  EXPECT_TRUE(on_close_requested(shell_, state_.get(), "main"));
  EXPECT_TRUE(shell_.events_named("tovelin://hidden-to-tray").empty());
  EXPECT_EQ(shell_.exit_requests(), std::vector<int>{0});
  // Quitting takes the widget off the screen too, and the tray's recording mark is switched off
  // once.
  EXPECT_FALSE(shell_.window_visible("widget"));
  EXPECT_EQ(shell_.tray_recording_calls(), std::vector<bool>{false});
}

TEST_F(WindowEventsTest, OtherWindowsCloseAsUsual) {
  // "Main" differs from "main" in case alone, so the label match must be exact.
  for (std::string_view label : {"widget", "detection", "Main"}) {
    EXPECT_FALSE(on_close_requested(shell_, state_.get(), label)) << label;
  }
  EXPECT_TRUE(shell_.window_calls().empty());
  EXPECT_TRUE(shell_.events().empty());
}

TEST_F(WindowEventsTest, ASecondStartRevealsMainBeforeHandingOverItsArguments) {
  // Starts from a hidden main, so the final visibility check depends on the handler.
  ASSERT_TRUE(shell_.hide_window("main"));
  shell_.clear();
  const std::vector<std::string> args = {"tovelin://auth/verify?code=abc&x=1", "--flag", ""};
  on_second_instance(shell_, args);
  std::vector<std::string> calls;
  for (const auto& c : shell_.window_calls()) calls.push_back(c.call + " " + c.label);
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas into
  // more macro arguments.
  EXPECT_EQ(calls, (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
  auto events = shell_.events_named("tovelin://second-instance");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, Json(args));
  EXPECT_TRUE(shell_.window_visible("main"));
}

}  // namespace
}  // namespace tovelin::shell
