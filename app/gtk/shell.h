#pragma once
// The desktop shell on GTK 3 and WebKitGTK: one GtkApplication with the main window, the page
// served from the embedded resources, the tray, notifications and the credential store. Everything
// here runs on the main thread unless a comment says otherwise.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app_config.h"
#include "desktop/bridge_router.h"
#include "desktop/page_keeper.h"
#include "desktop/session_token.h"
#include "desktop/tray_state.h"
#include "desktop/window_control.h"
#include "embedded.h"
#include "halvorn/app.h"
#include "halvorn/commands.h"

namespace halvorn::gtk {

inline constexpr const char* kAppScheme = "halvorn";
inline constexpr const char* kAppOrigin = "halvorn://app";
inline constexpr const char* kAppEntryUri = "halvorn://app/index.html";
inline constexpr const char* kDefaultWindowIcon = "32x32.png";
inline constexpr int kWindowWidth = 1200;
inline constexpr int kWindowHeight = 720;

struct Shell;

class GtkWindowPort : public desktop::WindowPort {
 public:
  explicit GtkWindowPort(Shell& shell) : shell_(shell) {}
  bool has_main_window() override;
  bool is_minimized() override;
  void restore() override;
  void show() override;
  void focus() override;
  void hide() override;
  Status set_taskbar_visible(bool visible) override;
  void end_loop(int code) override;

 private:
  Shell& shell_;
};

class GtkPagePort : public desktop::PagePort {
 public:
  explicit GtkPagePort(Shell& shell) : shell_(shell) {}
  void build() override;
  void tear_down() override;
  void arm(std::chrono::milliseconds after) override;
  void disarm() override;

 private:
  Shell& shell_;
};

struct Shell {
  Shell() : port(*this), page_port(*this), keeper(page_port), table(4), router(table) {}

  // Command line.
  bool autostart = false;
  bool automation = false;
  std::vector<std::string> argv;
  std::filesystem::path program;

  // Fixed configuration, checked by build().
  std::optional<EmbeddedFiles> ui;
  std::optional<EmbeddedFiles> icons;
  std::string csp;

  // Window shell.
  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  bool window_minimized = false;
  bool started = false;
  int exit_code = 0;
  GtkWindowPort port;
  // The page: none while hidden (see desktop/page_keeper.h).
  GtkPagePort page_port;
  desktop::PageKeeper keeper;
  guint grace_source = 0;

  // Core.
  AppHandle handle;
  CommandTable table;
  desktop::BridgeRouter router;
  std::shared_ptr<desktop::SessionTokens> tokens;

  // The tray's state (main thread only); null until the tray exists.
  std::unique_ptr<desktop::TrayStatus> tray_status;
};

// Facilities, in the order startup registers them.
void register_autostart(Shell& s);
void register_process_control(Shell& s);
void register_notifications(Shell& s);
// Platform commands of the window shell itself and of the notification facility.
void register_platform_identity(Shell& s);
void register_notification_commands(Shell& s);
// `dialog.choose_folder`: the desktop's folder chooser.
void register_folder_chooser(Shell& s);

// Watches udisks2 for removable drives mounted from now on and tells the core (main loop).
void start_drive_monitor(Shell& s);

// The libsecret backend of the session token store; null when libsecret cannot be used at all.
std::shared_ptr<desktop::SecretBackend> make_secret_backend();

// Notifier that shows desktop notifications with the app's icon; a click on one shows the window
// and sends the page `notification_activated` (callable from any thread).
std::shared_ptr<Notifier> make_notifier(Shell& s);
// Sink that evaluates events in the page (callable from any thread).
std::shared_ptr<EventSink> make_event_sink(Shell& s);

// The main window, without its page (stored in the shell).
void create_main_window(Shell& s);
// The page in the main window: made when wanted, ended with its web processes.
void build_page(Shell& s);
void tear_down_page(Shell& s);
// Under a test driver: the web context it attaches to, made at start and kept.
void prepare_automation(Shell& s);
// The tray icon and its menu.
Status init_tray(Shell& s);
// Brings the tray's look in line with the real-time switch (after a command may have changed it).
void tray_refresh_protection(Shell& s);

// Decoded icon from the embedded icons; null when missing or not an image.
GdkPixbuf* load_icon(const Shell& s, const char* name);

}  // namespace halvorn::gtk
