// The detection thread against the real desktop snapshots: real processes named like meeting
// applications and real windows on the test display, with the loop's clock stepped by the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "detection/detection_loop.h"
#include "detection_fakes.h"
#include "support/named_process.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"
#include "support/x_test_windows.h"

namespace tovelin::detection {
namespace {

TEST(DetectionOnTheDesktop, AZoomMeetingIsOfferedOnceAfterTheDebounce) {
  testing::XTestWindows x;
  ASSERT_EQ(x.problem(), "") << "this test needs an X display";
  testing::TempDir dir;
  testing::ClientWindow zoom(dir.path(), "zoom", "Zoom Meeting");
  testing::NamedProcess browser(dir.path(), "chrome");
  ASSERT_TRUE(zoom.ready());
  ASSERT_GT(browser.pid(), 0);
  // A Meet code in a window that is not the browser's (a terminal, say) is no meeting.
  x.create({"abc-defg-hij", {}, false, static_cast<std::uint32_t>(::getpid()), true});

  // The snapshots see both (the scanner of the detection loop reads no parents).
  auto scanner = platform::make_desktop_scanner();
  auto processes = scanner->running_process_names();
  EXPECT_NE(std::ranges::find(processes, platform::ProcessInfo{zoom.pid(), 0, "zoom"}),
            processes.end());
  auto windows = scanner->visible_window_titles();
  EXPECT_NE(std::ranges::find(windows, platform::WindowInfo{zoom.pid(), "Zoom Meeting"}),
            windows.end());

  testing::RecordingShell shell;
  testing::StepClock clock;
  auto state = std::make_shared<DetectionState>();
  DetectionContext context;
  context.shell = &shell;
  context.is_recording_active = [] { return false; };
  context.now = [&] { return clock.now(); };
  context.sleep = [&](std::stop_token stop, std::chrono::nanoseconds d) {
    return clock.sleep(stop, d);
  };
  auto thread = start_detection_thread(context, state);
  ASSERT_TRUE(clock.wait_for_sleep(1));

  std::vector<std::size_t> offers;
  for (int pass = 1; pass <= 10; ++pass) {
    ASSERT_TRUE(clock.step()) << "pass " << pass;
    offers.push_back(shell.events_named(kMeetingDetectedEvent).size());
    std::lock_guard lock(state->lock);
    EXPECT_FALSE(state->first_seen.contains(MeetingPlatform::kGoogleMeet)) << "pass " << pass;
  }
  // First seen at the first pass (t = 2 s), offered at t = 10 s, again at t = 20 s.
  EXPECT_EQ(offers, (std::vector<std::size_t>{0, 0, 0, 0, 1, 1, 1, 1, 1, 2}));

  auto events = shell.events_named(kMeetingDetectedEvent);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(dump_json(events[0].payload),
            R"({"candidate":{"platform":"zoom","display_name":"Zoom","source":"zoom",)"
            R"("suggested_title":"Zoom Meeting","confidence":0.7000000476837158,)"
            R"("supports_process_loopback":true},"mode":"ask","countdownSeconds":5})");
  EXPECT_TRUE(shell.window_visible("detection"));
  EXPECT_TRUE(shell.window_on_top("detection"));
  std::lock_guard lock(state->pending_lock);
  ASSERT_TRUE(state->pending.has_value());
  EXPECT_EQ(to_json(*state->pending), events[0].payload);
}

// The detection thread over the real desktop, stepped pass by pass.
class DetectionPasses {
 public:
  DetectionPasses() {
    context_.shell = &shell_;
    context_.is_recording_active = [] { return false; };
    context_.now = [&] { return clock_.now(); };
    context_.sleep = [&](std::stop_token stop, std::chrono::nanoseconds d) {
      return clock_.sleep(stop, d);
    };
    thread_ = start_detection_thread(context_, state_);
    started_ = clock_.wait_for_sleep(1);
  }

  bool started() const { return started_; }
  bool step() { return clock_.step(); }
  bool seen(MeetingPlatform platform) {
    std::lock_guard lock(state_->lock);
    return state_->first_seen.contains(platform);
  }
  std::vector<std::string> offered_platforms() {
    std::vector<std::string> out;
    for (const auto& e : shell_.events_named(kMeetingDetectedEvent))
      out.push_back(e.payload["candidate"]["platform"].get<std::string>());
    return out;
  }

 private:
  testing::RecordingShell shell_;
  testing::StepClock clock_;
  std::shared_ptr<DetectionState> state_ = std::make_shared<DetectionState>();
  DetectionContext context_;
  std::jthread thread_;
  bool started_ = false;
};

// A browser in a sandbox of its own process namespace writes a pid of that namespace into its
// windows, or none: its Meet window is still the browser's, as the display server knows it.
TEST(DetectionOnTheDesktop, AMeetWindowOfABrowserIsOfferedWhateverPidTheWindowNames) {
  testing::XTestWindows x;
  ASSERT_EQ(x.problem(), "") << "this test needs an X display";
  for (std::optional<std::uint32_t> named : {std::optional<std::uint32_t>{}, std::optional(2u)}) {
    SCOPED_TRACE(named ? "a pid of another namespace" : "no pid");
    testing::TempDir dir;
    testing::ClientWindow browser(dir.path(), "chromium", "Meet - abc-defg-hij - Chromium", named);
    ASSERT_TRUE(browser.ready());
    DetectionPasses passes;
    ASSERT_TRUE(passes.started());
    for (int pass = 1; pass <= 5; ++pass)
      ASSERT_TRUE(passes.step()) << "pass " << pass;
    EXPECT_EQ(passes.offered_platforms(), std::vector<std::string>{"google_meet"});
  }
}

// A window names its owner itself, so any program can name a browser there: a Meet title in a
// window whose client is no browser is no meeting, whichever pid it names.
TEST(DetectionOnTheDesktop, AMeetTitleOfAClientThatIsNoBrowserIsNotOfferedThoughItNamesABrowser) {
  testing::XTestWindows x;
  ASSERT_EQ(x.problem(), "") << "this test needs an X display";
  testing::TempDir dir;
  testing::NamedProcess browser(dir.path(), "chromium");
  ASSERT_GT(browser.pid(), 0);
  testing::ClientWindow other(dir.path(), "notes", "Meet - abc-defg-hij",
                              static_cast<std::uint32_t>(browser.pid()));
  ASSERT_TRUE(other.ready());
  x.create({"Meet - abc-defg-hij - Chromium", {}, false,
            static_cast<std::uint32_t>(browser.pid()), true});
  DetectionPasses passes;
  ASSERT_TRUE(passes.started());
  for (int pass = 1; pass <= 5; ++pass) {
    ASSERT_TRUE(passes.step()) << "pass " << pass;
    EXPECT_FALSE(passes.seen(MeetingPlatform::kGoogleMeet)) << "pass " << pass;
  }
  EXPECT_TRUE(passes.offered_platforms().empty());
}

}  // namespace
}  // namespace tovelin::detection
