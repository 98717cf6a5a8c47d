// The tray icon (a StatusNotifierItem through libayatana-appindicator) with Open, Hide and Quit.
// On a desktop whose tray only embeds icons (no StatusNotifier host) the library falls back to
// a GtkStatusIcon; that fallback is ours (below).
#include <libayatana-appindicator/app-indicator.h>

#include <unistd.h>
#include <string>

#include "halvorn/build_settings.h"
#include "halvorn/log.h"
#include "shell.h"

namespace halvorn::gtk {
namespace {

constexpr const char* kTrayIconName = "halvorn-antivirus-tray";

void on_tray_activate(GtkMenuItem* item, gpointer data) {
  Shell& s = *static_cast<Shell*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "halvorn-tray-id"));
  if (id != nullptr) desktop::on_tray_item(s.port, s.handle, id);
}

// Tray hosts load the icon from a file, so the embedded image is written to the user's runtime
// folder. Returns the file's path, or nothing when it cannot be written. (An icon theme folder
// would do too, but the indicator library's fallback tray reads past the theme path list.)
std::optional<std::string> write_tray_icon(const Shell& s) {
  auto png = s.icons->read(kDefaultWindowIcon);
  if (!png) return std::nullopt;
  gchar* dir = g_build_filename(g_get_user_runtime_dir(), build_settings::kIdentifier, nullptr);
  std::string folder = dir;
  g_free(dir);
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return std::nullopt;
  const std::string file = folder + "/" + kTrayIconName + ".png";
  if (!g_file_set_contents(file.c_str(), png->data(), static_cast<gssize>(png->size()), nullptr)) {
    return std::nullopt;
  }
  return file;
}

// The indicator library's own fallback makes its status icon and then renames it and toggles
// its visibility. For an icon the tray has already embedded, GTK re-creates the window under a
// pending resize and logs "Gdk-CRITICAL ... gdk_window_thaw_toplevel_updates" at every start.
// This one makes the icon complete in one step and never hides or renames it: the app's tray
// item is always active. The library's default unfallback still removes it when a StatusNotifier
// host appears later.
void on_status_icon_click(GtkStatusIcon*, gpointer indicator) {
  GtkMenu* menu = app_indicator_get_menu(APP_INDICATOR(indicator));
  if (menu != nullptr) gtk_menu_popup_at_pointer(menu, nullptr);
}

void on_status_icon_menu(GtkStatusIcon* icon, guint, guint, gpointer indicator) {
  on_status_icon_click(icon, indicator);
}

// GtkStatusIcon is deprecated, but it is GTK 3's only icon for a tray that embeds icons.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
GtkStatusIcon* fallback_status_icon(AppIndicator* indicator) {
  const char* icon_name = app_indicator_get_icon(indicator);
  GtkStatusIcon* icon = g_path_is_absolute(icon_name)
                            ? gtk_status_icon_new_from_file(icon_name)
                            : gtk_status_icon_new_from_icon_name(icon_name);
  if (const char* title = app_indicator_get_title(indicator)) {
    gtk_status_icon_set_title(icon, title);
    gtk_status_icon_set_tooltip_text(icon, title);
  }
  g_signal_connect(icon, "activate", G_CALLBACK(on_status_icon_click), indicator);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_status_icon_menu), indicator);
  return icon;
}
G_GNUC_END_IGNORE_DEPRECATIONS

struct TrayIndicator {
  AppIndicator parent;
};
struct TrayIndicatorClass {
  AppIndicatorClass parent_class;
};

G_DEFINE_TYPE(TrayIndicator, halvorn_tray_indicator, APP_INDICATOR_TYPE)

void halvorn_tray_indicator_class_init(TrayIndicatorClass* klass) {
  APP_INDICATOR_CLASS(klass)->fallback = fallback_status_icon;
}

void halvorn_tray_indicator_init(TrayIndicator*) {}

}  // namespace

Status init_tray(Shell& s) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : desktop::kTrayItems) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text);
    g_object_set_data(G_OBJECT(entry), "halvorn-tray-id", const_cast<char*>(item.id));
    g_signal_connect(entry, "activate", G_CALLBACK(on_tray_activate), &s);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);

  if (!s.icons || !s.icons->contains(kDefaultWindowIcon)) {
    log_err("Missing default window icon for tray");
    _exit(1);  // like the other fatal stops: no waiting for running work
  }
  auto icon_file = write_tray_icon(s);
  // Without a writable runtime folder the tray still works, with a stock shield from the theme.
  AppIndicator* indicator = APP_INDICATOR(g_object_new(
      halvorn_tray_indicator_get_type(), "id", build_settings::kIdentifier, "category",
      "ApplicationStatus", "icon-name", icon_file ? icon_file->c_str() : "security-high", nullptr));
  if (indicator == nullptr) return make_error("the tray icon could not be created");
  app_indicator_set_title(indicator, build_settings::kProductName);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  // The tray lives until the process ends; nothing keeps a handle to it.
  return {};
}

}  // namespace halvorn::gtk
