// A small status-notifier host for tests: owns org.kde.StatusNotifierWatcher on the session bus,
// records the items that register, and reads and clicks their menus the way a panel does
// (com.canonical.dbusmenu).
#pragma once

#include <chrono>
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
