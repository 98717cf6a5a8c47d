// The main window: a plain GTK window that holds the page while there is one (page.cpp), its
// window events, and the ports through which the toolkit-free window and page logic act.
#include "halvorn/build_settings.h"
#include "shell.h"

namespace halvorn::gtk {
namespace {

// ---- Window events ----

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  Shell& s = *static_cast<Shell*>(data);
  desktop::on_close_requested(s.port, s.handle);
  return TRUE;  // the window stays; it was only hidden
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  Shell& s = *static_cast<Shell*>(data);
  s.window_minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

gboolean on_page_grace_over(gpointer data) {
  Shell& s = *static_cast<Shell*>(data);
  s.grace_source = 0;
  s.keeper.grace_over();
  return G_SOURCE_REMOVE;
}

}  // namespace

void create_main_window(Shell& s) {
  GtkWidget* window = gtk_application_window_new(s.app);
  s.window = GTK_WINDOW(window);
  gtk_widget_set_name(window, desktop::kMainWindowLabel);
  gtk_window_set_title(s.window, build_settings::kProductName);
  gtk_window_set_role(s.window, desktop::kMainWindowLabel);
  // The inner size is the page's; the window cannot be resized but can be maximized.
  gtk_window_set_default_size(s.window, kWindowWidth, kWindowHeight);
  gtk_window_set_resizable(s.window, FALSE);
  if (GdkPixbuf* icon = load_icon(s, kDefaultWindowIcon)) {
    GList* list = g_list_append(nullptr, icon);
    if (GdkPixbuf* large = load_icon(s, "128x128.png")) list = g_list_append(list, large);
    gtk_window_set_icon_list(s.window, list);
    g_list_free_full(list, g_object_unref);
  }
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), &s);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), &s);
  prepare_automation(s);
}

// ---- WindowPort ----

bool GtkWindowPort::has_main_window() {
  return shell_.window != nullptr;
}
bool GtkWindowPort::is_minimized() {
  return shell_.window_minimized;
}
void GtkWindowPort::restore() {
  gtk_window_deiconify(shell_.window);
}
void GtkWindowPort::show() {
  // The page first, so the window maps at its size and with the page loading.
  shell_.keeper.window_showing();
  gtk_widget_show(GTK_WIDGET(shell_.window));
}
void GtkWindowPort::focus() {
  gtk_window_present(shell_.window);
}
void GtkWindowPort::hide() {
  gtk_widget_hide(GTK_WIDGET(shell_.window));
  shell_.keeper.window_hidden();
}

Status GtkWindowPort::set_taskbar_visible(bool visible) {
  // Linux desktops have no dock icon of the app's own: its taskbar entry is the window's.
  if (shell_.window == nullptr) return make_error("the main window does not exist");
  gtk_window_set_skip_taskbar_hint(shell_.window, visible ? FALSE : TRUE);
  gtk_window_set_skip_pager_hint(shell_.window, visible ? FALSE : TRUE);
  return {};
}

void GtkWindowPort::end_loop(int code) {
  shell_.exit_code = code;
  g_application_quit(G_APPLICATION(shell_.app));
}

// ---- PagePort ----

void GtkPagePort::build() {
  build_page(shell_);
}
void GtkPagePort::tear_down() {
  tear_down_page(shell_);
}
void GtkPagePort::arm(std::chrono::milliseconds after) {
  disarm();
  shell_.grace_source = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(after.count()),
                                           on_page_grace_over, &shell_, nullptr);
}
void GtkPagePort::disarm() {
  if (shell_.grace_source != 0) g_source_remove(shell_.grace_source);
  shell_.grace_source = 0;
}

}  // namespace halvorn::gtk
