#include "desktop/file_log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/capture_log.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"

namespace tovelin::desktop {
namespace {

using namespace std::chrono_literals;
using testing::CaptureLog;
using testing::RecordingShell;
using testing::TempDir;
using Clock = std::chrono::system_clock;

// Pins the local time zone for one test: POSIX "XYZ-2" is two hours east of UTC.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // The old value is copied into a string at once, because the pointer from getenv may no longer
    // be valid after setenv.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library keeps its own copy of the zone, and tzset makes it read TZ again.
    tzset();
  }
  // Instances may be nested: they are destroyed in reverse order, so an inner one puts back the
  // outer one's zone before the outer one restores the original.
  ~LocalZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty means that TZ was not set at all, which is restored with unsetenv and is different from
  // a TZ set to an empty string.
  std::optional<std::string> old_;
};

// Builds the instant directly from calendar parts in UTC, so it does not depend on the pinned
// zone. Extra adds the fraction of a second.
Clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s,
                      std::chrono::nanoseconds extra = 0ns) {
  using namespace std::chrono;
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + extra;
}

std::vector<std::string> lines_of(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as written, so a stray carriage return would show up in the
  // compared line.
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::string read_all(std::FILE* f) {
  // The stream was last written to, and C requires a flush or a reposition before reading from it.
  // Rewinding also makes the result start from the first byte written.
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

// Declared before the FileLog that is given f, so it is destroyed after it and the stream stays
// open for as long as the log can write to it.
struct TmpFile {
  std::FILE* f = std::tmpfile();
  ~TmpFile() { std::fclose(f); }
};

TEST(LocalTimes, Rfc3339CarriesTheOffsetAndTheFewestExactFractionDigits) {
  LocalZone zone("XYZ-2");
  struct Case {
    std::chrono::nanoseconds extra;
    std::string expected;
  };
  // The fraction has 0, 3, 6 or 9 digits, whichever is the shortest that is exact. So 120 ms is
  // written .120 and not .12, and 123456 us takes six digits. The clock time is 07:15:02 UTC plus
  // two hours.
  const Case cases[] = {
      {0ns, "2025-03-04T09:15:02+02:00"},
      {123ms, "2025-03-04T09:15:02.123+02:00"},
      {120ms, "2025-03-04T09:15:02.120+02:00"},
      {123456us, "2025-03-04T09:15:02.123456+02:00"},
      {123456789ns, "2025-03-04T09:15:02.123456789+02:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339_local(utc(2025, 3, 4, 7, 15, 2, c.extra)), c.expected);
  }
  // POSIX zone signs count westward, so +5:30 is printed as -05:30, and 07:15:02 UTC becomes
  // 01:45:02.
  LocalZone west("ABC+5:30");
  EXPECT_EQ(rfc3339_local(utc(2025, 3, 4, 7, 15, 2)), "2025-03-04T01:45:02-05:30");
}

TEST(LocalTimes, DebugLineIsLocalClockTimeWithMillisecondsThenTwoSpaces) {
  LocalZone zone("XYZ-2");
  // 22:05:09 UTC is 00:05:09 two hours east. The milliseconds are padded to three digits, so 7 ms
  // is written .007.
  EXPECT_EQ(debug_log_line(utc(2025, 3, 4, 22, 5, 9, 7ms), "hello"), "00:05:09.007  hello");
  EXPECT_EQ(debug_log_line(utc(2025, 3, 4, 7, 0, 0), ""), "09:00:00.000  ");
  // The file of that moment is named by the local date, which is already the next day.
  EXPECT_EQ(log_file_path("/d", utc(2025, 3, 4, 22, 5, 9)), "/d/logs/tovelin-20250305.log");
}

TEST(FileLog, StartsWithItsLineAndAppendsTheDebugLinesInOrder) {
  TempDir dir;
  TmpFile err;
  FileLog log(spawn_detached, err.f);
  auto path = log.init_file_logging(dir.path());
  ASSERT_TRUE(path.has_value()) << path.error().text();
  EXPECT_EQ(*path, log_file_path(dir.path(), Clock::now()).string());

  log.append_debug_log(dir.path(), "first");
  log.append_debug_log(dir.path(), "second");
  auto lines = lines_of(*path);
  // The opening line plus one line for each append; nothing else may get into the file.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(==== file logging started \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d ====)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\d\d:\d\d:\d\d\.\d{3}  first)"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(\d\d:\d\d:\d\d\.\d{3}  second)")))
      << lines[2];

  const std::string stderr_text = read_all(err.f);
  // On standard error the opening line carries a program prefix that the file's copy does not
  // have.
  EXPECT_NE(stderr_text.find("[tovelin] ==== file logging started "), std::string::npos);
  EXPECT_NE(stderr_text.find("  first\n"), std::string::npos);
  EXPECT_NE(stderr_text.find("  second\n"), std::string::npos);
}

// A page cannot write a line that passes for the program's: whatever it sends is one line, its
// control bytes spelled out, in the file and on standard error alike.
TEST(FileLog, APageMessageIsOneLineWithItsControlBytesSpelledOut) {
  TempDir dir;
  TmpFile err;
  FileLog log(spawn_detached, err.f);
  auto path = log.init_file_logging(dir.path());
  ASSERT_TRUE(path.has_value()) << path.error().text();
  using namespace std::string_literals;
  // The s suffix keeps the whole literal, because a plain C string would end at the embedded zero
  // byte. The sample mixes line breaks, a zero byte, an escape sequence, a tab and a real
  // backslash.
  log.append_debug_log(dir.path(), "ok\r\nFAKE ERROR x\0y\x1b[2J\tz\\n"s);
  // The tab is joined on separately because it is expected to pass through unchanged, and a raw
  // string would spell it as two characters. The sample's own backslash comes out doubled, so it
  // cannot be mistaken for an escape that the log wrote.
  const std::string escaped = R"(ok\r\nFAKE ERROR x\0y\x1b[2J)"s + "\t" + R"(z\\n)";

  auto lines = lines_of(*path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\d\d:\d\d:\d\d\.\d{3}  .*)"))) << lines[1];
  // The clock time takes 12 characters and the two spaces make 14, so the message starts at offset
  // 14.
  EXPECT_EQ(lines[1].substr(14), escaped);

  const std::string stderr_text = read_all(err.f);
  const auto at = stderr_text.find("  ok");
  ASSERT_NE(at, std::string::npos) << stderr_text;
  // The comparison runs to the end of the stream, so it also proves that nothing follows the
  // single newline.
  EXPECT_EQ(stderr_text.substr(at + 2), escaped + "\n");
}

TEST(FileLog, KeepsAppendingToAnExistingFileAndOpensOnlyOnce) {
  TempDir dir;
  const auto path = log_file_path(dir.path(), Clock::now());
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "earlier run\n";
  TmpFile err;
  FileLog log(spawn_detached, err.f);
  ASSERT_TRUE(log.init_file_logging(dir.path()).has_value());
  ASSERT_TRUE(log.init_file_logging(dir.path()).has_value());
  auto lines = lines_of(path);
  // The earlier line and one opening line. The second init succeeds without writing another one.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier run");
}

TEST(FileLog, AfterMidnightTheConsoleFollowsTheFileThatIsBeingWritten) {
  LocalZone zone("XYZ-2");
  TempDir dir;
  TmpFile err;
  Clock::time_point now = utc(2025, 3, 4, 21, 59, 59);  // 23:59:59 local
  std::vector<std::vector<std::string>> spawned;
  FileLog log([&](const std::vector<std::string>& argv) -> std::optional<std::string> {
                spawned.push_back(argv);
                return std::nullopt;
              },
              err.f, [&] { return now; });
  // The file name is fixed here from the local date, 4 March, and the open file keeps it.
  auto opened = log.init_file_logging(dir.path());
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::filesystem::path(*opened).filename(), "tovelin-20250304.log");

  // 21:59:59 UTC plus 2 s is 22:00:01, which is 00:00:01 on 5 March local time. The clock callback
  // captures now by reference, so the log sees the change.
  now += 2s;  // the next local day
  log.append_debug_log(dir.path(), "after midnight");
  RecordingShell shell;
  auto console = log.open_debug_console(dir.path(), &shell);
  ASSERT_TRUE(console.has_value());
  EXPECT_EQ(*console, *opened);
  ASSERT_EQ(spawned.size(), 1u);
  // The followed file is the last argument. If it were worked out from today's date, the console
  // would watch a file that nobody writes to.
  EXPECT_EQ(spawned[0].back(), *opened);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "logs" / "tovelin-20250305.log"));
  auto lines = lines_of(*opened);
  // At least two, because opening the console adds lines of its own after the message.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "00:00:01.000  after midnight");
}

TEST(FileLog, AnUncreatableFolderFailsEveryTimeAndLinesGoToStandardErrorOnly) {
  TempDir dir;
  // A plain file where a directory is needed makes creating the folder fail whatever the user's
  // rights, which permission bits would not do for root.
  const auto blocker = dir.path() / "data";
  std::ofstream(blocker) << "a file where the data directory should be";
  TmpFile err;
  int spawns = 0;
  FileLog log([&](const std::vector<std::string>&) -> std::optional<std::string> {
                ++spawns;
                return std::nullopt;
              },
              err.f);
  CaptureLog captured;
  auto first = log.init_file_logging(blocker);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind(), ErrorKind::kStorage);

  log.append_debug_log(blocker, "still heard");
  auto console = log.open_debug_console(blocker, nullptr);
  ASSERT_FALSE(console.has_value());
  EXPECT_EQ(console.error().kind(), ErrorKind::kStorage);
  // Without a log file there is nothing to follow, so the console call returns its error before it
  // tries a terminal.
  EXPECT_EQ(spawns, 0);
  // init and the append's retry each log their failure as app_error; the console's failure is
  // returned unlogged, for the command's reply to log.
  EXPECT_EQ(captured.count("app_error"), 2u);
  EXPECT_NE(read_all(err.f).find("  still heard\n"), std::string::npos);

  // Once the folder can be made, the next call opens the file: failures are not remembered.
  const auto good = dir.path() / "good";
  EXPECT_TRUE(log.init_file_logging(good).has_value());
}

TEST(FileLog, TheConsoleStartsOnceButEveryCallOpensTheInspectorAndWritesItsLines) {
  TempDir dir;
  TmpFile err;
  std::vector<std::vector<std::string>> spawned;
  FileLog log([&](const std::vector<std::string>& argv) -> std::optional<std::string> {
                spawned.push_back(argv);
                return std::nullopt;
              },
              err.f);
  RecordingShell shell;
  CaptureLog captured;
  auto a = log.open_debug_console(dir.path(), &shell);
  auto b = log.open_debug_console(dir.path(), &shell);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  ASSERT_EQ(spawned.size(), 1u);
  // The first candidate started, so the others were not tried. One recorded vector after two calls
  // shows that the second call did not start another console.
  EXPECT_EQ(spawned[0], console_arguments(terminal_candidates()[0], *a));

  // Counts just the inspector calls aimed at the main window, because the recording shell may hold
  // other calls too.
  std::size_t devtools = 0;
  for (const auto& call : shell.window_calls()) {
    if (call.call == "devtools" && call.label == "main") ++devtools;
  }
  EXPECT_EQ(devtools, 2u);

  auto lines = lines_of(*a);
  // One opening line, one line for the started terminal, then two lines for each of the two calls:
  // 1 + 1 + 2 * 2 = 6.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "spawned " + terminal_candidates()[0] + " log tail");
  // Each call writes a heading and, right after it, an indented line with the path, so the
  // headings stand at 2 and 4 and the paths at 3 and 5.
  for (std::size_t i : {2u, 4u}) {
    EXPECT_TRUE(lines[i].starts_with("==== debug console opened ")) << lines[i];
    EXPECT_EQ(lines[i + 1], "\tlog_file=" + *a);
  }
  auto events = captured.events_named("debug_console_opened");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "tovelin_lib::debug");
}

TEST(FileLog, WhenNoTerminalStartsTheFailureIsWrittenAndTheCommandStillSucceeds) {
  TempDir dir;
  TmpFile err;
  std::vector<std::string> tried;
  FileLog log([&](const std::vector<std::string>& argv) -> std::optional<std::string> {
                tried.push_back(argv[0]);
                return std::string("No such file or directory");
              },
              err.f);
  auto path = log.open_debug_console(dir.path(), nullptr);
  ASSERT_TRUE(path.has_value());
  // Equality with the whole list shows that each candidate was tried once and in order before
  // giving up.
  EXPECT_EQ(tried, terminal_candidates());
  auto lines = lines_of(*path);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "failed to spawn a terminal: No such file or directory");
}

// The console is a real process started with an argument vector: a path full of characters
// that a shell would act on arrives as one argument, unchanged.
TEST(SpawnDetached, HandsEveryArgumentOverUnchanged) {
  TempDir dir;
  const auto script = dir.path() / "fake-terminal";
  const auto out = dir.path() / "argv.txt";
  {
    std::ofstream s(script);
    // The script writes its arguments under a temporary name and then renames the file. The rename
    // makes the finished file appear in one step, so the wait below cannot read a half-written
    // list.
    s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.out.tmp\"\n"
         "mv \"$0.out.tmp\" \"" << out.string() << "\"\n";
  }
  ::chmod(script.c_str(), 0755);
  // If a shell interpreted this path, the $(touch pwned) part would leave a file behind, and the
  // spaces, quotes and semicolon would split it.
  const std::string tricky = (dir.path() / "a&b ^c 'd' $(touch pwned) \"e\";f.log").string();
  auto args = console_arguments(script.string(), tricky);
  // An empty result means the start succeeded; a value is the text of the failure.
  ASSERT_FALSE(spawn_detached(args).has_value());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(std::filesystem::exists(out));
  auto lines = lines_of(out);
  // "$@" in the script leaves out the program itself, so the first element is dropped before
  // comparing.
  std::vector<std::string> expected(args.begin() + 1, args.end());
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(lines.back(), tricky);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
  // A shell would have created the file in the working directory, so that place is checked as well
  // as the temporary folder.
  EXPECT_FALSE(std::filesystem::exists("pwned"));

  // A program that does not exist has to be reported to the caller, because trying the next
  // terminal depends on it.
  EXPECT_TRUE(spawn_detached({(dir.path() / "missing").string()}).has_value());
}

// What the console shows, through a stand-in terminal that runs the command it is given with its
// output in a file: the heading, the path and a blank line, then the file's last lines, then
// what is appended. The path is full of characters a shell would act on.
TEST(DebugConsoleCommand, OpensWithItsHeadingAndThePathThenFollowsTheFile) {
  TempDir dir;
  const auto terminal = dir.path() / "fake-terminal";
  const auto shown = dir.path() / "shown.txt";
  const auto tail_pid = dir.path() / "tail.pid";
  {
    std::ofstream s(terminal);
    s << "#!/bin/sh\n[ \"$1\" = -T ] && [ \"$3\" = -e ] || exit 2\nshift 3\n"
         "\"$@\" > \"" << shown.string() << "\" 2>&1 &\necho $! > \"" << tail_pid.string()
      << "\"\n";
  }
  ::chmod(terminal.c_str(), 0755);
  const auto log_file = dir.path() / "a&b ^c 'd' $(touch pwned) \"e\";f.log";
  { std::ofstream(log_file) << "one\ntwo\n"; }

  ASSERT_FALSE(spawn_detached(console_arguments(terminal.string(), log_file)).has_value());
  // Reads the whole file again on each try, because the other process is still adding to it, and
  // gives up after 30 seconds.
  auto shows = [&](const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(shown);
      std::stringstream all;
      all << in.rdbuf();
      if (all.str().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  // Waiting for the existing lines before adding "three" makes sure the new line arrives by
  // following the file and not as part of the first output.
  EXPECT_TRUE(shows("two\n"));
  { std::ofstream(log_file, std::ios::app) << "three\n"; }
  EXPECT_TRUE(shows("three\n"));
  pid_t pid = 0;
  for (const auto deadline = std::chrono::steady_clock::now() + 30s;
       pid <= 0 && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(10ms)) {
    std::ifstream in(tail_pid);
    // The file can exist before the number has been written. A failed read sets pid back to 0 so
    // that the loop tries again.
    if (!(in >> pid)) pid = 0;
  }
  // This has to stop the test: kill with 0 would signal the test's own process group.
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGTERM);
  // The path appears as one unbroken line between the heading and a blank line, so its special
  // characters came through unchanged.
  EXPECT_EQ(lines_of(shown), (std::vector<std::string>{"=== Tovelin debug log ===",
                                                      log_file.string(), "", "one", "two",
                                                      "three"}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
}

}  // namespace
}  // namespace tovelin::desktop
