/*
 * Checks how title bar colours get from hex text to a painted window, with a recording shell and a
 * fake desktop in place of the real ones. The parsing tests pin the accepted texts, both themes'
 * values and the test for "dark". The apply tests run one call against both doubles and compare
 * three traces: the theme held by the shell, the paints held by the desktop and the captured log
 * events. Together they fix the order: window check, high contrast check, theme, second high
 * contrast check, paint.
 */
#include "desktop/titlebar.h"

#include <gtest/gtest.h>

#include "support/capture_log.h"
#include "support/recording_shell.h"

namespace tovelin::desktop {
namespace {

using testing::CaptureLog;
using testing::RecordingShell;

// Red, the first pair of digits, lands in the lowest byte: #111416 has red 11, green 14 and blue
// 16 and becomes 0x161411. Outer blanks, a missing hash and a doubled hash are accepted, but six
// hex digits must remain, so five, seven or an inner space give nullopt.
TEST(ParseHexColor, ReadsRedGreenBlueIntoTheLowThreeBytes) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"#111416", 0x161411},
      {"#F1F4F5", 0xF5F4F1},
      {"#f1f4f5", 0xF5F4F1},
      {"  #D9E0E1\t", 0xE1E0D9},
      {"##20252B", 0x2B2520},
      {"EEF1F0", 0xF0F1EE},
      {"#11141", std::nullopt},
      {"#1114160", std::nullopt},
      {"#11 416", std::nullopt},
      {"#GG1416", std::nullopt},
      {"", std::nullopt},
      {"#", std::nullopt},
      {"1#11416", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_hex_color(c.text), c.expected) << "text: [" << c.text << "]";
  }
}

TEST(TitlebarColors, EveryColourOfBothThemesParses) {
  auto dark = parse_titlebar_colors(titlebar_colors(true));
  auto light = parse_titlebar_colors(titlebar_colors(false));
  // ASSERT stops the test on an empty result, since the lines below dereference both.
  ASSERT_TRUE(dark && light);
  EXPECT_EQ(dark->caption, 0x161411u);
  EXPECT_EQ(dark->text, 0xF5F4F1u);
  EXPECT_EQ(dark->border, 0x363128u);
  EXPECT_EQ(light->caption, 0xF0F1EEu);
  EXPECT_EQ(light->text, 0x2B2520u);
  EXPECT_EQ(light->border, 0xE1E0D9u);
}

TEST(ResolvedTheme, OnlyDarkInAnyLetterCaseIsDark) {
  for (std::string_view dark : {"dark", "DARK", "Dark", "dArK"}) {
    EXPECT_TRUE(resolved_theme_is_dark(dark)) << dark;
  }
  // The text is not trimmed, so "dark " and " dark" count as light, and "darker" shows that a
  // matching start is not enough.
  for (std::string_view light : {"light", "system", "dark ", " dark", "", "darker", "drak"}) {
    EXPECT_FALSE(resolved_theme_is_dark(light)) << light;
  }
}

struct FakeDesktop final : TitlebarDesktop {
  bool window = true;
  std::vector<bool> high_contrast_answers;  // one per query; the last repeats
  int queries = 0;
  struct Paint {
    std::string label;
    bool dark;
    ParsedTitlebarColors colors;
  };
  std::vector<Paint> paints;
  bool paints_succeed = true;

  bool has_window(std::string_view) override { return window; }
  bool is_high_contrast() override {
    // An empty list means no high contrast. It must return before the index below, where size() -
    // 1 would wrap around.
    if (high_contrast_answers.empty()) return false;
    // With {false, true} the queries read entries 0, 1, 1 and so on, so a test can switch high
    // contrast on between two checks of one call.
    std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(queries++),
                                          high_contrast_answers.size() - 1);
    return high_contrast_answers[i];
  }
  bool paint_title_bar(std::string_view label, bool dark,
                       const ParsedTitlebarColors& colors) override {
    // Recorded before the result is returned, so a refused paint still counts as an attempt.
    paints.push_back({std::string(label), dark, colors});
    return paints_succeed;
  }
};

TEST(ApplyTitlebarColors, SetsMainsThemeThenPaintsTheThemesColours) {
  RecordingShell shell;
  FakeDesktop desktop;
  CaptureLog log;
  apply_titlebar_colors(shell, desktop, true);
  EXPECT_TRUE(log.events().empty());
  EXPECT_EQ(shell.window_theme("main"), std::optional<bool>(true));
  ASSERT_EQ(desktop.paints.size(), 1u);
  EXPECT_EQ(desktop.paints[0].label, "main");
  EXPECT_TRUE(desktop.paints[0].dark);
  EXPECT_EQ(desktop.paints[0].colors.caption, 0x161411u);

  apply_titlebar_colors(shell, desktop, false);
  EXPECT_EQ(shell.window_theme("main"), std::optional<bool>(false));
  ASSERT_EQ(desktop.paints.size(), 2u);
  EXPECT_EQ(desktop.paints[1].colors.caption, 0xF0F1EEu);
}

TEST(ApplyTitlebarColors, HighContrastChangesNothingAndLogsOneEventForWhereItWasSeen) {
  struct Case {
    std::vector<bool> answers;
    std::string_view event;
    bool theme_set;
  };
  // {true} is met at the first query, before the theme is set. {false, true} passes that one and
  // is met at the second, after the theme but before the paint, so the theme stays set.
  const Case cases[] = {
      {{true}, "titlebar_theme_skipped_high_contrast", false},
      {{false, true}, "dwm_titlebar_skipped_high_contrast", true},
  };
  for (const auto& c : cases) {
    CaptureLog log;
    RecordingShell shell;
    FakeDesktop desktop;
    desktop.high_contrast_answers = c.answers;
    apply_titlebar_colors(shell, desktop, true);
    EXPECT_TRUE(desktop.paints.empty());
    EXPECT_EQ(shell.window_theme("main").has_value(), c.theme_set);
    auto events = log.events();
    ASSERT_EQ(events.size(), 1u) << c.event;
    EXPECT_EQ(events[0].message, c.event);
    EXPECT_EQ(events[0].target, "tovelin_lib::titlebar");
    EXPECT_EQ(events[0].level, log::Level::kDebug);
  }
}

// The paint covers caption, text and border at once: when it fails, each of the three is
// logged once, in that order, and the theme is still set.
TEST(ApplyTitlebarColors, AFailedPaintIsLoggedForEachColourItCovers) {
  for (bool dark : {true, false}) {
    RecordingShell shell;
    FakeDesktop desktop;
    desktop.paints_succeed = false;
    CaptureLog log;
    apply_titlebar_colors(shell, desktop, dark);
    EXPECT_EQ(shell.window_theme("main"), std::optional<bool>(dark));
    EXPECT_EQ(desktop.paints.size(), 1u);
    auto events = log.events();
    ASSERT_EQ(events.size(), 3u);
    const char* attrs[] = {"caption", "text", "border"};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(events[i].message, "dwm_color_attr_unsupported");
      EXPECT_EQ(events[i].target, "tovelin_lib::titlebar");
      EXPECT_EQ(events[i].level, log::Level::kDebug);
      EXPECT_EQ(events[i].field("attr"), attrs[i]);
      EXPECT_EQ(events[i].field("dark"), dark ? "true" : "false");
    }
  }
}

TEST(ApplyTitlebarColors, WithoutMainDoesNothing) {
  RecordingShell shell({"widget", "detection"});
  FakeDesktop desktop;
  desktop.window = false;
  // High contrast would log a skip event if it were asked first, so the empty log below shows that
  // the window check comes before it.
  desktop.high_contrast_answers = {true};
  CaptureLog log;
  apply_titlebar_colors(shell, desktop, true);
  EXPECT_TRUE(shell.window_calls().empty());
  EXPECT_TRUE(desktop.paints.empty());
  EXPECT_TRUE(log.events().empty());
}

}  // namespace
}  // namespace tovelin::desktop
