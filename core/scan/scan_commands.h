#pragma once

#include "halvorn/app.h"
#include "halvorn/commands.h"
#include "scan/scan_driver.h"

namespace halvorn {

// What a quick and a full scan check (with the quick scan's default size limit).
ScanInput collect_quick_scan(const CancelToken& cancel);
ScanInput collect_full_scan(const CancelToken& cancel);

// User scans (the commands below, and scans the user asked for elsewhere) running now.
unsigned user_scans_running();

// A scan the user asked for (a drive's, from its notification): counted among the user scans
// while it runs, so a scheduled scan waits for it.
Status report_user_scan(const AppHandle& app, ScanInput input, const ScanRun& run);

// quick_scan, fake_full_scan and scan_folder on the blocking pool; cancel_scan.
void register_scan_commands(CommandTable& table, const AppHandle& app);

}  // namespace halvorn
