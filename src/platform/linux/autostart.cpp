/*
 * Turns start at login on and off by writing or removing a desktop entry named after the
 * application id in the user's autostart folder. The file's presence is the only state: the
 * enabled check looks for a regular file and doesn't read it. Callers pass the folder in, normally
 * from autostart_folder, and must use the same id throughout.
 */
#include "platform/autostart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace tovelin::platform {
namespace {

// The suffix is appended to the string because replace_extension would cut an id with dots:
// org.example.app must become org.example.app.desktop.
std::filesystem::path entry_path(const std::filesystem::path& folder, std::string_view id) {
  return folder / (std::string(id) + ".desktop");
}

// Values of a desktop entry's string keys may not hold line breaks.
std::string one_line(std::string_view text) {
  std::string out;
  for (char c : text) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  return out;
}

}  // namespace

Result<std::filesystem::path> autostart_folder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // Only absolute paths count; an empty or relative XDG_CONFIG_HOME is passed over in favour of
  // HOME.
  if (config != nullptr && config[0] == '/') return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".config" / "autostart";
  }
  return fail(AppError::storage("autostart: no configuration folder"));
}

std::string quote_exec_argument(std::string_view arg) {
  // Inside double quotes the characters ", `, $ and \ take a backslash; the string-value
  // escaping of the file format then doubles every backslash, and % is written as %%.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  // A second pass, since it must also double the backslashes the first one added: a$b% is first
  // "a\$b%" and ends as "a\\$b%%", and a single backslash ends as four.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string autostart_entry_text(const AutostartEntry& entry) {
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=" + one_line(entry.name) + "\n";
  text += "Exec=" + one_line(quote_exec_argument(entry.executable.string())) + "\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

// The content goes to a sibling .tmp file that is then renamed over the target, so a reader sees
// the old file or the whole new one. A failure up to the rename removes the temporary file and
// leaves the target untouched.
Status write_file_atomically(const std::filesystem::path& path, std::string_view content,
                             unsigned mode) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(storage_error_from_errno("create " + tmp.string(), errno));
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved at once because close and unlink may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(storage_error_from_errno("write " + tmp.string(), err));
    }
    // A write may take only part: if 100 of 300 bytes go out, the loop carries on with the other
    // 200.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Flushed before the rename, or a crash could leave the final name on a file whose data never
  // reached the disk.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(storage_error_from_errno("flush " + tmp.string(), err));
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(storage_error_from_errno("rename " + tmp.string(), err));
  }
  // Syncing the folder makes the rename itself last through a crash. It is best effort, as the new
  // file is already in place.
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

Result<bool> autostart_is_enabled(const std::filesystem::path& folder,
                                  std::string_view application_id) {
  std::error_code ec;
  bool exists = std::filesystem::is_regular_file(entry_path(folder, application_id), ec);
  // A missing entry is the ordinary "not enabled" answer, not an error.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(storage_error_from_io("autostart: inspect entry", ec));
  }
  return exists;
}

Status autostart_enable(const std::filesystem::path& folder, const AutostartEntry& entry) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(storage_error_from_io("autostart: create folder", ec));
  return write_file_atomically(entry_path(folder, entry.application_id),
                               autostart_entry_text(entry));
}

Status autostart_disable(const std::filesystem::path& folder, std::string_view application_id) {
  std::error_code ec;
  // Removing an entry that isn't there sets no error, so disabling twice succeeds.
  std::filesystem::remove(entry_path(folder, application_id), ec);
  if (ec) return fail(storage_error_from_io("autostart: remove entry", ec));
  return {};
}

}  // namespace tovelin::platform
