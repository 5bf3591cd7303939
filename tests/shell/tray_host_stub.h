// A small status-notifier host for tests: owns org.kde.StatusNotifierWatcher on the session bus,
// records the items that register, and reads and clicks their menus the way a panel does
// (com.canonical.dbusmenu).
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace tovelin::testing {

struct TrayMenuEntry {
  int id = 0;
  std::string type;  // "separator" or empty
  std::string label;
  bool enabled = true;
};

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
  // The address the process had comes back (none: none again), and the bus ends.
  ~PrivateBus() {
    if (saved_)
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    else
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  bool ok() const { return !address_.empty() && pid_ > 0; }

 private:
  std::string address_;
  std::optional<std::string> saved_;
  pid_t pid_ = -1;
};

class TrayHostStub {
 public:
  TrayHostStub();  // owns the watcher name; check ready()
  ~TrayHostStub();
  bool ready() const;

  // Waits until an item registers (generous bound); its bus name and object path.
  bool wait_for_item(std::chrono::milliseconds bound = std::chrono::seconds(30));
  std::optional<std::string> item_property_string(const std::string& name);
  std::optional<bool> item_property_bool(const std::string& name);
  // The title of the item's ToolTip.
  std::optional<std::string> tooltip_title();
  // The menu's TextDirection ("ltr" or "rtl").
  std::optional<std::string> menu_text_direction();
  std::vector<TrayMenuEntry> menu();
  // Sends the "clicked" event of a menu entry, as a panel does.
  bool click(int id);
  // Calls a method of the item with a point of the screen: Activate, ContextMenu, ...
  bool call_item(const std::string& method, int x, int y);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tovelin::testing
