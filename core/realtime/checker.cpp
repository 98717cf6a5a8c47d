#include "realtime/checker.h"

#include <utility>
#include <vector>

#include "detection/detection.h"
#include "detection/hashing.h"
#include "halvorn/log.h"
#include "halvorn/text.h"

namespace halvorn {

namespace fs = std::filesystem;

namespace {

// Components that carry a name: "a//b/" and "a/./b" name the same folder as "a/b".
std::vector<fs::path> named_components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const fs::path& part : path) {
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  return parts;
}

}  // namespace

bool path_within(const fs::path& path, const fs::path& folder) {
  const auto folder_parts = named_components(folder);
  if (folder_parts.empty()) return false;  // an empty folder path must not swallow everything
  const auto path_parts = named_components(path);
  if (path_parts.size() < folder_parts.size()) return false;
  for (std::size_t i = 0; i < folder_parts.size(); ++i) {
    if (path_parts[i] != folder_parts[i]) return false;
  }
  return true;
}

RealtimeChecker::RealtimeChecker(fs::path quarantine_folder, CheckerDeps deps)
    : quarantine_folder_(std::move(quarantine_folder)), deps_(std::move(deps)) {}

void RealtimeChecker::handle(const ChangeEvent& event) {
  if (!deps_.enabled()) return;
  if (event.paths.empty()) return;
  const fs::path& path = event.paths.back();
  // The quarantine commands move files in and out of this folder themselves.
  if (path_within(path, quarantine_folder_)) return;

  const std::string text = path_text(path);
  OrderedJson file_event = OrderedJson::object();
  file_event["file"] = text;
  file_event["event"] = change_kind_name(event.kind);
  report_quietly([&] { deps_.emit("realtime_file_event", file_event); });

  if (event.kind != ChangeKind::kAny && event.kind != ChangeKind::kCreate &&
      event.kind != ChangeKind::kModify) {
    return;
  }

  // Gives the writer a moment; it also paces every let-through event, repeats included.
  deps_.sleep(kRealtimeSettleDelay);

  const auto now = deps_.now();
  auto seen = recent_.find(text);
  if (seen != recent_.end() && now - seen->second < kRealtimeRepeatWindow) return;
  // Recorded before checking, so a failed check also holds off repeats for the window.
  recent_[text] = now;
  if (recent_.size() > kRecentTablePruneAbove) {
    const auto cutoff = deps_.now() - kRealtimeRepeatWindow;
    std::erase_if(recent_, [&](const auto& entry) { return entry.second < cutoff; });
  }

  // Files the user trusts are passed over, the test file included (it is named without a
  // lookup, so it is hashed only for this).
  const auto allowed = [&](const std::optional<std::string>& digest) {
    if (!digest || !deps_.is_allowed || !deps_.is_allowed(*digest)) return false;
    log_out("[Realtime] allowed file passed over: " + text);
    return true;
  };
  std::string detection;
  if (is_test_filename(path)) {
    if (deps_.is_allowed && allowed(deps_.hash(path))) return;
    detection = kTestFileDetectionName;
  } else {
    const std::optional<std::string> digest = deps_.hash(path);
    if (!digest || allowed(digest)) return;
    auto looked_up = deps_.lookup(*digest);
    if (!looked_up.ok()) {
      log_err("[Realtime] API error for " + text + ": " + looked_up.error());
      return;
    }
    if (!looked_up.value()) return;
    std::optional<std::string> name = threat_detection_name(*looked_up.value());
    if (!name) return;
    detection = std::move(*name);
  }

  const OrderedJson threat = threats_payload({Detection{std::move(detection), path, {}}});
  report_quietly([&] { deps_.emit("realtime_threat_detected", threat); });
  report_quietly(
      [&] { deps_.notify(kNotificationTitle, "Real-time protection blocked: " + text); });
}

}  // namespace halvorn
