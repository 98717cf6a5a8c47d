#pragma once
// Whether the hash-check service answered the last lookup (of a scan or of real-time
// protection), so the page can say that protection is degraded while it cannot be reached.
// Kept per service address for the life of the process.

#include <optional>
#include <string>

#include "halvorn/app.h"
#include "halvorn/commands.h"

namespace halvorn {

// Records the outcome of a lookup at app.threat_api.base_url (nullopt: it succeeded, else the
// error text) and emits "service_status" when the state changes.
void record_lookup_outcome(const AppHandle& app, const std::optional<std::string>& error);

// {state: "unknown" | "reachable" | "unreachable", checkedAt?, error?}
OrderedJson service_status_payload(const std::string& base_url);

// get_service_status.
void register_service_status_command(CommandTable& table, const AppHandle& app);

}  // namespace halvorn
