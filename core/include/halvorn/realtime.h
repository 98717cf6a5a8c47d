#pragma once
// The real-time thread's start; implemented in core/realtime/realtime_live.cpp.

#include "halvorn/app.h"

namespace halvorn {

// Starts the real-time thread (watcher + checker) and returns at once. Called once by startup.
// Returns false only when the thread could not be created ("failed to spawn thread").
bool start_realtime_watcher(AppHandle app);

}  // namespace halvorn
