#pragma once

#include "halvorn/app.h"
#include "halvorn/commands.h"

namespace halvorn {

// quick_scan, fake_full_scan and scan_folder on the blocking pool; cancel_scan.
void register_scan_commands(CommandTable& table, const AppHandle& app);

}  // namespace halvorn
