/*
 * Runs the show, hide, close, exit and tray functions against a fake window port that writes down
 * each call, so the tests can compare whole sequences and not just end states. A recording
 * notifier counts the background hints, and the sandbox supplies a settings file in which the flag
 * for a hint already shown is kept between calls. Closing the window and a refused exit both hide
 * it and may give the hint; choosing Quit in the tray allows the exit and ends the loop.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desktop/window_control.h"
#include "halvorn/runtime_config.h"
#include "settings/runtime_config_io.h"
#include "support/sandbox.h"

namespace halvorn::desktop {
namespace {

using Calls = std::vector<std::string>;

// Records what the shell asked the window system to do.
class FakePort : public WindowPort {
 public:
  bool has_main_window() override { return exists; }
  bool is_minimized() override { return minimized; }
  void restore() override { calls.push_back("restore"); }
  void show() override { calls.push_back("show"); }
  void focus() override { calls.push_back("focus"); }
  void hide() override { calls.push_back("hide"); }
  // The call is recorded before the refusal, so a refused change still has its place in the
  // sequence.
  Status set_taskbar_visible(bool visible) override {
    calls.push_back(visible ? "taskbar+" : "taskbar-");
    if (refuse_taskbar) return make_error("no taskbar");
    return {};
  }
  void end_loop(int code) override { calls.push_back("end " + std::to_string(code)); }

  // The defaults describe an existing window that is not minimized, with a taskbar that accepts
  // changes. A test sets a field before the call that should meet that condition.
  bool exists = true;
  bool minimized = false;
  bool refuse_taskbar = false;
  Calls calls;
};

class Notes : public Notifier {
 public:
  void notify(const std::string& title, const std::string& body) override {
    std::lock_guard<std::mutex> lock(mu);
    shown.emplace_back(title, body);
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> shown;
};

class Window : public halvorn::testing::SandboxTest {
 protected:
  // The same notifier is held by the app and by the fixture: the code under test reaches it
  // through app_, the tests count through notes_.
  Window() : notes_(std::make_shared<Notes>()) { app_.notifier = notes_; }

  size_t hints() const { return notes_->shown.size(); }

  FakePort port_;
  std::shared_ptr<Notes> notes_;
  AppHandle app_;
};

TEST_F(Window, ShowAndHideRunTheirStepsInOrder) {
  show_main_window(port_);
  // Showing brings the taskbar entry back before the window, and hiding goes the other way round:
  // the window first, then its entry.
  EXPECT_EQ(port_.calls, (Calls{"taskbar+", "show", "focus"}));
  port_.calls.clear();
  port_.minimized = true;
  show_main_window(port_);
  // Restore is added just for a minimized window, and it comes before show and focus.
  EXPECT_EQ(port_.calls, (Calls{"taskbar+", "restore", "show", "focus"}));
  port_.calls.clear();
  hide_main_window(port_);
  EXPECT_EQ(port_.calls, (Calls{"hide", "taskbar-"}));
  EXPECT_TRUE(logs().lines().empty());
}

TEST_F(Window, WithoutAWindowOnlyTheTaskbarEntryChanges) {
  port_.exists = false;
  show_main_window(port_);
  hide_main_window(port_);
  // With no main window, restore, show, focus and hide are skipped, but the taskbar entry is still
  // switched both ways.
  EXPECT_EQ(port_.calls, (Calls{"taskbar+", "taskbar-"}));
}

TEST_F(Window, RefusedTaskbarChangeIsLoggedAndTheWindowStillMoves) {
  port_.refuse_taskbar = true;
  hide_main_window(port_);
  show_main_window(port_);
  // A failed taskbar change does not stop the steps after it: show and focus still follow the
  // refused "taskbar+".
  EXPECT_EQ(port_.calls, (Calls{"hide", "taskbar-", "taskbar+", "show", "focus"}));
  EXPECT_EQ(logs().err(),
            (std::vector<std::string>{"[DOCK] set_dock_visibility(false) failed: no taskbar",
                                      "[DOCK] set_dock_visibility(true) failed: no taskbar"}));
}

TEST_F(Window, FirstCloseShowsTheHintOnceAndRemembersIt) {
  // The first value is the real-time switch, the second whether the hint was shown. Starting with
  // the switch off makes it visible if saving the hint resets it to a default.
  save_runtime_config(false, false);
  on_close_requested(port_, app_);
  EXPECT_EQ(port_.calls, (Calls{"hide", "taskbar-"}));
  ASSERT_EQ(hints(), 1u);
  EXPECT_EQ(notes_->shown[0].first, "Halvorn Antivirus");
  EXPECT_EQ(notes_->shown[0].second,
            "Halvorn Antivirus is still protecting you in the background. To quit, choose Quit in "
            "the menu of its tray icon.");
  // The real-time switch is kept as it was.
  EXPECT_EQ(load_runtime_config(), (RuntimeConfig{false, true}));

  // The saved flag is now true, so this close hides the window again but the count stays at 1.
  on_close_requested(port_, app_);
  EXPECT_EQ(hints(), 1u);
}

TEST_F(Window, TrayHideGivesNoHintButALaterCloseDoes) {
  on_tray_item(port_, app_, "tray_hide");
  EXPECT_EQ(port_.calls, (Calls{"hide", "taskbar-"}));
  EXPECT_EQ(hints(), 0u);
  // Hiding from the tray neither shows the hint nor marks it as shown, so the first real close
  // still gives it.
  EXPECT_FALSE(load_runtime_config().shown_background_hint);
  on_close_requested(port_, app_);
  EXPECT_EQ(hints(), 1u);
}

TEST_F(Window, ExitRequestIsRefusedUntilTrayQuit) {
  // While exit_allowed is false, an exit request behaves like a close: the window is hidden, the
  // hint appears, and the loop is not ended.
  request_exit(port_, app_, 0);
  EXPECT_EQ(port_.calls, (Calls{"hide", "taskbar-"}));
  EXPECT_EQ(hints(), 1u);
  EXPECT_FALSE(app_.exit_allowed->load());

  port_.calls.clear();
  on_tray_item(port_, app_, "tray_quit");
  // Quit sets the flag and ends the loop with code 0, without hiding the window first.
  EXPECT_TRUE(app_.exit_allowed->load());
  EXPECT_EQ(port_.calls, (Calls{"end 0"}));
  EXPECT_EQ(hints(), 1u);
}

TEST_F(Window, TrayQuitWritesNothingAndShowsNoHint) {
  on_tray_item(port_, app_, "tray_quit");
  EXPECT_EQ(port_.calls, (Calls{"end 0"}));
  EXPECT_EQ(hints(), 0u);
  // The file does not exist at all, which also rules out a write that would have left the values
  // unchanged.
  EXPECT_FALSE(std::filesystem::exists(sandbox().settings_file()));
}

TEST_F(Window, TrayOpenAndReopenShowTheWindowUnknownIdsDoNothing) {
  on_tray_item(port_, app_, "tray_open");
  on_reopen_requested(port_);
  // Item ids are compared with case, so this one and the empty id add no calls; the six recorded
  // calls come from the two lines before.
  on_tray_item(port_, app_, "Tray_Open");
  on_tray_item(port_, app_, "");
  EXPECT_EQ(port_.calls, (Calls{"taskbar+", "show", "focus", "taskbar+", "show", "focus"}));
}

TEST_F(Window, HintComesAgainWhenTheSettingsCannotBeWritten) {
  // A file where the settings folder should be: nothing can be saved.
  std::filesystem::create_directories(sandbox().config_home());
  halvorn::testing::write_file(sandbox().app_dir(), "not a folder");
  on_close_requested(port_, app_);
  // The first close could not store the flag, so the second finds it unset and gives the hint
  // again. A failed save costs a repeated hint, but the window can still be closed.
  on_close_requested(port_, app_);
  EXPECT_EQ(hints(), 2u);
}

}  // namespace
}  // namespace halvorn::desktop
