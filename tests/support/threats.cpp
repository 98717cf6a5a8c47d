/*
 * Puts detections into the record for tests and reads them back, hashing each file from disk so
 * that the stored digest matches the bytes there.
 */
#include "support/threats.h"

#include <gtest/gtest.h>

#include "detection/hashing.h"
#include "support/sandbox.h"

namespace halvorn::testing {

std::int64_t record_threat(DetectionRecord& record, const std::filesystem::path& path,
                           const std::string& name, DetectionSource source) {
  const auto digest = sha256_of_file(path);
  EXPECT_TRUE(digest.has_value()) << "cannot hash " << path;
  auto ids = record.add({NewDetection{path.native(), digest.value_or(""), name, source}});
  EXPECT_TRUE(ids.ok()) << (ids.ok() ? "" : ids.error());
  // EXPECT_TRUE does not end the function, so a failed add must still return something: 0, without
  // touching the missing list of ids.
  return ids.ok() ? ids->front() : 0;
}

std::int64_t threat_file(DetectionRecord& record, const std::filesystem::path& path,
                         std::string_view content, const std::string& name) {
  std::filesystem::create_directories(path.parent_path());
  write_file(path, content);
  return record_threat(record, path, name);
}

DetectionEntry recorded(DetectionRecord& record, std::int64_t id) {
  auto entry = record.find(id);
  EXPECT_TRUE(entry.has_value()) << "no detection " << id;
  return entry.value_or(DetectionEntry{});
}

}  // namespace halvorn::testing
