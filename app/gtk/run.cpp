// Process entry and assembly: facilities, handlers, the fixed configuration, then the event loop.
// When the loop is ready the main window is created and the setup steps run once.
#include "run.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "embedded.h"
#include "halvorn/build_settings.h"
#include "halvorn/log.h"
#include "halvorn/offline_list.h"
#include "halvorn/realtime.h"
#include "halvorn/runtime_config.h"
#include "halvorn/schedule.h"
#include "main_thread.h"
#include "shell.h"

namespace halvorn::gtk {
namespace {

[[noreturn]] void fatal(const std::string& message) {
  log_err(message);
  _exit(1);
}

std::filesystem::path program_path(const char* argv0) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return exe;
  auto abs = std::filesystem::absolute(argv0 != nullptr ? argv0 : "", ec);
  return ec ? std::filesystem::path(argv0 != nullptr ? argv0 : "") : abs;
}

// The fixed configuration: page, icons, content policy and update settings must all be usable.
Status build(Shell& s) {
  s.ui = embedded_ui();
  if (!s.ui->contains("index.html")) return make_error("interface files: no index.html");

  s.icons = embedded_icons();
  if (s.icons->contains(kDefaultWindowIcon)) {
    GdkPixbuf* icon = load_icon(s, kDefaultWindowIcon);
    const bool fits = icon != nullptr && gdk_pixbuf_get_width(icon) == 32 &&
                      gdk_pixbuf_get_height(icon) == 32 && gdk_pixbuf_get_has_alpha(icon);
    if (icon != nullptr) g_object_unref(icon);
    if (!fits) return make_error("icons: the default window icon is not a 32x32 RGBA image");
  }

  auto csp = desktop::content_security_policy(build_settings::kReleaseManifestUrl,
                                              build_settings::kAccountServiceBaseUrl);
  if (!csp) return make_error("content security policy: " + csp.error());
  s.csp = std::move(csp).value();

  // Linux builds learn about releases through the page's update notice; the settings are still
  // checked so that a bad endpoint or key stops the app at start, not at a later update.
  auto updates = desktop::make_update_settings(build_settings::kReleaseManifestUrl,
                                               build_settings::kUpdatePublicKey);
  if (!updates) return make_error("update settings: " + updates.error());
  return {};
}

Status run_setup(Shell& s) {
  const RuntimeConfig config = s.handle.settings->restore();
  log_out(std::string("[BOOT] realtime_enabled=") + (config.realtime_enabled ? "true" : "false"));
  if (Status tray = init_tray(s); !tray) return tray;
  // Started whatever the switch says: the checker reads the switch for every change.
  if (!start_realtime_watcher(s.handle)) return make_error("failed to spawn thread");
  start_scan_scheduler();
  start_drive_monitor(s);
  start_known_list_updates(s.handle);
  if (s.autostart) desktop::hide_main_window(s.port);
  return {};
}

void on_activate(GApplication*, gpointer data) {
  Shell& s = *static_cast<Shell*>(data);
  if (s.started) {
    // A second launch of the app asks the running one to show itself.
    desktop::on_reopen_requested(s.port);
    return;
  }
  s.started = true;
  create_main_window(s);
  // A login start never maps the window, so it does not flash before setup hides it; it is
  // still created on the display, like a window that was shown and hidden. Its page is made only
  // when it is first shown.
  if (s.autostart) {
    gtk_widget_realize(GTK_WIDGET(s.window));
  } else {
    desktop::show_main_window(s.port);
  }
  Status setup = run_setup(s);
  if (!setup) fatal("Setup failed: " + setup.error());
}

}  // namespace

GdkPixbuf* load_icon(const Shell& s, const char* name) {
  if (!s.icons) return nullptr;
  auto png = s.icons->read(name);
  if (!png) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf != nullptr) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

[[noreturn]] void run(int argc, char** argv) {
  // The shell lives as long as the process: workers may still use it while the process ends.
  Shell* s = new Shell();
  s->autostart = desktop::detect_autostart(argc, argv);
  for (int i = 0; i < argc; ++i) s->argv.emplace_back(argv[i] != nullptr ? argv[i] : "");
#ifdef HALVORN_TEST_AUTOMATION
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) s->automation = true;
  }
#endif
  s->program = program_path(argc > 0 ? argv[0] : nullptr);

  // GDK on X11 opens an OpenGL context at start to choose its visuals, which maps the software
  // GL driver into the process for good: about 28 MB of a hidden app's 56. The window draws
  // nothing with GL (the page renders without acceleration), so it is turned off unless the
  // user's environment says otherwise.
  g_setenv("GDK_GL", "disable", FALSE);
  // A test driver starts its own instance, which must not hand over to a running one.
  s->app =
      gtk_application_new(build_settings::kIdentifier,
                          s->automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS);
  register_platform_identity(*s);

  // Facilities: start at login, process control, notifications.
  register_autostart(*s);
  register_process_control(*s);
  register_notifications(*s);
  register_folder_chooser(*s);

  // Core handlers: the commands (with the session token store), then the window events (wired
  // to the window when it exists) and the setup steps (run from the first activation).
  // The tray follows the hash-check service's state as the page does.
  s->handle.events = std::make_shared<desktop::ServiceWatchingSink>(
      make_event_sink(*s), [s](const desktop::ServiceFacts& facts) {
        post_to_main([s, facts] {
          if (s->tray_status) s->tray_status->set_service(facts);
        });
      });
  s->handle.notifier = make_notifier(*s);
  s->handle.threat_api.base_url = build_settings::kHashCheckBaseUrl;
  s->handle.threat_api.list_public_key = build_settings::kListPublicKey;
  register_core_commands(s->table, s->handle);
  s->tokens = desktop::SessionTokens::create(make_secret_backend());
  s->tokens->register_commands(s->router);
  g_signal_connect(s->app, "activate", G_CALLBACK(on_activate), s);

  if (Status built = build(*s); !built) fatal("Failed to build the application: " + built.error());

  // The app's own arguments are not GApplication options; it sees only the program name.
  char* loop_argv[] = {argc > 0 ? argv[0] : nullptr, nullptr};
  const int status = g_application_run(G_APPLICATION(s->app), argc > 0 ? 1 : 0, loop_argv);
  // Threads are never joined: running scans and the watcher end with the process.
  _exit(status != 0 ? status : s->exit_code);
}

}  // namespace halvorn::gtk
