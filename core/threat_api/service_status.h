#pragma once
// Whether the hash-check service answered the last lookup (of a scan or of real-time
// protection), so the page can say that protection is degraded while it cannot be reached.
// Kept per service address for the life of the app handle that owns it.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "halvorn/app.h"
#include "halvorn/commands.h"

namespace halvorn {

class ServiceStatus {
 public:
  // Records the outcome of a lookup at app.threat_api.base_url (nullopt: it succeeded, else the
  // error text) and emits "service_status" through `app` when the state changes.
  void record_outcome(const AppHandle& app, const std::optional<std::string>& error);

  // {state: "unknown" | "reachable" | "unreachable", checkedAt?, error?, offlineList?}
  OrderedJson payload(const std::string& base_url) const;

  // What the payload tells of the offline list ("offlineList"), when the app keeps one.
  void set_offline_list(std::function<OrderedJson()> describe);
  // Runs (on the lookup's thread, so it must only hand the work on) when a lookup succeeds after
  // the service could not be reached.
  void set_on_recovered(std::function<void()> recovered);
  // Emits the state again: the offline list changed.
  void announce(const AppHandle& app) const;

 private:
  struct State {
    bool reachable = false;
    std::string checked_at;  // RFC 3339 UTC
    std::string error;
  };
  OrderedJson payload_of(const State* s) const;
  std::function<OrderedJson()> describe_list_;
  std::function<void()> recovered_;
  mutable std::mutex mu_;
  std::map<std::string, State> states_;
};

// get_service_status, answered from `status` for the handle's service.
void register_service_status_command(CommandTable& table, const AppHandle& app,
                                     const std::shared_ptr<ServiceStatus>& status);

}  // namespace halvorn
