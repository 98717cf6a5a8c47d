#pragma once

#include "halvorn/app.h"
#include "halvorn/commands.h"
#include "schedule/scheduler.h"

namespace halvorn {

// get_scan_schedule and set_scan_schedule; makes the app's scheduler (started by
// start_scan_scheduler), which sends "scan_schedule" when its state changes.
void register_schedule_commands(CommandTable& table, const AppHandle& app);

// The scheduled scan itself, on the calling thread: the quick or full scan's folders, one
// notification for threats (opening the review) or a failure, none for a clean scan unless the
// schedule asks for it.
ScheduledRun run_scheduled_scan(const AppHandle& app, const ScanSchedule& schedule,
                                const CancelToken& cancel, const PausePoint& pause);

}  // namespace halvorn
