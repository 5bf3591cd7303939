// Quitting the program itself, on each kind of tray (a status-notifier host, an XEmbed system tray
// on a display of the test's own with a window manager, and no tray at all), from the tray menu
// and by SIGTERM (what a log-out sends), with and without a recording; and quitting while work is
// still in flight: a download that stalls, a save dialog that is open, a second start meanwhile.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "private_display.h"
#include "program_fixture.h"
#include "tray_host_stub.h"

namespace tovelin::testing {
namespace {

bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds bound = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return ready();
}

enum class TrayKind { kStatusNotifier, kXEmbed, kNone };
enum class QuitBy { kTrayMenu, kSignal };

const char* tray_name(TrayKind kind) {
  switch (kind) {
    case TrayKind::kStatusNotifier: return "status notifier host";
    case TrayKind::kXEmbed: return "XEmbed tray";
    case TrayKind::kNone: return "no tray";
  }
  return "";
}

// What one kind of tray needs around the program: its own session bus, and the host stub or a
// display with a window manager and a system tray.
class TraySetting {
 public:
  explicit TraySetting(TrayKind kind) : kind_(kind) {
    if (kind == TrayKind::kStatusNotifier) stub_ = std::make_unique<TrayHostStub>();
    if (kind == TrayKind::kXEmbed) {
      display_ = std::make_unique<PrivateDisplay>(1280, 900);
      if (display_->ok()) {
        started_ = display_->start({"openbox"}) &&
                   display_->start({"trayer", "--edge", "top", "--align", "right", "--widthtype",
                                    "request", "--height", "32", "--SetDockType", "false",
                                    "--transparent", "false"});
      }
    }
  }

  bool ready() const {
    if (!bus_.ok()) return false;
    if (stub_) return stub_->ready();
    if (display_) return display_->ok() && started_;
    return true;
  }

  // The program starts hidden, as from a login: no window of its own covers the system tray.
  std::vector<std::string> environment() const {
    std::vector<std::string> vars{"TOVELIN_START_MINIMIZED=1"};
    if (display_) vars.push_back("DISPLAY=" + display_->name());
    return vars;
  }

  // The icon shows the way this kind of tray shows it (no tray: the program said so).
  bool shown(HostProcess& host) const {
    auto shown_now = [&] {
      const Json tray = host.request({{"op", "tray"}}).value;
      if (!tray.is_object()) return false;
      if (kind_ == TrayKind::kStatusNotifier) return tray["status_notifier"] == true;
      if (kind_ == TrayKind::kXEmbed) {
        return tray["xembed_embedded"] == true && tray.value("xembed_area", Json(nullptr)).is_object();
      }
      return true;
    };
    if (kind_ == TrayKind::kNone) return host.wait_for_output("tray_host_missing", 60s);
    if (stub_ && !stub_->wait_for_item(60s)) return false;
    return eventually(shown_now, 60s);
  }

  // Chooses "יציאה" in the tray's menu as a person would on this kind of tray.
  bool choose_quit(HostProcess& host) const {
    if (kind_ == TrayKind::kStatusNotifier) {
      for (const auto& entry : stub_->menu()) {
        if (entry.label == "יציאה") return stub_->click(entry.id);
      }
      return false;
    }
    if (kind_ == TrayKind::kXEmbed) {
      // The window manager may still be placing the system tray: click again where the icon
      // is now until the menu opens.
      bool opened = false;
      for (int attempt = 0; attempt < 10 && !opened; ++attempt) {
        const Json area = host.request({{"op", "tray"}}).value["xembed_area"];
        const std::string x = std::to_string(area["x"].get<int>() + area["width"].get<int>() / 2);
        const std::string y = std::to_string(area["y"].get<int>() + area["height"].get<int>() / 2);
        if (display_->run({"xdotool", "mousemove", "--sync", x, y, "click", "3"}) != 0) continue;
        opened = eventually([&] { return host.request({{"op", "tray"}}).value["menu_open"] == true; },
                            3s);
      }
      if (!opened) {
        ADD_FAILURE() << "the menu did not open: " << host.request({{"op", "tray"}}).value;
        return false;
      }
      // The last entry of the menu is the quit; the keys go to the menu's grab.
      return display_->run({"xdotool", "key", "Up", "Return"}) == 0;
    }
    // Without a tray the menu cannot be opened: its entry is activated as a click would.
    return host.request({{"op", "tray_choose"}, {"item", "quit"}}).ok;
  }

 private:
  TrayKind kind_;
  PrivateBus bus_;
  std::unique_ptr<TrayHostStub> stub_;
  std::unique_ptr<PrivateDisplay> display_;
  bool started_ = false;
};

class ProgramQuitTest : public ProgramTest {
 protected:
  // The page's own answer to the tray's quit: the confirmation, then quit_app.
  static void confirm_quits(HostProcess& host) {
    auto a = host.eval("main",
                       "await window.__TOVELIN__.listen('tovelin://tray-quit-requested', () => {"
                       "  window.__TOVELIN__.invoke('quit_app'); });"
                       "return true;");
    ASSERT_TRUE(a.ok) << a.value.dump();
  }

  static std::string start_recording(HostProcess& host) {
    auto id = host.eval("main", "return await window.__TOVELIN__.invoke('start_recording', "
                                "{request: {source: 'manual', title: 'Weekly'}});");
    EXPECT_TRUE(id.ok && id.value.is_string()) << id.value.dump() << host.output();
    if (!id.ok || !id.value.is_string()) return {};
    EXPECT_TRUE(wait_until([&] {
      auto s = host.eval("main", "return await window.__TOVELIN__.invoke('recording_snapshot');");
      return s.ok && s.value.is_object() && s.value["state"] == "recording";
    }));
    return id.value.get<std::string>();
  }

  static Json offered_sessions(HostProcess& host) {
    auto offered = host.eval("main", "return await window.__TOVELIN__.invoke('find_recoverable_sessions');");
    EXPECT_TRUE(offered.ok && offered.value.is_array()) << offered.value.dump();
    Json ids = Json::array();
    if (offered.ok && offered.value.is_array()) {
      for (const Json& s : offered.value) ids.push_back(s["session"]["id"]);
    }
    return ids;
  }

  static bool core_dumped(const std::string& output) {
    return output.find("Gtk:ERROR") != std::string::npos ||
           output.find("assertion failed") != std::string::npos;
  }
};

// Each kind of tray runs the four quits one after the other on one data folder, so that a quit
// during a recording is checked by the next start: its session is offered for recovery.
TEST_F(ProgramQuitTest, EveryQuitEndsWithZeroOnEveryKindOfTrayAndLeavesARecordingRecoverable) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run the tests through scripts/with-test-services";
  struct Step {
    QuitBy by;
    bool recording;
  };
  const Step steps[] = {{QuitBy::kTrayMenu, true},
                        {QuitBy::kSignal, true},
                        {QuitBy::kTrayMenu, false},
                        {QuitBy::kSignal, false}};
  for (TrayKind kind : {TrayKind::kStatusNotifier, TrayKind::kXEmbed, TrayKind::kNone}) {
    SCOPED_TRACE(tray_name(kind));
    TraySetting tray(kind);
    ASSERT_TRUE(tray.ready()) << "could not set up the " << tray_name(kind);
    TempDir root;
    env_.root = root.path();
    env_.extra = tray.environment();
    std::string left_recording;
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(step.by == QuitBy::kTrayMenu ? "tray menu" : "SIGTERM") +
                   (step.recording ? ", recording" : ""));
      auto host = start();
      ASSERT_TRUE(started(*host)) << host->output();
      ASSERT_TRUE(tray.shown(*host)) << host->request({{"op", "tray"}}).value << host->output();
      if (!left_recording.empty()) {
        const Json offered = offered_sessions(*host);
        EXPECT_NE(std::find(offered.begin(), offered.end(), Json(left_recording)), offered.end())
            << offered.dump();
        left_recording.clear();
      }
      std::string session;
      if (step.recording) {
        session = start_recording(*host);
        ASSERT_FALSE(session.empty());
      }
      if (step.by == QuitBy::kTrayMenu) {
        confirm_quits(*host);
        ASSERT_TRUE(tray.choose_quit(*host)) << host->output();
      } else {
        ASSERT_EQ(::kill(host->pid(), SIGTERM), 0);
      }
      const auto code = host->wait_exit(60s);
      const std::string output = host->output();
      EXPECT_EQ(code, std::optional<int>(0)) << output;
      EXPECT_FALSE(core_dumped(output)) << output;
      if (step.recording) {
        // quit_app suspends the recording itself; a signal leaves it to the exit flush.
        EXPECT_NE(output.find(step.by == QuitBy::kSignal ? "exit_flushed_active_recording"
                                                         : "recording_suspended_for_exit"),
                  std::string::npos)
            << output;
        left_recording = session;
      }
      if (code != std::optional<int>(0)) return;
    }
  }
}

// A loopback TCP listener for the download: it takes the connection and then either says nothing
// (a stalled transfer) or answers with a small file at once.
class LoopbackServer {
 public:
  explicit LoopbackServer(bool answer) : answer_(answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) return;
      peer_ = peer;
      char buf[4096];
      (void)!::read(peer, buf, sizeof(buf));
      connected_ = true;
      if (answer_) {
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";
        (void)!::write(peer, reply.data(), reply.size());
      }
    });
  }
  ~LoopbackServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (peer_ >= 0) ::close(peer_);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/export/notes.txt"; }
  bool connected() const { return connected_; }

 private:
  bool answer_;
  int fd_ = -1;
  int peer_ = -1;
  int port_ = 0;
  std::atomic<bool> connected_{false};
  std::thread thread_;
};

// Whether a window of the process shows on the test display.
bool has_visible_window(pid_t pid) {
  const std::string command =
      "xdotool search --onlyvisible --pid " + std::to_string(pid) + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

std::optional<std::filesystem::path> instance_socket(const std::filesystem::path& root) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root / "run", ec)) {
    if (std::filesystem::exists(entry.path() / "instance.sock")) return entry.path() / "instance.sock";
  }
  return std::nullopt;
}

double seconds_since(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// An export whose download stalls, and one whose save dialog is open, when the quit comes: the
// process is gone within moments, and a second start made during the quit is not handed to the
// ending process but runs as the program itself, with its link.
TEST_F(ProgramQuitTest, AQuitWithAnExportInFlightEndsAtOnceAndASecondStartMeanwhileRuns) {
  struct Case {
    const char* name;
    bool server_answers;  // false: the download stalls; true: the save dialog opens
  };
  const Case cases[] = {{"download stalls", false}, {"save dialog open", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    env_.root = root.path();
    env_.extra = {"TOVELIN_START_MINIMIZED=1"};
    LoopbackServer server(c.server_answers);
    auto host = start();
    ASSERT_TRUE(started(*host)) << host->output();
    ASSERT_TRUE(host->eval("main", "window.__TOVELIN__.invoke('save_export_download', {url: " +
                                       dump_json(Json(server.url())) +
                                       ", defaultFilename: 'notes.txt'}).catch(() => {}); return true;")
                    .ok);
    ASSERT_TRUE(eventually([&] { return server.connected(); }, 60s)) << host->output();
    if (c.server_answers) {
      ASSERT_TRUE(eventually([&] { return has_visible_window(host->pid()); }, 60s)) << host->output();
    }
    const auto quit_at = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(host->pid(), SIGTERM), 0);
    const std::string link = "tovelin://auth/verify?code=during-quit";
    auto second = std::make_unique<HostProcess>(env_, std::vector<std::string>{link});
    const auto code = host->wait_exit(10s);
    const double took = seconds_since(quit_at);
    EXPECT_EQ(code, std::optional<int>(0)) << host->output();
    std::printf("[ measured ] %s: the quit took %.2f s\n", c.name, took);
    if (!code) {
      ::kill(host->pid(), SIGKILL);
      (void)host->wait_exit(10s);
    }
    // The second start waited for the lock and now is the program, holding its link.
    ASSERT_TRUE(second->connect()) << second->output();
    ASSERT_TRUE(started(*second)) << second->output();
    auto links = second->eval("main", "return await window.__TOVELIN__.deepLink.getCurrent();");
    EXPECT_EQ(links.value, Json::array({link})) << second->output();
    ASSERT_EQ(::kill(second->pid(), SIGTERM), 0);
    EXPECT_EQ(second->wait_exit(60s), std::optional<int>(0)) << second->output();
  }
}

// A client that connects to the instance socket and then trickles a byte now and then, never
// finishing its message, holds the listener no longer than a moment: a second start's link
// arrives soon after.
TEST_F(ProgramQuitTest, AConnectionThatNeverFinishesItsMessageDoesNotHoldUpASecondStart) {
  env_.extra = {"TOVELIN_START_MINIMIZED=1"};
  auto first = start();
  ASSERT_TRUE(started(*first)) << first->output();
  listen(*first, "tovelin://second-instance");
  const auto path = instance_socket(env_.root);
  ASSERT_TRUE(path.has_value());
  int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path->c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      (void)!::send(silent, "[", 1, MSG_NOSIGNAL);
      for (int i = 0; i < 60 && !stop; ++i) std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_for(100ms);

  const auto began = std::chrono::steady_clock::now();
  HostProcess second(env_, {"tovelin://auth/verify?code=after-silence"}, false);
  const auto code = second.wait_exit(60s);
  const bool delivered = wait_until(
      [&] { return received(*first, "tovelin://second-instance").size() == 1; }, 60s);
  const double took = seconds_since(began);
  stop = true;
  trickle.join();
  ::close(silent);
  EXPECT_EQ(code, std::optional<int>(0)) << second.output();
  ASSERT_TRUE(delivered) << first->output();
  EXPECT_EQ(received(*first, "tovelin://second-instance")[0],
            Json::array({"tovelin://auth/verify?code=after-silence"}));
  std::printf("[ measured ] the link arrived %.2f s after the second start began\n", took);
  // A generous bound: without the silent client the hand-over takes well under a second.
  EXPECT_LT(took, 20.0);
}

}  // namespace
}  // namespace tovelin::testing
