/*
 * Checks the start-up decisions on plain values, with no window and no real environment. The
 * data-directory tests wrap a map as an EnvReader, pass it to resolve_data_dir, and look at the
 * path or the error that comes back. The setting tests call the rule functions directly with
 * optional strings, where nullopt stands for a setting or variable that is absent.
 */
#include "shell/startup_rules.h"

#include <gtest/gtest.h>

#include <map>

namespace tovelin::shell {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The lambda holds its own copy of the map, so a reader built from a temporary Env stays usable. A
// missing name gives nullopt and a name set to "" gives an empty string, so treating the two alike
// is left to the code under test.
EnvReader reader(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ResolveDataDir, PicksTheFirstUsableSource) {
  struct Case {
    Env env;
    std::string expected;
  };
  const Case cases[] = {
      {{{"TOVELIN_DATA_DIR", "/srv/tv data/ש"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}},
       "/srv/tv data/ש"},
      // Empty counts as unset.
      {{{"TOVELIN_DATA_DIR", ""}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x/Tovelin"},
      // Not valid UTF-8: as if unset.
      {{{"TOVELIN_DATA_DIR", "/bad\xff"}, {"HOME", "/h"}}, "/h/.local/share/Tovelin"},
      {{{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x/Tovelin"},
      // A relative XDG_DATA_HOME is ignored, as the base-directory rules say.
      {{{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}}, "/h/.local/share/Tovelin"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "/h/.local/share/Tovelin"},
  };
  for (const auto& c : cases) {
    auto dir = resolve_data_dir(reader(c.env));
    // Must be an ASSERT, because the next check dereferences dir.
    ASSERT_TRUE(dir.has_value()) << c.expected << ": " << dir.error().text();
    EXPECT_EQ(dir->string(), c.expected);
  }
}

TEST(ResolveDataDir, ARelativeDataDirIsRefusedNamingTheVariable) {
  for (std::string_view rel : {"data", "./data", "../x"}) {
    // HOME is usable here, so the refusal shows that a relative value does not fall through to the
    // next source, as an empty or malformed one does.
    auto dir = resolve_data_dir(reader({{"TOVELIN_DATA_DIR", std::string(rel)}, {"HOME", "/h"}}));
    ASSERT_FALSE(dir.has_value()) << rel;
    EXPECT_EQ(dir.error().kind(), ErrorKind::kStorage);
    EXPECT_NE(dir.error().text().find("TOVELIN_DATA_DIR"), std::string::npos);
  }
}

TEST(ResolveDataDir, NoHomeAtAllIsNoLocalAppDataDirectory) {
  // In the last set both values are relative, and a relative HOME counts as no home.
  for (const Env& env : {Env{}, Env{{"HOME", ""}}, Env{{"HOME", "rel"}, {"XDG_DATA_HOME", "r"}}}) {
    auto dir = resolve_data_dir(reader(env));
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error(), AppError::storage("no local app data directory"));
  }
}

TEST(SettingRules, OnlyTheExactLowerCaseTextsCount) {
  using Opt = std::optional<std::string>;
  const Opt none;
  struct Case {
    Opt value;
    bool autostart;     // autostart_wanted and close_to_tray_wanted share the rule
    bool hidden;        // start_hidden without the variable
  };
  const Case cases[] = {
      {none, true, false},          {Opt("false"), false, false}, {Opt("False"), true, false},
      {Opt("FALSE"), true, false},  {Opt("0"), true, false},      {Opt(""), true, false},
      {Opt("false "), true, false}, {Opt("true"), true, true},    {Opt("TRUE"), true, false},
      {Opt("True"), true, false},   {Opt("1"), true, false},
  };
  for (const auto& c : cases) {
    const std::string shown = c.value.value_or("<none>");
    EXPECT_EQ(autostart_wanted(c.value), c.autostart) << shown;
    EXPECT_EQ(close_to_tray_wanted(c.value), c.autostart) << shown;
    EXPECT_EQ(start_hidden(c.value, none), c.hidden) << shown;
  }
}

TEST(SettingRules, TheStartMinimizedVariableCountsWheneverPresent) {
  using Opt = std::optional<std::string>;
  for (const Opt& variable : {Opt(""), Opt("0"), Opt("false"), Opt("1")}) {
    EXPECT_TRUE(start_hidden(std::nullopt, variable)) << *variable;
    EXPECT_TRUE(start_hidden(Opt("TRUE"), variable)) << *variable;
  }
  // A variable that is not valid UTF-8 counts as absent, so it does not hide the window.
  EXPECT_FALSE(start_hidden(std::nullopt, Opt("\xff")));
}

TEST(SettingRules, StartThemeFollowsThePreference) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt preference;
    std::optional<bool> desktop_dark;
    bool dark;
  };
  // The desktop's answer matters for the exact text "system" and nothing else. Without a
  // preference the theme is light even on a dark desktop, and "system" with an unknown desktop is
  // light too.
  const Case cases[] = {
      {std::nullopt, true, false},   {Opt("dark"), false, true},
      {Opt("light"), true, false},   {Opt("system"), true, true},
      {Opt("system"), false, false}, {Opt("system"), std::nullopt, false},
      {Opt("Dark"), true, false},    {Opt("DARK"), std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(start_theme_is_dark(c.preference, c.desktop_dark), c.dark)
        << c.preference.value_or("<none>");
  }
}

}  // namespace
}  // namespace tovelin::shell
