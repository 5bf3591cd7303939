// The application configuration: windows, capability, opener scope, event-name rule, the web
// views' painting rule, icon and the injected page object.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/desktop_shell.h"
#include "platform/page_object.h"
#include "desktop/app_config.h"
#include "platform/shell.h"
#include "support/temp_dir.h"

namespace tovelin::desktop {
namespace {

// Position matters as well as content: the placement test below takes windows[0] for main and
// windows[1] for widget, so a reordered list breaks both tests.
TEST(AppConfig, ThreeWindowsInOrderWithTheirSettings) {
  auto w = window_configs();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].label, "main");
  EXPECT_EQ(w[1].label, "widget");
  EXPECT_EQ(w[2].label, "detection");
  struct Row {
    int width, height, min_w, min_h, max_w, max_h;
    bool decorations, transparent, on_top, skip_taskbar, resizable, native_drops;
  };
  // A maximum of -1 means that the window has none, because the loop reads an absent optional as
  // -1. Main is the one row without a maximum and the one with decorations.
  const Row expected[] = {
      {1440, 900, 1024, 700, -1, -1, true, false, false, false, true, false},
      {444, 140, 96, 80, 580, 280, false, true, true, true, true, true},
      {440, 460, 72, 56, 520, 560, false, false, true, true, false, true},
  };
  // Indexing up to 3 is in range because the size assertion above ends the test when the list has
  // another length.
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& c = w[i];
    const Row& r = expected[i];
    EXPECT_EQ(c.width, r.width) << c.label;
    EXPECT_EQ(c.height, r.height) << c.label;
    EXPECT_EQ(c.min_width, r.min_w) << c.label;
    EXPECT_EQ(c.min_height, r.min_h) << c.label;
    EXPECT_EQ(c.max_width.value_or(-1), r.max_w) << c.label;
    EXPECT_EQ(c.max_height.value_or(-1), r.max_h) << c.label;
    EXPECT_EQ(c.decorations, r.decorations) << c.label;
    EXPECT_EQ(c.transparent, r.transparent) << c.label;
    EXPECT_EQ(c.always_on_top, r.on_top) << c.label;
    EXPECT_EQ(c.skip_taskbar, r.skip_taskbar) << c.label;
    EXPECT_EQ(c.resizable, r.resizable) << c.label;
    EXPECT_EQ(c.native_drag_drop, r.native_drops) << c.label;
    EXPECT_EQ(c.page, "index.html") << c.label;
  }
  EXPECT_EQ(w[0].title, "Tovelin");
  EXPECT_EQ(w[1].title, "Tovelin — הקלטה");
  EXPECT_EQ(w[2].title, "Tovelin — זוהתה פגישה");
}

TEST(AppConfig, TheFirstPlacementOfEachWindowFitsTheWorkAreaWithItsFrame) {
  const auto windows = window_configs();
  struct Case {
    const char* screen;
    platform::ScreenArea area;
    int main_width, main_height;
  };
  // Main asks for 1440 x 900 and gets what is left after the frame allowance, which these rows put
  // at 16 x 48: 1366 - 16 = 1350 and 768 - 48 = 720. With a top panel the height is 741 - 48 =
  // 693. The large screen has room to spare, so the configured size stands. The second monitor
  // begins at x = 1920, which catches a placement that forgets the area's own origin.
  const Case cases[] = {
      {"1366 x 768", {0, 0, 1366, 768}, 1350, 720},
      {"1280 x 900", {0, 0, 1280, 900}, 1264, 852},
      {"1366 x 768 less a top panel", {0, 27, 1366, 741}, 1350, 693},
      {"a large screen", {0, 0, 2560, 1440}, 1440, 900},
      {"the second of two monitors", {1920, 0, 1366, 768}, 1350, 720},
  };
  for (const auto& c : cases) {
    for (const auto& w : windows) {
      const auto place = platform::first_placement(w, c.area);
      // A placement's width and height leave out the frame, so a decorated window needs the
      // allowance added before it is compared with the work area. Undecorated windows take up
      // exactly their own size.
      const int frame_w = w.decorations ? platform::kFrameAllowance.width : 0;
      const int frame_h = w.decorations ? platform::kFrameAllowance.height : 0;
      EXPECT_GE(place.x, c.area.x) << c.screen << " " << w.label;
      EXPECT_GE(place.y, c.area.y) << c.screen << " " << w.label;
      // Both edges are measured from the area's origin. On the second monitor the right-hand limit
      // is 1920 + 1366 = 3286, not 1366.
      EXPECT_LE(place.x + place.width + frame_w, c.area.x + c.area.width) << c.screen << " " << w.label;
      EXPECT_LE(place.y + place.height + frame_h, c.area.y + c.area.height) << c.screen << " " << w.label;
      // A minimum larger than the placed size would contradict the placement, so the minimum has
      // to shrink along with the window.
      EXPECT_LE(place.min_width, place.width) << c.screen << " " << w.label;
      EXPECT_LE(place.min_height, place.height) << c.screen << " " << w.label;
      // Centred: equal room on both sides, to the pixel.
      const int left = place.x - c.area.x;
      const int right = c.area.x + c.area.width - (place.x + place.width + frame_w);
      // An odd remainder cannot be halved evenly, so one pixel of difference is allowed: 5 spare
      // pixels split into 2 and 3.
      EXPECT_LE(std::abs(left - right), 1) << c.screen << " " << w.label;
    }
    const auto main = platform::first_placement(windows[0], c.area);
    EXPECT_EQ(main.width, c.main_width) << c.screen;
    EXPECT_EQ(main.height, c.main_height) << c.screen;
    // The small windows keep their configured size.
    EXPECT_EQ(platform::first_placement(windows[1], c.area).width, 444) << c.screen;
  }
  // A work area smaller than main's minimum size: the minimum gives way.
  const auto tiny = platform::first_placement(windows[0], {0, 0, 800, 600});
  // The same allowance applies: 800 - 16 = 784 and 600 - 48 = 552. Both are below main's
  // configured minimum of 1024 x 700, so the minimum is lowered to the size that fits.
  EXPECT_EQ(tiny.width, 784);
  EXPECT_EQ(tiny.min_width, 784);
  EXPECT_EQ(tiny.min_height, 552);
}

TEST(AppConfig, TheCapabilityGrantsTheCommandsAndTheListedShellCallsOnly) {
  auto cap = app_capability();
  // The number is pinned on the source list and on the capability built from it, so adding or
  // removing a command means changing both expectations.
  EXPECT_EQ(permitted_commands().size(), 59u);
  EXPECT_EQ(cap.commands.size(), 59u) << "no command listed twice";
  for (auto w : {"main", "widget", "detection"}) EXPECT_TRUE(cap.allows_window(w));
  EXPECT_FALSE(cap.allows_window("other"));
  for (auto c : {"list_audio_devices", "http_request", "discard_http_upload_buffer", "quit_app"}) {
    EXPECT_TRUE(cap.allows_command(c)) << c;
  }
  // Near misses are refused: another letter case, a trailing space, a plugin-style name and the
  // empty name. A command has to match exactly.
  for (auto c : {"List_audio_devices", "quit_app ", "plugin:window|set_resizable", ""}) {
    EXPECT_FALSE(cap.allows_command(c)) << c;
  }
  for (auto op : {"window.setSize", "window.startDragging", "window.setTheme", "dialog.open",
                  "dialog.save", "dialog.message", "autostart.enable", "deepLink.getCurrent",
                  "opener.openUrl", "notification.send", "event.emit", "window.outerPosition"}) {
    EXPECT_TRUE(cap.allows_operation(op)) << op;
  }
  // Being in a granted family is not enough. window.setSize is allowed while window.setMinSize is
  // not, and dialog.message is allowed while dialog.ask is not, so operations are granted by full
  // name and not by prefix.
  for (auto op : {"window.setResizable", "window.setDecorations", "window.setSkipTaskbar",
                  "window.setMinSize", "window.unminimize", "dialog.ask", "dialog.confirm",
                  "opener.openPath", "opener.revealItemInDir"}) {
    EXPECT_FALSE(cap.allows_operation(op)) << op;
  }
}

TEST(AppConfig, TheOpenerScopeAdmitsMailTelAndWebUrlsOnly) {
  auto cap = app_capability();
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://tovelin.example/terms", true},
      {"http://example.com", true},
      {"HTTPS://EXAMPLE.COM/", true},
      {"mailto:help@example.com", true},
      {"tel:+972500000000", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ms-settings:privacy-microphone", false},
      {"https://", false},
      {"https:example.com", false},
      {"", false},
      {":https://x", false},
      {"ht tp://x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cap.allows_url(c.url), c.allowed) << c.url;
}

TEST(AppConfig, EventNamesAreLettersDigitsAndDashSlashColonUnderscore) {
  struct Case {
    const char* name;
    bool valid;
  };
  // The third name packs both letter cases, a digit and the four permitted marks into one string.
  // The refused names each break the rule in one way: empty, a space, a dot, a letter outside
  // ASCII, a trailing newline and an asterisk.
  const Case cases[] = {
      {"tovelin://tray-start-recording", true},
      {"tovelin://hidden-to-tray", true},
      {"a_b:C/9-z", true},
      {"", false},
      {"tovelin://bad name", false},
      {"tovelin://dot.ted", false},
      {"tovelin://ü", false},
      {"tovelin://x\n", false},
      {"tovelin://*", false},
  };
  for (const auto& c : cases) {
    // The yes-or-no form and the form that returns an error must agree on each name, so both are
    // run over the same table.
    EXPECT_EQ(platform::is_valid_event_name(c.name), c.valid) << c.name;
    EXPECT_EQ(platform::check_event_name(c.name).has_value(), c.valid) << c.name;
  }
  auto refused = platform::check_event_name("a b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_code(refused.error()), "internal");
}

// Without a render node the web views paint without compositing: GL would run on the processor.
// Only a character device the user can open counts (a link to one is followed).
TEST(AppConfig, OnlyADrmRenderNodeCountsAsAGraphicsProcessor) {
  testing::TempDir dir;
  // Each kind is a different thing that can stand under a node's name. Just kDevice can be opened
  // as a character device.
  enum class Kind { kDevice, kFile, kDanglingLink, kFolder };
  struct Entry {
    const char* name;
    Kind kind;
  };
  struct Case {
    const char* label;
    std::vector<Entry> entries;
    bool gpu;
  };
  const Case cases[] = {
      {"no folder", {}, false},
      {"an empty folder", {{".", Kind::kFolder}}, false},
      {"a display card without a render node",
       {{"card0", Kind::kDevice}, {"by-path", Kind::kFolder}},
       false},
      {"a render node", {{"card0", Kind::kDevice}, {"renderD128", Kind::kDevice}}, true},
      {"a second render node only", {{"renderD129", Kind::kDevice}}, true},
      {"a plain file of that name", {{"renderD128", Kind::kFile}}, false},
      {"a link to nothing", {{"renderD128", Kind::kDanglingLink}}, false},
      {"a folder of that name", {{"renderD128", Kind::kFolder}}, false},
      {"a plain file before a node", {{"renderD128", Kind::kFile}, {"renderD129", Kind::kDevice}}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every case gets a numbered folder of its own (dri0, dri1 and so on), so entries from one
    // case cannot affect the next.
    auto dri = dir.path() / ("dri" + std::to_string(n++));
    for (const Entry& entry : c.entries) {
      // Creating the folder inside the entry loop is what keeps the "no folder" case honest: with
      // no entries the loop body never runs and the path stays absent. The "." entry exists to
      // create the folder and leave it empty.
      std::filesystem::create_directories(dri);
      const auto path = dri / entry.name;
      switch (entry.kind) {
        case Kind::kDevice:
          // A character device anyone may open.
          std::filesystem::create_symlink("/dev/null", path);
          break;
        case Kind::kFile:
          std::ofstream(path).put('x');
          break;
        case Kind::kDanglingLink:
          // The target "gone" is never created, so following the link fails although the link
          // itself exists.
          std::filesystem::create_symlink(dri / "gone", path);
          break;
        case Kind::kFolder:
          std::filesystem::create_directories(path);
          break;
      }
    }
    EXPECT_EQ(platform::has_render_node(dri), c.gpu) << c.label;
  }
}

TEST(AppConfig, TheIconIsSixteenSquareRgba) {
  auto icon = default_window_icon();
  // 16 x 16 pixels at 4 bytes each make 1024 bytes. The assertion stops the test before the fixed
  // offsets below could run past a shorter buffer.
  ASSERT_EQ(icon.size(), 1024u);
  EXPECT_EQ(icon[3], 0) << "the corner is transparent";
  // Pixel (8, 8) is number 8 * 16 + 8 = 136, its bytes start at 544, and the fourth of them, at
  // 547, is alpha.
  EXPECT_EQ(icon[(8 * 16 + 8) * 4 + 3], 255) << "the centre is opaque";
}

TEST(PageObject, TheInjectedScriptCarriesItsLabelAsJson) {
  const std::string main = platform::injected_script_for("main");
  EXPECT_NE(main.find("const label = \"main\";"), std::string::npos);
  // The placeholder must be gone entirely. One left behind would mean that the label was not
  // substituted everywhere.
  EXPECT_EQ(main.find("__TOVELIN_WINDOW_LABEL__"), std::string::npos);
  EXPECT_NE(main.find("window.webkit.messageHandlers"), std::string::npos);
  const std::string odd = platform::injected_script_for("a\"b</script>");
  // The quote in the label is escaped, so it cannot end the string literal early. The slash in the
  // closing tag stays as it is.
  EXPECT_NE(odd.find("const label = \"a\\\"b</script>\";"), std::string::npos);
  // The label is part of the script text, so windows get different scripts and therefore need
  // separate hashes in the content policy.
  EXPECT_NE(platform::injected_script_for("widget"), main);
}

}  // namespace
}  // namespace tovelin::desktop
