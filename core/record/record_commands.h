#pragma once

#include <vector>

#include "halvorn/app.h"
#include "halvorn/commands.h"
#include "record/record.h"

namespace halvorn {

// {id, path, fileName, detectionName, sha256, source, detectedAt, state, changedAt,
// quarantineName?}: a detection as the page gets it.
OrderedJson to_json(const DetectionEntry& entry);

// Open detections whose file is no longer there (nothing at the path, or its folder gone)
// become "gone"; anything else stays as it is.
void close_vanished_detections(DetectionRecord& record);

// list_detections and record_status; the event "record_changed" {openDetections, quarantined}
// after every change of the record, for as long as the table lives.
void register_record_commands(CommandTable& table, const AppHandle& app);

}  // namespace halvorn
