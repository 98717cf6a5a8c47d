#pragma once
// The scheduled scan's start; implemented in core/schedule/schedule_commands.cpp.

#include "halvorn/app.h"

namespace halvorn {

// Starts the scheduler's thread (after register_core_commands) and returns at once. Called once
// by startup, after the settings file was read.
void start_scan_scheduler();

}  // namespace halvorn
