#pragma once
// The quarantine folder and the record of what lies in it. Every quarantine command holds
// quarantine_lock() while it moves files and changes their record, so that two commands never
// take the same free name or act twice on one file.

#include <filesystem>
#include <memory>
#include <mutex>

#include "quarantine/file_ops.h"
#include "record/record.h"

namespace halvorn {

std::mutex& quarantine_lock();

// Opens the quarantine folder (made owner-only when `create`, and tightened to owner-only when
// an older version left it open to others). 0 or errno (ENOENT when it does not exist).
int open_quarantine_root(bool create, qfs::Fd* out);

// Every quarantine command calls this on the record of detections (which holds the quarantine's
// entries) before it reads it: the entries an earlier version kept in its own index file are
// taken in while that file is there, so every file it quarantined is restored as recorded.
void take_in_earlier_quarantine_index(DetectionRecord& record);

// <app data folder>/quarantine_index.json: where an earlier version kept those entries.
std::filesystem::path earlier_quarantine_index_path();

// Takes the earlier index into `record` and removes the file once it is in; a damaged one is
// kept aside and reported. Safe to run again.
void import_earlier_quarantine_index(DetectionRecord& record, int quarantine_dir_fd);

}  // namespace halvorn
