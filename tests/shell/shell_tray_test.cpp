// The tray end to end: the shell test host registers its item with a status-notifier host stub on
// the private session bus; the stub reads the menu and clicks its items as a panel would.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "host_process.h"
#include "support/temp_dir.h"
#include "tray_host_stub.h"

namespace tovelin::testing {
namespace {

// A session bus of this test's own, so that no other test's tray host or tray item meets ours.
class PrivateBus {
 public:
  PrivateBus() {
    FILE* out = ::popen("dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1", "r");
    if (out == nullptr) return;
    char line[1024];
    if (std::fgets(line, sizeof(line), out) != nullptr) address_ = std::string(line);
    if (std::fgets(line, sizeof(line), out) != nullptr) pid_ = std::atoi(line);
    ::pclose(out);
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
    if (!address_.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateBus() {
    if (!saved_.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_.c_str(), 1);
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  bool ok() const { return !address_.empty() && pid_ > 0; }

 private:
  std::string address_;
  std::string saved_;
  pid_t pid_ = -1;
};

bool wait_title(TrayHostStub& tray, const std::string& title) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (tray.item_property_string("Title") == title) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(ShellTray, TheMenuShowsItsItemsAndItsItemsFireTheirEvents) {
  const std::string missing = missing_services();
  ASSERT_TRUE(missing.empty()) << missing;
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << "could not start a private session bus";
  TrayHostStub tray;
  ASSERT_TRUE(tray.ready()) << "could not own org.kde.StatusNotifierWatcher";
  TempDir dir;
  HostEnvironment env{dir.path()};
  HostProcess host(env, {});
  ASSERT_TRUE(host.connect()) << host.output();
  ASSERT_TRUE(tray.wait_for_item()) << host.output();
  for (auto w : {"main", "widget", "detection"}) {
    ASSERT_TRUE(host.wait_for(w, "return !!(window.__testPage && window.__testPage.loaded);")) << w;
  }

  EXPECT_EQ(tray.item_property_string("Id"), "tovelin-tray");
  EXPECT_TRUE(wait_title(tray, "Tovelin"));

  const auto entries = tray.menu();
  struct Row {
    const char* type;
    const char* label;
    bool enabled;
  };
  const Row rows[] = {
      {"", "לא מתעד", false}, {"separator", "", true}, {"", "פתיחת Tovelin", true},
      {"", "התחל תיעוד", true}, {"", "השהיית התיעוד", true}, {"", "סיום התיעוד", true},
      {"separator", "", true}, {"", "יציאה", true},
  };
  ASSERT_EQ(entries.size(), std::size(rows));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].type, rows[i].type) << i;
    if (entries[i].type != "separator") {
      EXPECT_EQ(entries[i].label, rows[i].label) << i;
    }
    EXPECT_EQ(entries[i].enabled, rows[i].enabled) << i;
  }

  auto main_visible = [&] {
    return host.request({{"op", "state"}, {"window", "main"}}).value["visible"] == true;
  };
  auto has_event = [&](const std::string& name) {
    return "return window.__testPage.events.some(e => e.name === '" + name + "');";
  };

  // Pause and stop only emit; the main window stays hidden.
  ASSERT_TRUE(tray.click(entries[4].id));
  ASSERT_TRUE(host.wait_for("main", has_event("tovelin://tray-pause-recording")));
  ASSERT_TRUE(tray.click(entries[5].id));
  ASSERT_TRUE(host.wait_for("detection", has_event("tovelin://tray-stop-recording")));
  EXPECT_FALSE(main_visible());
  // The disabled status entry does nothing; start reveals main before its event.
  ASSERT_TRUE(tray.click(entries[0].id));
  ASSERT_TRUE(tray.click(entries[3].id));
  ASSERT_TRUE(host.wait_for("main", has_event("tovelin://tray-start-recording")));
  EXPECT_TRUE(main_visible());
  ASSERT_TRUE(tray.click(entries[7].id));
  ASSERT_TRUE(host.wait_for("widget", has_event("tovelin://tray-quit-requested")));

  // The recording status reaches the title and, since hosts show no tooltip, the status entry;
  // the other entries keep their texts.
  auto wait_status = [&](const std::string& label) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto menu = tray.menu();
      if (!menu.empty() && menu[0].label == label) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  ASSERT_TRUE(host.eval("main", "await window.__TOVELIN__.invoke('tray_recording', {active: true}); return true;").ok);
  EXPECT_TRUE(wait_title(tray, "Tovelin - תיעוד פעיל"));
  EXPECT_TRUE(wait_status("תיעוד פעיל"));
  EXPECT_EQ(tray.menu()[2].label, "פתיחת Tovelin");
  ASSERT_TRUE(host.eval("main", "await window.__TOVELIN__.invoke('tray_recording', {active: false}); return true;").ok);
  EXPECT_TRUE(wait_title(tray, "Tovelin"));
  EXPECT_TRUE(wait_status("לא מתעד"));
}

TEST(ShellTray, WithoutATrayHostTheProgramRunsAndSaysSoOnce) {
  const std::string missing = missing_services();
  ASSERT_TRUE(missing.empty()) << missing;
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << "could not start a private session bus";
  TempDir dir;
  HostEnvironment env{dir.path()};
  HostProcess host(env, {});
  ASSERT_TRUE(host.connect()) << host.output();
  ASSERT_TRUE(host.wait_for_output("tray_host_missing")) << host.output();
  ASSERT_TRUE(host.wait_for("main", "return !!(window.__testPage && window.__testPage.loaded);"));
  auto a = host.eval("main", "return await window.__TOVELIN__.invoke('echo', {s: 'alive', n: 1});");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value["s"], "alive");
  const std::string out = host.output();
  EXPECT_EQ(out.find("tray_host_missing"), out.rfind("tray_host_missing"));
}

}  // namespace
}  // namespace tovelin::testing
