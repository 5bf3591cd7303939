/*
 * Holds the plain rules the Linux shell applies around its windows and pages: which event names
 * pass, whether a GPU render node can be opened, which addresses may go to the system's opener,
 * where a window first appears, and that arguments become valid UTF-8. The functions share no
 * state; what they decide depends on their arguments and, for the render node, on the file system.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "platform/desktop_shell.h"
#include "platform/shell.h"
#include "platform/single_instance.h"

namespace tovelin::platform {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u < 0x80 && std::isalnum(u)) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

Status check_event_name(std::string_view name) {
  if (is_valid_event_name(name)) return {};
  return fail(AppError::internal("invalid event name: " + std::string(name)));
}

bool has_render_node(const std::filesystem::path& dri) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with("renderD")) continue;
    // Only a device this user can open is one GL can use: not a plain file, nor a link to
    // nothing, nor a node that the sandbox or the permissions refuse.
    struct stat info {};
    // stat follows links, so a link to a character device passes and a dangling one fails here.
    if (::stat(it->path().c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) continue;
    const int fd = ::open(it->path().c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) continue;
    ::close(fd);
    return true;
  }
  return false;
}

bool Capability::allows_url(std::string_view url) const {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string normalized;
  for (std::size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) return false;
    normalized.push_back(static_cast<char>(std::tolower(c)));
  }
  normalized.append(url.substr(colon));
  for (const auto& pattern : opener_scope) {
    if (pattern.empty() || pattern.back() != '*') continue;
    std::string_view prefix(pattern.data(), pattern.size() - 1);
    if (normalized.size() > prefix.size() && normalized.starts_with(prefix)) return true;
  }
  return false;
}

FirstPlacement first_placement(const WindowConfig& config, const ScreenArea& work_area) {
  const int frame_width = config.decorations ? kFrameAllowance.width : 0;
  const int frame_height = config.decorations ? kFrameAllowance.height : 0;
  const int room_width = std::max(1, work_area.width - frame_width);
  const int room_height = std::max(1, work_area.height - frame_height);
  FirstPlacement out;
  out.width = std::min(config.width, room_width);
  out.height = std::min(config.height, room_height);
  out.min_width = std::min(config.min_width, out.width);
  out.min_height = std::min(config.min_height, out.height);
  // Centres the window with its frame: an 800 wide undecorated window in a 1920 wide area starting
  // at 0 gets x = (1920 - 800) / 2 = 560.
  out.x = work_area.x + (work_area.width - out.width - frame_width) / 2;
  out.y = work_area.y + (work_area.height - out.height - frame_height) / 2;
  // The offset is negative when the area is smaller than the frame; the top left corner then stays
  // inside it.
  out.x = std::max(out.x, work_area.x);
  out.y = std::max(out.y, work_area.y);
  return out;
}

std::vector<std::string> sanitize_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& a : args) out.push_back(to_valid_utf8(a));
  return out;
}

}  // namespace tovelin::platform
