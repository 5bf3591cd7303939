// What a meeting of each platform looks like from outside: its processes, the window titles of
// a meeting in progress, the titles of its other screens, a readable meeting title derived from
// a window title, and the process whose audio a meeting application plays.
//
// Everything here is a pure function over snapshots (platform/desktop_scan.h) and constant
// tables; nothing keeps state between calls, and every function is safe on any thread. Titles
// are UTF-8; comparisons are exact byte comparisons on the fully lower-cased title.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/desktop_scan.h"

namespace tovelin::detection {

enum class MeetingPlatform : std::uint8_t { kZoom = 0, kGoogleMeet = 1, kTeams = 2 };

// Table order, which is also the order in which the detection loop looks at them.
inline constexpr std::array<MeetingPlatform, 3> kMeetingPlatforms = {
    MeetingPlatform::kZoom, MeetingPlatform::kGoogleMeet, MeetingPlatform::kTeams};

// "zoom", "google_meet", "teams": the platform and source text of records and events.
std::string_view platform_text(MeetingPlatform platform);
// "Zoom", "Google Meet", "Microsoft Teams".
std::string_view platform_display_name(MeetingPlatform platform);
// "detection." + the platform text: the setting that holds the platform's mode.
std::string platform_setting_key(MeetingPlatform platform);
// Exactly the three platform texts; anything else is none.
std::optional<MeetingPlatform> parse_platform(std::string_view text);

enum class DetectionMode : std::uint8_t { kAsk = 0, kAutomatic = 1, kOff = 2 };

// Exactly "off" and exactly "automatic"; every other text, the empty one included, is ask.
DetectionMode parse_detection_mode(std::string_view text);
std::string_view detection_mode_text(DetectionMode mode);  // "ask", "automatic", "off"

// The public hosts of the services' meeting pages.
inline constexpr std::string_view kZoomWebHost = "zoom.us";
inline constexpr std::string_view kZoomWebsiteHost = "zoom.com";
inline constexpr std::string_view kMeetHost = "meet.google.com";
inline constexpr std::string_view kTeamsConsumerHost = "teams.live.com";
inline constexpr std::string_view kTeamsBusinessHost = "teams.microsoft.com";

struct DetectionRule {
  std::span<const std::string_view> process_names;           // any running makes it possible
  std::span<const std::string_view> native_title_patterns;   // with an application process
  std::span<const std::string_view> browser_title_patterns;  // browsers only; empty: the native
  std::span<const std::string_view> exclusion_titles;        // equal or prefix: not a meeting
  float bonus = 0.0f;
  MeetingPlatform platform = MeetingPlatform::kZoom;
  bool supports_process_loopback = false;
};

// The three rules in table order.
std::span<const DetectionRule> detection_rules();
const DetectionRule& rule_for(MeetingPlatform platform);

// The browser executables of the other desktop system, and the names the same browsers run
// under on Linux. Both count as browsers everywhere, including the platforms' process lists.
extern const std::array<std::string_view, 12> kBrowserProcessNames;
extern const std::array<std::string_view, 4> kLinuxBrowserProcessNames;

// Exact comparison with an already lower-cased executable name.
bool is_browser_process(std::string_view lower_name);

// Whether a window title shows a meeting of the platform. native: an application process of the
// platform (not a browser) runs. owner_is_browser: the window belongs to a browser process; the
// Google Meet rules, which look for a meeting address or code anywhere in the title, apply only
// to such windows (a terminal or editor showing a Meet address is no meeting).
bool title_matches_platform(MeetingPlatform platform, std::string_view title, bool native,
                            bool owner_is_browser);

// Three parts separated by "-", of 3, 4 and 3 ASCII letters: "abc-defg-hij".
bool looks_like_meet_code(std::string_view text);

// A readable meeting title from the matched window title: browser and application suffixes
// removed, whitespace tidied, at most 120 characters (longer ones are cut to 117 plus "...").
// None for the platform's non-meeting screens, a bare Meet code and titles under 2 characters.
std::optional<std::string> suggest_title(MeetingPlatform platform, std::string_view title);

// The process of a meeting application (never a browser) whose visible window shows a meeting
// of the platform: the first such window in the given order. None for a platform without
// process loopback.
std::optional<std::uint32_t> find_meeting_process(MeetingPlatform platform,
                                                  std::span<const platform::ProcessInfo> processes,
                                                  std::span<const platform::WindowInfo> windows);
// The same over fresh snapshots from the scanner.
std::optional<std::uint32_t> find_meeting_process(MeetingPlatform platform,
                                                  platform::DesktopScanner& scanner);

}  // namespace tovelin::detection
