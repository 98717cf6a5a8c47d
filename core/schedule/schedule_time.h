#pragma once
// When a schedule's next scan is due, in the machine's local time (a daylight-saving change
// moves it with the clocks, as the user expects of "every day at 03:00").

#include <chrono>
#include <optional>

#include "halvorn/runtime_config.h"

namespace halvorn {

using WallTime = std::chrono::system_clock::time_point;

// The first time strictly after `after` that the schedule names; nullopt when it is off.
std::optional<WallTime> next_scheduled_run(const ScanSchedule& schedule, WallTime after);

}  // namespace halvorn
