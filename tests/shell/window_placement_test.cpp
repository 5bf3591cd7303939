// The windows' first size and position on small screens: the shell test host on an X display of
// the test's own with a 1,366 x 768 or 1,280 x 900 screen.
#include <gtest/gtest.h>

#include "host_process.h"
#include "private_display.h"
#include "support/temp_dir.h"

namespace tovelin::testing {
namespace {

TEST(WindowPlacement, MainFirstOpensInsideSmallScreensWithRoomForItsTitleBar) {
  struct Screen {
    int width, height;
  };
  for (const Screen screen : {Screen{1366, 768}, Screen{1280, 900}}) {
    SCOPED_TRACE(std::to_string(screen.width) + "x" + std::to_string(screen.height));
    PrivateDisplay display(screen.width, screen.height);
    ASSERT_TRUE(display.ok()) << "could not start Xvfb";
    TempDir dir;
    HostEnvironment env{dir.path()};
    env.extra = {"DISPLAY=" + display.name()};
    HostProcess host(env, {});
    ASSERT_TRUE(host.connect()) << host.output();
    ASSERT_TRUE(host.wait_for("main", "return !!(window.__testPage && window.__testPage.loaded);"));
    ASSERT_TRUE(host.eval("main", "await window.__TOVELIN__.window.show(); return true;").ok);
    ASSERT_TRUE(host.wait_for("main", "return document.visibilityState === 'visible';"));
    for (const char* label : {"main", "widget", "detection"}) {
      auto s = host.request({{"op", "state"}, {"window", label}});
      ASSERT_TRUE(s.ok) << label;
      const int x = s.value["x"], y = s.value["y"], w = s.value["width"], h = s.value["height"];
      EXPECT_GE(x, 0) << label;
      EXPECT_GE(y, 0) << label;
      EXPECT_LE(x + w, screen.width) << label;
      EXPECT_LE(y + h, screen.height) << label;
    }
    auto main = host.request({{"op", "state"}, {"window", "main"}}).value;
    // The window manager's title bar goes above the inner size: it needs room on screen too.
    EXPECT_LE(main["height"].get<int>() + 40, screen.height);
    EXPECT_GE(main["width"].get<int>(), 1024);
  }
}

}  // namespace
}  // namespace tovelin::testing
