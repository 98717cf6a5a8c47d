#include "threat_api/service_status.h"

#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include "halvorn/contracts/bridge.h"

namespace halvorn {

namespace {

struct ServiceState {
  bool reachable = false;
  std::string checked_at;  // RFC 3339 UTC
  std::string error;
};

std::mutex& states_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, ServiceState>& states() {
  static std::map<std::string, ServiceState> s;
  return s;
}

std::string now_rfc3339() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

OrderedJson payload_of(const ServiceState* s) {
  OrderedJson out = OrderedJson::object();
  if (s == nullptr) {
    out["state"] = "unknown";
    return out;
  }
  out["state"] = s->reachable ? "reachable" : "unreachable";
  out["checkedAt"] = s->checked_at;
  if (!s->reachable) out["error"] = s->error;
  return out;
}

}  // namespace

void record_lookup_outcome(const AppHandle& app, const std::optional<std::string>& error) {
  OrderedJson changed;
  {
    std::lock_guard lock(states_mutex());
    auto [it, fresh] = states().try_emplace(app.threat_api.base_url);
    ServiceState& s = it->second;
    const bool reachable = !error.has_value();
    const bool state_changed = fresh || s.reachable != reachable;
    s.reachable = reachable;
    s.error = error.value_or("");
    s.checked_at = now_rfc3339();
    if (state_changed) changed = payload_of(&s);
  }
  if (changed.is_null()) return;
  try {
    app.emit(bridge::event::kServiceStatus, changed);
  } catch (...) {
    // A page that cannot be told loses the event; the lookup's caller goes on.
  }
}

OrderedJson service_status_payload(const std::string& base_url) {
  std::lock_guard lock(states_mutex());
  const auto it = states().find(base_url);
  return payload_of(it == states().end() ? nullptr : &it->second);
}

void register_service_status_command(CommandTable& table, const AppHandle& app) {
  table.add("get_service_status", CommandMode::kSync,
            [base = app.threat_api.base_url](const Json&) -> Result<Job> {
              return Job([base] { return CommandReply::success(service_status_payload(base)); });
            });
}

}  // namespace halvorn
