/*
 * Gathers the rows of the command groups once, drops those whose name the permission list lacks
 * and sorts the rest into that list's order.
 */
#include "commands/command_table.h"

#include <algorithm>

namespace tovelin::commands {

namespace {

std::size_t order_of(std::string_view name) {
  auto it = std::ranges::find(kCommandOrder, name);
  return static_cast<std::size_t>(it - kCommandOrder.begin());
}

CommandRows collect() {
  CommandRows rows;
  // Each command group appends its rows here.
  register_audio_commands(rows);
  register_sync_commands(rows);
  register_settings_commands(rows);
  register_window_commands(rows);
  register_debug_commands(rows);
  register_net_commands(rows);
  register_recovery_commands(rows);
  register_storage_commands(rows);
  register_import_commands(rows);
  register_recording_commands(rows);
  // An unlisted name gets the index one past the end: with 40 listed names that is 40, equal to
  // size(), so the row goes before the sort.
  std::erase_if(rows, [](const CommandSpec& spec) { return order_of(spec.name) == kCommandOrder.size(); });
  std::ranges::stable_sort(rows, {}, [](const CommandSpec& spec) { return order_of(spec.name); });
  return rows;
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
  static const CommandRows table = collect();
  return table;
}

}  // namespace tovelin::commands
