// The Linux window snapshot against real windows on the test display.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "platform/desktop_scan.h"
#include "support/pulse_env.h"
#include "support/temp_dir.h"
#include "support/x_test_windows.h"

namespace tovelin::platform {
namespace {

// Titles carry this run's mark, so windows of other tests on the same display are left out.
std::string mark() {
  return " #" + std::to_string(::getpid());
}

std::vector<WindowInfo> ours(const std::vector<WindowInfo>& windows) {
  std::vector<WindowInfo> out;
  for (const auto& w : windows) {
    if (w.title.ends_with(mark()))
      out.push_back(w);
  }
  return out;
}

struct WindowSnapshot : ::testing::Test {
  testing::XTestWindows x;
  std::unique_ptr<DesktopScanner> scanner = make_desktop_scanner();

  void SetUp() override { ASSERT_EQ(x.problem(), "") << "these tests need an X display"; }
};

// The windows are this test's own: the server knows this process behind them, whatever pid
// they name themselves.
TEST_F(WindowSnapshot, TitlesAndOwnersOfVisibleWindows) {
  const std::string m = mark();
  const auto self = static_cast<std::uint32_t>(::getpid());
  struct Case {
    testing::XTestWindows::NewWindow window;
    std::optional<WindowInfo> listed;
  } cases[] = {
      {{"פגישת Zoom" + m, {}, false, 4242, true}, WindowInfo{self, "פגישת Zoom" + m}},
      {{{}, "R\xE9union" + m, false, 4243, true}, WindowInfo{self, "Réunion" + m}},
      {{{}, "שלום" + m, true, 4244, true}, WindowInfo{self, "שלום" + m}},
      {{"Net" + m, "Legacy" + m, false, 4245, true}, WindowInfo{self, "Net" + m}},
      {{"No owner named" + m, {}, false, {}, true}, WindowInfo{self, "No owner named" + m}},
      {{"Bad \xFF" + m, {}, false, 4246, true}, WindowInfo{self, "Bad \xEF\xBF\xBD" + m}},
      {{"Unmapped" + m, {}, false, 4247, false}, std::nullopt},
      {{"", {}, false, 4248, true}, std::nullopt},  // an empty title: see the check below
  };
  std::vector<WindowInfo> expected;
  for (const auto& c : cases) {
    x.create(c.window);
    if (c.listed)
      expected.push_back(*c.listed);
  }
  auto listed = ours(scanner->visible_window_titles());
  std::ranges::sort(listed, {}, &WindowInfo::title);
  std::ranges::sort(expected, {}, &WindowInfo::title);
  EXPECT_EQ(listed, expected);
  for (const auto& w : scanner->visible_window_titles())
    EXPECT_FALSE(w.title.empty());
}

TEST_F(WindowSnapshot, TopmostWindowFirstAndClosedWindowsGone) {
  auto a = x.create({"A" + mark(), {}, false, 1, true});
  auto b = x.create({"B" + mark(), {}, false, 2, true});
  auto titles = [&] {
    std::vector<std::string> out;
    for (const auto& w : ours(scanner->visible_window_titles()))
      out.push_back(w.title);
    return out;
  };
  EXPECT_EQ(titles(), (std::vector<std::string>{"B" + mark(), "A" + mark()}));
  x.raise(a);
  EXPECT_EQ(titles(), (std::vector<std::string>{"A" + mark(), "B" + mark()}));
  x.destroy(a);
  EXPECT_EQ(titles(), (std::vector<std::string>{"B" + mark()}));
  x.destroy(b);
  EXPECT_TRUE(titles().empty());
}

// Under a window manager the managed windows come from its stacking list: minimised (iconic)
// ones count as visible, withdrawn ones do not, and a window that closed in the meantime is
// left out. The test writes the list itself, as the manager would.
TEST_F(WindowSnapshot, TheWindowManagersStackingListWhenThereIsOne) {
  const std::string m = mark();
  auto normal = x.create({"Normal" + m, {}, false, 11, true});
  auto iconic = x.create({"Iconic" + m, {}, false, 12, false});
  x.set_wm_state(iconic, 3);
  auto withdrawn = x.create({"Withdrawn" + m, {}, false, 13, false});
  x.set_wm_state(withdrawn, 0);
  auto closed = x.create({"Closed" + m, {}, false, 14, true});
  x.create({"Unmanaged" + m, {}, false, 15, true});
  x.destroy(closed);

  x.set_stacking_list({normal, closed, withdrawn, iconic});
  auto listed = ours(scanner->visible_window_titles());
  x.set_stacking_list({});

  const auto self = static_cast<std::uint32_t>(::getpid());
  EXPECT_EQ(listed, (std::vector<WindowInfo>{{self, "Iconic" + m}, {self, "Normal" + m}}));
  // Without the list the window tree is read again.
  auto after = ours(scanner->visible_window_titles());
  EXPECT_NE(std::ranges::find(after, WindowInfo{self, "Unmanaged" + m}), after.end());
}

// The owner is the process the server knows behind the window's client, not the pid the window
// names: a sandboxed program names a pid of its own namespace, or none, and any program can
// name any pid.
TEST_F(WindowSnapshot, TheOwnerIsTheProcessBehindTheWindowsClient) {
  const std::string m = mark();
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::optional<std::uint32_t> named;
  } cases[] = {{"chromium", std::nullopt}, {"chromium", 2}, {"notes", 4242}};
  std::vector<std::unique_ptr<testing::ClientWindow>> clients;
  std::vector<WindowInfo> expected;
  for (const auto& c : cases) {
    const std::string title = c.name + " " + std::to_string(clients.size()) + m;
    clients.push_back(std::make_unique<testing::ClientWindow>(dir.path(), c.name, title, c.named));
    ASSERT_TRUE(clients.back()->ready()) << title;
    expected.push_back({clients.back()->pid(), title});
  }
  auto listed = ours(scanner->visible_window_titles());
  std::ranges::sort(listed, {}, &WindowInfo::title);
  EXPECT_EQ(listed, expected);
}

// A display server of this test's own without the X-Resource extension, which knows no process
// behind a client: DISPLAY names it while the object lives.
class DisplayWithoutClientPids {
 public:
  DisplayWithoutClientPids() {
    int fds[2];
    if (::pipe(fds) != 0)
      return;
    server_ = std::make_unique<testing::ChildProcess>(std::vector<std::string>{
        "Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-extension",
        "X-Resource", "-screen", "0", "320x240x24"});
    ::close(fds[1]);
    std::string number;
    pollfd ready{fds[0], POLLIN, 0};
    char c = 0;
    while (::poll(&ready, 1, 30'000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n')
      number += c;
    ::close(fds[0]);
    if (number.empty())
      return;
    if (const char* old = std::getenv("DISPLAY"))
      old_display_ = old;
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    lock_file_ = "/tmp/.X" + number + "-lock";
    started_ = true;
  }
  ~DisplayWithoutClientPids() {
    if (started_) {
      if (old_display_)
        ::setenv("DISPLAY", old_display_->c_str(), 1);
      else
        ::unsetenv("DISPLAY");
    }
    if (server_ && server_->pid() > 0) {
      // Asked to end, the server takes its lock file and socket away; killed, it would not.
      ::kill(server_->pid(), SIGTERM);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!lock_file_.empty() && std::filesystem::exists(lock_file_) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  bool started() const { return started_; }

 private:
  std::unique_ptr<testing::ChildProcess> server_;
  std::optional<std::string> old_display_;
  std::string lock_file_;
  bool started_ = false;
};

// Where the server does not say which process is behind a window's client, the pid the window
// names is its owner, and a window that names none has none.
TEST(WindowSnapshotWithoutClientPids, TheWindowsOwnPidIsTheOwner) {
  DisplayWithoutClientPids display;
  ASSERT_TRUE(display.started()) << "Xvfb did not start";
  {
    testing::XTestWindows x;
    ASSERT_EQ(x.problem(), "");
    x.create({"Named" + mark(), {}, false, 4250, true});
    x.create({"Unnamed" + mark(), {}, false, {}, true});
    auto listed = ours(make_desktop_scanner()->visible_window_titles());
    std::ranges::sort(listed, {}, &WindowInfo::title);
    EXPECT_EQ(listed, (std::vector<WindowInfo>{{4250, "Named" + mark()}, {0, "Unnamed" + mark()}}));
  }
}

}  // namespace
}  // namespace tovelin::platform
