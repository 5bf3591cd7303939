/*
 * Decides from window titles and process names whether a meeting is showing, and derives a
 * readable title or a process id from the same evidence. title_matches_platform lower-cases the
 * title once and passes it on: Zoom goes through the generic pattern matcher, while Google Meet
 * and Teams have matchers that spell out their own order of checks. Tables compared with that text
 * must therefore stay in lower case. find_meeting_process joins windows to processes by pid before
 * it looks at titles. Rules are found by the enum's numeric value, so the rule table and the enum
 * must change together.
 */
#include "detection/platform_rules.h"

#include <algorithm>
#include <unordered_map>

#include "core/unicode_text.h"

namespace tovelin::detection {

namespace {

using namespace std::string_view_literals;

// The browser names are macros because an array cannot be spliced into another array's
// initializer. Each list is expanded into the platforms' process lists and again into the browser
// arrays further down, whose declared sizes of 12 and 4 have to follow a change here: too many
// names fail to compile, too few leave empty entries at the end.
#define TOVELIN_BROWSERS                                                                           \
  "chrome.exe"sv, "msedge.exe"sv, "firefox.exe"sv, "brave.exe"sv, "google chrome"sv, "chromium"sv, \
      "microsoft edge"sv, "msedge"sv, "firefox"sv, "brave browser"sv, "brave"sv, "safari"sv
#define TOVELIN_LINUX_BROWSERS "chrome"sv, "firefox-esr"sv, "vivaldi-bin"sv, "opera"sv

constexpr std::string_view kZoomProcesses[] = {"zoom.exe"sv,     "zoommeeting.exe"sv,
                                               "zoom.us"sv,      "zoom"sv,
                                               TOVELIN_BROWSERS, TOVELIN_LINUX_BROWSERS};
constexpr std::string_view kZoomTitles[] = {"zoom meeting"sv, "zoom webinar"sv,
                                            "פגישת zoom"sv,   "zoom.us/wc"sv,
                                            "zoom.us/j/"sv,   "join zoom meeting"sv};
// These are tried as prefixes of the whole title, before any meeting pattern. A title that merely
// contains one of them further on is not excluded.
constexpr std::string_view kZoomExclusions[] = {
    "zoom cloud meetings"sv, "zoom - settings"sv,  "zoom workplace"sv, "update"sv,
    "zoom.us/signin"sv,      "zoom.us/download"sv, "zoom.com"sv,       "download zoom"sv,
    "zoom: one platform"sv};

constexpr std::string_view kMeetProcesses[] = {TOVELIN_BROWSERS, TOVELIN_LINUX_BROWSERS};
constexpr std::string_view kMeetTitles[] = {"meet.google.com/"sv};
constexpr std::string_view kMeetExclusions[] = {"new tab"sv,
                                                "google meet - google search"sv,
                                                "meet.google.com/home"sv,
                                                "meet.google.com/landing"sv,
                                                "meet.google.com/lookup"sv,
                                                "meet.google.com/about"sv,
                                                "meet.google.com/new"sv};

constexpr std::string_view kTeamsProcesses[] = {"ms-teams.exe"sv,    "teams.exe"sv,
                                                "microsoft teams"sv, "teams"sv,
                                                TOVELIN_BROWSERS,    TOVELIN_LINUX_BROWSERS};
constexpr std::string_view kTeamsTitles[] = {"microsoft teams call"sv, "meetup-join"sv};
constexpr std::string_view kTeamsExclusions[] = {"microsoft teams"sv,
                                                 "chat | microsoft teams"sv,
                                                 "activity | microsoft teams"sv,
                                                 "calendar | microsoft teams"sv,
                                                 "teams and channels | microsoft teams"sv,
                                                 "microsoft teams, main window"sv,
                                                 "new tab"sv};

// rule_for uses the platform's enum value as the index, so the rows must stay in the order Zoom 0,
// Google Meet 1, Teams 2. The empty third column means that browser titles are tested against the
// native patterns.
constexpr std::array<DetectionRule, 3> kRules = {{
    {kZoomProcesses, kZoomTitles, kZoomTitles, kZoomExclusions, 0.1f, MeetingPlatform::kZoom, true},
    {kMeetProcesses, kMeetTitles, {}, kMeetExclusions, 0.0f, MeetingPlatform::kGoogleMeet, false},
    {kTeamsProcesses, kTeamsTitles, {}, kTeamsExclusions, 0.1f, MeetingPlatform::kTeams, true},
}};

// Compared with the complete first path segment after the host, so "new" is refused here while
// "newsroom" is not.
constexpr std::string_view kMeetReservedPaths[] = {
    "home"sv, "landing"sv, "lookup"sv, "about"sv, "new"sv, "gettingstarted"sv, "start"sv};

// These count only when the title also names Teams or one of its hosts. The spaces and bars are
// part of the phrases: "calling " needs something after the word, and " | meeting" needs the bar
// before it.
constexpr std::string_view kTeamsInCallPhrases[] = {"call with"sv,
                                                    "calling "sv,
                                                    "meeting with"sv,
                                                    "meeting |"sv,
                                                    " | meeting"sv,
                                                    "microsoft teams call"sv,
                                                    "microsoft teams meeting"sv,
                                                    "call in progress"sv,
                                                    "in a call"sv,
                                                    "שיחה עם"sv,
                                                    "פגישה עם"sv,
                                                    "screen sharing toolbar"sv,
                                                    "sharing screen"sv};

// Compared with the title in its original case, unlike the other tables. suggest_title walks the
// list once from top to bottom, so the browser suffixes, which stand outermost, must come before
// those of the meeting applications.
constexpr std::string_view kTitleSuffixes[] = {" - Google Chrome"sv,
                                               " — Google Chrome"sv,
                                               " - Microsoft Edge"sv,
                                               " - Mozilla Firefox"sv,
                                               " - Brave"sv,
                                               " | Microsoft Teams"sv,
                                               " - Zoom"sv};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// An empty entry in a pattern table would be found in every title, so the tables must not hold
// one.
bool contains_any(std::string_view text, std::span<const std::string_view> parts) {
  return std::ranges::any_of(parts, [&](std::string_view p) { return contains(text, p); });
}

bool equals_or_begins_with_any(std::string_view text, std::span<const std::string_view> parts) {
  return std::ranges::any_of(parts, [&](std::string_view p) { return text.starts_with(p); });
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_code_char(char c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '-';
}

// An address in the title settles the answer on its own; the search for a bare meeting code runs
// only when no address is present.
bool meet_matches(std::string_view lower) {
  if (lower.starts_with("new tab"))
    return false;
  if (contains(lower, "google meet - google search"))
    return false;
  constexpr std::string_view kPrefix = "meet.google.com/";
  if (auto at = lower.find(kPrefix); at != std::string_view::npos) {
    std::string_view rest = lower.substr(at + kPrefix.size());
    std::size_t end = 0;
    while (end < rest.size()) {
      char c = rest[end];
      // The segment ends at a path, query or fragment mark, at a bar, or at whitespace.
      // "meet.google.com/abc-defg-hij?pli=1" yields "abc-defg-hij" and matches, while
      // "meet.google.com/new?x=1" yields "new" and does not.
      if (c == '/' || c == '?' || c == '#' || c == '|')
        break;
      // Whitespace is tested on whole code points, since a no-break space takes several bytes in
      // UTF-8. The position moves past the full character, so the segment is never cut inside one.
      std::size_t next = end;
      if (is_unicode_whitespace(next_scalar(rest, next)))
        break;
      end = next;
    }
    std::string_view segment = rest.substr(0, end);
    if (segment.empty())
      return false;
    return std::ranges::find(kMeetReservedPaths, segment) == std::end(kMeetReservedPaths);
  }
  // The title is split into the longest runs of letters, digits and hyphens, and each run is
  // tested whole. In "meet - abc-defg-hij" the lone hyphen fails and the second run matches.
  // Digits belong to a run so that "abc-defg-hij2" is rejected instead of matching by its first
  // twelve characters.
  std::size_t i = 0;
  while (i < lower.size()) {
    if (!is_code_char(lower[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < lower.size() && is_code_char(lower[i]))
      ++i;
    if (looks_like_meet_code(lower.substr(start, i - start)))
      return true;
  }
  return false;
}

bool teams_matches(std::string_view lower) {
  // The bare name is compared for equality, not as a prefix: as a prefix it would also turn away
  // "microsoft teams call", which the phrase list accepts.
  if (lower == "microsoft teams" || lower.starts_with("new tab") ||
      lower.starts_with("chat | microsoft teams") ||
      lower.starts_with("activity | microsoft teams") ||
      lower.starts_with("calendar | microsoft teams") ||
      lower.starts_with("teams and channels | microsoft teams") ||
      contains(lower, "microsoft teams, main window")) {
    return false;
  }
  // These address parts are sufficient by themselves, without an in-call phrase.
  if (contains(lower, "meetup-join") || contains(lower, "teams.live.com/meet") ||
      contains(lower, "pre-join-calling") || contains(lower, "/pre-join")) {
    return true;
  }
  // The product name or host alone proves only that Teams is open, so a phrase must confirm the
  // call. "meeting with design | microsoft teams" passes; "files | microsoft teams" does not.
  if (contains(lower, "microsoft teams") || contains(lower, kTeamsBusinessHost) ||
      contains(lower, kTeamsConsumerHost)) {
    return contains_any(lower, kTeamsInCallPhrases);
  }
  return false;
}

bool pattern_matches(const DetectionRule& rule, std::string_view lower, bool native) {
  // Exclusions win over patterns: "zoom workplace - zoom meeting" is refused although it contains
  // "zoom meeting".
  if (equals_or_begins_with_any(lower, rule.exclusion_titles))
    return false;
  // The condition groups as (native or no browser patterns), so the native patterns also serve as
  // the fallback for browsers.
  auto patterns = native || rule.browser_title_patterns.empty() ? rule.native_title_patterns
                                                                : rule.browser_title_patterns;
  return contains_any(lower, patterns);
}

}  // namespace

const std::array<std::string_view, 12> kBrowserProcessNames = {TOVELIN_BROWSERS};
const std::array<std::string_view, 4> kLinuxBrowserProcessNames = {TOVELIN_LINUX_BROWSERS};

#undef TOVELIN_BROWSERS
#undef TOVELIN_LINUX_BROWSERS

std::string_view platform_text(MeetingPlatform platform) {
  switch (platform) {
    case MeetingPlatform::kZoom:
      return "zoom";
    case MeetingPlatform::kGoogleMeet:
      return "google_meet";
    case MeetingPlatform::kTeams:
      return "teams";
  }
  // Reached only for a value outside the enum. With no default label in the switch, compilers that
  // warn about unhandled enumerators can point out a newly added platform.
  return "zoom";
}

std::string_view platform_display_name(MeetingPlatform platform) {
  switch (platform) {
    case MeetingPlatform::kZoom:
      return "Zoom";
    case MeetingPlatform::kGoogleMeet:
      return "Google Meet";
    case MeetingPlatform::kTeams:
      return "Microsoft Teams";
  }
  return "Zoom";
}

std::string platform_setting_key(MeetingPlatform platform) {
  return "detection." + std::string(platform_text(platform));
}

std::optional<MeetingPlatform> parse_platform(std::string_view text) {
  // Searching through platform_text keeps this the exact inverse of it, so a new spelling is
  // changed in one place. The comparison is case-sensitive.
  for (auto platform : kMeetingPlatforms) {
    if (platform_text(platform) == text)
      return platform;
  }
  return std::nullopt;
}

DetectionMode parse_detection_mode(std::string_view text) {
  if (text == "off")
    return DetectionMode::kOff;
  if (text == "automatic")
    return DetectionMode::kAutomatic;
  return DetectionMode::kAsk;
}

std::string_view detection_mode_text(DetectionMode mode) {
  switch (mode) {
    case DetectionMode::kAsk:
      return "ask";
    case DetectionMode::kAutomatic:
      return "automatic";
    case DetectionMode::kOff:
      return "off";
  }
  return "ask";
}

std::span<const DetectionRule> detection_rules() {
  return kRules;
}

const DetectionRule& rule_for(MeetingPlatform platform) {
  // The index is not checked, so the value must be one of the declared platforms.
  return kRules[static_cast<std::size_t>(platform)];
}

bool is_browser_process(std::string_view lower_name) {
  return std::ranges::find(kBrowserProcessNames, lower_name) != kBrowserProcessNames.end() ||
         std::ranges::find(kLinuxBrowserProcessNames, lower_name) !=
             kLinuxBrowserProcessNames.end();
}

bool title_matches_platform(MeetingPlatform platform, std::string_view title, bool native,
                            bool owner_is_browser) {
  std::string lower = unicode_lower(title);
  switch (platform) {
    case MeetingPlatform::kGoogleMeet:
      // Google Meet ignores the native flag and depends on who owns the window; Teams ignores both
      // flags. Only Zoom goes on to the pattern tables.
      return owner_is_browser && meet_matches(lower);
    case MeetingPlatform::kTeams:
      return teams_matches(lower);
    case MeetingPlatform::kZoom:
      break;
  }
  return pattern_matches(rule_for(platform), lower, native);
}

// Walks the text from hyphen to hyphen and checks each group's length and letters. "abc-defg-hij"
// gives groups of 3, 4 and 3; "abc-defg" passes both of its groups but fails the final count.
// Upper-case letters are accepted too.
bool looks_like_meet_code(std::string_view text) {
  constexpr std::size_t kSizes[] = {3, 4, 3};
  std::size_t groups = 0;
  std::size_t start = 0;
  while (true) {
    auto dash = text.find('-', start);
    std::string_view group =
        text.substr(start, dash == std::string_view::npos ? text.npos : dash - start);
    // The count is tested first because a fourth group, as in "abc-defg-hij-k", would otherwise
    // read past the end of kSizes.
    if (groups >= 3 || group.size() != kSizes[groups] ||
        !std::ranges::all_of(group, is_ascii_letter)) {
      return false;
    }
    ++groups;
    if (dash == std::string_view::npos)
      break;
    start = dash + 1;
  }
  return groups == 3;
}

std::optional<std::string> suggest_title(MeetingPlatform platform, std::string_view title) {
  // The exclusions are compared in lower case, but everything after this works on the original
  // text so that the suggestion keeps its capitals.
  if (equals_or_begins_with_any(unicode_lower(title), rule_for(platform).exclusion_titles)) {
    return std::nullopt;
  }
  std::string_view text = trim_unicode_whitespace(title);
  // Several suffixes can come off in one pass: "Review | Microsoft Teams - Google Chrome" loses
  // the browser part first, which brings the Teams part to the end, leaving "Review".
  for (auto suffix : kTitleSuffixes) {
    if (text.ends_with(suffix))
      text.remove_suffix(suffix.size());
  }
  if (text.starts_with("Meet - "))
    text.remove_prefix(7);

  // Rejoining the words with single spaces also removes whitespace left at the end by a dropped
  // suffix.
  std::string tidy;
  for (auto word : split_unicode_whitespace(text)) {
    if (!tidy.empty())
      tidy += ' ';
    tidy += word;
  }
  // Tested after the tidying so that a wrapped code is recognized: "Meet - abc-defg-hij - Google
  // Chrome" shrinks to the code and gives no title.
  if (looks_like_meet_code(tidy))
    return std::nullopt;
  // Lengths are in code points, so a cut never splits a UTF-8 character. A title of 120 stays
  // whole; one of 121 becomes 117 plus three dots, which is 120 again.
  if (scalar_count(tidy) > 120)
    tidy = std::string(scalar_prefix(tidy, 117)) + "...";
  if (scalar_count(tidy) < 2)
    return std::nullopt;
  return to_valid_utf8(tidy);
}

std::optional<std::uint32_t> find_meeting_process(MeetingPlatform platform,
                                                  std::span<const platform::ProcessInfo> processes,
                                                  std::span<const platform::WindowInfo> windows) {
  const DetectionRule& rule = rule_for(platform);
  if (!rule.supports_process_loopback)
    return std::nullopt;
  // The map holds views into the process snapshot, which must outlive it. If a pid occurs twice,
  // the first entry is kept.
  std::unordered_map<std::uint32_t, std::string_view> names;
  for (const auto& process : processes)
    names.emplace(process.pid, process.name);
  for (const auto& window : windows) {
    // The two snapshots can differ, so a window whose process is not listed is passed over.
    auto found = names.find(window.pid);
    if (found == names.end())
      continue;
    std::string_view name = found->second;
    // The Zoom and Teams process lists contain the browsers too, so without this check a meeting
    // in a browser tab would return the browser's pid.
    if (is_browser_process(name))
      continue;
    if (!title_matches_platform(platform, window.title, true, false))
      continue;
    if (std::ranges::find(rule.process_names, name) == rule.process_names.end())
      continue;
    return window.pid;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> find_meeting_process(MeetingPlatform platform,
                                                  platform::DesktopScanner& scanner) {
  // Checked before the snapshots are taken, so a platform without process loopback, such as Google
  // Meet, costs no desktop scan.
  if (!rule_for(platform).supports_process_loopback)
    return std::nullopt;
  auto processes = scanner.running_process_names();
  auto windows = scanner.visible_window_titles();
  return find_meeting_process(platform, processes, windows);
}

}  // namespace tovelin::detection
