/*
 * Reduces protection, service and threat facts to one tray look, and decides when a notification
 * is due. Service events enter through the sink, which forwards them to the page and hands the
 * parsed facts to its callback. The status object stores each fact, recomputes the look on a
 * change and redraws when the result differs. It must be started first; earlier facts are kept but
 * trigger neither a look nor a notification.
 */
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

// 1 gives "1 threat waits for your review"; 0 or 2 would take the plural, though the caller skips
// 0.
std::string threats_text(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " threat waits" : " threats wait") + " for your review";
}

}  // namespace

ServiceState service_state_from_text(std::string_view state) {
  if (state == "reachable") return ServiceState::reachable;
  if (state == "unreachable") return ServiceState::unreachable;
  return ServiceState::unknown;
}

// Reads leniently: a missing or wrongly typed field leaves its default, so an unusable payload
// yields the unknown state, no list and private mode off.
ServiceFacts service_facts_from(const OrderedJson& payload) {
  ServiceFacts facts;
  const auto state = payload.find("state");
  if (state != payload.end() && state->is_string()) {
    facts.state = service_state_from_text(state->get<std::string>());
  }
  const auto list = payload.find("offlineList");
  if (list == payload.end() || !list->is_object()) return facts;
  const auto held = list->find("state");
  const auto date = list->find("listDate");
  // The date is taken only from a held list, which lets an empty list_date mean "no list"
  // everywhere else. Completeness is read under the same condition, so it is never true without a
  // date.
  if (held != list->end() && *held == "held" && date != list->end() && date->is_string()) {
    facts.list_date = date->get<std::string>();
    const auto complete = list->find("complete");
    facts.list_complete = complete != list->end() && *complete == true;
  }
  const auto private_mode = list->find("privateMode");
  facts.private_mode = private_mode != list->end() && *private_mode == true;
  return facts;
}

bool files_wait(const ServiceFacts& service) {
  // The service state is ignored in private mode: with a complete list dated and held, an
  // unreachable service makes no file wait.
  if (service.private_mode) return service.list_date.empty() || !service.list_complete;
  return service.state == ServiceState::unreachable;
}

TrayLook tray_look(bool protection_on, const ServiceFacts& service, std::size_t open_threats) {
  // With protection off the service is not mentioned, since no degraded state applies then.
  const bool unreachable = protection_on && files_wait(service);
  TrayLook look;
  std::string facts;
  const auto add = [&facts](const std::string& fact) {
    // The first fact follows a colon, later ones a semicolon. Two threats with protection off give
    // "Halvorn Antivirus: 2 threats wait for your review; real-time protection is off".
    facts += (facts.empty() ? ": " : "; ") + fact;
  };
  if (open_threats > 0) add(threats_text(open_threats));
  if (!protection_on) add("real-time protection is off");
  if (unreachable) {
    add(service.private_mode ? "private mode is waiting for a complete list of known threats"
        : service.list_date.empty()
            ? "protection degraded, files cannot be checked"
            : "offline, files are checked against the list of " + service.list_date);
  }
  // The order of the branches is the urgency: the icon shows the first that holds, while the
  // tooltip already carries the others.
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
    if (service.private_mode) {
      // The date cannot be empty here: in private mode, files_wait() is false only with a complete
      // list held.
      add("private mode, files are checked against the list of " + service.list_date);
    }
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
  // Recorded without notifying, so an app that starts degraded shows it in the tray alone, and a
  // later recovery is still announced.
  degraded_ = protection_on_ && files_wait(service_);
  show_(look_);
}

void TrayStatus::set_protection(bool on) {
  if (on == protection_on_) return;
  protection_on_ = on;
  // False marks a change that did not come from the service, so switching protection off ends the
  // degraded state without announcing a recovery.
  update(false);
}

void TrayStatus::set_service(ServiceFacts facts) {
  if (facts == service_) return;
  // A newer list alone is no recovery.
  const bool changed = facts.state != service_.state ||
                       facts.private_mode != service_.private_mode ||
                       facts.list_complete != service_.list_complete;
  // The comparison above needs the old facts, so they are replaced only now.
  service_ = std::move(facts);
  update(changed);
}

void TrayStatus::set_open_threats(std::size_t count) {
  if (count == open_threats_) return;
  open_threats_ = count;
  update(false);
}

void TrayStatus::update(bool service_changed) {
  if (!started_) return;
  const bool degraded = protection_on_ && files_wait(service_);
  // Any cause counts here, including protection switched on while the service is already
  // unreachable.
  if (degraded && !degraded_) {
    notify_(kDegradedTitle, degraded_text());
  } else if (!degraded && degraded_ && service_changed) {
    // Told only when checks are known to be made again: by the list in private mode, or by a
    // service that answered (private mode switched off has not asked it yet).
    if (service_.private_mode) {
      notify_(kRecoveredTitle,
              "Private mode: files are checked against the list of " + service_.list_date + ".");
    } else if (service_.state == ServiceState::reachable) {
      notify_(kRecoveredTitle, "The hash-check service at " + address_ +
                                   " answers again: files are checked as before.");
    }
  }
  degraded_ = degraded;
  TrayLook look = tray_look(protection_on_, service_, open_threats_);
  // Notifications were settled above, so an equal look skips just the redraw. The tooltip is part
  // of the comparison: going from 1 threat to 2 redraws with the same icon.
  if (look == look_) return;
  look_ = std::move(look);
  show_(look_);
}

std::string TrayStatus::degraded_text() const {
  if (service_.private_mode) {
    return "Private mode is on and no complete list of known threats is held yet: no file "
           "digest leaves this computer, and new and changed files the local list does not name "
           "wait to be checked.";
  }
  std::string body =
      "The hash-check service at " + address_ + " cannot be reached, so new and changed files ";
  body += service_.list_date.empty()
              ? "cannot be checked until it answers again."
              : "are checked only against the offline list of " + service_.list_date +
                    " until it answers again; files the list does not name wait for it.";
  body += is_loopback(address_)
              ? " The reference services on this computer are not running: start them with "
                "\"systemctl --user start halvorn-services\"."
              : " Check this computer's internet connection.";
  return body;
}

void ServiceWatchingSink::emit(const std::string& name, const OrderedJson& payload) {
  // The page gets every event first, whatever its name; either receiver may be absent.
  if (page_) page_->emit(name, payload);
  if (name != "service_status" || !on_service_) return;
  on_service_(service_facts_from(payload));
}

}  // namespace halvorn::desktop
