/*
 * Follows a log event from the filter to its console line. A Filter, built from text or from
 * TOVELIN_LOG, decides by level and target whether an event goes on to the subscriber.
 * format_event then writes the event as one line, with field values quoted and escaped where
 * needed. The environment tests change variables of the whole process and unset them at the end,
 * so that later tests do not inherit them.
 */
#include "core/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/capture_log.h"

namespace tovelin::log {
namespace {

TEST(LogFilterTest, DefaultLetsProgramInfoAndOthersWarnThrough) {
  Filter f = Filter::default_filter();
  EXPECT_TRUE(f.enabled(Level::kInfo, "tovelin_lib::db"));
  EXPECT_TRUE(f.enabled(Level::kInfo, "tovelin_lib"));
  // Targets under tovelin_lib pass from info upwards, while other targets need at least warn.
  EXPECT_FALSE(f.enabled(Level::kDebug, "tovelin_lib::recorder"));
  EXPECT_FALSE(f.enabled(Level::kInfo, "hyper::client"));
  EXPECT_TRUE(f.enabled(Level::kWarn, "hyper::client"));
  EXPECT_TRUE(f.enabled(Level::kError, "webkit"));
}

struct FilterCase {
  std::string text;
  bool valid;
};

TEST(LogFilterTest, ParsesOnlyWhenEveryDirectiveParses) {
  // A directive is a bare level, a bare target, or target=level. Levels may be upper case and a
  // space may follow the comma, but one bad directive makes the whole text invalid, as does text
  // with no directive in it.
  const std::vector<FilterCase> cases = {
      {"debug", true},
      {"tovelin_lib::db=trace", true},
      {"tovelin=info,warn", true},
      {"tovelin=INFO, other=off", true},
      {"tovelin_lib", true},
      {"tovelin=info,=debug", false},
      {"tovelin=loud", false},
      {"tovelin=info,bad target=warn", false},
      {"", false},
      {",", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Filter::parse(c.text).has_value(), c.valid);
  }
}

TEST(LogFilterTest, LongestMatchingTargetWins) {
  // Matching is by text prefix, not by whole path parts: tovelin also covers
  // tovelin_lib::recorder. For tovelin_lib::db::x three directives match and the longest, debug,
  // decides. The off level blocks even errors.
  Filter f = *Filter::parse("warn,tovelin=info,tovelin_lib::db=off,tovelin_lib::db::x=debug");
  EXPECT_TRUE(f.enabled(Level::kInfo, "tovelin_lib::recorder"));
  EXPECT_FALSE(f.enabled(Level::kError, "tovelin_lib::db"));
  EXPECT_TRUE(f.enabled(Level::kDebug, "tovelin_lib::db::x"));
  EXPECT_FALSE(f.enabled(Level::kInfo, "other"));
}

TEST(LogFilterTest, EnvironmentWithOneBadDirectiveFallsBackToTheDefault) {
  ::setenv("TOVELIN_LOG", "tovelin=debug,nonsense=loud", 1);
  Filter f = Filter::from_environment();
  // The valid tovelin=debug in the same text is dropped along with the bad directive, so debug
  // stays off.
  EXPECT_FALSE(f.enabled(Level::kDebug, "tovelin_lib::db"));
  EXPECT_TRUE(f.enabled(Level::kInfo, "tovelin_lib::db"));
  ::setenv("TOVELIN_LOG", "tovelin=debug", 1);
  EXPECT_TRUE(Filter::from_environment().enabled(Level::kDebug, "tovelin_lib::db"));
  ::setenv("TOVELIN_LOG", "tovelin=\xff", 1);
  // The byte 0xff cannot occur in UTF-8, and such a value also leads to the default filter.
  EXPECT_FALSE(Filter::from_environment().enabled(Level::kDebug, "tovelin_lib::db"));
  ::unsetenv("TOVELIN_LOG");
  EXPECT_FALSE(Filter::from_environment().enabled(Level::kDebug, "tovelin_lib::db"));
}

TEST(LogConsoleTest, NoColorOnlyWhenNonEmpty) {
  ::unsetenv("NO_COLOR");
  EXPECT_FALSE(colour_disabled_by_environment());
  ::setenv("NO_COLOR", "", 1);
  EXPECT_FALSE(colour_disabled_by_environment());
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_TRUE(colour_disabled_by_environment());
  ::unsetenv("NO_COLOR");
}

TEST(LogConsoleTest, LineCarriesLevelTargetMessageAndFields) {
  std::vector<Field> fields = {{"migration", "0001_initial"}, {"count", 3u}, {"note", "two words"}};
  Event e{std::chrono::system_clock::time_point{}, Level::kInfo, "tovelin_lib::db",
          "migration_applied", fields};
  // The value with a space is quoted while the others stay bare, so the fields can still be told
  // apart.
  EXPECT_EQ(format_event(e, false),
            "1970-01-01T00:00:00.000000Z  INFO tovelin_lib::db: migration_applied "
            "migration=0001_initial count=3 note=\"two words\"");
  EXPECT_NE(format_event(e, true).find("\x1b["), std::string::npos);
}

// A field value cannot end the event's line or start one that looks like another event.
TEST(LogConsoleTest, FieldValuesSpellOutTheirControlBytes) {
  using namespace std::string_literals;
  // Carriage return, newline and NUL have short escapes, and other control bytes, tab included,
  // become two hex digits. Quotes go around a value only when it needs them, so plain stays as it
  // is.
  struct Case {
    std::string value;
    std::string written;
  } cases[] = {
      {"a\r\n2025-01-01T00:00:00.000000Z ERROR x"s,
       R"("a\r\n2025-01-01T00:00:00.000000Z ERROR x")"},
      {"nul\0end"s, R"("nul\0end")"},
      {"\x01\x1b[31m\x1f\t"s, R"("\x01\x1b[31m\x1f\x09")"},
      {R"(back\slash)", R"("back\\slash")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_value(c.value), c.written);
    std::vector<Field> fields = {{"detail", c.value}};
    Event e{std::chrono::system_clock::time_point{}, Level::kError, "tovelin_lib::error",
            "app_error", fields};
    const auto line = format_event(e, false);
    // The NUL is added as a separate character because the plain literal would end before it.
    EXPECT_EQ(line.find_first_of("\r\n"s + '\0'), std::string::npos) << line;
  }
  // escape_log_text escapes without adding quotes; keep_tab lets a tab through unchanged.
  EXPECT_EQ(escape_log_text("a\tb\\"), R"(a\x09b\\)");
  EXPECT_EQ(escape_log_text("a\tb", /*keep_tab=*/true), "a\tb");
}

TEST(LogEmitTest, FilteredEventsDoNotReachTheSubscriber) {
  testing::CaptureLog capture(Filter::default_filter());
  // The default filter stops debug for this target, so the capture must hold only the info event.
  debug("tovelin_lib::db", "hidden");
  info("tovelin_lib::db", "shown", {{"n", -1}});
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "shown");
  EXPECT_EQ(events[0].field("n"), "-1");
}

}  // namespace
}  // namespace tovelin::log
