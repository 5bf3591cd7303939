// The tray menu's items and what choosing each one does, against a shell that records calls.
#include <gtest/gtest.h>

#include "desktop/tray.h"

namespace tovelin::desktop {
namespace {

// Recorded calls become lines of text in a single list, so window calls, events and tray changes
// can be compared in the order they happened. The remaining methods only return fixed answers.
class RecordingShell final : public platform::Shell {
 public:
  std::vector<std::string> calls;
  bool has_main = true;

  // Runs the work at once, so whatever a handler posts is already in calls when the handler
  // returns.
  void post_to_main(std::function<void()> fn) override { fn(); }
  void emit_event(std::string_view event, Json payload) override {
    calls.push_back("emit " + std::string(event) + " " + dump_json(payload));
  }
  // The call is noted before has_main is looked at, so a failed attempt shows up too. The label
  // plays no part in the failure: without main, every call that goes through here returns
  // not_found.
  Status window(const char* what, std::string_view label) {
    calls.push_back(std::string(what) + " " + std::string(label));
    if (!has_main) return fail(AppError::not_found());
    return {};
  }
  Status show_window(std::string_view l) override { return window("show", l); }
  Status show_window_centred(std::string_view l) override { return window("show centred", l); }
  Status hide_window(std::string_view l) override { return window("hide", l); }
  Status minimize_window(std::string_view l) override { return window("minimize", l); }
  Status unminimize_window(std::string_view l) override { return window("unminimize", l); }
  Status focus_window(std::string_view l) override { return window("focus", l); }
  // The flag is dropped, so switching on and switching off both read "on_top" plus the label.
  Status set_always_on_top(std::string_view l, bool) override { return window("on_top", l); }
  bool is_window_visible(std::string_view) override { return false; }
  Status set_window_theme(std::string_view l, std::optional<bool>) override { return window("theme", l); }
  Status open_devtools(std::string_view l) override { return window("devtools", l); }
  void set_tray_recording(bool recording) override {
    calls.push_back(recording ? "tray recording" : "tray idle");
  }
  bool tray_shown() override { return true; }
  void show_save_dialog(platform::SaveDialogOptions,
                        std::function<void(std::optional<std::filesystem::path>)>) override {}
  void cancel_file_dialogs() override { calls.push_back("cancel file dialogs"); }
  Result<bool> autostart_enabled() override { return false; }
  Status set_autostart(bool) override { return {}; }
  void request_exit(int) override {}
};


TEST(Tray, MenuItemsInTableOrderWithTheirTextsAndStates) {
  RecordingShell shell;
  auto config = tray_config(shell);
  EXPECT_EQ(config.id, "tovelin-tray");
  EXPECT_EQ(config.title, "Tovelin");
  EXPECT_EQ(config.recording_title, "Tovelin - תיעוד פעיל");
  struct Row {
    const char* id;
    const char* text;
    bool enabled;
  };
  const Row rows[] = {
      {"status", "לא מתעד", false}, {"", "", true},
      {"open", "פתיחת Tovelin", true}, {"start", "התחל תיעוד", true},
      {"pause", "השהיית התיעוד", true}, {"stop", "סיום התיעוד", true},
      {"", "", true}, {"quit", "יציאה", true},
  };
  // ASSERT because a shorter list would be indexed past its end below. The two rows with an empty
  // id and text count as items, which makes eight.
  ASSERT_EQ(config.items.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(config.items[i].id, rows[i].id) << i;
    EXPECT_EQ(config.items[i].text, rows[i].text) << i;
    EXPECT_EQ(config.items[i].enabled, rows[i].enabled) << i;
  }
}

// Order matters within a case: start reveals main before it emits, while pause and stop leave the
// windows alone. Ids match exactly, so "Open" and "quit " do nothing, just like the disabled
// status item.
TEST(Tray, ChoosingAnItemRevealsOrEmitsAsItsIdSays) {
  const std::vector<std::string> reveal = {"show main", "unminimize main", "focus main"};
  struct Case {
    const char* id;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"open", reveal},
      {"start", {"show main", "unminimize main", "focus main",
                 "emit tovelin://tray-start-recording null"}},
      {"pause", {"emit tovelin://tray-pause-recording null"}},
      {"stop", {"emit tovelin://tray-stop-recording null"}},
      // A file dialog would stand in front of the quit confirmation.
      {"quit", {"cancel file dialogs", "emit tovelin://tray-quit-requested null"}},
      {"status", {}},
      {"Open", {}},
      {"quit ", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // A fresh shell for each case keeps one item's calls out of the next comparison.
    RecordingShell shell;
    tray_config(shell).on_item(c.id);
    EXPECT_EQ(shell.calls, c.calls) << c.id;
  }
  // A left click on the icon reveals main and emits nothing.
  RecordingShell shell;
  tray_config(shell).on_activate();
  EXPECT_EQ(shell.calls, reveal);
}

TEST(Tray, RevealWithoutAMainWindowAndStatusUpdatesNeverFail) {
  RecordingShell shell;
  shell.has_main = false;
  // show_window returns not_found here, yet the event must still come last in the list: a failed
  // reveal does not hold back the emit.
  on_tray_menu_event(shell, "start");
  EXPECT_EQ(shell.calls.back(), "emit tovelin://tray-start-recording null");
  update_tray_status(shell, true);
  update_tray_status(shell, false);
  // Counted from the end, because the list still starts with the window attempts and the event
  // from the start item above.
  EXPECT_EQ(shell.calls[shell.calls.size() - 2], "tray recording");
  EXPECT_EQ(shell.calls.back(), "tray idle");
}

TEST(Tray, EmitAppEventRefusesInvalidNamesAndSendsNothing) {
  RecordingShell shell;
  EXPECT_TRUE(emit_app_event(shell, "tovelin://hidden-to-tray").has_value());
  auto refused = emit_app_event(shell, "tovelin://hidden to tray");
  EXPECT_FALSE(refused.has_value());
  // The one line left comes from the valid name. The name with spaces is refused before the shell
  // is called, so it leaves no trace.
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"emit tovelin://hidden-to-tray null"}));
}

}  // namespace
}  // namespace tovelin::desktop
