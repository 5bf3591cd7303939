// Snapshots of the desktop: the running processes and the visible top-level windows.
//
// running_process_names() lists every process the system shows us that runs a program (kernel
// threads are left out), each with its executable file name, lower-cased (full Unicode mapping)
// and never empty, and, from a scanner made to follow process trees, its parent (0 otherwise:
// reading it costs a file per process on every pass). visible_window_titles() lists the visible
// top-level windows that have a title, the topmost first, each with the process id that owns it:
// the process the display server knows behind the window's client, else the one the window
// names itself, else 0.
// Neither ever fails: whatever cannot be read is left out, and a snapshot that cannot be taken
// at all is empty.
//
// A DesktopScanner is used by one thread at a time; it owns its own connection to the display,
// opened on first use, so no other part of the program (nor its error handling) is involved.
// Without a display the window list is empty and the log says so once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tovelin::platform {

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;  // 0 unless the scanner reads parents
  std::string name;  // lower-case executable file name, UTF-8

  bool operator==(const ProcessInfo&) const = default;
};

struct WindowInfo {
  std::uint32_t pid = 0;  // the owning process, 0 when unknown
  std::string title;      // UTF-8, never empty

  bool operator==(const WindowInfo&) const = default;
};

class DesktopScanner {
 public:
  virtual ~DesktopScanner() = default;
  virtual std::vector<ProcessInfo> running_process_names() = 0;
  virtual std::vector<WindowInfo> visible_window_titles() = 0;
};

enum class ProcessFields : std::uint8_t { kNames, kNamesAndParents };

// The scanner of this system.
std::unique_ptr<DesktopScanner> make_desktop_scanner(ProcessFields fields = ProcessFields::kNames);

}  // namespace tovelin::platform
