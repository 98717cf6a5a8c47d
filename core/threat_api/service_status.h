#pragma once
// Whether the hash-check service answered the last lookup (of a scan or of real-time
// protection), so the page can say that protection is degraded while it cannot be reached.
// Kept per service address for the life of the app handle that owns it.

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

  // {state: "unknown" | "reachable" | "unreachable", checkedAt?, error?}
  OrderedJson payload(const std::string& base_url) const;

 private:
  struct State {
    bool reachable = false;
    std::string checked_at;  // RFC 3339 UTC
    std::string error;
  };
  static OrderedJson payload_of(const State* s);
  mutable std::mutex mu_;
  std::map<std::string, State> states_;
};

// get_service_status, answered from `status` for the handle's service.
void register_service_status_command(CommandTable& table, const AppHandle& app,
                                     const std::shared_ptr<ServiceStatus>& status);

}  // namespace halvorn
