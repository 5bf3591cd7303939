// The debug console on a real display: the terminal that bootstrap installs opens a window with the
// console's title, following the log file.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "platform/desktop_scan.h"
#include "desktop/file_log.h"
#include "support/temp_dir.h"

namespace tovelin::desktop {
namespace {

using namespace std::chrono_literals;

std::optional<platform::WindowInfo> console_window(platform::DesktopScanner& scanner) {
  for (auto& window : scanner.visible_window_titles()) {
    if (window.title == kConsoleTitle) return window;
  }
  return std::nullopt;
}

TEST(DebugConsole, OpensATerminalWindowWithItsTitle) {
  testing::TempDir dir;
  FileLog log;
  auto scanner = platform::make_desktop_scanner();
  ASSERT_FALSE(console_window(*scanner)) << "a console is open already";
  auto path = log.open_debug_console(dir.path(), nullptr);
  ASSERT_TRUE(path.has_value());

  std::optional<platform::WindowInfo> window;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!(window = console_window(*scanner)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(window) << "no window titled \"" << kConsoleTitle << "\" appeared";
  ASSERT_NE(window->pid, 0u);
  // The console runs in a process group of its own.
  EXPECT_EQ(::kill(-static_cast<pid_t>(window->pid), SIGTERM), 0);
}

}  // namespace
}  // namespace tovelin::desktop
