/*
 * Turns SIGTERM, SIGINT and SIGHUP into an exit request to the shell, handled from the GLib main
 * loop rather than in signal context, so logging is allowed.
 */
#include "platform/exit_signals.h"

#include <glib-unix.h>

#include <csignal>

#include "core/log.h"

namespace tovelin::platform {
namespace {

struct Route {
  Shell* shell;
  int signal;
};

gboolean on_signal(gpointer data) {
  auto* route = static_cast<Route*>(data);
  log::info("tovelin_lib", "exit_signal_received", {{"signal", route->signal}});
  route->shell->request_exit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

void route_exit_signals(Shell& shell) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // The source owns its Route and frees it through this last argument; the shell is only
    // borrowed and must outlive the source.
    g_unix_signal_add_full(G_PRIORITY_HIGH, sig, on_signal, new Route{&shell, sig},
                           [](gpointer data) { delete static_cast<Route*>(data); });
  }
}

}  // namespace tovelin::platform
