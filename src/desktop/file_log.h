// The daily diagnostic file and the debug console.
//
// Apart from the structured console log, the program keeps a plain text file for support:
// <data dir>/logs/tovelin-YYYYMMDD.log, named by the local date when it is first opened, opened
// for appending (created when missing) and kept open for the rest of the process. It receives
// only what is written to it with write_log_line: the start-up line, the debug console's lines
// and the page's lines (append_debug_log). Each line is the text and one LF, no time stamp added;
// every line also goes to standard error as "[tovelin] <text>". There is no rotation. The text is
// written escaped as log::escape_log_text does, TAB kept: one call is always one line.
//
// init_file_logging opens the file once; after the first success it only answers the path of
// the file that is open, so after midnight the console still follows the file being written
// (not a new date's file that nobody writes). A failure is storage_failure, logged as app_error,
// and the next call tries again. open_debug_console returns that failure unlogged: the command's
// reply logs it, once.
//
// open_debug_console starts, at most once per process, a terminal emulator that prints
// "=== Tovelin debug log ===", the file's path and a blank line, then shows the last 80 lines of
// the file and follows it. The terminal is started with an argument vector (the path is one
// argument, never part of a command line), titled "Tovelin debug log", and left to run on its
// own. Every call also opens main's page inspector and writes the two "debug console opened"
// lines.
//
// FileLog is one such file with its state; file_log() is the program's. Every member may be
// called from any thread: the file lock serialises the lines, standard error is written after
// the lock is released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/shell.h"

namespace tovelin::desktop {

inline constexpr std::string_view kDebugTarget = "tovelin_lib::debug";
inline constexpr std::string_view kConsoleTitle = "Tovelin debug log";
inline constexpr std::string_view kConsoleHeading = "=== Tovelin debug log ===";
inline constexpr int kConsoleTailLines = 80;

// RFC 3339 local time with its UTC offset and 0, 3, 6 or 9 fraction digits (the fewest that
// are exact), e.g. 2025-03-04T09:15:02.123+02:00.
std::string rfc3339_local(std::chrono::system_clock::time_point time);
std::string rfc3339_now();
// A line of append_debug_log: local time as HH:MM:SS.mmm, two spaces, the message.
std::string debug_log_line(std::chrono::system_clock::time_point time, std::string_view message);
// logs/tovelin-YYYYMMDD.log under the data directory, for that local date.
std::filesystem::path log_file_path(const std::filesystem::path& data_dir,
                                    std::chrono::system_clock::time_point time);

// Starts a program detached from this one: the executable (looked up on PATH) and its
// arguments. Returns the system's error text on failure.
using SpawnFn = std::function<std::optional<std::string>(const std::vector<std::string>& argv)>;
std::optional<std::string> spawn_detached(const std::vector<std::string>& argv);

// The terminal emulators tried in order, and the argument vector that makes one follow the file.
const std::vector<std::string>& terminal_candidates();
std::vector<std::string> console_arguments(std::string_view terminal,
                                           const std::filesystem::path& log_file);

class FileLog {
 public:
  using NowFn = std::function<std::chrono::system_clock::time_point()>;
  explicit FileLog(SpawnFn spawn = spawn_detached, std::FILE* err = stderr,
                   NowFn now = [] { return std::chrono::system_clock::now(); });
  ~FileLog();
  FileLog(const FileLog&) = delete;
  FileLog& operator=(const FileLog&) = delete;

  Result<std::string> init_file_logging(const std::filesystem::path& data_dir);
  void write_log_line(std::string_view text);

  // The bodies of the two commands.
  void append_debug_log(const std::filesystem::path& data_dir, std::string_view message);
  Result<std::string> open_debug_console(const std::filesystem::path& data_dir,
                                         platform::Shell* shell);

 private:
  // init_file_logging without logging its failure.
  Result<std::string> open_file(const std::filesystem::path& data_dir);

  SpawnFn spawn_;
  std::FILE* err_;
  NowFn now_;
  std::mutex lock_;
  int fd_ = -1;
  std::string open_path_;
  std::atomic<bool> started_{false};
  std::atomic<bool> console_opened_{false};
};

// The program's file log: the process's own, or the one put in its place with
// use_file_log. use_file_log(nullptr) puts the process's own back; it gives the one it replaced
// (null for the process's own). Each test of the commands uses a log of its own this way, so
// none sees a file another test opened.
FileLog& file_log();
FileLog* use_file_log(FileLog* log);
inline void write_log_line(std::string_view text) { file_log().write_log_line(text); }

}  // namespace tovelin::desktop
