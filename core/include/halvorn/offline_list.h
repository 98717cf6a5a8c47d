#pragma once
// The copy of the service's known-bad list the app checks files against while the service
// cannot be reached; implemented in core/offline_list/.

#include "halvorn/app.h"

namespace halvorn {

// Tells the service's state and the copy's ("service_status"), then starts the thread that
// updates the copy at start, every few hours and whenever the service answers again after it
// could not be reached (when the matches it made meanwhile are also confirmed or withdrawn).
// Once, after register_core_commands; no thread when the build keeps no list (no list key).
void start_known_list_updates(const AppHandle& app);

}  // namespace halvorn
