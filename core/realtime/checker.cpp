#include "realtime/checker.h"

#include <algorithm>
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
  admit(path, text);
}

bool RealtimeChecker::check_existing(const fs::path& path) {
  if (path_within(path, quarantine_folder_)) return false;
  if (!deps_.regular_file(path)) return false;
  struct CatchingUp {
    bool& flag;
    ~CatchingUp() { flag = false; }
  } scope{catching_up_ = true};
  admit(path, path_text(path));
  return true;
}

void RealtimeChecker::admit(const fs::path& path, const std::string& text) {
  const auto now = deps_.now();
  auto seen = recent_.find(text);
  if (seen != recent_.end() && now - seen->second.checked_at < kRealtimeRepeatWindow) {
    // Too soon for another check, but the change must not be lost: one more check when the
    // window ends covers every change that arrives until then.
    Recent& recent = seen->second;
    recent.path = path;
    if (!recent.recheck) {
      recent.recheck = true;
      timers_.push(Timer{recent.checked_at + kRealtimeRepeatWindow, text, false});
    }
    return;
  }
  let_through(path, text, Pass::kFresh, 0);
}

std::optional<CheckerClock::time_point> RealtimeChecker::next_due() {
  while (!timers_.empty()) {
    const Timer& top = timers_.top();
    bool live = false;
    if (top.retry) {
      auto it = retries_.find(top.key);
      live = it != retries_.end() && it->second.due == top.due;
    } else {
      auto it = recent_.find(top.key);
      live = it != recent_.end() && it->second.recheck &&
             it->second.checked_at + kRealtimeRepeatWindow == top.due;
    }
    if (live) return top.due;
    timers_.pop();
  }
  return std::nullopt;
}

void RealtimeChecker::run_due() {
  const auto now = deps_.now();
  while (next_due() && timers_.top().due <= now) {
    const Timer timer = timers_.top();
    timers_.pop();
    if (timer.retry) {
      Retry retry = std::move(retries_.at(timer.key));
      retries_.erase(timer.key);
      if (retries_.empty()) retry_bound_reported_ = false;
      if (!deps_.enabled()) {
        // Still owed once protection is back on.
        schedule_retry(retry.path, timer.key, retry.state, retry.attempt);
        continue;
      }
      // Gone, or changed since: a change brings its own event and check.
      const std::optional<FileState> state = deps_.regular_file(retry.path);
      if (!state || *state != retry.state) continue;
      let_through(retry.path, timer.key, Pass::kRetry, retry.attempt);
    } else {
      Recent& recent = recent_.at(timer.key);
      recent.recheck = false;
      if (!deps_.enabled()) continue;  // off: changes are not checked, as for new events
      let_through(fs::path(recent.path), timer.key, Pass::kWindowEnd, 0);
    }
  }
}

void RealtimeChecker::let_through(const fs::path& path, const std::string& text, Pass pass,
                                  std::size_t attempt) {
  // A check of the path supersedes a retry waiting for it.
  if (retries_.erase(text) > 0 && retries_.empty()) retry_bound_reported_ = false;

  std::optional<Recent> previous;
  if (auto found = recent_.find(text); found != recent_.end()) previous = found->second;
  // Recorded before checking, so the check holds off repeats for the window.
  Recent& recent = recent_[text];
  recent.checked_at = deps_.now();
  recent.recheck = false;
  recent.path = path;
  recent.digest.reset();
  prune_recent();

  // Regular files only: a link is reported by its target's own events, and a special file
  // has no content worth hashing.
  const std::optional<FileState> state = deps_.regular_file(path);
  if (!state) return;

  // Files the user trusts are passed over, the test file included (it is named without a
  // lookup, so it is hashed only for this).
  const auto allowed = [&](const std::optional<std::string>& digest) {
    if (!digest || !deps_.is_allowed || !deps_.is_allowed(*digest)) return false;
    log_out("[Realtime] allowed file passed over: " + text);
    return true;
  };
  std::string detection;
  std::optional<std::string> found_digest;
  if (is_test_filename(path)) {
    // Hashed only for the allow-list and the record: the name alone decides.
    if (deps_.is_allowed || deps_.record) found_digest = deps_.hash(path, *state);
    if (deps_.is_allowed && allowed(found_digest)) return;
    // The name decides; at the window's end that name was already judged.
    const bool judged = previous && previous->digest == std::string(kTestFileDetectionName);
    recent_.at(text).digest = kTestFileDetectionName;
    if (pass == Pass::kWindowEnd && judged) return;
    detection = kTestFileDetectionName;
  } else {
    const std::optional<std::string> digest = deps_.hash(path, *state);
    if (!digest) return;
    // Swapped for a link or rewritten while being read: what was hashed is not what is there,
    // and the change that followed brings its own event.
    if (deps_.regular_file(path) != state) return;
    if (allowed(digest)) return;
    if (pass == Pass::kWindowEnd && previous && previous->digest == digest) {
      recent_.at(text).digest = digest;  // the same content was checked at the window's start
      return;
    }
    auto looked_up = deps_.lookup(*digest);
    if (!looked_up.ok()) {
      log_err("[Realtime] API error for " + text + ": " + looked_up.error());
      // A failed check is no check: the next change of the path is not held off by it.
      if (previous) {
        previous->recheck = false;
        recent_.at(text) = *previous;
      } else {
        recent_.erase(text);
      }
      schedule_retry(path, text, *state, pass == Pass::kRetry ? attempt + 1 : 0);
      return;
    }
    recent_.at(text).digest = digest;
    if (!looked_up.value()) return;
    std::optional<std::string> name = threat_detection_name(*looked_up.value());
    if (!name) return;
    detection = std::move(*name);
    found_digest = digest;
  }
  report(std::move(detection), path, text, found_digest);
}

void RealtimeChecker::schedule_retry(const fs::path& path, const std::string& text,
                                     const FileState& state, std::size_t attempt) {
  if (!retries_.contains(text) && retries_.size() >= kMaxPendingRetries) {
    if (!retry_bound_reported_) {
      retry_bound_reported_ = true;
      log_err("[Realtime] " + std::to_string(retries_.size()) +
              " files already wait for the hash-check service; failed checks of further files "
              "are not retried, the first " +
              text);
    }
    return;
  }
  const auto& delays = deps_.retry_delays;
  const std::chrono::milliseconds delay =
      delays.empty() ? std::chrono::minutes(10) : delays[std::min(attempt, delays.size() - 1)];
  Retry retry{path, state, attempt, deps_.now() + delay};
  timers_.push(Timer{retry.due, text, true});
  retries_[text] = std::move(retry);
}

void RealtimeChecker::prune_recent() {
  if (recent_.size() <= kRecentTablePruneAbove) return;
  const auto cutoff = deps_.now() - kRealtimeRepeatWindow;
  std::erase_if(recent_, [&](const auto& entry) {
    return entry.second.checked_at < cutoff && !entry.second.recheck;
  });
}

void RealtimeChecker::report(std::string detection, const fs::path& path, const std::string& text,
                             const std::optional<std::string>& digest) {
  std::optional<std::int64_t> id;
  if (deps_.record) {
    report_quietly([&] {
      id = deps_.record(
          NewDetection{path.native(), digest.value_or(""), detection,
                       catching_up_ ? DetectionSource::kCatchUp : DetectionSource::kRealtime});
    });
  }
  OrderedJson threat = threats_payload({Detection{std::move(detection), path, {}}});
  if (id) threat["ids"] = {*id};
  report_quietly([&] { deps_.emit("realtime_threat_detected", threat); });
  report_quietly([&] { deps_.notify(kNotificationTitle, kRealtimeThreatNotice + text); });
}

}  // namespace halvorn
