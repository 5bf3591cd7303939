/*
 * Gathers the windows, the calls pages may make, the icon and the asset callback into one
 * ShellConfig. The window list is the root of the rest: app_config takes from it the windows
 * themselves and one script hash for each, and app_capability takes the labels that are granted
 * access. A window added there therefore reaches all three places. The permission lists are built
 * once, on first use, while the other values are made anew on each call.
 */
#include "shell/app_config.h"

#include <algorithm>
#include <cmath>

#include "platform/page_object.h"
#include "shell/asset_server.h"

#ifndef TOVELIN_APPLICATION_ID
// Stands only when the build defines no value of its own. It must be a string literal, because
// application_id returns a view of it without a copy.
#define TOVELIN_APPLICATION_ID "app.tovelin"
#endif
#ifndef TOVELIN_AUTH_BACKEND_DOMAIN
#define TOVELIN_AUTH_BACKEND_DOMAIN "supabase.co"
#endif

namespace tovelin::shell {

std::string_view application_id() { return TOVELIN_APPLICATION_ID; }
std::string_view auth_backend_domain() { return TOVELIN_AUTH_BACKEND_DOMAIN; }

// The labels must equal the kMainWindow, kWidgetWindow and kDetectionWindow constants, since
// window calls such as those at start-up go by label. Each starting size lies within its own
// limits, for example widget's width of 444 between 96 and 580; keep that true when changing
// either. Only main leaves the maximum size unset.
std::vector<platform::WindowConfig> window_configs() {
  platform::WindowConfig main;
  main.label = "main";
  main.title = "Tovelin";
  main.width = 1440;
  main.height = 900;
  main.min_width = 1024;
  main.min_height = 700;
  main.decorations = true;
  main.transparent = false;
  main.always_on_top = false;
  main.skip_taskbar = false;
  main.shadow = true;
  main.resizable = true;

  platform::WindowConfig widget;
  widget.label = "widget";
  widget.title = "Tovelin — הקלטה";
  widget.width = 444;
  widget.height = 140;
  widget.min_width = 96;
  widget.min_height = 80;
  widget.max_width = 580;
  widget.max_height = 280;
  widget.decorations = false;
  widget.transparent = true;
  widget.always_on_top = true;
  widget.skip_taskbar = true;
  widget.shadow = false;
  widget.resizable = true;

  platform::WindowConfig detection;
  detection.label = "detection";
  detection.title = "Tovelin — זוהתה פגישה";
  detection.width = 440;
  detection.height = 460;
  detection.min_width = 72;
  detection.min_height = 56;
  detection.max_width = 520;
  detection.max_height = 560;
  detection.decorations = false;
  detection.transparent = false;
  detection.always_on_top = true;
  detection.skip_taskbar = true;
  detection.shadow = true;
  detection.resizable = false;

  return {main, widget, detection};
}

// Only names listed here enter the capability, so a new dispatcher command also needs an entry
// before pages can call it.
const std::vector<std::string_view>& permitted_commands() {
  // The views point at string literals and the vector is static, so callers may keep the returned
  // reference while the program runs.
  static const std::vector<std::string_view> kCommands = {
      "list_audio_devices",
      "test_audio_channel",
      "start_recording",
      "attach_meeting",
      "pause_recording",
      "resume_recording",
      "stop_recording",
      "discard_recording",
      "upsert_discard_tombstone",
      "pending_discard_tombstones",
      "clear_discard_tombstone",
      "bump_discard_tombstone",
      "recording_snapshot",
      "pending_uploads",
      "read_chunk",
      "mark_upload_result",
      "abandon_upload",
      "pending_meeting_registrations",
      "mark_registration_retry",
      "pending_finalizations",
      "mark_finalization_result",
      "find_recoverable_sessions",
      "recover_session",
      "discard_session",
      "keep_session_without_processing",
      "local_audio_for_meeting",
      "delete_local_audio",
      "delete_all_local_audio",
      "local_storage_usage",
      "begin_import_audio_store",
      "append_import_audio_store",
      "finish_import_audio_store",
      "get_setting",
      "set_setting",
      "get_secure_auth_setting",
      "set_secure_auth_setting",
      "delete_secure_auth_setting",
      "cache_meetings",
      "cached_meetings",
      "set_detection_mode",
      "dismiss_candidate",
      "app_version",
      "show_main_window",
      "apply_titlebar_theme",
      "quit_app",
      "set_widget_visible",
      "set_detection_visible",
      "pending_detection",
      "wipe_local_data",
      "save_export_download",
      "open_debug_console",
      "append_debug_log",
      "http_request",
      "begin_http_upload_buffer",
      "append_http_upload_buffer",
      "http_put_upload_buffer",
      "discard_http_upload_buffer",
  };
  return kCommands;
}

const std::vector<std::string_view>& permitted_shell_operations() {
  // Events and the read-only window queries come with the shell's default sets; then the ten
  // window setters, start at login, the current deep link, three dialogs, the notification
  // defaults and the opener. Restoring a minimized window is not among the setters.
  static const std::vector<std::string_view> kOperations = {
      "event.emit",
      "window.outerPosition",
      "window.outerSize",
      "window.scaleFactor",
      "window.show",
      "window.hide",
      "window.close",
      "window.minimize",
      "window.setFocus",
      "window.setAlwaysOnTop",
      "window.setPosition",
      "window.setSize",
      "window.setTheme",
      "window.startDragging",
      "autostart.enable",
      "autostart.disable",
      "autostart.isEnabled",
      "deepLink.getCurrent",
      "dialog.message",
      "dialog.open",
      "dialog.save",
      "notification.isPermissionGranted",
      "notification.requestPermission",
      "notification.send",
      "opener.openUrl",
  };
  return kOperations;
}

const std::vector<std::string_view>& opener_scope() {
  static const std::vector<std::string_view> kScope = {"mailto:*", "tel:*", "http://*",
                                                       "https://*"};
  return kScope;
}

// The grants are not split by window: every label from window_configs shares the same commands,
// shell operations and opener patterns, so an entry added for one window is open to the others
// too.
platform::Capability app_capability() {
  platform::Capability cap;
  for (const auto& w : window_configs()) cap.windows.insert(w.label);
  for (auto c : permitted_commands()) cap.commands.emplace(c);
  for (auto o : permitted_shell_operations()) cap.shell_operations.emplace(o);
  for (auto s : opener_scope()) cap.opener_scope.emplace_back(s);
  return cap;
}

std::vector<std::uint8_t> default_window_icon() {
  // A filled disc in the product's accent colour with a soft edge, drawn once at start.
  std::vector<std::uint8_t> pixels(16 * 16 * 4, 0);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      // Adding 0.5 measures from the pixel's centre, which makes the disc symmetric about 8:
      // column 7 gives -0.5 and column 8 gives 0.5.
      double dx = x + 0.5 - 8.0;
      double dy = y + 0.5 - 8.0;
      double d = std::sqrt(dx * dx + dy * dy);
      // Full opacity up to a distance of 6.5, then a linear fade to nothing at 7.5. At x=13, y=12
      // the offsets are 5.5 and 4.5, so d is about 7.106, alpha about 0.394 and the stored byte
      // 100.
      double alpha = std::clamp(7.5 - d, 0.0, 1.0);
      // Rows run one after another with four bytes to a pixel: x=3, y=2 starts at (32 + 3) * 4 =
      // 140, and the last pixel ends at byte 1023 of 1024.
      std::size_t i = static_cast<std::size_t>((y * 16 + x) * 4);
      // The colour is the same in every pixel and is not multiplied by alpha; only the fourth byte
      // shapes the disc.
      pixels[i + 0] = 0x1F;
      pixels[i + 1] = 0x6F;
      pixels[i + 2] = 0x78;
      pixels[i + 3] = static_cast<std::uint8_t>(std::lround(alpha * 255));
    }
  }
  return pixels;
}

platform::ShellConfig app_config(const AssetTable& assets) {
  platform::ShellConfig config;
  config.product_name = std::string(kProductName);
  config.application_id = std::string(application_id());
  config.windows = window_configs();
  std::vector<std::string> injected;
  for (const auto& w : config.windows) {
    // The injected text differs by label, so each window needs its own hash. It must be taken over
    // exactly the text that is injected, or the content-security policy would not match the
    // script.
    injected.push_back(script_hash_source(platform::injected_script_for(w.label)));
  }
  auto server = std::make_shared<AssetServer>(assets, shell_csp(auth_backend_domain()),
                                              std::move(injected));
  // The lambda holds the shared_ptr by value, so the server lives as long as the callback does,
  // after this function has returned.
  config.serve_asset = [server](std::string_view path) { return server->serve(path); };
  config.capability = app_capability();
  config.deep_link_schemes = {std::string(kDeepLinkScheme)};
  config.icon_rgba = default_window_icon();
  return config;
}

}  // namespace tovelin::shell
