/*
 * Lets one process per user and application id run as the main instance and passes the arguments
 * of later starts to it. claim_single_instance prepares a private folder, then tries an exclusive
 * flock on a file in it. The winner binds a Unix socket there and gets a Listener that owns both
 * lock and socket. A start that finds the lock taken connects to the socket instead, sends its
 * arguments as a JSON array, closes its sending side and waits for "ok". Holding the lock is what
 * entitles a process to replace or delete the socket file.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/json.h"
#include "core/log.h"

namespace tovelin::platform {
namespace {

constexpr std::string_view kTarget = "tovelin_lib::single_instance";
// How long a later start keeps trying to hand its arguments over, or to take the lock.
constexpr auto kConnectPatience = std::chrono::seconds(10);
// Bounds a single poll, not a whole transfer: progress restarts the wait.
constexpr int kIoTimeoutMs = 10'000;
// The listener gives each peer this long for its whole message.
constexpr auto kMessageDeadline = std::chrono::seconds(1);

// Sole owner of a descriptor, with -1 meaning none. Declaring the move operations removes copying,
// so two objects cannot close the same number.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The test is >= because the copy below includes the terminating NUL: with Linux's 108-byte
  // sun_path, a path of 107 bytes fits and one of 108 is refused.
  if (text.size() >= sizeof(addr.sun_path)) {
    return fail(AppError::storage("single instance: socket path too long: " + text));
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// Asks the kernel for the peer's credentials rather than relying on anything the peer sends. If
// the lookup fails, the peer counts as a different user.
bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

bool wait_fd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

// Clamped at 0 because poll takes a negative timeout as "wait forever"; a deadline already passed
// must give an immediate return instead.
int ms_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Reads until EOF or more than `cap` bytes (then fails). Each read waits at most kIoTimeoutMs;
// with a deadline, the whole message must have come by then. A byte on `wake` ends the wait.
std::optional<std::string> read_all(int fd, std::size_t cap,
                                    std::optional<std::chrono::steady_clock::time_point> deadline =
                                        std::nullopt,
                                    int wake = -1) {
  std::string out;
  char buf[16384];
  for (;;) {
    const int timeout = deadline ? std::min(ms_until(*deadline), kIoTimeoutMs) : kIoTimeoutMs;
    // Without a wake descriptor the second entry stays unused, as poll is then told to look at one
    // entry only.
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int rc;
    do {
      rc = ::poll(p, wake >= 0 ? 2 : 1, timeout);
    } while (rc < 0 && errno == EINTR);
    // If only `wake` is readable, the first entry has no events and the read is given up. POLLHUP
    // is let through so that bytes still buffered, and then the end of input, are picked up by
    // read.
    if (rc <= 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return std::nullopt;
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // End of input is the only message boundary; there is no length prefix. A sender must
    // therefore shut down its writing side, or the reader waits until it times out.
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > cap) return std::nullopt;
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!wait_fd(fd, POLLOUT, kIoTimeoutMs)) return false;
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; otherwise SIGPIPE would by default
    // end the process. A short send is normal, and the loop goes on with the remainder.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// All or nothing: one element that is not a string rejects the whole message. An empty array is
// valid and gives an empty list, which differs from nullopt.
std::optional<std::vector<std::string>> parse_arguments(const std::string& message) {
  BoundedJson parsed = parse_json_bounded(message);
  if (parsed.too_deep) return std::nullopt;
  const Json& value = parsed.value;
  if (value.is_discarded() || !value.is_array()) return std::nullopt;
  std::vector<std::string> args;
  for (const Json& element : value) {
    if (!element.is_string()) return std::nullopt;
    args.push_back(element.get<std::string>());
  }
  return args;
}

std::optional<std::vector<std::string>> read_message(int fd, std::size_t* bytes, int wake) {
  auto message = read_all(fd, kMaxMessageBytes, std::chrono::steady_clock::now() + kMessageDeadline,
                          wake);
  // A failed read reports 0 bytes, so a nonzero count next to a nullopt result means the message
  // arrived whole but did not parse as a list of strings.
  if (bytes != nullptr) *bytes = message ? message->size() : 0;
  if (!message) return std::nullopt;
  auto args = parse_arguments(*message);
  if (!args) return std::nullopt;
  for (auto& a : *args) a = to_valid_utf8(a);
  return args;
}

// Owns the lock, the socket and the accepting thread. The lock is not released by stop_listening
// but when the object is destroyed, after the thread has been joined and the socket file removed,
// so a successor cannot have its new socket file deleted.
class Listener final : public InstanceListener {
 public:
  Listener(std::filesystem::path folder, Fd lock, Fd socket)
      : folder_(std::move(folder)), lock_(std::move(lock)), socket_(std::move(socket)) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) == 0) {
      wake_read_ = Fd(pipe_fds[0]);
      wake_write_ = Fd(pipe_fds[1]);
    }
  }

  ~Listener() override { stop_listening(); }

  void listen(Callback on_arguments) override {
    // The callback runs on this background thread. Call listen once only: assigning over a
    // std::thread that is still joinable terminates the program.
    thread_ = std::thread([this, cb = std::move(on_arguments)] { loop(cb); });
  }

  // Can be called again, as by the destructor after an explicit stop, since each part checks
  // whether it is still needed. It must not run inside the callback, where the thread would be
  // joining itself.
  void stop_listening() override {
    if (thread_.joinable()) {
      // The byte is never read back, so the pipe stays readable: it first breaks off a message
      // being read, then makes the loop's own poll return.
      if (wake_write_) (void)!::write(wake_write_.get(), "x", 1);
      thread_.join();
    }
    if (socket_) {
      socket_.reset();
      std::error_code ec;
      std::filesystem::remove(folder_ / "instance.sock", ec);
    }
  }

  const std::filesystem::path& folder() const override { return folder_; }

 private:
  void loop(const Callback& on_arguments) {
    for (;;) {
      // Peers are served one after another, so a slow one delays those queued behind it; the
      // message deadline limits that delay.
      pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      int rc = ::poll(fds, wake_read_ ? 2 : 1, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 || (fds[1].revents & POLLIN) != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      Fd peer(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer) continue;
      if (!peer_is_same_user(peer.get())) {
        log::warn(kTarget, "second_instance_peer_refused");
        continue;
      }
      std::size_t bytes = 0;
      auto args = read_message(peer.get(), &bytes, wake_read_.get());
      if (!args) {
        log::warn(kTarget, "second_instance_message_refused", {{"bytes", bytes}});
        continue;
      }
      // Arguments the program no longer takes (it is ending) get no answer: the later start
      // waits for the lock instead.
      if (!on_arguments(std::move(*args))) continue;
      (void)write_all(peer.get(), "ok");
    }
  }

  std::filesystem::path folder_;
  Fd lock_;
  Fd socket_;
  Fd wake_read_;
  Fd wake_write_;
  std::thread thread_;
};

enum class HandOff { kDone, kNoListener };

// One attempt to give the arguments to the running instance. kNoListener: nobody listens, or the
// listener did not take them (the instance may be ending); the caller tries the lock again.
Result<HandOff> hand_off(const sockaddr_un& addr, const std::string& message) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(storage_error_from_errno("single instance: socket", errno));
  // A missing socket file and a refused connection both land here. Neither is an error, since the
  // instance may be just starting or ending.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return HandOff::kNoListener;
  }
  // A hard error rather than kNoListener, so the caller stops retrying, and the arguments have not
  // been sent yet.
  if (!peer_is_same_user(fd.get())) {
    return fail(AppError::internal("single instance: the listener belongs to another user"));
  }
  // The shutdown produces the end of input that the listener's read_all waits for, while the
  // receiving side stays open for the answer.
  if (!write_all(fd.get(), message) || ::shutdown(fd.get(), SHUT_WR) != 0) {
    return HandOff::kNoListener;
  }
  // The listener answers only after its callback has returned, so that callback has to finish
  // within kIoTimeoutMs. A connection closed without an answer gives an empty string, which counts
  // as not taken.
  auto answer = read_all(fd.get(), 16);
  if (answer && *answer == "ok") return HandOff::kDone;
  return HandOff::kNoListener;
}

}  // namespace

std::optional<std::vector<std::string>> read_instance_message(int fd, std::size_t* bytes) {
  return read_message(fd, bytes, -1);
}

// Copies valid sequences unchanged and puts U+FFFD in place of each byte that does not begin one.
// Since that character takes three bytes, the result can be up to three times as long as the
// input.
std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    // A length of 0 marks a byte that cannot start a sequence: stray continuation bytes 80 to BF,
    // C0 and C1, which could only begin overlong forms, and F5 upwards.
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    bool ok = len != 0 && i + len <= n;
    // Each continuation byte adds six bits: E2 82 AC starts as 0x02, becomes 0x82 and ends as
    // 0x20AC, the euro sign.
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are invalid too.
    if (ok && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF))) {
      ok = false;
    }
    if (ok) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // Skips just the bad byte, so that a valid character after it survives: C3 41 becomes U+FFFD
      // followed by "A". A truncated E2 82 at the end gives two replacements.
      ++i;
    }
  }
  return out;
}

// Takes the given directory first, then an absolute XDG_RUNTIME_DIR, then the temp directory. That
// last one is shared between users, hence the uid in the name, such as "-1000". Only the last path
// level is created, so the base must exist.
Result<std::filesystem::path> instance_folder(const std::filesystem::path& runtime_dir,
                                              std::string_view application_id) {
  std::filesystem::path base = runtime_dir;
  std::filesystem::path folder;
  if (base.empty()) {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] == '/') base = xdg;
  }
  if (base.empty()) {
    folder = std::filesystem::temp_directory_path() /
             (std::string(application_id) + "-" + std::to_string(::getuid()));
  } else {
    folder = base / std::string(application_id);
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(storage_error_from_errno("single instance: create " + folder.string(), errno));
  }
  struct stat st{};
  // An existing folder was accepted above, so its state is checked here. lstat does not follow a
  // symbolic link, which therefore fails the directory test below.
  if (::lstat(folder.c_str(), &st) != 0) {
    return fail(storage_error_from_errno("single instance: inspect " + folder.string(), errno));
  }
  // Any permission bit for group or others is refused: 0700 passes, while 0750 leaves 0050 after
  // the mask and fails.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0) {
    return fail(AppError::storage("single instance: unsafe folder " + folder.string()));
  }
  return folder;
}

Result<std::variant<std::unique_ptr<InstanceListener>, HandedOff>> claim_single_instance(
    const std::filesystem::path& runtime_dir, std::string_view application_id,
    const std::vector<std::string>& args) {
  auto folder = instance_folder(runtime_dir, application_id);
  if (!folder) return fail(folder.error());
  const auto lock_path = *folder / "instance.lock";
  const auto socket_path = *folder / "instance.sock";

  auto addr = socket_address(socket_path);
  if (!addr) return fail(addr.error());
  Json list = Json::array();
  for (const auto& a : args) list.push_back(to_valid_utf8(a));
  const std::string message = dump_json(list);
  // Uses the same limit as the listener's read, where exactly kMaxMessageBytes is still accepted.
  // It is checked before the lock is tried, so a first start with too many arguments fails as
  // well.
  if (message.size() > kMaxMessageBytes) {
    return fail(AppError::internal("single instance: arguments too long"));
  }

  // The lock file is left in place for good: were it deleted, two processes could hold locks on
  // different files of the same name. O_CLOEXEC keeps a program started later from inheriting the
  // descriptor and with it the lock.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return fail(storage_error_from_errno("single instance: open lock", errno));
  // The lock is held by a running instance that takes the arguments, or by one that does not
  // listen (yet, or any more: it is ending). Try both for a while: whichever comes first.
  const auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail(storage_error_from_errno("single instance: lock", errno));
    auto sent = hand_off(*addr, message);
    if (!sent) return fail(sent.error());
    if (*sent == HandOff::kDone) return HandedOff{};
    // Looked at only between attempts, so an attempt still waiting for its answer can run past the
    // deadline.
    if (std::chrono::steady_clock::now() > deadline) {
      return fail(AppError::internal("single instance: the running instance did not answer"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // We hold the lock, so any socket here was left by an instance that is gone.
  ::unlink(socket_path.c_str());
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return fail(storage_error_from_errno("single instance: socket", errno));
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return fail(storage_error_from_errno("single instance: bind", errno));
  }
  ::chmod(socket_path.c_str(), 0600);
  // From here on later starts can connect and queue, even before the accepting thread runs; they
  // get their answer once Listener::listen has been called.
  if (::listen(sock.get(), 8) != 0) {
    return fail(storage_error_from_errno("single instance: listen", errno));
  }
  // The lock moves into the listener, so the caller stays the single instance only as long as it
  // keeps this object.
  std::unique_ptr<InstanceListener> listener =
      std::make_unique<Listener>(*folder, std::move(lock), std::move(sock));
  return listener;
}

}  // namespace tovelin::platform
