// A small X client for tests: opens its own connection to $DISPLAY, makes one mapped top-level
// window with the given title (_NET_WM_NAME) and, when asked, a _NET_WM_PID of the caller's
// choice, then creates the ready file and waits to be killed. Tests copy it under the name of the
// program it plays, so /proc names it so, and the window's client is that process.
//
//   x_window_client <ready file> <title> [<_NET_WM_PID value>]
#include <fcntl.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

xcb_atom_t atom(xcb_connection_t* conn, const char* name) {
  auto cookie = xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(conn, cookie, nullptr);
  xcb_atom_t a = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4)
    return 2;
  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(conn))
    return 3;
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_number; ++i)
    xcb_screen_next(&screens);
  xcb_window_t window = xcb_generate_id(conn);
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screens.data->root, 10, 10, 200, 100, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screens.data->root_visual, 0, nullptr);
  const std::string title = argv[2];
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, atom(conn, "_NET_WM_NAME"),
                      atom(conn, "UTF8_STRING"), 8, static_cast<std::uint32_t>(title.size()),
                      title.data());
  if (argc == 4) {
    const auto pid = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, atom(conn, "_NET_WM_PID"),
                        XCB_ATOM_CARDINAL, 32, 1, &pid);
  }
  xcb_map_window(conn, window);
  // A round trip: once it returns, the server has applied everything above.
  std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  if (xcb_connection_has_error(conn))
    return 4;
  int ready = ::open(argv[1], O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (ready < 0)
    return 5;
  ::close(ready);
  for (;;)
    ::pause();
}
