// The detection thread against the real desktop snapshots: real processes named like meeting
// applications and real windows on the test display, with the loop's clock stepped by the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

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
  testing::NamedProcess zoom(dir.path(), "zoom");
  testing::NamedProcess browser(dir.path(), "chrome");
  ASSERT_GT(zoom.pid(), 0);
  ASSERT_GT(browser.pid(), 0);
  x.create({"Zoom Meeting", {}, false, static_cast<std::uint32_t>(zoom.pid()), true});
  // A Meet code in a window that is not the browser's (a terminal, say) is no meeting.
  x.create({"abc-defg-hij", {}, false, static_cast<std::uint32_t>(::getpid()), true});

  // The snapshots see both (the scanner of the detection loop reads no parents).
  auto scanner = platform::make_desktop_scanner();
  auto processes = scanner->running_process_names();
  EXPECT_NE(std::ranges::find(
                processes, platform::ProcessInfo{static_cast<std::uint32_t>(zoom.pid()), 0, "zoom"}),
            processes.end());
  auto windows = scanner->visible_window_titles();
  EXPECT_NE(std::ranges::find(windows, platform::WindowInfo{static_cast<std::uint32_t>(zoom.pid()),
                                                            "Zoom Meeting"}),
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

}  // namespace
}  // namespace tovelin::detection
