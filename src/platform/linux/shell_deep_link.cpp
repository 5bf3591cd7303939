// The deep-link schemes reach the program through the desktop's URL handlers: the program makes
// itself the user's handler of x-scheme-handler/<scheme> through GIO, with a desktop entry named
// after the application id (<data home>/applications/<id>.desktop) whose Exec is the program's
// absolute path. It does so only while no handler is set or the one set is an entry of that
// name, and never takes the scheme from another copy of the program: an entry of that name
// anywhere on the data path that starts another existing program is left as it is, and so is a
// handler of any other name. A launched copy hands its URL to the running one (single instance).
#include <gio/gdesktopappinfo.h>

#include <system_error>

#include "core/log.h"
#include "platform/autostart.h"
#include "platform/linux/shell_gtk.h"

namespace tovelin::platform::gtk {
namespace {

std::string handler_entry_text(const ShellConfig& config, const std::filesystem::path& exe) {
  std::string mime_types;
  for (const auto& scheme : config.deep_link_schemes) mime_types += "x-scheme-handler/" + scheme + ";";
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=" + config.product_name + "\n";
  text += "Exec=" + quote_exec_argument(exe.string()) + " %u\n";
  text += "Icon=" + config.application_id + "\n";
  text += "Terminal=false\n";
  text += "Categories=AudioVideo;Office;\n";
  text += "MimeType=" + mime_types + "\n";
  text += "StartupNotify=false\n";
  return text;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec);
}

// The program an entry starts: the first word of its command line as the desktop would run it,
// its quotes taken off (GIO's own executable name of an entry keeps them). Empty when the command
// line cannot be read.
std::string entry_program(GAppInfo* entry) {
  const char* line = g_app_info_get_commandline(entry);
  if (line == nullptr) return {};
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(line, nullptr, &argv, nullptr)) return {};
  std::string program = argv[0] != nullptr ? argv[0] : "";
  g_strfreev(argv);
  return program;
}

}  // namespace

void GtkShell::register_scheme_handlers() {
  if (config_.deep_link_schemes.empty() || config_.application_id.empty()) return;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  const std::string id = config_.application_id + ".desktop";
  const auto own_entry = std::filesystem::path(g_get_user_data_dir()) / "applications" / id;

  // The schemes without a handler, or with ours; the others are left to the handler the user has.
  std::vector<std::string> open_types;
  for (const auto& scheme : config_.deep_link_schemes) {
    const std::string type = "x-scheme-handler/" + scheme;
    GAppInfo* current = g_app_info_get_default_for_type(type.c_str(), FALSE);
    const char* current_id = current != nullptr ? g_app_info_get_id(current) : nullptr;
    if (current == nullptr || (current_id != nullptr && current_id == id)) {
      open_types.push_back(type);
    } else {
      log::info(kTarget, "deep_link_handler_left",
                {{"scheme", scheme}, {"reason", current_id != nullptr ? current_id : "another handler"}});
    }
    if (current != nullptr) g_object_unref(current);
  }
  if (open_types.empty()) return;

  GDesktopAppInfo* entry = g_desktop_app_info_new(id.c_str());
  if (entry != nullptr) {
    const std::string started = entry_program(G_APP_INFO(entry));
    const char* file = g_desktop_app_info_get_filename(entry);
    const bool ours = !started.empty() && same_file(started, exe);
    const bool stale = started.starts_with('/') && !std::filesystem::exists(started, ec) &&
                       file != nullptr && same_file(file, own_entry);
    if (!ours && !stale) {
      log::info(kTarget, "deep_link_handler_left",
                {{"entry", file != nullptr ? file : id}, {"reason", "another copy of the program"}});
      g_object_unref(entry);
      return;
    }
    if (stale) g_clear_object(&entry);
  }
  if (entry == nullptr) {
    std::filesystem::create_directories(own_entry.parent_path(), ec);
    auto written = write_file_atomically(own_entry, handler_entry_text(config_, exe));
    if (!written) {
      log::warn(kTarget, "deep_link_handler_failed", {{"error", app_error_debug(written.error())}});
      return;
    }
    entry = g_desktop_app_info_new_from_filename(own_entry.c_str());
    if (entry == nullptr) return;
  }

  for (const auto& type : open_types) {
    GError* error = nullptr;
    if (!g_app_info_set_as_default_for_type(G_APP_INFO(entry), type.c_str(), &error)) {
      log::warn(kTarget, "deep_link_handler_failed",
                {{"type", type}, {"error", error != nullptr ? error->message : ""}});
      if (error != nullptr) g_error_free(error);
    } else {
      log::debug(kTarget, "deep_link_handler_set", {{"type", type}});
    }
  }
  g_object_unref(entry);
}

}  // namespace tovelin::platform::gtk
