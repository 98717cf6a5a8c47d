// Desktop notifications through libnotify. Callers on any thread hand the notification to the
// main loop; a failure to show it (no notification server) is ignored. Each one carries the app's
// icon and a default action: a click shows the window and tells the page which screen to open.
#include <libnotify/notify.h>

#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "desktop/notification_text.h"
#include "halvorn/build_settings.h"
#include "halvorn/contracts/bridge.h"
#include "main_thread.h"
#include "shell.h"

namespace halvorn::gtk {
namespace {

// The icon name the Debian package installs into the hicolor theme; used when the embedded
// picture cannot be written out.
constexpr const char* kThemeIconName = "halvorn-antivirus";
constexpr const char* kIconFile = "128x128.png";
// A server that never reports a notification closed must not make them pile up in memory: past
// this many, the oldest one loses its action (and is freed).
constexpr std::size_t kMaxLive = 32;

struct Activation {
  Shell* shell;
  NotifyTarget target;
};

// The action a notification offers: its button's label and what picking it does (once).
struct Offer {
  std::string label;
  std::function<void()> act;
};
constexpr const char* kOfferAction = "offer";

// Servers load the icon by name or from a file; the embedded picture goes to the user's runtime
// folder beside the tray's. Empty when it cannot be written.
std::string write_icon(const Shell& s) {
  if (!s.icons) return {};
  auto png = s.icons->read(kIconFile);
  if (!png) return {};
  gchar* dir = g_build_filename(g_get_user_runtime_dir(), build_settings::kIdentifier, nullptr);
  std::string folder = dir;
  g_free(dir);
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return {};
  std::string file = folder + "/notification-icon.png";
  if (!g_file_set_contents(file.c_str(), png->data(), static_cast<gssize>(png->size()), nullptr)) {
    return {};
  }
  return file;
}

// Written once, on the main thread.
const std::string& icon_file(const Shell& s) {
  static const std::string icon = write_icon(s);
  return icon;
}

std::deque<NotifyNotification*>& live() {
  static std::deque<NotifyNotification*> list;
  return list;
}

void forget(NotifyNotification* n) {
  auto& list = live();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it == n) {
      list.erase(it);
      g_object_unref(n);
      return;
    }
  }
}

void on_closed(NotifyNotification* n, gpointer) {
  forget(n);
}

void on_default_action(NotifyNotification* n, char*, gpointer data) {
  const auto* a = static_cast<const Activation*>(data);
  Shell* s = a->shell;
  desktop::show_main_window(s->port);
  // The window may have had no page: the one it brings hears it once it has loaded.
  OrderedJson payload;
  payload["target"] = notify_target_name(a->target);
  s->keeper.when_listening(
      [s, payload] { s->handle.emit(bridge::event::kNotificationActivated, payload); });
  notify_notification_close(n, nullptr);
}

void on_offer_action(NotifyNotification* n, char*, gpointer data) {
  auto* offer = static_cast<Offer*>(data);
  if (offer->act) std::exchange(offer->act, nullptr)();
  notify_notification_close(n, nullptr);
}

// Asked for each notification: the server may have been replaced since the last one.
bool server_reads_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c != nullptr; c = c->next) {
    if (std::strcmp(static_cast<const char*>(c->data), desktop::kBodyMarkupCapability) == 0) {
      markup = true;
    }
  }
  g_list_free_full(caps, g_free);
  return markup;
}

void show(Shell& s, const std::string& icon, const std::string& title, const std::string& text,
          NotifyTarget target, std::optional<Offer> offer = std::nullopt) {
  if (!notify_is_initted()) return;
  const std::string body = desktop::notification_body(text, server_reads_markup());
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(),
                                                  icon.empty() ? kThemeIconName : icon.c_str());
  notify_notification_set_hint_string(n, "desktop-entry", build_settings::kIdentifier);
  notify_notification_set_app_name(n, build_settings::kProductName);
  notify_notification_add_action(n, "default", "Open", on_default_action,
                                 new Activation{&s, target},
                                 [](gpointer p) { delete static_cast<Activation*>(p); });
  if (offer) {
    const std::string label = offer->label;
    notify_notification_add_action(n, kOfferAction, label.c_str(), on_offer_action,
                                   new Offer(std::move(*offer)),
                                   [](gpointer p) { delete static_cast<Offer*>(p); });
  }
  g_signal_connect(n, "closed", G_CALLBACK(on_closed), nullptr);
  // The action only works while the object lives: it is kept until the server closes it.
  if (!notify_notification_show(n, nullptr)) {
    g_object_unref(n);
    return;
  }
  live().push_back(n);
  if (live().size() > kMaxLive) forget(live().front());
}

class DesktopNotifier : public Notifier {
 public:
  explicit DesktopNotifier(Shell& s) : shell_(&s) {}

  void notify(const std::string& title, const std::string& body) override {
    notify_to(title, body, NotifyTarget::dashboard);
  }

  void notify_to(const std::string& title, const std::string& body, NotifyTarget target) override {
    Shell* s = shell_;
    post_to_main([s, title, body, target] { show(*s, icon_file(*s), title, body, target); });
  }

  void offer(const std::string& title, const std::string& body, const std::string& action,
             const std::function<void()>& act) override {
    Shell* s = shell_;
    post_to_main([s, title, body, offer = Offer{action, act}]() mutable {
      show(*s, icon_file(*s), title, body, NotifyTarget::dashboard, std::move(offer));
    });
  }

 private:
  Shell* shell_;
};

}  // namespace

void register_notifications(Shell& s) {
  // A missing notification server only shows when a notification fails, which is ignored.
  notify_init(build_settings::kProductName);
  register_notification_commands(s);
}

std::shared_ptr<Notifier> make_notifier(Shell& s) {
  return std::make_shared<DesktopNotifier>(s);
}

}  // namespace halvorn::gtk
