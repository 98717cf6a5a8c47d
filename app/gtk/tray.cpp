// The tray icon (a StatusNotifierItem through libayatana-appindicator) with Open, Hide and Quit.
// Its picture and tooltip say the state at a glance (desktop/tray_state.h): protected, threats
// waiting (with the StatusNotifier "needs attention" status), protection off, or degraded.
// On a desktop whose tray only embeds icons (no StatusNotifier host) the library falls back to
// a GtkStatusIcon; that fallback is ours (below).
#include <libayatana-appindicator/app-indicator.h>

#include <unistd.h>

#include <map>
#include <string>

#include "halvorn/build_settings.h"
#include "halvorn/log.h"
#include "halvorn/record.h"
#include "main_thread.h"
#include "shell.h"

namespace halvorn::gtk {
namespace {

// The state icons, embedded beside the window icons.
constexpr const char* kStateIcons[] = {"tray-protected.png", "tray-threats.png", "tray-off.png",
                                       "tray-degraded.png"};
// What the tray draws with when a state icon cannot be written out: the theme's shield.
constexpr const char* kThemeFallbackIcon = "security-high";

// Data keys on the indicator and on the menu items.
constexpr const char* kItemIdKey = "halvorn-tray-id";
constexpr const char* kStatusIconKey = "halvorn-status-icon";

void on_tray_activate(GtkMenuItem* item, gpointer data) {
  Shell& s = *static_cast<Shell*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  if (id != nullptr) desktop::on_tray_item(s.port, s.handle, id);
}

// Tray hosts load the icons from files, so the embedded images are written to the user's
// runtime folder, one file per state. Maps each state icon to its file; a state whose file
// cannot be written is missing. (An icon theme folder would do too, but the indicator library's
// fallback tray reads past the theme path list.)
std::map<std::string, std::string> write_tray_icons(const Shell& s) {
  std::map<std::string, std::string> files;
  gchar* dir = g_build_filename(g_get_user_runtime_dir(), build_settings::kIdentifier, nullptr);
  std::string folder = dir;
  g_free(dir);
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return files;
  for (const char* name : kStateIcons) {
    auto png = s.icons->read(name);
    if (!png) continue;
    const std::string file = folder + "/halvorn-antivirus-" + name;
    if (g_file_set_contents(file.c_str(), png->data(), static_cast<gssize>(png->size()), nullptr)) {
      files[name] = file;
    }
  }
  return files;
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
// Shows the indicator's current picture and title on a fallback status icon.
void sync_status_icon(GtkStatusIcon* icon, AppIndicator* indicator) {
  const bool attention = app_indicator_get_status(indicator) == APP_INDICATOR_STATUS_ATTENTION;
  const char* icon_name = attention && app_indicator_get_attention_icon(indicator) != nullptr
                              ? app_indicator_get_attention_icon(indicator)
                              : app_indicator_get_icon(indicator);
  if (icon_name != nullptr) {
    if (g_path_is_absolute(icon_name)) {
      gtk_status_icon_set_from_file(icon, icon_name);
    } else {
      gtk_status_icon_set_from_icon_name(icon, icon_name);
    }
  }
  if (const char* title = app_indicator_get_title(indicator)) {
    gtk_status_icon_set_title(icon, title);
    gtk_status_icon_set_tooltip_text(icon, title);
  }
}

GtkStatusIcon* fallback_status_icon(AppIndicator* indicator) {
  GtkStatusIcon* icon = gtk_status_icon_new();
  sync_status_icon(icon, indicator);
  g_signal_connect(icon, "activate", G_CALLBACK(on_status_icon_click), indicator);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_status_icon_menu), indicator);
  // The state changes reach the icon through the indicator (show_look below).
  g_object_set_data(G_OBJECT(indicator), kStatusIconKey, icon);
  return icon;
}

void unfallback_status_icon(AppIndicator* indicator, GtkStatusIcon* icon) {
  g_object_set_data(G_OBJECT(indicator), kStatusIconKey, nullptr);
  APP_INDICATOR_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(indicator)))
      ->unfallback(indicator, icon);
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
  APP_INDICATOR_CLASS(klass)->unfallback = unfallback_status_icon;
}

void halvorn_tray_indicator_init(TrayIndicator*) {}

struct Tray {
  AppIndicator* indicator = nullptr;
  std::map<std::string, std::string> icon_files;
  GtkWidget* hide_item = nullptr;
};

void show_look(const Tray& tray, const desktop::TrayLook& look) {
  const auto file = tray.icon_files.find(look.icon);
  const char* icon = file != tray.icon_files.end() ? file->second.c_str() : kThemeFallbackIcon;
  // The title is what StatusNotifier hosts show as the item's tooltip.
  app_indicator_set_title(tray.indicator, look.tooltip.c_str());
  if (look.needs_attention) {
    app_indicator_set_attention_icon_full(tray.indicator, icon, look.tooltip.c_str());
    app_indicator_set_status(tray.indicator, APP_INDICATOR_STATUS_ATTENTION);
  } else {
    app_indicator_set_icon_full(tray.indicator, icon, look.tooltip.c_str());
    app_indicator_set_status(tray.indicator, APP_INDICATOR_STATUS_ACTIVE);
  }
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  auto* status_icon =
      static_cast<GtkStatusIcon*>(g_object_get_data(G_OBJECT(tray.indicator), kStatusIconKey));
  if (status_icon != nullptr) sync_status_icon(status_icon, tray.indicator);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// Hide is offered only while the window is shown.
void on_window_visibility(GtkWidget* window, gpointer data) {
  const Tray& tray = *static_cast<const Tray*>(data);
  if (tray.hide_item == nullptr) return;
  gtk_widget_set_visible(tray.hide_item,
                         desktop::tray_item_visible("tray_hide", gtk_widget_get_visible(window)));
}

}  // namespace

void tray_refresh_protection(Shell& s) {
  if (s.tray_status) s.tray_status->set_protection(s.handle.settings->realtime_enabled());
}

Status init_tray(Shell& s) {
  // The tray lives until the process ends.
  auto* tray = new Tray();
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : desktop::kTrayItems) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text);
    g_object_set_data(G_OBJECT(entry), kItemIdKey, const_cast<char*>(item.id));
    g_signal_connect(entry, "activate", G_CALLBACK(on_tray_activate), &s);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    if (std::string_view(item.id) == "tray_hide") tray->hide_item = entry;
  }
  gtk_widget_show_all(menu);

  if (!s.icons || !s.icons->contains(kDefaultWindowIcon)) {
    log_err("Missing default window icon for tray");
    _exit(1);  // like the other fatal stops: no waiting for running work
  }
  tray->icon_files = write_tray_icons(s);
  // Without a writable runtime folder the tray still works, with a stock shield from the theme.
  const auto first = tray->icon_files.find("tray-protected.png");
  tray->indicator = APP_INDICATOR(
      g_object_new(halvorn_tray_indicator_get_type(), "id", build_settings::kIdentifier, "category",
                   "ApplicationStatus", "icon-name",
                   first != tray->icon_files.end() ? first->second.c_str() : kThemeFallbackIcon,
                   "title", build_settings::kProductName, nullptr));
  if (tray->indicator == nullptr) return make_error("the tray icon could not be created");
  app_indicator_set_menu(tray->indicator, GTK_MENU(menu));
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);

  if (s.window != nullptr) {
    g_signal_connect(s.window, "show", G_CALLBACK(on_window_visibility), tray);
    g_signal_connect(s.window, "hide", G_CALLBACK(on_window_visibility), tray);
    on_window_visibility(GTK_WIDGET(s.window), tray);
  }
  s.tray_status = std::make_unique<desktop::TrayStatus>(
      [tray](const desktop::TrayLook& look) { show_look(*tray, look); },
      [&s](const std::string& title, const std::string& body) { s.handle.notify(title, body); },
      build_settings::kHashCheckBaseUrl);
  s.tray_status->start(s.handle.settings->realtime_enabled());
  // Threats waiting come from the core's record, so the tray is right while no page runs.
  add_record_listener(s.handle, [&s](const RecordSummary& summary) {
    post_to_main([&s, waiting = summary.open_detections] {
      if (s.tray_status) s.tray_status->set_open_threats(waiting);
    });
  });
  s.tray_status->set_open_threats(record_summary(s.handle).open_detections);
  return {};
}

}  // namespace halvorn::gtk
