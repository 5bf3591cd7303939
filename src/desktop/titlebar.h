// Title-bar colours of the main window, matched to the page's light or dark theme.
//
// apply_titlebar_colors sets main's window theme and paints its title bar (on this desktop a
// header bar) with the product's caption, caption-text and border colours of the theme. When the
// desktop runs in high contrast nothing is changed: the system's colours win. It runs on the main
// loop (start-up and the apply_titlebar_theme command); without a main window it does nothing.
// Every failure is logged at DEBUG (target tovelin_lib::titlebar) or ignored; nothing is returned.
// A paint that fails is logged as dwm_color_attr_unsupported once for each colour it covers
// (caption, text, border), with the theme's dark.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/shell.h"

namespace tovelin::desktop {

inline constexpr std::string_view kTitlebarTarget = "tovelin_lib::titlebar";

// #RRGGBB texts of one theme.
struct TitlebarColors {
  std::string_view caption;
  std::string_view text;
  std::string_view border;
};

inline constexpr TitlebarColors kDarkTitlebar{"#111416", "#F1F4F5", "#283136"};
inline constexpr TitlebarColors kLightTitlebar{"#EEF1F0", "#20252B", "#D9E0E1"};

constexpr const TitlebarColors& titlebar_colors(bool dark) {
  return dark ? kDarkTitlebar : kLightTitlebar;
}

// The colour of a #RRGGBB text as 0x00BBGGRR (red in the low byte), or none. Surrounding white
// space and then every leading "#" are removed; exactly six hexadecimal digits (either case) must
// remain.
std::optional<std::uint32_t> parse_hex_color(std::string_view text);

// The colours parsed; none when one of them does not parse.
struct ParsedTitlebarColors {
  std::uint32_t caption;
  std::uint32_t text;
  std::uint32_t border;
};
std::optional<ParsedTitlebarColors> parse_titlebar_colors(const TitlebarColors& colors);

// The desktop facts the title bar depends on, read where they live (platform/appearance.h in the
// program; fixed answers in tests).
struct TitlebarDesktop {
  virtual ~TitlebarDesktop() = default;
  virtual bool has_window(std::string_view label) = 0;
  virtual bool is_high_contrast() = 0;
  // Paints the window's title bar; false when the window has none to paint.
  virtual bool paint_title_bar(std::string_view label, bool dark,
                               const ParsedTitlebarColors& colors) = 0;
};

void apply_titlebar_colors(platform::Shell& shell, TitlebarDesktop& desktop, bool dark);

// The desktop the program's commands paint on, installed once at start-up. Before that (and in
// tests that install none) it knows no high contrast and paints nothing, so only the window's
// theme is set.
TitlebarDesktop& titlebar_desktop();
void set_titlebar_desktop(std::shared_ptr<TitlebarDesktop> desktop);

// The theme of the resolved text the page reports: "dark" in any ASCII letter case is dark;
// everything else ("light", "system", "dark ", ...) is light.
bool resolved_theme_is_dark(std::string_view resolved);

}  // namespace tovelin::desktop
