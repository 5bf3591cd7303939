// The detection and window commands: the page steers meeting detection and the three windows,
// reads the program's version and quits.
//
//   set_detection_mode {platform, mode}  stores detection.<platform> = ask | automatic | off
//                                        (exact "off" and "automatic", anything else is ask);
//                                        a platform outside the three is internal "bad platform"
//   dismiss_candidate {platform}         the platform is not offered for 900 s and its debounce
//                                        starts over; in every case the pending offer is dropped
//                                        and the detection window hidden
//   pending_detection                    the pending offer (left in place) or null
//   set_widget_visible {visible}         true: show the widget on top, drop the offer, hide the
//                                        detection window; false: hide the widget
//   set_detection_visible {visible}      true: show, on top and focus; false: drop the offer and
//                                        hide it
//   show_main_window                     show, unminimize, focus main
//   apply_titlebar_theme {resolved}      main's title bar dark for "dark" (any letter case)
//   quit_app                             suspends a running recording for exit, hides widget and
//                                        detection, sets the tray idle, answers null and asks the
//                                        shell to exit with 0 (after the answer)
//   app_version                          "0.1.0"
//
// Window requests go to the shell on the main loop; a missing window or a failed request is
// ignored. The detection lock and the pending lock are taken one after the other, never together.
#pragma once

#include "commands/dispatcher.h"
#include "platform/shell.h"

namespace tovelin::commands {

void cmd_set_detection_mode(const Invocation& call);
void cmd_dismiss_candidate(const Invocation& call);
void cmd_pending_detection(const Invocation& call);
void cmd_set_widget_visible(const Invocation& call);
void cmd_set_detection_visible(const Invocation& call);
void cmd_show_main_window(const Invocation& call);
void cmd_apply_titlebar_theme(const Invocation& call);
void cmd_quit_app(const Invocation& call);
void cmd_app_version(const Invocation& call);

// The one way out of the program, shared by quit_app and a close of main that goes ahead:
// suspends a running recording for exit (a failure is ignored), hides widget and detection,
// sets the tray idle and asks the shell to exit with 0. The exit is carried out by the main loop
// later, after the caller has returned. Main loop only.
void quit_application(platform::Shell& shell, AppState* state);

}  // namespace tovelin::commands
