/*
 * Turns environment values and stored settings text into start-up decisions. resolve_data_dir asks
 * the reader it is handed, with process_env as the one over the real environment, and takes the
 * first usable source. The settings functions get values already read and keep no state, so their
 * calls need no order.
 */
#include "shell/startup_rules.h"

#include <cstdlib>

#include "core/unicode_text.h"

namespace tovelin::shell {
namespace {

// Equal text means the conversion found nothing to replace.
bool valid_utf8(const std::string& text) { return to_valid_utf8(text) == text; }

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary
  // copy.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<std::filesystem::path> resolve_data_dir(const EnvReader& env) {
  if (auto dir = env(kDataDirVariable); dir && valid_utf8(*dir) && !dir->empty()) {
    std::filesystem::path path(*dir);
    if (!path.is_absolute()) {
      return fail(AppError::storage(std::string(kDataDirVariable) +
                                    " must be an absolute path, not \"" + *dir + "\""));
    }
    return path;
  }
#ifdef TOVELIN_DEFAULT_DATA_DIR
  // A build of its own folder (the development build's): it never meets an installed copy's data.
  if (std::filesystem::path built_in(TOVELIN_DEFAULT_DATA_DIR); built_in.is_absolute()) return built_in;
#endif
  // A relative or empty value is skipped here, not refused as above: with XDG_DATA_HOME=data and
  // HOME=/home/u the result is /home/u/.local/share/Tovelin.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    return std::filesystem::path(*xdg) / kDataFolderName;
  }
  if (auto home = env("HOME"); home && std::filesystem::path(*home).is_absolute()) {
    return std::filesystem::path(*home) / ".local" / "share" / kDataFolderName;
  }
  return fail(AppError::storage("no local app data directory"));
}

bool autostart_wanted(const std::optional<std::string>& setting) {
  return !(setting && *setting == "false");
}

bool close_to_tray_wanted(const std::optional<std::string>& setting) {
  return !(setting && *setting == "false");
}

bool start_hidden(const std::optional<std::string>& setting,
                  const std::optional<std::string>& variable) {
  // A setting of "false" does not veto the variable; it only leaves the decision to it.
  if (setting && *setting == "true") return true;
  return variable && valid_utf8(*variable);
}

bool start_theme_is_dark(const std::optional<std::string>& preference,
                         std::optional<bool> desktop_dark) {
  const std::string pref = preference.value_or("light");
  if (pref == "dark") return true;
  if (pref == "system") return desktop_dark.value_or(false);
  return false;
}

}  // namespace tovelin::shell
