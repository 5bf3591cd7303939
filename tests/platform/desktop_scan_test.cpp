// The Linux process snapshot against real processes, and the window snapshot without a display.
#include "platform/desktop_scan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "support/capture_log.h"
#include "support/named_process.h"
#include "support/temp_dir.h"

namespace tovelin::platform {
namespace {

std::optional<ProcessInfo> find_pid(const std::vector<ProcessInfo>& processes, pid_t pid) {
  auto it = std::ranges::find(processes, static_cast<std::uint32_t>(pid), &ProcessInfo::pid);
  if (it == processes.end())
    return std::nullopt;
  return *it;
}

TEST(RunningProcesses, ExecutableFileNamesLowerCasedWithTheParentWhereAsked) {
  struct Case {
    std::string file_name;
    std::string listed_as;
    bool remove_file;
  } cases[] = {
      {"zoom", "zoom", false},
      {"Zoom.US", "zoom.us", false},
      {"Microsoft Teams", "microsoft teams", false},
      // Longer than the kernel's 15-byte command name: the name comes from the executable.
      {"zoommeeting-desktop-client", "zoommeeting-desktop-client", false},
      // A program whose file was replaced or removed still runs under its name.
      {"ms-teams.exe", "ms-teams.exe", true},
  };
  testing::TempDir dir;
  auto names_only = make_desktop_scanner();
  auto with_parents = make_desktop_scanner(ProcessFields::kNamesAndParents);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name);
    testing::NamedProcess process(dir.path(), c.file_name);
    ASSERT_GT(process.pid(), 0);
    if (c.remove_file)
      std::filesystem::remove(process.path());

    auto listed = find_pid(with_parents->running_process_names(), process.pid());
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->name, c.listed_as);
    EXPECT_EQ(listed->parent_pid, static_cast<std::uint32_t>(::getpid()));

    auto named = find_pid(names_only->running_process_names(), process.pid());
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(named->name, c.listed_as);
    EXPECT_EQ(named->parent_pid, 0u);
  }
}

TEST(RunningProcesses, ListsThisProcessAndNeverAnEmptyName) {
  auto processes = make_desktop_scanner(ProcessFields::kNamesAndParents)->running_process_names();
  auto self = find_pid(processes, ::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->name, "tovelin_desktop_scan_tests");
  EXPECT_EQ(self->parent_pid, static_cast<std::uint32_t>(::getppid()));
  for (const auto& p : processes)
    EXPECT_FALSE(p.name.empty()) << p.pid;
}

// A process whose executable link is closed to us (another user's, when we are not root) is
// listed under the kernel's command name; a kernel thread, which runs no program, is not listed.
// Both with either scanner.
TEST(RunningProcesses, WithoutAReadableExecutableLinkTheCommandNameOrNothing) {
  struct Case {
    const char* what;
    int link_error;
    bool listed;
  } cases[] = {{"a closed executable link", EACCES, true}, {"a kernel thread", ENOENT, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<std::pair<pid_t, std::string>> target;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos)
        continue;
      char buffer[4096];
      if (::readlink((entry.path() / "exe").c_str(), buffer, sizeof buffer) >= 0 ||
          errno != c.link_error)
        continue;
      std::ifstream comm(entry.path() / "comm");
      std::string name;
      if (std::getline(comm, name) && !name.empty()) {
        target.emplace(std::stoi(pid), name);
        break;
      }
    }
    if (!target) {
      std::cout << "[ SKIPPED  ] no process here has " << c.what << "\n";
      continue;
    }
    std::string lower = target->second;
    std::ranges::transform(lower, lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    for (auto fields : {ProcessFields::kNames, ProcessFields::kNamesAndParents}) {
      auto listed = find_pid(make_desktop_scanner(fields)->running_process_names(), target->first);
      if (c.listed) {
        if (!listed)
          continue;  // it ended meanwhile
        EXPECT_EQ(listed->name, lower) << target->first;
      } else {
        EXPECT_FALSE(listed.has_value()) << target->first << " " << target->second;
      }
    }
  }
}

TEST(VisibleWindows, WithoutADisplayTheListIsEmptyAndSaidOnce) {
  struct Case {
    const char* display;  // null: unset
  } cases[] = {{nullptr}, {""}, {":4077"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display ? c.display : "(unset)");
    if (c.display) {
      ::setenv("DISPLAY", c.display, 1);
    } else {
      ::unsetenv("DISPLAY");
    }
    testing::CaptureLog log;
    auto scanner = make_desktop_scanner();
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(scanner->visible_window_titles().empty());
    EXPECT_EQ(log.count("window_scan_unavailable"), 1u);
    EXPECT_FALSE(scanner->running_process_names().empty());
  }
}

}  // namespace
}  // namespace tovelin::platform
