#pragma once
// The application handle the core's workers carry: where events and notifications go, and the
// hash-check service settings. The desktop shell plugs in real sinks; tests plug in recorders.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "halvorn/runtime_config.h"

namespace halvorn {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Delivers a named event with a JSON payload to every listener of the page. Must be callable
// from any thread; failures are swallowed by the implementation.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(const std::string& name, const OrderedJson& payload) = 0;
};

// The screen a click on a notification opens: the threat review for a detection, else the
// dashboard. Sent to the page as the event `notification_activated` {target}.
enum class NotifyTarget { dashboard, review };

inline const char* notify_target_name(NotifyTarget target) {
  return target == NotifyTarget::review ? "review" : "dashboard";
}

// Shows a system notification. Callable from any thread; failures are ignored.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void notify(const std::string& title, const std::string& body) = 0;
  // A notifier that can open a screen on a click overrides this (a name of its own, so that
  // notifiers overriding only notify() hide nothing); the others show it plainly.
  virtual void notify_to(const std::string& title, const std::string& body, NotifyTarget target) {
    (void)target;
    notify(title, body);
  }
  // A notification offering one thing to do: `act` runs (on the shell's main thread, so it must
  // return at once) only when the user picks the button named `action`. A notifier without
  // buttons shows it plainly and never runs `act`: nothing is done that the user did not choose.
  virtual void offer(const std::string& title, const std::string& body,
                     const std::string& /*action*/, const std::function<void()>& /*act*/) {
    notify(title, body);
  }
};

struct ThreatApiSettings {
  // Origin of the hash-check service without a trailing slash (a build setting).
  std::string base_url;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{45'000};
  std::chrono::milliseconds retry_pause{400};
  // Certificate authorities (a PEM file) trusted instead of the system's: for a service whose
  // certificate comes from an organisation's own authority. Empty: the system's.
  std::string ca_file;
  // The key the service's known-bad list is checked with: Base64 of a minisign public-key file
  // (a build setting). Empty: no offline list is kept.
  std::string list_public_key;
};

// What the core keeps while the application runs: the allow-list, the digest cache, the record
// of detections, the copy of the known-bad list and whether the hash-check service answered. Each
// part is opened on first use, from the data and cache folders of that moment. Defined inside the
// core (state/app_state.h).
class AppState;
std::shared_ptr<AppState> make_app_state();

struct AppHandle {
  std::shared_ptr<EventSink> events;
  std::shared_ptr<Notifier> notifier;
  ThreatApiSettings threat_api;
  // The settings file; every change to it goes through this one object. Copies of the handle
  // share it.
  std::shared_ptr<SettingsFile> settings = std::make_shared<SettingsFile>();
  // Set by the tray's Quit only; an exit request goes through only when it is set. Copies of the
  // handle share it.
  std::shared_ptr<std::atomic<bool>> exit_allowed = std::make_shared<std::atomic<bool>>(false);
  // Copies of the handle share it; a handle made anew (a test's) has its own.
  std::shared_ptr<AppState> state = make_app_state();

  void emit(const std::string& name, const OrderedJson& payload) const {
    if (events) events->emit(name, payload);
  }
  void notify(const std::string& title, const std::string& body,
              NotifyTarget target = NotifyTarget::dashboard) const {
    if (notifier) notifier->notify_to(title, body, target);
  }
  void offer(const std::string& title, const std::string& body, const std::string& action,
             const std::function<void()>& act) const {
    if (notifier) notifier->offer(title, body, action, act);
  }
};

inline constexpr const char* kNotificationTitle = "Halvorn Antivirus";

}  // namespace halvorn
