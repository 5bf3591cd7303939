// Quitting the program itself, on each kind of tray (a status-notifier host, an XEmbed system tray
// on a display of the test's own with a window manager, and no tray at all), from the tray menu
// and by SIGTERM (what a log-out sends), with and without a recording.
#include <gtest/gtest.h>
#include <signal.h>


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

}  // namespace
}  // namespace tovelin::testing
