/*
 * Checks the rules that turn window titles and process names into meeting platforms: text
 * conversion, the rule table, title matching, title suggestion and the search for the process that
 * owns a meeting window. Most tests are tables run in a loop, with the input streamed into the
 * failure message so that a failing row can be found. Title rows carry two flags beside the text,
 * because the same text can count in a browser window and not in another. The last test runs its
 * cases through plain lists and through a scripted scanner, and both must give the same answer.
 */
#include "detection/platform_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "detection_fakes.h"

namespace tovelin::detection {
namespace {

using platform::ProcessInfo;
using platform::WindowInfo;

constexpr auto kZoom = MeetingPlatform::kZoom;
constexpr auto kMeet = MeetingPlatform::kGoogleMeet;
constexpr auto kTeams = MeetingPlatform::kTeams;

TEST(PlatformTexts, ParseExactlyTheirOwnTexts) {
  // Goes there and back for each platform, so a platform whose text does not parse to itself shows
  // up here.
  for (auto p : kMeetingPlatforms)
    EXPECT_EQ(parse_platform(platform_text(p)), p);
  EXPECT_EQ(platform_text(kMeet), "google_meet");
  EXPECT_EQ(platform_display_name(kTeams), "Microsoft Teams");
  EXPECT_EQ(platform_setting_key(kMeet), "detection.google_meet");
  // Near misses on purpose: other case, a hyphen for the underscore, a trailing space, nothing at
  // all, part of a name. Parsing must neither trim nor fold case, and it answers with no value
  // rather than with a default platform.
  for (std::string_view text : {"Zoom", "google-meet", "teams ", "", "meet"}) {
    EXPECT_EQ(parse_platform(text), std::nullopt) << text;
  }
}

// Parsing a mode cannot fail: whatever is not exactly "off" or "automatic" becomes ask. A damaged
// setting such as "OFF" or "automatic\n" therefore neither turns detection off nor selects
// automatic.
TEST(PlatformTexts, ModesOtherThanExactOffAndAutomaticAreAsk) {
  struct Case {
    std::string_view text;
    DetectionMode mode;
  } cases[] = {{"off", DetectionMode::kOff},  {"automatic", DetectionMode::kAutomatic},
               {"ask", DetectionMode::kAsk},  {"Automatic", DetectionMode::kAsk},
               {"OFF", DetectionMode::kAsk},  {"", DetectionMode::kAsk},
               {" off", DetectionMode::kAsk}, {"automatic\n", DetectionMode::kAsk}};
  for (const auto& c : cases)
    EXPECT_EQ(parse_detection_mode(c.text), c.mode) << c.text;
}

TEST(RuleTable, RowsInTableOrderWithTheirBonusesAndLoopbackFlags) {
  auto rules = detection_rules();
  // An ASSERT, because the indexes below would read past the end of a shorter table.
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].platform, kZoom);
  EXPECT_EQ(rules[1].platform, kMeet);
  EXPECT_EQ(rules[2].platform, kTeams);
  // The f suffix matters: 0.1f and the double 0.1 are different values, so an unsuffixed literal
  // would not compare equal here.
  EXPECT_EQ(rules[0].bonus, 0.1f);
  EXPECT_EQ(rules[1].bonus, 0.0f);
  EXPECT_EQ(rules[2].bonus, 0.1f);
  EXPECT_TRUE(rules[0].supports_process_loopback);
  EXPECT_FALSE(rules[1].supports_process_loopback);
  EXPECT_TRUE(rules[2].supports_process_loopback);
  // The lookup by platform must find the row of that platform, whatever its position in the table.
  for (auto p : kMeetingPlatforms)
    EXPECT_EQ(rule_for(p).platform, p);
}

TEST(RuleTable, EveryBrowserNameCountsForEveryPlatform) {
  std::vector<std::string_view> browsers(kBrowserProcessNames.begin(), kBrowserProcessNames.end());
  // Joins both browser lists, so that each platform's row is checked against the names of both.
  browsers.insert(browsers.end(), kLinuxBrowserProcessNames.begin(),
                  kLinuxBrowserProcessNames.end());
  for (auto p : kMeetingPlatforms) {
    for (auto name : browsers) {
      EXPECT_NE(std::ranges::find(rule_for(p).process_names, name), rule_for(p).process_names.end())
          << platform_text(p) << " " << name;
    }
  }
  // Google Meet has no application of its own.
  EXPECT_EQ(rule_for(kMeet).process_names.size(), browsers.size());
  // Pins Zoom's own names, in this order, to the first four places of its row. A name put in front
  // of or among them has to change both the 4 and the list below.
  std::vector<std::string_view> zoom_apps(rule_for(kZoom).process_names.begin(),
                                          rule_for(kZoom).process_names.begin() + 4);
  EXPECT_EQ(zoom_apps,
            (std::vector<std::string_view>{"zoom.exe", "zoommeeting.exe", "zoom.us", "zoom"}));
}

// The comparison is exact, so names have to arrive already lower-cased and trimmed: "chrome.exe"
// is a browser, "Chrome.exe" and "chrome " are not. Nor is a part of a name enough, as
// "vivaldi-bin" counts and "vivaldi" does not.
TEST(IsBrowserProcess, ExactNamesOfBothSystems) {
  struct Case {
    std::string_view name;
    bool browser;
  } cases[] = {
      {"chrome.exe", true},     {"msedge.exe", true},
      {"firefox.exe", true},    {"brave.exe", true},
      {"google chrome", true},  {"chromium", true},
      {"microsoft edge", true}, {"msedge", true},
      {"firefox", true},        {"brave browser", true},
      {"brave", true},          {"safari", true},
      {"chrome", true},         {"firefox-esr", true},
      {"vivaldi-bin", true},    {"opera", true},
      {"Chrome.exe", false},    {"chrome ", false},
      {"zoom", false},          {"ms-teams.exe", false},
      {"vivaldi", false},       {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_browser_process(c.name), c.browser) << c.name;
}

struct TitleCase {
  MeetingPlatform platform;
  std::string title;
  // This flag and the next go to title_matches_platform as its third and fourth arguments. Both
  // are bool, so swapping them in a row or in a call would still compile.
  bool native;
  bool owner_is_browser;
  bool matches;
};

// The word Zoom alone is not enough; a row matches by a meeting phrase or a join address, in any
// case. The phrase may stand anywhere, but an exclusion at the start of the title wins: "Notes
// about a zoom meeting" matches, while "Update: Zoom Meeting" holds the same phrase and does not.
TEST(TitleMatchesPlatform, Zoom) {
  const TitleCase cases[] = {
      {kZoom, "Zoom Meeting", true, false, true},
      {kZoom, "ZOOM MEETING ID 123", true, false, true},
      {kZoom, "Zoom Webinar", true, false, true},
      {kZoom, "פגישת Zoom", true, false, true},
      {kZoom, "Join Zoom Meeting", false, true, true},
      {kZoom, "https://zoom.us/j/123456 - Google Chrome", false, true, true},
      {kZoom, "zoom.us/wc/123/join - Mozilla Firefox", false, true, true},
      {kZoom, "Zoom", true, false, false},
      {kZoom, "Zoom Workplace", true, false, false},
      {kZoom, "Zoom Cloud Meetings", true, false, false},
      {kZoom, "Zoom - Settings", true, false, false},
      {kZoom, "Update available", true, false, false},
      {kZoom, "Update: Zoom Meeting", true, false, false},  // exclusions are prefixes
      {kZoom, "zoom.us/signin - Zoom Meeting", false, true, false},
      {kZoom, "zoom.us/download", false, true, false},
      {kZoom, "zoom.com - Zoom Meeting tips", false, true, false},
      {kZoom, "Download Zoom Meeting client", false, true, false},
      {kZoom, "Zoom: One Platform to Connect", false, true, false},
      {kZoom, "Notes about a zoom meeting", true, false, true},
      {kZoom, "Documents", true, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(title_matches_platform(c.platform, c.title, c.native, c.owner_is_browser), c.matches)
        << c.title;
  }
}

// A title with the Meet address is judged by the path after it alone. The path ends at a space,
// "?", "#" or "|", so "meet.google.com/new|x" reads as the page "new" and is refused, while
// "weekly" from "weekly sync" is accepted. An empty path is refused even if a code follows later.
// Without the address, a code must stand as a word of its own: "abc-defg-hij." passes,
// "xabc-defg-hij" and "abc-defg-hij123" do not.
TEST(TitleMatchesPlatform, GoogleMeetAddressAndCodeInBrowserWindowsOnly) {
  const TitleCase cases[] = {
      {kMeet, "meet.google.com/abc-defg-hij - Google Chrome", false, true, true},
      {kMeet, "meet.google.com/abc-defg-hij?authuser=0", false, true, true},
      {kMeet, "Meet - abc-defg-hij", false, true, true},
      {kMeet, "Meet – ABC-DEFG-HIJ", false, true, true},  // lower-cased first
      {kMeet, "Call abc-defg-hij.", false, true, true},
      {kMeet, "meet.google.com/weekly sync", false, true, true},
      {kMeet, "meet.google.com/landing", false, true, false},
      {kMeet, "meet.google.com/HOME", false, true, false},
      {kMeet, "meet.google.com/gettingstarted?x=1", false, true, false},
      {kMeet, "meet.google.com/start#top", false, true, false},
      {kMeet, "meet.google.com/new|x", false, true, false},
      {kMeet, "meet.google.com/about\xC2\xA0page", false, true, false},  // ends at any space
      {kMeet, "Google Meet - meet.google.com/", false, true, false},
      {kMeet, "meet.google.com/ abc-defg-hij", false, true, false},  // address rule decides
      {kMeet, "xabc-defg-hij", false, true, false},
      {kMeet, "abc-defg-hij123", false, true, false},
      {kMeet, "abc-defg-hijk", false, true, false},
      {kMeet, "New Tab", false, true, false},
      {kMeet, "New tab - abc-defg-hij", false, true, false},
      {kMeet, "google meet - Google Search", false, true, false},
      {kMeet, "Inbox - Mozilla Firefox", false, true, false},
      // A terminal or editor showing an address or a code is no meeting.
      {kMeet, "meet.google.com/abc-defg-hij", false, false, false},
      {kMeet, "abc-defg-hij", true, false, false},
  };
  for (const auto& c : cases) {
    // The owner flag is printed too, since the title alone does not explain a result that depends
    // on who owns the window.
    EXPECT_EQ(title_matches_platform(c.platform, c.title, c.native, c.owner_is_browser), c.matches)
        << c.title << " browser=" << c.owner_is_browser;
  }
}

// A call phrase needs the Teams mark beside it: "Calling Dana | Microsoft Teams" matches, "Calling
// Dana" does not. Join addresses and the pre-join page need no such mark. The exclusions win over
// both, so "New tab - meetup-join" and the title ending in "Main Window" are refused despite what
// else they hold.
TEST(TitleMatchesPlatform, TeamsInCallPhrasesAndJoinAddresses) {
  const TitleCase cases[] = {
      {kTeams, "Meeting with the design team | Microsoft Teams", true, false, true},
      {kTeams, "Meeting with the design team | Microsoft Teams", false, true, true},
      {kTeams, "Call with Dana | Microsoft Teams", true, false, true},
      {kTeams, "Calling Dana | Microsoft Teams", true, false, true},
      {kTeams, "Weekly | Meeting | Microsoft Teams", true, false, true},
      {kTeams, "Microsoft Teams meeting | Weekly", true, false, true},
      {kTeams, "Call in progress - Microsoft Teams", true, false, true},
      {kTeams, "In a call - Microsoft Teams", true, false, true},
      {kTeams, "שיחה עם דנה | Microsoft Teams", true, false, true},
      {kTeams, "פגישה עם הצוות | Microsoft Teams", true, false, true},
      {kTeams, "Screen sharing toolbar | Microsoft Teams", true, false, true},
      {kTeams, "Sharing screen - teams.microsoft.com", false, true, true},
      {kTeams, "teams.live.com/meet/123 - Google Chrome", false, true, true},
      {kTeams, "teams.microsoft.com/l/meetup-join/19%3a - Edge", false, true, true},
      {kTeams, "Lobby pre-join-calling", true, false, true},
      {kTeams, "https://x.example/pre-join", false, true, true},
      {kTeams, "Microsoft Teams", true, false, false},
      {kTeams, "MICROSOFT TEAMS", true, false, false},
      {kTeams, "Chat | Microsoft Teams", true, false, false},
      {kTeams, "Activity | Microsoft Teams", true, false, false},
      {kTeams, "Calendar | Microsoft Teams", true, false, false},
      {kTeams, "Teams and channels | Microsoft Teams", true, false, false},
      {kTeams, "Call with Dana | Microsoft Teams, Main Window", true, false, false},
      {kTeams, "New tab - meetup-join", false, true, false},
      {kTeams, "Weekly | Microsoft Teams", true, false, false},
      {kTeams, "Meeting with Dana", true, false, false},  // no Teams mark in the title
      {kTeams, "Calling Dana", true, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(title_matches_platform(c.platform, c.title, c.native, c.owner_is_browser), c.matches)
        << c.title;
  }
}

// Here the whole text has to be the code, unlike in a title, where the code may stand among other
// words. The Hebrew row has the right 3-4-3 lengths and still fails, so only Latin letters count.
TEST(LooksLikeMeetCode, ThreeLetterGroupsOfThreeFourThree) {
  struct Case {
    std::string_view text;
    bool code;
  } cases[] = {{"abc-defg-hij", true},   {"ABC-dEfG-hij", true},
               {"abc-defg-hijk", false}, {"ab1-defg-hij", false},
               {"abc-defg", false},      {"abc-defg-hij-", false},
               {"-abc-defg-hij", false}, {"abc--defg-hij", false},
               {"abcdefghij", false},    {"", false},
               {"abc-def-ghij", false},  {"אבג-דהוז-חטי", false}};
  for (const auto& c : cases)
    EXPECT_EQ(looks_like_meet_code(c.text), c.code) << c.text;
}

TEST(SuggestTitle, SuffixesWhitespaceCodesAndLength) {
  // The lengths lie around the limit of 120 characters: 120 stays whole, while 121 and 130 are cut
  // to 117 and get three dots, which makes 120 again.
  const std::string long130(130, 'x');
  const std::string long120(120, 'y');
  const std::string long121(121, 'z');
  // Each Hebrew letter takes two bytes in UTF-8, so this title has 130 characters in 260 bytes.
  // Cutting at 117 bytes would split a letter in half; the expected result keeps 117 whole
  // letters.
  std::string hebrew130;
  for (int i = 0; i < 130; ++i)
    hebrew130 += "ש";
  std::string hebrew117;
  for (int i = 0; i < 117; ++i)
    hebrew117 += "ש";

  struct Case {
    MeetingPlatform platform;
    std::string title;
    // No value means that the title offers nothing worth suggesting: an excluded screen, a bare
    // Meet code, or fewer than two characters once suffixes and spaces are gone. "x - Zoom"
    // shrinks to "x" and gives none, while "AB" is just long enough.
    std::optional<std::string> suggested;
  } cases[] = {
      {kZoom, "  Weekly  sync - Google Chrome", "Weekly sync"},
      {kMeet, "Meet - abc-defg-hij - Microsoft Edge", std::nullopt},
      {kMeet, "Meet - Design sync - Google Chrome", "Design sync"},
      {kMeet, "Weekly — Google Chrome", "Weekly"},
      {kZoom, "Standup - Zoom - Google Chrome", "Standup"},
      // Each suffix is tried once, in list order.
      {kZoom, "Standup - Google Chrome - Zoom", "Standup - Google Chrome"},
      {kZoom, "Standup - Mozilla Firefox", "Standup"},
      {kZoom, "Standup - Brave", "Standup"},
      {kZoom, "Sync - google chrome", "Sync - google chrome"},  // suffixes are case-sensitive
      {kTeams, "Design review | Microsoft Teams", "Design review"},
      {kTeams, "Chat | Microsoft Teams", std::nullopt},
      {kTeams, "Microsoft Teams call", std::nullopt},  // begins with an exclusion
      {kZoom, "Zoom Workplace", std::nullopt},
      {kZoom, "Zoom Meeting", "Zoom Meeting"},
      {kZoom, "\xC2\xA0Weekly\xE2\x80\x83\tsync\n", "Weekly sync"},
      {kZoom, "A", std::nullopt},
      {kZoom, "x - Zoom", std::nullopt},
      {kZoom, "AB", "AB"},
      {kZoom, "   ", std::nullopt},
      {kZoom, long130, long130.substr(0, 117) + "..."},
      {kZoom, long121, long121.substr(0, 117) + "..."},
      {kZoom, long120, long120},
      {kZoom, hebrew130, hebrew117 + "..."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(suggest_title(c.platform, c.title), c.suggested) << c.title;
}

// The order of the windows decides, not that of the processes: with windows of 31 and then 30, the
// answer is 31 although 30 is listed first as a process. A window is passed over if its owner is
// unknown, is a browser or belongs to another platform, or if its title shows no meeting. Google
// Meet gives no process at all, as its row holds only browser names.
TEST(FindMeetingProcess, FirstApplicationWindowShowingAMeeting) {
  struct Case {
    std::string name;
    MeetingPlatform platform;
    std::vector<ProcessInfo> processes;
    std::vector<WindowInfo> windows;
    // Empty where no window qualifies.
    std::optional<std::uint32_t> pid;
  } cases[] = {
      {"application window after a browser tab",
       kZoom,
       {{10, 1, "zoom.exe"}, {11, 1, "chrome"}},
       {{11, "Zoom Meeting - Google Chrome"}, {10, "Zoom Meeting"}},
       10},
      {"linux client name", kZoom, {{20, 1, "zoom"}}, {{20, "Zoom Meeting"}}, 20},
      {"first of two meeting windows",
       kZoom,
       {{30, 1, "zoom"}, {31, 1, "zoommeeting.exe"}},
       {{31, "Zoom Webinar"}, {30, "Zoom Meeting"}},
       31},
      {"owner not among the processes", kZoom, {{40, 1, "zoom"}}, {{41, "Zoom Meeting"}}, {}},
      {"non-meeting screen", kZoom, {{50, 1, "zoom"}}, {{50, "Zoom Workplace"}}, {}},
      {"process of another program", kZoom, {{60, 1, "notepad.exe"}}, {{60, "Zoom Meeting"}}, {}},
      {"meeting only in a browser", kZoom, {{70, 1, "firefox-esr"}}, {{70, "Zoom Meeting"}}, {}},
      {"teams application",
       kTeams,
       {{80, 1, "ms-teams.exe"}},
       {{80, "Chat | Microsoft Teams"}, {80, "Meeting with Dana | Microsoft Teams"}},
       80},
      {"zoom window does not name a teams process",
       kTeams,
       {{90, 1, "zoom"}},
       {{90, "Meeting with Dana | Microsoft Teams"}},
       {}},
      {"google meet never",
       kMeet,
       {{100, 1, "chrome"}},
       {{100, "meet.google.com/abc-defg-hij"}},
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_meeting_process(c.platform, c.processes, c.windows), c.pid) << c.name;
    // A fresh scanner for each case, so no list carries over from the one before.
    testing::ScriptedScanner scanner;
    scanner.set(c.processes, c.windows);
    EXPECT_EQ(find_meeting_process(c.platform, scanner), c.pid) << c.name << " (scanner)";
  }
}

}  // namespace
}  // namespace tovelin::detection
