// The tray end to end: the shell test host registers its item with a status-notifier host stub on
// a session bus of the test's own; the stub reads the item and its menu and clicks them as a panel
// would. Without a host, the XEmbed icon in a system tray (trayer) on an X display of the test's
// own, clicked with xdotool.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "host_process.h"
#include "private_display.h"
#include "support/temp_dir.h"
#include "tray_host_stub.h"

namespace tovelin::testing {
namespace {


// Polls until the condition holds, within a generous bound.
template <class F>
bool eventually(F condition) {
  // The steady clock keeps the 30 s bound unaffected by changes to the system time. The bound is
  // tested between calls, so a condition that blocks is not cut short.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Asks the running host anew on each call, so a polled condition must call this again rather than
// look at a kept copy.
Json tray_state(HostProcess& host) { return host.request({{"op", "tray"}}).value; }

// Comparing with true makes a null or absent "visible" count as hidden instead of throwing.
bool main_visible(HostProcess& host) {
  return host.request({{"op", "state"}, {"window", "main"}}).value["visible"] == true;
}

TEST(ShellTray, TheMenuShowsItsItemsAndItsItemsFireTheirEvents) {
  const std::string missing = missing_services();
  ASSERT_TRUE(missing.empty()) << missing;
  // The order matters: the bus must run before the stub can own a name on it, and the stub must
  // own the watcher name before the host starts and looks for one. Destruction runs in reverse, so
  // the host goes first and the bus last.
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << "could not start a private session bus";
  TrayHostStub tray;
  ASSERT_TRUE(tray.ready()) << "could not own org.kde.StatusNotifierWatcher";
  TempDir dir;
  HostEnvironment env{dir.path()};
  HostProcess host(env, {});
  ASSERT_TRUE(host.connect()) << host.output();
  ASSERT_TRUE(tray.wait_for_item()) << host.output();
  // The checks below read the events recorded in the pages of main, detection and widget, so all
  // three must be loaded before an entry is clicked.
  for (auto w : {"main", "widget", "detection"}) {
    ASSERT_TRUE(host.wait_for(w, "return !!(window.__testPage && window.__testPage.loaded);")) << w;
  }

  EXPECT_EQ(tray.item_property_string("Id"), "tovelin-tray");
  EXPECT_EQ(tray.item_property_string("Title"), "Tovelin");
  EXPECT_EQ(tray.tooltip_title(), "Tovelin");
  EXPECT_EQ(tray.item_property_bool("ItemIsMenu"), false);
  EXPECT_EQ(tray.menu_text_direction(), "rtl");
  // The host took the item, so no XEmbed icon shows beside it.
  ASSERT_TRUE(eventually([&] { return tray_state(host)["status_notifier"] == true; }));
  // Checked after status_notifier has turned true, as before that the tray's choice might not have
  // been made yet.
  EXPECT_EQ(tray_state(host)["xembed_visible"], false);

  const auto entries = tray.menu();
  struct Row {
    const char* type;
    const char* label;
    bool enabled;
  };
  // The order is part of the test, since the clicks below pick entries by index: 0 is the status,
  // 3 start, 4 pause, 5 stop and 7 quit, with separators at 1 and 6.
  const Row rows[] = {
      {"", "לא מתעד", false}, {"separator", "", true}, {"", "פתיחת Tovelin", true},
      {"", "התחל תיעוד", true}, {"", "השהיית התיעוד", true}, {"", "סיום התיעוד", true},
      {"separator", "", true}, {"", "יציאה", true},
  };
  // A fatal check, because the loop indexes rows with the same i and the clicks reach up to
  // entries[7].
  ASSERT_EQ(entries.size(), std::size(rows));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].type, rows[i].type) << i;
    if (entries[i].type != "separator") {
      EXPECT_EQ(entries[i].label, rows[i].label) << i;
    }
    EXPECT_EQ(entries[i].enabled, rows[i].enabled) << i;
  }

  // Builds a script that is true once the page has recorded the event at least once; it does not
  // count repeats. The name goes into a quoted JavaScript string unescaped, so it must not hold a
  // single quote.
  auto has_event = [&](const std::string& name) {
    return "return window.__testPage.events.some(e => e.name === '" + name + "');";
  };

  // Pause and stop only emit; the main window stays hidden.
  ASSERT_TRUE(tray.click(entries[4].id));
  ASSERT_TRUE(host.wait_for("main", has_event("tovelin://tray-pause-recording")));
  ASSERT_TRUE(tray.click(entries[5].id));
  // Pause is looked for in main, stop in detection and quit in widget, which shows that tray
  // events reach windows other than main.
  ASSERT_TRUE(host.wait_for("detection", has_event("tovelin://tray-stop-recording")));
  // No polling is needed: both events have arrived, so the host has already handled both clicks.
  EXPECT_FALSE(main_visible(host));
  // The disabled status entry does nothing; start reveals main before its event.
  ASSERT_TRUE(tray.click(entries[0].id));
  ASSERT_TRUE(tray.click(entries[3].id));
  ASSERT_TRUE(host.wait_for("main", has_event("tovelin://tray-start-recording")));
  // Read once, without polling, so this fails if the event is sent before main is shown.
  EXPECT_TRUE(main_visible(host));
  ASSERT_TRUE(tray.click(entries[7].id));
  ASSERT_TRUE(host.wait_for("widget", has_event("tovelin://tray-quit-requested")));

  // The recording status reaches the tooltip only: every entry, the status one too, keeps its
  // text.
  ASSERT_TRUE(host.eval("main", "await window.__TOVELIN__.invoke('tray_recording', {active: true}); return true;").ok);
  // The script has awaited the command's answer, but the stub learns of the new tooltip over the
  // bus, so the change is polled for.
  EXPECT_TRUE(eventually([&] { return tray.tooltip_title() == "Tovelin - תיעוד פעיל"; }));
  EXPECT_EQ(tray.item_property_string("Title"), "Tovelin");
  // Read again from the item, as the earlier entries are a copy from before the recording began.
  auto recording_menu = tray.menu();
  ASSERT_EQ(recording_menu.size(), std::size(rows));
  for (std::size_t i = 0; i < recording_menu.size(); ++i) {
    if (recording_menu[i].type != "separator") {
      // Row 0 is included, so the status entry must still say "לא מתעד" while the tooltip reports
      // an active recording.
      EXPECT_EQ(recording_menu[i].label, rows[i].label) << i;
    }
  }
  ASSERT_TRUE(host.eval("main", "await window.__TOVELIN__.invoke('tray_recording', {active: false}); return true;").ok);
  EXPECT_TRUE(eventually([&] { return tray.tooltip_title() == "Tovelin"; }));
}

TEST(ShellTray, ActivateRevealsMainAndContextMenuPopsUpTheSameMenu) {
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
  ASSERT_TRUE(host.wait_for("main", "return !!(window.__testPage && window.__testPage.loaded);"));
  // The stub seeing the item is one side of the registration; this waits until the host also
  // counts the notifier as its tray.
  ASSERT_TRUE(eventually([&] { return tray_state(host)["status_notifier"] == true; }));

  // A context menu opens the menu and leaves main hidden.
  EXPECT_FALSE(main_visible(host));
  ASSERT_TRUE(tray.call_item("ContextMenu", 200, 10));
  EXPECT_TRUE(eventually([&] { return tray_state(host)["menu_open"] == true; })) << host.output();
  // The open menu proves that the call was handled, so a window still hidden here was not merely
  // slow to appear.
  EXPECT_FALSE(main_visible(host));
  // A primary activation reveals main.
  ASSERT_TRUE(tray.call_item("Activate", 200, 10));
  // The menu was not closed in between, so activation has to work while it may still be open.
  EXPECT_TRUE(eventually([&] { return main_visible(host); })) << host.output();
  EXPECT_EQ(host.output().find("tray_host_missing"), std::string::npos);
}

TEST(ShellTray, WithoutAStatusNotifierHostTheXEmbedIconRevealsOnLeftClickAndOpensTheMenuOnRight) {
  const std::string missing = missing_services();
  ASSERT_TRUE(missing.empty()) << missing;
  PrivateBus bus;  // no watcher on it
  ASSERT_TRUE(bus.ok()) << "could not start a private session bus";
  // The display and the tray on it come before the host, which is given the display's name at its
  // start.
  PrivateDisplay display(1280, 900);
  ASSERT_TRUE(display.ok()) << "could not start Xvfb";
  ASSERT_TRUE(display.start({"trayer", "--edge", "top", "--align", "right", "--widthtype",
                             "request", "--height", "32", "--SetDockType", "false",
                             "--transparent", "false"}))
      << "could not start trayer";
  TempDir dir;
  HostEnvironment env{dir.path()};
  // Points the host at the private X display, where trayer waits and xdotool will click.
  env.extra = {"DISPLAY=" + display.name()};
  HostProcess host(env, {});
  ASSERT_TRUE(host.connect()) << host.output();
  ASSERT_TRUE(host.wait_for("main", "return !!(window.__testPage && window.__testPage.loaded);"));
  ASSERT_TRUE(eventually([&] { return tray_state(host)["xembed_embedded"] == true; }))
      << tray_state(host) << host.output();
  // One reply serves both checks, so they describe the same moment.
  Json state = tray_state(host);
  EXPECT_EQ(state["status_notifier"], false);
  EXPECT_EQ(state["xembed_visible"], true);
  // The area can be absent, null or still without width after embedding. The object test must come
  // first, as indexing a null value for its width would fail.
  ASSERT_TRUE(eventually([&] {
    Json area = tray_state(host).value("xembed_area", Json(nullptr));
    return area.is_object() && area["width"].get<int>() > 0;
  }));
  const Json area = tray_state(host)["xembed_area"];
  // Aims at the middle of the icon: an area at x 1200 that is 32 wide gives 1216.
  const std::string x = std::to_string(area["x"].get<int>() + area["width"].get<int>() / 2);
  const std::string y = std::to_string(area["y"].get<int>() + area["height"].get<int>() / 2);

  // A right click opens the menu and leaves main hidden.
  EXPECT_FALSE(main_visible(host));
  // Button 3 is the right one. With --sync, xdotool waits for the pointer to arrive before it
  // clicks.
  ASSERT_EQ(display.run({"xdotool", "mousemove", "--sync", x, y, "click", "3"}), 0);
  EXPECT_TRUE(eventually([&] { return tray_state(host)["menu_open"] == true; })) << host.output();
  EXPECT_FALSE(main_visible(host));
  // The menu has to be gone before the next click, since an open menu could take that click in
  // place of the icon.
  ASSERT_EQ(display.run({"xdotool", "key", "Escape"}), 0);
  EXPECT_TRUE(eventually([&] { return tray_state(host)["menu_open"] == false; }));
  // A left click reveals main.
  ASSERT_EQ(display.run({"xdotool", "mousemove", "--sync", x, y, "click", "1"}), 0);
  EXPECT_TRUE(eventually([&] { return main_visible(host); })) << host.output();
  EXPECT_EQ(host.output().find("tray_host_missing"), std::string::npos);
}

TEST(ShellTray, WithoutATrayHostTheProgramRunsAndSaysSoOnce) {
  const std::string missing = missing_services();
  ASSERT_TRUE(missing.empty()) << missing;
  // Neither a watcher stub nor a tray is started here, so the host finds nowhere to put its icon.
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << "could not start a private session bus";
  TempDir dir;
  HostEnvironment env{dir.path()};
  HostProcess host(env, {});
  ASSERT_TRUE(host.connect()) << host.output();
  ASSERT_TRUE(host.wait_for_output("tray_host_missing")) << host.output();
  ASSERT_TRUE(host.wait_for("main", "return !!(window.__testPage && window.__testPage.loaded);"));
  // The echo passes from the page through the command dispatcher and back, which shows that the
  // program still works without a tray.
  auto a = host.eval("main", "return await window.__TOVELIN__.invoke('echo', {s: 'alive', n: 1});");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value["s"], "alive");
  const std::string out = host.output();
  // The first and last match share a position when the text occurs once. Both would also be npos
  // if it were absent, but the wait above has ruled that out.
  EXPECT_EQ(out.find("tray_host_missing"), out.rfind("tray_host_missing"));
}

}  // namespace
}  // namespace tovelin::testing
