#pragma once
// What the tray icon says at a glance, without a toolkit: one of four looks (protected, threats
// waiting, protection off, protection degraded) from three facts, the tooltip that spells the
// facts out, which menu items make sense, and the one notification when protection becomes
// degraded and the one when it recovers. The desktop shell feeds the facts and draws the look.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "halvorn/app.h"

namespace halvorn::desktop {

// The hash-check service as the core last found it ("service_status").
enum class ServiceState { unknown, reachable, unreachable };

// "unknown" for anything that is not one of the three states.
ServiceState service_state_from_text(std::string_view state);

// A "service_status" payload as the tray reads it: the state, the date of the offline list the
// core holds (empty when it holds none), whether the service declared that list complete, and
// private mode (the list answers every lookup; the service is never asked).
struct ServiceFacts {
  ServiceState state = ServiceState::unknown;
  std::string list_date;
  bool list_complete = false;
  bool private_mode = false;
  bool operator==(const ServiceFacts&) const = default;
};
ServiceFacts service_facts_from(const OrderedJson& payload);

// Files wait unchecked: outside private mode while the service cannot be reached, in private
// mode while no complete list is held.
bool files_wait(const ServiceFacts& service);

enum class TrayKind { protected_, threats_waiting, off, degraded };

struct TrayLook {
  TrayKind kind = TrayKind::protected_;
  // The embedded picture of the look.
  const char* icon = "";
  // The desktop's own "needs attention" state of a tray item, for threats waiting.
  bool needs_attention = false;
  std::string tooltip;

  bool operator==(const TrayLook&) const = default;
};

// The most urgent fact decides the icon: threats waiting for the user, then protection switched
// off, then a service that cannot be reached; protected only when none holds. The tooltip names
// every fact that holds. "unknown" (no lookup made yet) is not a failure.
TrayLook tray_look(bool protection_on, const ServiceFacts& service, std::size_t open_threats);

// The tray menu offers Hide only while the window is shown.
bool tray_item_visible(std::string_view id, bool window_shown);

inline constexpr const char* kDegradedTitle = "Halvorn Antivirus \xE2\x80\x93 protection degraded";
inline constexpr const char* kRecoveredTitle = "Halvorn Antivirus \xE2\x80\x93 protection restored";

// Holds the three facts and tells the shell when the look changes. Protection is degraded while
// it is on and the service cannot be reached: becoming so is notified once, and so is recovering
// from it when the service answers again (switching protection off is no recovery). Single
// threaded: the shell calls it on its main thread.
class TrayStatus {
 public:
  using ShowFn = std::function<void(const TrayLook&)>;
  using NotifyFn = std::function<void(const std::string& title, const std::string& body)>;

  // `service_address`: the hash-check service's origin, named in the notifications.
  TrayStatus(ShowFn show, NotifyFn notify, std::string service_address);

  // Shows the first look; until then changes are only recorded.
  void start(bool protection_on);
  void set_protection(bool on);
  void set_service(ServiceFacts facts);
  void set_open_threats(std::size_t count);

  const TrayLook& look() const { return look_; }

 private:
  void update(bool service_changed);
  std::string degraded_text() const;

  ShowFn show_;
  NotifyFn notify_;
  std::string address_;
  bool started_ = false;
  bool protection_on_ = true;
  ServiceFacts service_;
  std::size_t open_threats_ = 0;
  bool degraded_ = false;
  TrayLook look_;
};

// Passes every event on to the page unchanged, and the state of each "service_status" to
// `on_service` too (on the thread that emitted it), so the tray follows the service as the page
// does.
class ServiceWatchingSink : public EventSink {
 public:
  using ServiceFn = std::function<void(const ServiceFacts&)>;
  ServiceWatchingSink(std::shared_ptr<EventSink> page, ServiceFn on_service)
      : page_(std::move(page)), on_service_(std::move(on_service)) {}
  void emit(const std::string& name, const OrderedJson& payload) override;

 private:
  std::shared_ptr<EventSink> page_;
  ServiceFn on_service_;
};

}  // namespace halvorn::desktop
