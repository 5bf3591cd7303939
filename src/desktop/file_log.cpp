#include "desktop/file_log.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include <fmt/core.h>

#include "core/durable_file.h"
#include "core/ids.h"
#include "core/log.h"

extern char** environ;

namespace tovelin::desktop {
namespace {

std::tm local_tm(std::chrono::system_clock::time_point time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  // to_time_t rounds toward zero for times after the epoch, which is what the fraction expects.
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::int64_t nanos_of_second(std::chrono::system_clock::time_point time) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  auto rem = ns % 1'000'000'000;
  return rem < 0 ? rem + 1'000'000'000 : rem;
}

std::string_view system_error_text(int err) {
  return std::strerror(err);
}

}  // namespace

std::string rfc3339_local(std::chrono::system_clock::time_point time) {
  std::tm tm = local_tm(time);
  return rfc3339_text(tm, nanos_of_second(time), tm.tm_gmtoff);
}

std::string rfc3339_now() { return rfc3339_local(std::chrono::system_clock::now()); }

std::string debug_log_line(std::chrono::system_clock::time_point time, std::string_view message) {
  std::tm tm = local_tm(time);
  return fmt::format("{:02}:{:02}:{:02}.{:03}  {}", tm.tm_hour, tm.tm_min, tm.tm_sec,
                     nanos_of_second(time) / 1'000'000, message);
}

std::filesystem::path log_file_path(const std::filesystem::path& data_dir,
                                    std::chrono::system_clock::time_point time) {
  std::tm tm = local_tm(time);
  return data_dir / "logs" /
         fmt::format("tovelin-{:04}{:02}{:02}.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::optional<std::string> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::string("nothing to start");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group: a Ctrl-C meant for the program does not close the console.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::string(system_error_text(rc));
  // Nobody waits for the console; this thread only reaps it when it ends.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::nullopt;
}

const std::vector<std::string>& terminal_candidates() {
  static const std::vector<std::string> kTerminals = {"x-terminal-emulator", "xterm"};
  return kTerminals;
}

std::vector<std::string> console_arguments(std::string_view terminal,
                                           const std::filesystem::path& log_file) {
  // The console opens with its heading, the file's path and a blank line, then follows the
  // file. The script is fixed text: the path reaches it as its first argument, never inside it.
  static const std::string kScript = fmt::format(
      "printf '%s\\n%s\\n\\n' '{}' \"$1\"; exec tail -n {} -F -- \"$1\"", kConsoleHeading,
      kConsoleTailLines);
  return {std::string(terminal), "-T", std::string(kConsoleTitle), "-e", "sh", "-c", kScript,
          "sh", log_file.string()};
}

FileLog::FileLog(SpawnFn spawn, std::FILE* err, NowFn now)
    : spawn_(std::move(spawn)), err_(err), now_(std::move(now)) {}

FileLog::~FileLog() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> FileLog::init_file_logging(const std::filesystem::path& data_dir) {
  auto path = open_file(data_dir);
  if (!path) return fail(log_app_error(std::move(path.error())));
  return path;
}

Result<std::string> FileLog::open_file(const std::filesystem::path& data_dir) {
  if (started_.load()) {
    std::lock_guard lock(lock_);
    return open_path_;
  }
  const auto path = log_file_path(data_dir, now_());
  if (auto made = create_private_dirs(path.parent_path(), "create log folder"); !made) {
    return fail(std::move(made.error()));
  }
  // The log holds meeting titles and the page's own lines: the user's alone.
  auto opened = open_stored_file(path, O_WRONLY | O_CREAT | O_APPEND, "open log file");
  if (!opened) return fail(std::move(opened.error()));
  const int fd = opened->release();
  {
    std::lock_guard lock(lock_);
    if (started_.load()) {
      // Another thread opened it meanwhile; that file stays.
      ::close(fd);
      return open_path_;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    open_path_ = path.string();
    started_.store(true);
  }
  write_log_line("==== file logging started " + rfc3339_local(now_()) + " ====");
  return path.string();
}

void FileLog::write_log_line(std::string_view text) {
  // The page writes lines here too: its line breaks and other control bytes are spelled out, so
  // every call is one line and none can pass for a line of the program's. The program's own
  // lines may begin with a TAB, which breaks no line.
  const std::string escaped = log::escape_log_text(text, /*keep_tab=*/true);
  {
    std::lock_guard lock(lock_);
    if (fd_ >= 0) {
      std::string line = escaped;
      line.push_back('\n');
      const char* p = line.data();
      std::size_t left = line.size();
      while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a failed write loses the line in the file only
        p += n;
        left -= static_cast<std::size_t>(n);
      }
    }
  }
  if (err_ != nullptr) {
    std::string line = "[tovelin] ";
    line.append(escaped);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), err_);
    std::fflush(err_);
  }
}

void FileLog::append_debug_log(const std::filesystem::path& data_dir, std::string_view message) {
  (void)init_file_logging(data_dir);
  write_log_line(debug_log_line(now_(), message));
}

Result<std::string> FileLog::open_debug_console(const std::filesystem::path& data_dir,
                                                platform::Shell* shell) {
  // The command's reply logs the failure, so it is not logged here as well.
  auto path = open_file(data_dir);
  if (!path) return fail(std::move(path.error()));
  if (!console_opened_.exchange(true)) {
    std::optional<std::string> failure = std::string("no terminal emulator found");
    std::string started;
    for (const auto& terminal : terminal_candidates()) {
      failure = spawn_(console_arguments(terminal, *path));
      if (!failure) {
        started = terminal;
        break;
      }
    }
    if (!failure) {
      write_log_line("spawned " + started + " log tail");
    } else {
      write_log_line("failed to spawn a terminal: " + *failure);
    }
  }
  if (shell != nullptr) (void)shell->open_devtools(platform::kMainWindow);
  write_log_line("==== debug console opened " + rfc3339_local(now_()) + " ====");
  write_log_line("\tlog_file=" + *path);
  log::info(kDebugTarget, "debug_console_opened", {{"log_path", *path}});
  return path;
}

namespace {
std::atomic<FileLog*> replacement_log{nullptr};
}  // namespace

FileLog& file_log() {
  if (FileLog* replaced = replacement_log.load())
    return *replaced;
  static FileLog* log = new FileLog();  // lives to the very end: threads may log at exit
  return *log;
}

FileLog* use_file_log(FileLog* log) { return replacement_log.exchange(log); }

}  // namespace tovelin::desktop
