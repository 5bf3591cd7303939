// The tray end to end: the shell test host registers its item with a status-notifier host stub on
// the private session bus; the stub reads the menu and clicks its items as a panel would.
#include <gtest/gtest.h>

#include <thread>

#include "host_process.h"
#include "support/temp_dir.h"
#include "tray_host_stub.h"

namespace tovelin::testing {
namespace {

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

  // The recording status reaches the title only; the menu keeps its texts.
  ASSERT_TRUE(host.eval("main", "await window.__TOVELIN__.invoke('tray_recording', {active: true}); return true;").ok);
  EXPECT_TRUE(wait_title(tray, "Tovelin - תיעוד פעיל"));
  EXPECT_EQ(tray.menu()[0].label, "לא מתעד");
  ASSERT_TRUE(host.eval("main", "await window.__TOVELIN__.invoke('tray_recording', {active: false}); return true;").ok);
  EXPECT_TRUE(wait_title(tray, "Tovelin"));
}

TEST(ShellTray, WithoutATrayHostTheProgramRunsAndSaysSoOnce) {
  const std::string missing = missing_services();
  ASSERT_TRUE(missing.empty()) << missing;
  TempDir dir;
  HostEnvironment env{dir.path()};
  HostProcess host(env, {});
  ASSERT_TRUE(host.connect()) << host.output();
  ASSERT_TRUE(host.wait_for_output("tray_host_missing")) << host.output();
  ASSERT_TRUE(host.wait_for("main", "return !!(window.__testPage && window.__testPage.loaded);"));
  auto a = host.eval("main", "return await window.__TOVELIN__.invoke('echo', {alive: true});");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value["args"]["alive"], true);
  const std::string out = host.output();
  EXPECT_EQ(out.find("tray_host_missing"), out.rfind("tray_host_missing"));
}

}  // namespace
}  // namespace tovelin::testing
