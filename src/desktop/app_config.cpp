/*
 * Assembles what the shell starts from: window records, the capability, the icon and a page
 * server. app_config draws the parts together, and the labels from window_configs feed both the
 * capability and the injected-script hashes, so a window added there reaches both. The command,
 * operation and scope lists are function-local statics, so references to them stay valid after the
 * call.
 */
#include "desktop/app_config.h"

#include <algorithm>
#include <cmath>

#include "core/command_names.h"
#include "platform/page_object.h"
#include "desktop/asset_server.h"

#ifndef TOVELIN_APPLICATION_ID
#define TOVELIN_APPLICATION_ID "app.tovelin"
#endif
#ifndef TOVELIN_AUTH_BACKEND_DOMAIN
#define TOVELIN_AUTH_BACKEND_DOMAIN "supabase.co"
#endif

namespace tovelin::desktop {

std::string_view application_id() { return TOVELIN_APPLICATION_ID; }
std::string_view auth_backend_domain() { return TOVELIN_AUTH_BACKEND_DOMAIN; }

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
  main.native_drag_drop = false;  // the audio import screen takes dropped files

  // The opening size has to stay within the limits below it, here 96 to 580 wide and 80 to 280
  // high.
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
  widget.native_drag_drop = true;

  // The user cannot resize this window, yet it has a size range: window.setSize is among the
  // operations granted to the page.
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
  detection.native_drag_drop = true;

  return {main, widget, detection};
}

const std::vector<std::string_view>& permitted_commands() {
  // Filled on the first call, in the order of kCommandNames. The elements are views, so the names'
  // text stays where kCommandNames keeps it.
  static const std::vector<std::string_view> kCommands(kCommandNames.begin(), kCommandNames.end());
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
  // A scheme without a pattern here, such as file:, is outside the scope.
  static const std::vector<std::string_view> kScope = {"mailto:*", "tel:*", "http://*",
                                                       "https://*"};
  return kScope;
}

platform::Capability app_capability() {
  platform::Capability cap;
  // Labels come from window_configs rather than a second list, so the capability cannot fall out
  // of step with the windows.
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
      // Adding 0.5 measures from the pixel's centre, and 8.0 is the middle of the 16-pixel square,
      // so the disc is symmetric.
      double dx = x + 0.5 - 8.0;
      double dy = y + 0.5 - 8.0;
      double d = std::sqrt(dx * dx + dy * dy);
      // Opacity falls from full at distance 6.5 to none at 7.5. At x = 1, y = 8 the distance is
      // about 6.52, alpha about 0.98 and the stored byte 250; at x = 0 the distance is about 7.52
      // and the byte 0.
      double alpha = std::clamp(7.5 - d, 0.0, 1.0);
      // Rows run top to bottom with four bytes per pixel: x = 1, y = 8 starts at byte 516.
      std::size_t i = static_cast<std::size_t>((y * 16 + x) * 4);
      // The colour is the same in every pixel and is not multiplied by alpha; the fourth byte
      // alone shapes the disc.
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
    // The hash must cover exactly the text that the shell injects, since one differing byte makes
    // the browser refuse the script. Hashes for all windows go to the one server, because a
    // request carries a path and no window label.
    injected.push_back(script_hash_source(platform::injected_script_for(w.label)));
  }
  // The server keeps a reference to assets, so the table must outlive this configuration and its
  // copies.
  auto server = std::make_shared<AssetServer>(assets, shell_csp(auth_backend_domain()),
                                              std::move(injected));
  // The lambda holds a shared pointer, so the server lives as long as any copy of the callback.
  config.serve_asset = [server](std::string_view path) { return server->serve(path); };
  config.capability = app_capability();
  config.deep_link_schemes = {std::string(kDeepLinkScheme)};
  config.icon_rgba = default_window_icon();
  return config;
}

}  // namespace tovelin::desktop
