// What one detection pass costs against the bare scan of the same /proc files, in one run.
//
//   pass:  run_detection_pass with the system's desktop scanner: the process snapshot (the exe
//          link of every process, the command name where the link cannot be read; kernel
//          threads skipped), the window snapshot (empty: the benchmark runs without a display, so
//          only /proc is compared) and the scoring of the three platforms
//   bare:  a C loop over /proc that reads the same files into a fixed buffer and keeps nothing
//
// Rounds alternate pass, bare, pass, bare ...; each round runs a batch of each and the ratio of
// the two batches' processor time (user + system, this thread) is one sample. Run as root, it
// measures again in a child that drops to the unprivileged user nobody, for whom the exe links
// of other users' processes are closed (so the command names are read instead).
//
//   build/bench/detection/tovelin_detection_bench [--rounds N] [--passes N]
//
// The last lines are the table rows scripts/bench collects ("result" lines).
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "detection/detection_loop.h"
#include "platform/desktop_scan.h"

namespace {

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The bare scan: every numeric entry of /proc, its exe link, and its comm file where the link
// cannot be read though a program runs behind it (kernel threads, whose link does not exist, are
// skipped, as the pass skips them). Gives the number of processes it named.
std::size_t bare_scan() {
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return 0;
  const int proc_fd = dirfd(dir);
  std::size_t named = 0;
  char path[300];
  char buffer[4096];
  struct dirent* entry;
  while ((entry = readdir(dir)) != nullptr) {
    const char* name = entry->d_name;
    if (name[0] < '0' || name[0] > '9') continue;
    std::snprintf(path, sizeof path, "%s/exe", name);
    ssize_t n = readlinkat(proc_fd, path, buffer, sizeof buffer);
    if (n <= 0) {
      if (n < 0 && errno == ENOENT) continue;
      std::snprintf(path, sizeof path, "%s/comm", name);
      int fd = openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      n = read(fd, buffer, sizeof buffer);
      close(fd);
    }
    if (n > 0) ++named;
  }
  closedir(dir);
  return named;
}

struct Figures {
  std::vector<double> ratios;
  double pass_ms = 0;  // median of the pass batches, per pass
  double bare_ms = 0;
  std::size_t processes = 0;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

Figures measure(int rounds, int passes) {
  using namespace tovelin;
  detection::DetectionContext context;
  context.is_recording_active = [] { return false; };
  detection::DetectionState state;
  auto scanner = platform::make_desktop_scanner();
  // Warm both up: the first look at /proc fills the kernel's caches.
  (void)detection::run_detection_pass(context, state, *scanner);
  (void)bare_scan();

  Figures out;
  std::vector<double> pass_ms, bare_ms;
  volatile std::size_t sink = 0;
  for (int round = 0; round < rounds; ++round) {
    double t0 = thread_cpu_seconds();
    for (int i = 0; i < passes; ++i) (void)detection::run_detection_pass(context, state, *scanner);
    double pass = thread_cpu_seconds() - t0;
    t0 = thread_cpu_seconds();
    for (int i = 0; i < passes; ++i) sink = sink + bare_scan();
    double bare = thread_cpu_seconds() - t0;
    out.ratios.push_back(pass / bare);
    pass_ms.push_back(pass * 1e3 / passes);
    bare_ms.push_back(bare * 1e3 / passes);
  }
  out.pass_ms = median(pass_ms);
  out.bare_ms = median(bare_ms);
  out.processes = scanner->running_process_names().size();
  return out;
}

void report(const char* who, const Figures& f) {
  std::printf("%s: %zu processes; a pass %.3f ms, the bare scan %.3f ms of processor time (medians)\n",
              who, f.processes, f.pass_ms, f.bare_ms);
  std::printf("result\tdetection pass / bare scan (%s)\t%.3f\t%.3f\t%.3f\t1.05\n", who,
              *std::min_element(f.ratios.begin(), f.ratios.end()), median(f.ratios),
              *std::max_element(f.ratios.begin(), f.ratios.end()));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 21;
  int passes = 40;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--passes") == 0) passes = std::max(1, std::atoi(argv[i + 1]));
  }
  unsetenv("DISPLAY");
  const bool root = geteuid() == 0;
  report(root ? "root" : "this user", measure(rounds, passes));
  if (!root) {
    std::printf("not root: the privileged figure needs a run as root\n");
    return 0;
  }
  std::fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
      std::printf("cannot drop to the user nobody: %s\n", std::strerror(errno));
      _exit(1);
    }
    report("unprivileged", measure(rounds, passes));
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
