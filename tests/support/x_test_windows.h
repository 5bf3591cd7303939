// Real X11 windows for tests, made over the test's own XCB connection to $DISPLAY: titles in
// either title property, an owner pid, mapped or not, raised, destroyed, and the window
// manager's properties (the root's stacking list and a window's WM_STATE) set by hand where a
// test plays the window manager. Every call finishes with a round trip, so once it returns the
// server has applied it and any other client sees the result. Header-only: a test binary that
// includes it links xcb. ClientWindow (for binaries built with tovelin_use_x_window_client) makes
// a window from another process.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/named_process.h"

namespace tovelin::testing {

class XTestWindows {
 public:
  XTestWindows() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
      problem_ = "DISPLAY is not set: run the X11 tests through scripts/with-test-services";
      return;
    }
    int screen_number = 0;
    conn_ = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(conn_)) {
      problem_ = std::string("cannot connect to the X display ") + display;
      xcb_disconnect(conn_);
      conn_ = nullptr;
      return;
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screen_number; ++i)
      xcb_screen_next(&screens);
    root_ = screens.data->root;
    visual_ = screens.data->root_visual;
  }

  ~XTestWindows() {
    if (conn_ == nullptr)
      return;
    for (auto w : created_)
      xcb_destroy_window(conn_, w);
    sync();
    xcb_disconnect(conn_);
  }

  XTestWindows(const XTestWindows&) = delete;
  XTestWindows& operator=(const XTestWindows&) = delete;

  // Empty when connected; else why not.
  const std::string& problem() const { return problem_; }
  xcb_window_t root() const { return root_; }

  struct NewWindow {
    std::optional<std::string> net_title;     // _NET_WM_NAME, UTF8_STRING
    std::optional<std::string> legacy_title;  // WM_NAME
    bool legacy_utf8 = false;                 // WM_NAME as UTF8_STRING instead of STRING
    std::optional<std::uint32_t> pid;         // _NET_WM_PID
    bool mapped = true;
  };

  xcb_window_t create(const NewWindow& window) {
    xcb_window_t w = xcb_generate_id(conn_);
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, root_, 10, 10, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, visual_, 0, nullptr);
    created_.push_back(w);
    if (window.net_title) {
      set_text(w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), *window.net_title);
    }
    if (window.legacy_title) {
      xcb_atom_t type = window.legacy_utf8 ? atom("UTF8_STRING") : xcb_atom_t{XCB_ATOM_STRING};
      set_text(w, XCB_ATOM_WM_NAME, type, *window.legacy_title);
    }
    if (window.pid)
      set_cardinals(w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, {*window.pid});
    if (window.mapped)
      xcb_map_window(conn_, w);
    sync();
    return w;
  }

  void raise(xcb_window_t w) {
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(conn_, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    sync();
  }

  void destroy(xcb_window_t w) {
    xcb_destroy_window(conn_, w);
    std::erase(created_, w);
    sync();
  }

  // WM_STATE as a window manager writes it: 0 withdrawn, 1 normal, 3 iconic.
  void set_wm_state(xcb_window_t w, std::uint32_t state) {
    set_cardinals(w, atom("WM_STATE"), atom("WM_STATE"), {state, 0});
  }

  // The root's _NET_CLIENT_LIST_STACKING, bottom of the stack first; empty removes it.
  void set_stacking_list(const std::vector<xcb_window_t>& bottom_first) {
    xcb_atom_t list = atom("_NET_CLIENT_LIST_STACKING");
    if (bottom_first.empty()) {
      xcb_delete_property(conn_, root_, list);
    } else {
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, root_, list, XCB_ATOM_WINDOW, 32,
                          static_cast<std::uint32_t>(bottom_first.size()), bottom_first.data());
    }
    sync();
  }

  xcb_atom_t atom(std::string_view name) {
    auto cookie = xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(name.size()), name.data());
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(conn_, cookie, nullptr);
    xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return a;
  }

  void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

 private:
  void set_text(xcb_window_t w, xcb_atom_t property, xcb_atom_t type, const std::string& text) {
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, property, type, 8,
                        static_cast<std::uint32_t>(text.size()), text.data());
  }

  void set_cardinals(xcb_window_t w, xcb_atom_t property, xcb_atom_t type,
                     std::vector<std::uint32_t> values) {
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, property, type, 32,
                        static_cast<std::uint32_t>(values.size()), values.data());
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_visualid_t visual_ = 0;
  std::vector<xcb_window_t> created_;
  std::string problem_;
};

#ifdef TOVELIN_X_WINDOW_CLIENT
// A window made by a process of its own, running under the given executable name, so the X server
// knows that process as the window's client; the window names the pid given, or none. The
// window is on the display once the constructor returns (ready() says whether it got there),
// and goes with the process when this object goes.
class ClientWindow {
 public:
  ClientWindow(const std::filesystem::path& folder, const std::string& name,
               const std::string& title, std::optional<std::uint32_t> net_wm_pid = std::nullopt)
      : folder_(make_folder(folder)),
        process_(folder_, name, TOVELIN_X_WINDOW_CLIENT, arguments(folder_, title, net_wm_pid)) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (process_.pid() > 0 && !std::filesystem::exists(folder_ / "ready")) {
      if (std::chrono::steady_clock::now() > deadline)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ready_ = process_.pid() > 0;
  }

  bool ready() const { return ready_; }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(process_.pid()); }

 private:
  // A folder for each client: a running copy cannot be overwritten by the next one's.
  static std::filesystem::path make_folder(const std::filesystem::path& parent) {
    static int count = 0;
    auto folder = parent / ("window-client-" + std::to_string(++count));
    std::filesystem::create_directories(folder);
    return folder;
  }

  static std::vector<std::string> arguments(const std::filesystem::path& folder,
                                            const std::string& title,
                                            std::optional<std::uint32_t> net_wm_pid) {
    std::vector<std::string> args{(folder / "ready").string(), title};
    if (net_wm_pid)
      args.push_back(std::to_string(*net_wm_pid));
    return args;
  }

  std::filesystem::path folder_;
  NamedProcess process_;
  bool ready_ = false;
};
#endif

}  // namespace tovelin::testing
