// Processes come from /proc; windows from the X server over this scanner's own XCB connection.
// XCB rather than Xlib: Xlib's error handler is process-wide and by default ends the process on
// an error such as a window that closed between listing and reading, which is an everyday event
// here; XCB hands each request's error back to the code that made it.
//
// A window's owner is the process the X server itself knows behind the client that made it (the
// X-Resource extension's local client pid, which the server reads from the connection's socket).
// _NET_WM_PID, which the client writes itself, is used only where the server does not know: a
// client in a sandbox of its own process namespace writes its own namespace's pid there, not
// ours, and any client can write any pid there.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/log.h"
#include "core/unicode_text.h"
#include "platform/desktop_scan.h"

namespace tovelin::platform {

namespace {

constexpr std::string_view kTarget = "tovelin_lib::detection";
constexpr std::string_view kDeletedSuffix = " (deleted)";
// In 32-bit units; titles and window lists are far shorter.
constexpr std::uint32_t kMaxPropertyLongs = 1u << 16;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbPtr = std::unique_ptr<T, FreeDeleter>;

// "<pid>/<file>" into `path`: a pid has at most 10 digits, the files here short names.
const char* proc_path(char (&path)[32], std::string_view pid, std::string_view file) {
  std::memcpy(path, pid.data(), pid.size());
  path[pid.size()] = '/';
  std::memcpy(path + pid.size() + 1, file.data(), file.size());
  path[pid.size() + 1 + file.size()] = '\0';
  return path;
}

// Reads a short /proc file (comm, stat) relative to the /proc folder in one read: the kernel
// hands these out whole on the first read, so no second read is made to find the end. Gives the
// byte count, or -1 when the file cannot be read (the process ended, or is closed to us).
ssize_t read_proc_file(int proc_fd, const char* path, char* buffer, std::size_t size) {
  int fd = ::openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n;
}

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  if (text.empty() || text.size() > 10)
    return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The executable's file name from the exe link; empty when the link cannot be read (another
// user's link may be closed to us). `no_program` is set when the kernel says there is no program
// behind the process at all: a kernel thread, or a process that has ended. The kernel marks a
// replaced or removed file with " (deleted)"; the process still runs that program under that
// name.
std::string_view exe_file_name(int proc_fd, std::string_view pid, char* buffer, std::size_t size,
                               bool& no_program) {
  char link[32];
  ssize_t n = ::readlinkat(proc_fd, proc_path(link, pid, "exe"), buffer, size);
  no_program = n < 0 && errno == ENOENT;
  if (n <= 0 || static_cast<std::size_t>(n) >= size)
    return {};
  std::string_view target(buffer, static_cast<std::size_t>(n));
  if (target.ends_with(kDeletedSuffix))
    target.remove_suffix(kDeletedSuffix.size());
  auto slash = target.rfind('/');
  if (slash != std::string_view::npos)
    target.remove_prefix(slash + 1);
  return target;
}

// One process: its executable name, else the kernel's command name; with the parent only when
// asked. Each file is read at most once: the command name comes from the stat line when that is
// read anyway, else from the short comm file, and neither is read when the exe link answers
// without the parent being asked for. Kernel threads run no program and are left out: they are
// most of the entries of /proc, no meeting is ever one of them, and the files read for each
// would be most of the cost of a pass that runs every two seconds.
std::optional<ProcessInfo> read_process(int proc_fd, std::string_view pid_text, std::uint32_t pid,
                                        bool with_parent) {
  char link_buffer[4096];
  bool no_program = false;
  std::string_view name =
      exe_file_name(proc_fd, pid_text, link_buffer, sizeof link_buffer, no_program);
  if (no_program)
    return std::nullopt;
  std::uint32_t parent = 0;
  char path[32];
  char text[1024];
  if (with_parent) {
    // "pid (comm) state ppid ...": comm may itself hold blanks and parentheses, so it ends at
    // the last ')'.
    ssize_t n = read_proc_file(proc_fd, proc_path(path, pid_text, "stat"), text, sizeof text);
    if (n <= 0)
      return std::nullopt;
    std::string_view stat(text, static_cast<std::size_t>(n));
    auto open = stat.find('(');
    auto close = stat.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
      return std::nullopt;
    // After ") " come the state letter, a blank and the parent pid.
    std::string_view rest = stat.substr(close + 1);
    if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ')
      return std::nullopt;
    rest.remove_prefix(3);
    auto digits = parse_pid(rest.substr(0, rest.find(' ')));
    if (!digits)
      return std::nullopt;
    parent = *digits;
    if (name.empty())
      name = stat.substr(open + 1, close - open - 1);
  } else if (name.empty()) {
    ssize_t n = read_proc_file(proc_fd, proc_path(path, pid_text, "comm"), text, sizeof text);
    if (n <= 0)
      return std::nullopt;
    name = std::string_view(text, static_cast<std::size_t>(n));
    if (name.ends_with('\n'))
      name.remove_suffix(1);
  }
  std::string lower = unicode_lower(name);
  if (lower.empty())
    return std::nullopt;
  return ProcessInfo{pid, parent, std::move(lower)};
}

struct Atoms {
  xcb_atom_t client_list_stacking = XCB_ATOM_NONE;
  xcb_atom_t net_wm_name = XCB_ATOM_NONE;
  xcb_atom_t net_wm_pid = XCB_ATOM_NONE;
  xcb_atom_t utf8_string = XCB_ATOM_NONE;
  xcb_atom_t wm_state = XCB_ATOM_NONE;
};

class LinuxDesktopScanner final : public DesktopScanner {
 public:
  ~LinuxDesktopScanner() override { disconnect(); }

  explicit LinuxDesktopScanner(ProcessFields fields) : fields_(fields) {}

  std::vector<ProcessInfo> running_process_names() override {
    std::vector<ProcessInfo> out;
    struct CloseDir {
      void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> dir(::opendir("/proc"));
    if (!dir) {
      if (!process_failure_reported_) {
        log::warn(kTarget, "process_scan_failed", {{"error", std::strerror(errno)}});
        process_failure_reported_ = true;
      }
      return out;
    }
    out.reserve(last_count_ + last_count_ / 8 + 16);
    const int proc_fd = ::dirfd(dir.get());
    const bool with_parent = fields_ == ProcessFields::kNamesAndParents;
    while (const dirent* entry = ::readdir(dir.get())) {
      std::string_view pid_text(entry->d_name);
      auto pid = parse_pid(pid_text);
      if (!pid)
        continue;
      // A process that ends while we read it is simply left out.
      if (auto info = read_process(proc_fd, pid_text, *pid, with_parent))
        out.push_back(std::move(*info));
    }
    last_count_ = out.size();
    return out;
  }

  std::vector<WindowInfo> visible_window_titles() override {
    if (!connected() && !connect())
      return {};
    auto windows = scan_windows();
    if (xcb_connection_has_error(conn_)) {
      // The server went away; try a fresh connection on the next call.
      log::warn(kTarget, "window_scan_disconnected", {});
      disconnect();
      unavailable_reported_ = true;
    }
    return windows;
  }

 private:
  bool connected() const { return conn_ != nullptr; }

  void report_unavailable(std::string_view reason) {
    if (unavailable_reported_)
      return;
    unavailable_reported_ = true;
    log::info(kTarget, "window_scan_unavailable", {{"reason", reason}});
  }

  bool connect() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
      report_unavailable("no X display");
      return false;
    }
    int screen_number = 0;
    conn_ = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(conn_)) {
      disconnect();
      report_unavailable("cannot connect to the X display");
      return false;
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screen_number && screens.rem > 0; ++i)
      xcb_screen_next(&screens);
    if (screens.rem == 0) {
      disconnect();
      report_unavailable("the X display has no such screen");
      return false;
    }
    root_ = screens.data->root;

    auto intern = [&](std::string_view name) {
      return xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(name.size()), name.data());
    };
    xcb_intern_atom_cookie_t cookies[] = {intern("_NET_CLIENT_LIST_STACKING"),
                                          intern("_NET_WM_NAME"), intern("_NET_WM_PID"),
                                          intern("UTF8_STRING"), intern("WM_STATE")};
    xcb_atom_t* targets[] = {&atoms_.client_list_stacking, &atoms_.net_wm_name, &atoms_.net_wm_pid,
                             &atoms_.utf8_string, &atoms_.wm_state};
    for (std::size_t i = 0; i < std::size(cookies); ++i) {
      xcb_generic_error_t* error = nullptr;
      XcbPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(conn_, cookies[i], &error));
      std::free(error);
      *targets[i] = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }
    if (xcb_connection_has_error(conn_)) {
      disconnect();
      report_unavailable("the X display closed the connection");
      return false;
    }
    client_pids_ = server_knows_client_pids();
    resource_id_mask_ = xcb_get_setup(conn_)->resource_id_mask;
    unavailable_reported_ = false;
    return true;
  }

  // Whether the server answers which process is behind a client (X-Resource 1.2 and later).
  bool server_knows_client_pids() {
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(conn_, &xcb_res_id);
    if (extension == nullptr || !extension->present)
      return false;
    xcb_generic_error_t* error = nullptr;
    XcbPtr<xcb_res_query_version_reply_t> version(
        xcb_res_query_version_reply(conn_, xcb_res_query_version(conn_, 1, 2), &error));
    std::free(error);
    return version && (version->server_major > 1 ||
                       (version->server_major == 1 && version->server_minor >= 2));
  }

  // The process ids the server knows behind the clients of these windows, by client: one request
  // for each client, all sent before the first answer is read.
  std::unordered_map<std::uint32_t, std::uint32_t> owners_known_to_the_server(
      const std::vector<xcb_window_t>& windows) {
    std::unordered_map<std::uint32_t, std::uint32_t> pids;
    if (!client_pids_)
      return pids;
    std::vector<std::pair<std::uint32_t, xcb_res_query_client_ids_cookie_t>> asked;
    for (auto window : windows) {
      const std::uint32_t client = window & ~resource_id_mask_;
      if (!pids.emplace(client, 0).second)
        continue;
      const xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
      asked.emplace_back(client, xcb_res_query_client_ids(conn_, 1, &spec));
    }
    for (const auto& [client, cookie] : asked) {
      xcb_generic_error_t* error = nullptr;
      XcbPtr<xcb_res_query_client_ids_reply_t> reply(
          xcb_res_query_client_ids_reply(conn_, cookie, &error));
      std::free(error);
      if (!reply)
        continue;
      for (auto ids = xcb_res_query_client_ids_ids_iterator(reply.get()); ids.rem > 0;
           xcb_res_client_id_value_next(&ids)) {
        if ((ids.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) == 0 ||
            xcb_res_client_id_value_value_length(ids.data) < 1) {
          continue;
        }
        pids[client] = *xcb_res_client_id_value_value(ids.data);
      }
    }
    std::erase_if(pids, [](const auto& entry) { return entry.second == 0; });
    return pids;
  }

  void disconnect() {
    if (conn_ != nullptr)
      xcb_disconnect(conn_);
    conn_ = nullptr;
  }

  XcbPtr<xcb_get_property_reply_t> take(xcb_get_property_cookie_t cookie) {
    xcb_generic_error_t* error = nullptr;
    XcbPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(conn_, cookie, &error));
    std::free(error);
    return reply;
  }

  xcb_get_property_cookie_t ask(xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                                std::uint32_t longs) {
    return xcb_get_property(conn_, 0, window, property, type, 0, longs);
  }

  static std::string_view bytes_of(const xcb_get_property_reply_t* reply) {
    if (reply == nullptr || reply->format != 8)
      return {};
    return {static_cast<const char*>(xcb_get_property_value(reply)),
            static_cast<std::size_t>(xcb_get_property_value_length(reply))};
  }

  // The top-level windows, topmost first, and whether they came from the window manager's list.
  std::pair<std::vector<xcb_window_t>, bool> top_level_windows() {
    if (atoms_.client_list_stacking != XCB_ATOM_NONE) {
      auto reply =
          take(ask(root_, atoms_.client_list_stacking, XCB_ATOM_WINDOW, kMaxPropertyLongs));
      if (reply && reply->format == 32 && reply->type == XCB_ATOM_WINDOW) {
        auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
        auto count = static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / 4;
        if (count > 0) {
          // The list runs from the bottom of the stack to its top.
          std::vector<xcb_window_t> windows(ids, ids + count);
          std::reverse(windows.begin(), windows.end());
          return {std::move(windows), true};
        }
      }
    }
    xcb_generic_error_t* error = nullptr;
    XcbPtr<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), &error));
    std::free(error);
    if (!tree)
      return {{}, false};
    auto* children = xcb_query_tree_children(tree.get());
    std::vector<xcb_window_t> windows(children,
                                      children + xcb_query_tree_children_length(tree.get()));
    std::reverse(windows.begin(), windows.end());  // children come bottom first
    return {std::move(windows), false};
  }

  std::vector<WindowInfo> scan_windows() {
    auto [windows, managed] = top_level_windows();
    struct Pending {
      xcb_get_window_attributes_cookie_t attributes;
      xcb_get_property_cookie_t net_name, name, pid, state;
    };
    // Every request goes out before the first reply is read: one round trip for the lot.
    std::vector<Pending> pending;
    pending.reserve(windows.size());
    for (auto window : windows) {
      Pending p{};
      p.attributes = xcb_get_window_attributes(conn_, window);
      p.net_name = ask(window, atoms_.net_wm_name, XCB_GET_PROPERTY_TYPE_ANY, kMaxPropertyLongs);
      p.name = ask(window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, kMaxPropertyLongs);
      p.pid = ask(window, atoms_.net_wm_pid, XCB_ATOM_CARDINAL, 1);
      if (managed)
        p.state = ask(window, atoms_.wm_state, atoms_.wm_state, 2);
      pending.push_back(p);
    }
    const auto known_owners = owners_known_to_the_server(windows);

    std::vector<WindowInfo> out;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      const Pending& p = pending[i];
      xcb_generic_error_t* error = nullptr;
      XcbPtr<xcb_get_window_attributes_reply_t> attributes(
          xcb_get_window_attributes_reply(conn_, p.attributes, &error));
      std::free(error);
      auto net_name = take(p.net_name);
      auto name = take(p.name);
      auto pid = take(p.pid);
      XcbPtr<xcb_get_property_reply_t> state;
      if (managed)
        state = take(p.state);
      if (!attributes)
        continue;  // the window is gone

      bool viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
      // A managed window stays visible while iconified (as minimised windows do elsewhere);
      // only the withdrawn state (0) takes it off the desktop.
      bool withdrawn = false;
      if (state && state->format == 32 && xcb_get_property_value_length(state.get()) >= 4) {
        withdrawn = *static_cast<const std::uint32_t*>(xcb_get_property_value(state.get())) == 0;
      }
      if (!viewable && !(managed && !withdrawn))
        continue;

      std::string title;
      if (auto text = bytes_of(net_name.get()); !text.empty()) {
        title = to_valid_utf8(text);
      } else if (auto legacy = bytes_of(name.get()); !legacy.empty()) {
        title = name->type == atoms_.utf8_string ? to_valid_utf8(legacy) : latin1_to_utf8(legacy);
      }
      if (title.empty())
        continue;

      std::uint32_t owner = 0;
      if (auto known = known_owners.find(windows[i] & ~resource_id_mask_);
          known != known_owners.end()) {
        owner = known->second;
      } else if (pid && pid->format == 32 && xcb_get_property_value_length(pid.get()) >= 4) {
        owner = *static_cast<const std::uint32_t*>(xcb_get_property_value(pid.get()));
      }
      out.push_back({owner, std::move(title)});
    }
    return out;
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  std::uint32_t resource_id_mask_ = 0;
  bool client_pids_ = false;  // the server answers which process is behind a client
  Atoms atoms_;
  bool unavailable_reported_ = false;
  bool process_failure_reported_ = false;
  ProcessFields fields_;
  std::size_t last_count_ = 0;
};

}  // namespace

std::unique_ptr<DesktopScanner> make_desktop_scanner(ProcessFields fields) {
  return std::make_unique<LinuxDesktopScanner>(fields);
}

}  // namespace tovelin::platform
