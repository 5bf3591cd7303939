// The desktop's appearance as the program's windows need it: its colour scheme, whether high
// contrast is on, and painting a window's title bar in the program's own colours.
//
// The colour scheme comes from the freedesktop appearance portal when one answers on the session
// bus, else from the desktop's interface settings (color-scheme), looked up without aborting when
// their schema is not installed; none when neither says. Page themes follow the toolkit's
// prefer-dark setting, so follow_desktop_color_scheme() keeps that setting equal to the desktop's
// own scheme, at once and whenever the desktop's scheme changes later; title bars are painted
// through their own style (paint_title_bar), never through that setting. High contrast is the
// desktop's accessibility setting.
//
// Main loop only (the portal query waits for at most one second).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "platform/desktop_shell.h"

namespace tovelin::platform {

std::optional<bool> desktop_prefers_dark();
bool desktop_high_contrast();
void follow_desktop_color_scheme();

// Colours as 0x00BBGGRR.
struct TitleBarPaint {
  bool dark = false;
  std::uint32_t caption = 0;
  std::uint32_t text = 0;
  std::uint32_t border = 0;
};

// Gives a decorated window a header bar (only possible before it is first shown) and paints it;
// later calls repaint it. not_found without the window; internal when it has no header bar and
// can no longer get one.
Status paint_title_bar(DesktopShell& shell, std::string_view label, const TitleBarPaint& paint);

}  // namespace tovelin::platform
