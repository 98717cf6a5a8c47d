// Desktop notifications through libnotify. Callers on any thread hand the notification to the
// main loop; a failure to show it (no notification server) is ignored.
#include <libnotify/notify.h>

#include "halvorn/build_settings.h"
#include "main_thread.h"
#include "shell.h"

namespace halvorn::gtk {
namespace {

class DesktopNotifier : public Notifier {
 public:
  void notify(const std::string& title, const std::string& body) override {
    post_to_main([title, body] {
      if (!notify_is_initted()) return;
      NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
      notify_notification_set_hint_string(n, "desktop-entry", build_settings::kIdentifier);
      notify_notification_show(n, nullptr);
      g_object_unref(n);
    });
  }
};

}  // namespace

void register_notifications(Shell& s) {
  // A missing notification server only shows when a notification fails, which is ignored.
  notify_init(build_settings::kProductName);
  register_notification_commands(s);
}

std::shared_ptr<Notifier> make_notifier() { return std::make_shared<DesktopNotifier>(); }

}  // namespace halvorn::gtk
