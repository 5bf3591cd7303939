// Single instance: the lock, the hand-off of a second start's arguments, the folder rules and the
// listener's refusals.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/single_instance.h"
#include "support/temp_dir.h"

namespace tovelin::platform {
namespace {

using tovelin::testing::TempDir;

// Collects what a listener hands over. The callback and the waiting test may run on different
// threads, so the mutex guards messages and the condition variable wakes the waiter.
struct Received {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> messages;

  // The returned true tells the listener that the arguments were taken; a callback returning false
  // declines them, as a later test does.
  InstanceListener::Callback callback() {
    return [this](std::vector<std::string> args) {
      std::lock_guard lock(mutex);
      messages.push_back(std::move(args));
      cv.notify_all();
      return true;
    };
  }
  // Messages are never removed, so n is a running total: after wait_for(1), the next message is
  // awaited with wait_for(2). False means that 30 s passed first.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return messages.size() >= n; });
  }
};

// Makes a claim that must win the lock and returns its listener. Failures are recorded with
// ADD_FAILURE because the fatal ASSERT macros work only in functions returning void; callers must
// therefore check for null.
std::unique_ptr<InstanceListener> first(const std::filesystem::path& dir, std::string_view id) {
  auto claim = claim_single_instance(dir, id, {});
  if (!claim) {
    ADD_FAILURE() << error_detail(claim.error());
    return nullptr;
  }
  if (!std::holds_alternative<std::unique_ptr<InstanceListener>>(*claim)) {
    ADD_FAILURE() << "the first claim handed off";
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<InstanceListener>>(*claim));
}

TEST(SingleInstance, ASecondClaimHandsItsArgumentsToTheFirstAsValidUtf8) {
  TempDir dir;
  auto listener = first(dir.path(), "app.test");
  ASSERT_TRUE(listener);
  Received got;
  listener->listen(got.callback());

  // The empty string must survive the hand-off. The last three are not valid UTF-8: two stray
  // bytes, an encoded surrogate (U+D800) and an overlong form of "/".
  const std::vector<std::string> args = {"tovelin://auth/verify?code=x", "", "שלום",
                                         "bad\xff\xfe", "\xed\xa0\x80surrogate", "\xc0\xafoverlong"};
  auto second = claim_single_instance(dir.path(), "app.test", args);
  ASSERT_TRUE(second) << error_detail(second.error());
  EXPECT_TRUE(std::holds_alternative<HandedOff>(*second));
  ASSERT_TRUE(got.wait_for(1));
  // Each invalid byte becomes one U+FFFD (EF BF BD), not each sequence: two for "bad", three for
  // the surrogate and two for the overlong form.
  EXPECT_EQ(got.messages[0],
            (std::vector<std::string>{"tovelin://auth/verify?code=x", "", "שלום",
                                      "bad\xEF\xBF\xBD\xEF\xBF\xBD",
                                      "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDsurrogate",
                                      "\xEF\xBF\xBD\xEF\xBF\xBDoverlong"}));

  // A third start is handed off too: the listener keeps serving.
  auto third = claim_single_instance(dir.path(), "app.test", {"again"});
  ASSERT_TRUE(third);
  ASSERT_TRUE(got.wait_for(2));
  EXPECT_EQ(got.messages[1], (std::vector<std::string>{"again"}));
}

TEST(SingleInstance, AStaleSocketIsReplacedAndTheLockIsFreedWithTheListener) {
  TempDir dir;
  // Called first so that the folder exists when the socket is bound inside it.
  auto folder = instance_folder(dir.path(), "app.test");
  ASSERT_TRUE(folder);
  // A socket file left behind by an instance that is gone.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Zeroed, and strncpy below copies at most one byte less than the array holds, so the path stays
  // terminated.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (*folder / "instance.sock").c_str(), sizeof(addr.sun_path) - 1);
  // Binding creates the file, and closing the descriptor does not remove it. What stays is a
  // socket path that nobody serves.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);

  auto listener = first(dir.path(), "app.test");
  ASSERT_TRUE(listener);
  Received got;
  listener->listen(got.callback());
  ASSERT_TRUE(claim_single_instance(dir.path(), "app.test", {"x"}));
  // The claim above is checked only for success; the arriving message is what proves that it was
  // handed over.
  ASSERT_TRUE(got.wait_for(1));

  // Destroying the listener gives up the lock, so the claim in the next line can win it within the
  // same process.
  listener.reset();
  EXPECT_TRUE(first(dir.path(), "app.test")) << "the next start is the first again";
}

TEST(SingleInstance, OversizedOrMalformedMessagesAreDroppedAndServingGoesOn) {
  TempDir dir;
  auto listener = first(dir.path(), "app.test");
  ASSERT_TRUE(listener);
  Received got;
  listener->listen(got.callback());
  const std::string socket_path = (listener->folder() / "instance.sock").string();
  // Speaks to the socket directly, as claim_single_instance would not send malformed messages.
  auto send_raw = [&](const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // The listener may close before it has read everything, as with an oversized message.
      // MSG_NOSIGNAL turns the resulting SIGPIPE, which would end the test program, into an error
      // that leaves the loop.
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    // Reads until the listener closes its end, so one message is dealt with before the next is
    // sent. The bytes themselves are ignored.
    char buf[8];
    while (::read(fd, buf, sizeof(buf)) > 0) {
    }
    ::close(fd);
  };
  // The brackets and quotes add four bytes, so the message is over the limit by four whatever the
  // limit is.
  send_raw("[\"" + std::string(kMaxMessageBytes, 'a') + "\"]");
  send_raw("{\"not\": \"an array\"}");
  send_raw("[1, 2]");
  send_raw("not json");
  // Arguments nested far deeper than any message needs.
  send_raw(std::string(50000, '[') + "\"x\"" + std::string(50000, ']'));
  // Short and valid JSON, but its first element is an array. The good "x" after it must not be
  // delivered on its own.
  send_raw("[" + std::string(40, '[') + std::string(40, ']') + ", \"x\"]");
  ASSERT_TRUE(claim_single_instance(dir.path(), "app.test", {"after"}));
  ASSERT_TRUE(got.wait_for(1));
  // Comparing the whole list shows that none of the six bad messages reached the callback.
  EXPECT_EQ(got.messages, (std::vector<std::vector<std::string>>{{"after"}}));
}

// An instance that is ending stops listening (or no longer takes arguments) but holds the lock
// until it is gone: a start meanwhile waits for the lock and then is the first instance itself.
TEST(SingleInstance, AStartWhileTheRunningInstanceEndsWaitsForTheLockAndBecomesTheFirst) {
  for (bool still_listening : {false, true}) {
    SCOPED_TRACE(still_listening ? "listening, taking nothing" : "no longer listening");
    TempDir dir;
    auto listener = first(dir.path(), "app.test");
    ASSERT_TRUE(listener);
    std::atomic<int> offered{0};
    listener->listen([&](std::vector<std::string>) {
      // Counts the offer and declines it, so the starting instance is not handed off and has to go
      // on to the lock.
      ++offered;
      return false;
    });
    // Stops the serving but keeps the listener object, and with it the lock.
    if (!still_listening) listener->stop_listening();
    // Lets go of the lock after half a second, while the claim below is already waiting for it.
    std::thread ends([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      listener.reset();
    });
    auto claim = claim_single_instance(dir.path(), "app.test", {"tovelin://auth/verify?code=x"});
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the program.
    ends.join();
    ASSERT_TRUE(claim) << error_detail(claim.error());
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanceListener>>(*claim));
    // Only zero or more than zero is compared, as a waiting start may offer its arguments more
    // than once.
    EXPECT_EQ(offered.load() > 0, still_listening);
    // It serves as the first instance does.
    Received got;
    std::get<std::unique_ptr<InstanceListener>>(*claim)->listen(got.callback());
    ASSERT_TRUE(claim_single_instance(dir.path(), "app.test", {"next"}));
    ASSERT_TRUE(got.wait_for(1));
    EXPECT_EQ(got.messages[0], (std::vector<std::string>{"next"}));
  }
}

// A peer that connects and then trickles bytes without ever finishing its message is dropped
// after a moment, and the start waiting behind it is served.
TEST(SingleInstance, APeerThatNeverFinishesItsMessageDoesNotHoldUpTheNextStart) {
  TempDir dir;
  auto listener = first(dir.path(), "app.test");
  ASSERT_TRUE(listener);
  Received got;
  listener->listen(got.callback());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (listener->folder() / "instance.sock").c_str(),
               sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  std::atomic<bool> stop{false};
  // A byte every 300 ms keeps the connection active, so a time limit that started afresh with each
  // byte might never run out. The sending side is never shut down, so the message has no end.
  std::thread trickle([&] {
    while (!stop) {
      (void)!::send(fd, "[", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  // Gives the listener time to take up the trickling peer, so that the claim really queues behind
  // it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto began = std::chrono::steady_clock::now();
  auto second = claim_single_instance(dir.path(), "app.test", {"waiting"});
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // The thread is stopped and joined before the descriptor it writes to is closed, and before any
  // assertion can leave the test.
  stop = true;
  trickle.join();
  ::close(fd);
  ASSERT_TRUE(second) << error_detail(second.error());
  EXPECT_TRUE(std::holds_alternative<HandedOff>(*second));
  ASSERT_TRUE(got.wait_for(1));
  EXPECT_EQ(got.messages[0], (std::vector<std::string>{"waiting"}));
  // The time is printed for information; no limit on it is asserted.
  std::printf("[ measured ] handed over %.2f s after a trickling peer connected\n", took);
}

TEST(SingleInstance, TheFolderIsPrivateAndUnsafeFoldersAreRefused) {
  TempDir dir;
  auto folder = instance_folder(dir.path(), "app.test");
  ASSERT_TRUE(folder);
  struct stat st{};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_EQ(::mkdir((dir.path() / "open").c_str(), 0755), 0);
  // The umask can narrow the mode given to mkdir: 077 would turn 0755 into 0700, which is an
  // acceptable folder. chmod sets the exact mode.
  ASSERT_EQ(::chmod((dir.path() / "open").c_str(), 0755), 0);
  EXPECT_FALSE(instance_folder(dir.path(), "open"));
  // A link may be made before its target exists. The target then gets mode 0700, so the link
  // itself is the reason left for the refusal.
  std::filesystem::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "linked");
  std::filesystem::create_directory(dir.path() / "elsewhere");
  ::chmod((dir.path() / "elsewhere").c_str(), 0700);
  EXPECT_FALSE(instance_folder(dir.path(), "linked")) << "a link is not followed";
}

TEST(SingleInstance, WithoutARuntimeFolderAPrivateTemporaryFolderIsUsed) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied because the pointer from getenv may no longer be valid once the environment changes.
  std::string keep = saved ? saved : "";
  ::unsetenv("XDG_RUNTIME_DIR");
  // The process id keeps test runs apart in the shared temporary directory.
  const std::string id = "app.test-" + std::to_string(::getpid());
  auto folder = instance_folder({}, id);
  // Restored before the assertions, so a failure here does not leave later tests without the
  // variable.
  if (saved) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
  ASSERT_TRUE(folder) << error_detail(folder.error());
  // The folder is named after the id and the user: process 4321 of user 1000 gets
  // app.test-4321-1000.
  EXPECT_EQ(*folder, std::filesystem::temp_directory_path() / (id + "-" + std::to_string(::getuid())));
  // This folder lies outside any TempDir, so the test removes it itself.
  std::filesystem::remove_all(*folder);
}

}  // namespace
}  // namespace tovelin::platform
