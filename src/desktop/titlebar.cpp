/*
 * Turns "#RRGGBB" texts into packed colour numbers and puts them on the main window's title bar.
 * apply_titlebar_colors sets the window theme through the shell, then hands the parsed colours to
 * a TitlebarDesktop, which does the painting. The installed desktop sits behind one mutex and
 * starts as a plain one that refuses to paint, so callers have one to use before
 * set_titlebar_desktop runs.
 */
#include "desktop/titlebar.h"

#include <mutex>

#include "core/log.h"

namespace tovelin::desktop {
namespace {

std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// Compares with fixed ASCII characters, so the locale plays no part and a negative char is
// harmless, which std::isspace does not promise.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::optional<std::uint32_t> parse_hex_color(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  // Guards the fixed indexes 0 to 5 below. White space after the "#" is not trimmed, so "# 111416"
  // still has seven characters here and gives none.
  if (text.size() != 6) return std::nullopt;
  std::uint32_t channels[3] = {};
  for (int i = 0; i < 3; ++i) {
    auto high = hex_digit(text[static_cast<std::size_t>(2 * i)]);
    auto low = hex_digit(text[static_cast<std::size_t>(2 * i + 1)]);
    if (!high || !low) return std::nullopt;
    channels[i] = static_cast<std::uint32_t>(*high * 16 + *low);
  }
  // "#111416" gives channels 0x11, 0x14 and 0x16, packed as 0x00161411. Two digits reach at most
  // 15 * 16 + 15 = 255, so the shifted channels cannot overlap.
  return channels[0] | (channels[1] << 8) | (channels[2] << 16);
}

std::optional<ParsedTitlebarColors> parse_titlebar_colors(const TitlebarColors& colors) {
  auto caption = parse_hex_color(colors.caption);
  auto text = parse_hex_color(colors.text);
  auto border = parse_hex_color(colors.border);
  if (!caption || !text || !border) return std::nullopt;
  return ParsedTitlebarColors{*caption, *text, *border};
}

void apply_titlebar_colors(platform::Shell& shell, TitlebarDesktop& desktop, bool dark) {
  if (!desktop.has_window(platform::kMainWindow)) return;
  if (desktop.is_high_contrast()) {
    log::debug(kTitlebarTarget, "titlebar_theme_skipped_high_contrast");
    return;
  }
  (void)shell.set_window_theme(platform::kMainWindow, dark);
  // Asked again because high contrast may have come on since the first check; the theme just set
  // stays, but no colours are painted over the system's.
  if (desktop.is_high_contrast()) {
    log::debug(kTitlebarTarget, "dwm_titlebar_skipped_high_contrast");
    return;
  }
  auto parsed = parse_titlebar_colors(titlebar_colors(dark));
  if (!parsed) return;
  // One paint covers the three colours, so a refused paint is a refusal of each of them.
  if (!desktop.paint_title_bar(platform::kMainWindow, dark, *parsed)) {
    for (std::string_view attr : {"caption", "text", "border"}) {
      log::debug(kTitlebarTarget, "dwm_color_attr_unsupported", {{"attr", attr}, {"dark", dark}});
    }
  }
}

namespace {

struct PlainDesktop final : TitlebarDesktop {
  bool has_window(std::string_view) override { return true; }
  bool is_high_contrast() override { return false; }
  bool paint_title_bar(std::string_view, bool, const ParsedTitlebarColors&) override {
    return false;
  }
};

std::mutex& desktop_lock() {
  static std::mutex lock;
  return lock;
}

// Gives the pointer itself so that it can be replaced; callers hold desktop_lock while they use
// it.
std::shared_ptr<TitlebarDesktop>& installed_desktop() {
  static std::shared_ptr<TitlebarDesktop> desktop = std::make_shared<PlainDesktop>();
  return desktop;
}

}  // namespace

TitlebarDesktop& titlebar_desktop() {
  std::lock_guard lock(desktop_lock());
  return *installed_desktop();
}

void set_titlebar_desktop(std::shared_ptr<TitlebarDesktop> desktop) {
  std::lock_guard lock(desktop_lock());
  // Null installs a fresh PlainDesktop, so the pointer is never left null and titlebar_desktop can
  // dereference it unchecked.
  installed_desktop() = desktop ? std::move(desktop) : std::make_shared<PlainDesktop>();
}

bool resolved_theme_is_dark(std::string_view resolved) {
  // Keeps the loop within bounds and turns away longer texts such as "dark " before any letter is
  // compared.
  if (resolved.size() != 4) return false;
  constexpr std::string_view kDark = "dark";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = resolved[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kDark[i]) return false;
  }
  return true;
}

}  // namespace tovelin::desktop
