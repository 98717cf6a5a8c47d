#pragma once
// The app stays resident when its window goes away: closing the window and every exit request
// except the tray's Quit only hide the window and its taskbar entry, and the first time that
// happens a notification says protection goes on. This is the toolkit-free logic; the desktop
// shell supplies a WindowPort that carries the requests out.

#include <string_view>

#include "halvorn/app.h"
#include "halvorn/result.h"

namespace halvorn::desktop {

inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kBackgroundHintBody =
    "Halvorn Antivirus is still protecting you in the background. To quit, choose Quit in the "
    "menu of its tray icon.";

struct TrayItem {
  const char* id;
  const char* text;
};
// In menu order.
inline constexpr TrayItem kTrayItems[] = {
    {"tray_open", "Open"},
    {"tray_hide", "Hide"},
    {"tray_quit", "Quit"},
};

// What the window shell can do to the main window ("main") and the event loop. Calls happen on
// the main thread.
class WindowPort {
 public:
  virtual ~WindowPort() = default;
  virtual bool has_main_window() = 0;
  virtual bool is_minimized() = 0;
  virtual void restore() = 0;
  virtual void show() = 0;
  virtual void focus() = 0;
  virtual void hide() = 0;
  // Shows or hides the app's entry in the taskbar (the dock of other desktops).
  virtual Status set_taskbar_visible(bool visible) = 0;
  // Ends the event loop; the process then exits with `code`.
  virtual void end_loop(int code) = 0;
};

// Writes "[DOCK] set_dock_visibility(<v>) failed: <error>" to standard error when refused.
void set_dock_visible(WindowPort& port, bool visible);
// Taskbar entry first, then restore, show, focus.
void show_main_window(WindowPort& port);
// Window first, then the taskbar entry (also when there is no window).
void hide_main_window(WindowPort& port);
// Shows the hint unless the settings file says it was shown; the file is updated first.
void show_background_hint_once(const AppHandle& app);

// Window-event handler for a close request: the caller prevents the close.
void on_close_requested(WindowPort& port, const AppHandle& app);
// Run-event handler for an exit request: true lets the exit go ahead (only after the tray's Quit);
// otherwise the exit is refused and the window goes to the background.
bool on_exit_requested(WindowPort& port, const AppHandle& app);
// Run-event handler for a reopen request (a second launch).
void on_reopen_requested(WindowPort& port);
// Raises an exit request and ends the loop when the run-event handler lets it through.
void request_exit(WindowPort& port, const AppHandle& app, int code);
// Tray-menu handler; unknown ids are ignored.
void on_tray_item(WindowPort& port, const AppHandle& app, std::string_view id);

}  // namespace halvorn::desktop
