#pragma once
// Threats in the record of detections, as a scan or real-time protection would leave them: the
// quarantine and allow-list commands act only on what the record holds.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "record/record.h"

namespace halvorn::testing {

// Records the file now at `path` (its exact bytes and digest) as an open detection in `record`;
// its id.
std::int64_t record_threat(DetectionRecord& record, const std::filesystem::path& path,
                           const std::string& name = "Test.Threat",
                           DetectionSource source = DetectionSource::kRealtime);

// Writes `content` to `path` (making its folder) and records it; its id.
std::int64_t threat_file(DetectionRecord& record, const std::filesystem::path& path,
                         std::string_view content, const std::string& name = "Test.Threat");

// The record's entry for `id`; a test failure when there is none.
DetectionEntry recorded(DetectionRecord& record, std::int64_t id);

}  // namespace halvorn::testing
