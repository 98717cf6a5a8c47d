#pragma once

#include "halvorn/app.h"
#include "halvorn/commands.h"
#include "halvorn/drives.h"
#include "halvorn/scan.h"

namespace halvorn {

// get_removable_drives and set_removable_drives: the user's choice for removable drives.
void register_drive_commands(CommandTable& table, const AppHandle& app);

// The scan of a drive, on the calling thread: a folder scan of its mount point (the limits and
// archive rules of every folder scan). A mount point that is not a folder is not walked.
void scan_drive(const AppHandle& app, const MountedDrive& drive, const CancelToken& cancel);

// The offer's notification text.
std::string drive_offer_text(const MountedDrive& drive);

inline constexpr const char* kScanDriveAction = "Scan this drive";

}  // namespace halvorn
