/*
 * Maps window, tray and exit events onto a window port. Showing and hiding keep the taskbar entry
 * in step with the window, and closing only hides. An exit request also ends in hiding unless the
 * shared exit flag is set, which the tray's quit item does.
 */
#include "desktop/window_control.h"

#include <string>

#include "halvorn/log.h"

namespace halvorn::desktop {

void set_dock_visible(WindowPort& port, bool visible) {
  Status status = port.set_taskbar_visible(visible);
  // A failure is logged and not passed on, so the window is still shown or hidden.
  if (!status) {
    log_err(std::string("[DOCK] set_dock_visibility(") + (visible ? "true" : "false") +
            ") failed: " + status.error());
  }
}

void show_main_window(WindowPort& port) {
  set_dock_visible(port, true);
  if (!port.has_main_window()) return;
  // Restored first and focused last, once the window is visible.
  if (port.is_minimized()) port.restore();
  port.show();
  port.focus();
}

void hide_main_window(WindowPort& port) {
  if (port.has_main_window()) port.hide();
  set_dock_visible(port, false);
}

void show_background_hint_once(const AppHandle& app) {
  // Remembered before showing: a hint that cannot be shown still counts as shown.
  if (app.settings && app.settings->mark_background_hint_shown()) {
    app.notify(kNotificationTitle, kBackgroundHintBody);
  }
}

void on_close_requested(WindowPort& port, const AppHandle& app) {
  show_background_hint_once(app);
  hide_main_window(port);
}

bool on_exit_requested(WindowPort& port, const AppHandle& app) {
  if (app.exit_allowed->load()) return true;
  show_background_hint_once(app);
  hide_main_window(port);
  return false;
}

void on_reopen_requested(WindowPort& port) {
  show_main_window(port);
}

void request_exit(WindowPort& port, const AppHandle& app, int code) {
  if (on_exit_requested(port, app)) port.end_loop(code);
}

void on_tray_item(WindowPort& port, const AppHandle& app, std::string_view id) {
  if (id == "tray_open") {
    show_main_window(port);
  } else if (id == "tray_hide") {
    hide_main_window(port);
  } else if (id == "tray_quit") {
    // Must precede the request: with the flag unset, request_exit() would hide the window and
    // leave the loop running.
    app.exit_allowed->store(true);
    request_exit(port, app, 0);
  }
}

}  // namespace halvorn::desktop
