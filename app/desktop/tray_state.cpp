#include "desktop/tray_state.h"

#include <utility>

namespace halvorn::desktop {
namespace {

constexpr const char* kProduct = "Halvorn Antivirus";

bool is_loopback(const std::string& url) {
  for (const char* prefix : {"http://127.", "https://127.", "http://localhost", "https://localhost",
                             "http://[::1]", "https://[::1]"}) {
    if (url.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

std::string threats_text(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " threat waits" : " threats wait") + " for your review";
}

}  // namespace

ServiceState service_state_from_text(std::string_view state) {
  if (state == "reachable") return ServiceState::reachable;
  if (state == "unreachable") return ServiceState::unreachable;
  return ServiceState::unknown;
}

TrayLook tray_look(bool protection_on, ServiceState service, std::size_t open_threats) {
  const bool unreachable = protection_on && service == ServiceState::unreachable;
  TrayLook look;
  std::string facts;
  const auto add = [&facts](const std::string& fact) {
    facts += (facts.empty() ? ": " : "; ") + fact;
  };
  if (open_threats > 0) add(threats_text(open_threats));
  if (!protection_on) add("real-time protection is off");
  if (unreachable) add("protection degraded, files cannot be checked");
  if (open_threats > 0) {
    look.kind = TrayKind::threats_waiting;
    look.icon = "tray-threats.png";
    look.needs_attention = true;
  } else if (!protection_on) {
    look.kind = TrayKind::off;
    look.icon = "tray-off.png";
  } else if (unreachable) {
    look.kind = TrayKind::degraded;
    look.icon = "tray-degraded.png";
  } else {
    look.kind = TrayKind::protected_;
    look.icon = "tray-protected.png";
    add("protected, real-time protection is on");
  }
  look.tooltip = kProduct + facts;
  return look;
}

bool tray_item_visible(std::string_view id, bool window_shown) {
  return id != "tray_hide" || window_shown;
}

TrayStatus::TrayStatus(ShowFn show, NotifyFn notify, std::string service_address)
    : show_(std::move(show)), notify_(std::move(notify)), address_(std::move(service_address)) {}

void TrayStatus::start(bool protection_on) {
  protection_on_ = protection_on;
  started_ = true;
  look_ = tray_look(protection_on_, service_, open_threats_);
  degraded_ = protection_on_ && service_ == ServiceState::unreachable;
  show_(look_);
}

void TrayStatus::set_protection(bool on) {
  if (on == protection_on_) return;
  protection_on_ = on;
  update(false);
}

void TrayStatus::set_service(ServiceState state) {
  if (state == service_) return;
  service_ = state;
  update(true);
}

void TrayStatus::set_open_threats(std::size_t count) {
  if (count == open_threats_) return;
  open_threats_ = count;
  update(false);
}

void TrayStatus::update(bool service_changed) {
  if (!started_) return;
  const bool degraded = protection_on_ && service_ == ServiceState::unreachable;
  if (degraded && !degraded_) {
    std::string body = "The hash-check service at " + address_ +
                       " cannot be reached, so new and changed files cannot be checked until it "
                       "answers again.";
    body += is_loopback(address_)
                ? " The reference services on this computer are not running: start them with "
                  "\"systemctl --user start halvorn-services\"."
                : " Check this computer's internet connection.";
    notify_(kDegradedTitle, body);
  } else if (!degraded && degraded_ && service_changed) {
    notify_(kRecoveredTitle, "The hash-check service at " + address_ +
                                 " answers again: files are checked as before.");
  }
  degraded_ = degraded;
  TrayLook look = tray_look(protection_on_, service_, open_threats_);
  if (look == look_) return;
  look_ = std::move(look);
  show_(look_);
}

void ServiceWatchingSink::emit(const std::string& name, const OrderedJson& payload) {
  if (page_) page_->emit(name, payload);
  if (name != "service_status" || !on_service_) return;
  const auto state = payload.find("state");
  on_service_(state != payload.end() && state->is_string()
                  ? service_state_from_text(state->get<std::string>())
                  : ServiceState::unknown);
}

}  // namespace halvorn::desktop
