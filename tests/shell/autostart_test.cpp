// Start at login: the XDG autostart entry, its Exec quoting and the enable/disable round trip.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/autostart.h"
#include "support/temp_dir.h"

namespace tovelin::platform {
namespace {

// Covers the login entry from its text to its place on disk. quote_exec_argument is tested alone,
// then autostart_enable writes its result into a desktop file that autostart_is_enabled looks for
// and autostart_disable removes, and autostart_folder picks the folder from the environment.
TEST(Autostart, ExecArgumentsAreQuotedForTheDesktopEntryFormat) {
  struct Case {
    const char* arg;
    const char* quoted;
  };
  // Two layers of escaping add up: a quote, dollar sign or backtick gets a backslash, and that
  // backslash is doubled for the desktop file, so a\"b\" style input gains two. A backslash itself
  // becomes four. A percent sign is doubled, since a single one starts a field code.
  const Case cases[] = {
      {"/usr/bin/tovelin", "\"/usr/bin/tovelin\""},
      {"/opt/My Apps/tovelin", "\"/opt/My Apps/tovelin\""},
      {"/a\"b", "\"/a\\\\\"b\""},
      {"/a$b`c", "\"/a\\\\$b\\\\`c\""},
      {"/a\\b", "\"/a\\\\\\\\b\""},
      {"/100%/x", "\"/100%%/x\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_exec_argument(c.arg), c.quoted) << c.arg;
}

TEST(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
  tovelin::testing::TempDir dir;
  const auto folder = dir.path() / "autostart";
  AutostartEntry entry{"app.tovelin", "Tovelin", "/opt/Tovelin App/tovelin"};
  // The folder does not exist yet. That counts as not enabled and not as an error.
  auto before = autostart_is_enabled(folder, "app.tovelin");
  ASSERT_TRUE(before);
  EXPECT_FALSE(*before);

  ASSERT_TRUE(autostart_enable(folder, entry));
  ASSERT_TRUE(autostart_enable(folder, entry)) << "refreshing an existing entry";
  EXPECT_TRUE(*autostart_is_enabled(folder, "app.tovelin"));
  std::ifstream in(folder / "app.tovelin.desktop");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "[Desktop Entry]\nType=Application\nName=Tovelin\n"
            "Exec=\"/opt/Tovelin App/tovelin\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_FALSE(std::filesystem::exists(folder / "app.tovelin.desktop.tmp"));

  ASSERT_TRUE(autostart_disable(folder, "app.tovelin"));
  ASSERT_TRUE(autostart_disable(folder, "app.tovelin")) << "removing a missing entry is fine";
  EXPECT_FALSE(*autostart_is_enabled(folder, "app.tovelin"));
}

TEST(Autostart, TheFolderFollowsXdgConfigHomeThenHome) {
  // Both variables belong to the whole process, so they are put back at the end.
  const std::string config = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(*autostart_folder(), std::filesystem::path("/cfg/autostart"));
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  // A relative XDG_CONFIG_HOME is ignored and HOME decides.
  EXPECT_EQ(*autostart_folder(), std::filesystem::path("/home/u/.config/autostart"));
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  // With neither variable set there is no folder to name, and the call fails.
  EXPECT_FALSE(autostart_folder());
  if (!config.empty()) ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace tovelin::platform
