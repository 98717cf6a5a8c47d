#include "realtime/checker.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "detection/detection.h"
#include "detection/hashing.h"
#include "halvorn/contracts/bridge.h"
#include "halvorn/log.h"
#include "halvorn/text.h"
#include "scan/hash_pool.h"
#include "threat_api/client.h"

namespace halvorn {

namespace fs = std::filesystem;

namespace {

// Skips components that name nothing: "a//b/" and "a/./b" name the same folder as "a/b".
void skip_unnamed(fs::path::iterator& it, const fs::path::iterator& end) {
  while (it != end && (it->empty() || *it == ".")) ++it;
}

}  // namespace

bool path_within(const fs::path& path, const fs::path& folder) {
  auto f = folder.begin();
  const auto f_end = folder.end();
  auto p = path.begin();
  const auto p_end = path.end();
  skip_unnamed(f, f_end);
  if (f == f_end) return false;  // an empty folder path must not swallow everything
  for (;;) {
    skip_unnamed(f, f_end);
    skip_unnamed(p, p_end);
    if (f == f_end) return true;
    if (p == p_end || *p != *f) return false;
    ++f;
    ++p;
  }
}

RealtimeChecker::RealtimeChecker(fs::path quarantine_folder, CheckerDeps deps)
    : quarantine_folder_(std::move(quarantine_folder)),
      deps_(std::move(deps)),
      notice_(deps_.home) {}

std::optional<std::string> RealtimeChecker::notice(const ChangeEvent& event) {
  if (!deps_.enabled()) return std::nullopt;
  if (event.paths.empty()) return std::nullopt;
  const fs::path& path = event.paths.back();
  // The quarantine commands move files in and out of this folder themselves.
  if (path_within(path, quarantine_folder_)) return std::nullopt;

  std::string text = path_text(path);
  OrderedJson file_event = OrderedJson::object();
  file_event["file"] = text;
  file_event["event"] = change_kind_name(event.kind);
  report_quietly([&] { deps_.emit(bridge::event::kRealtimeFileEvent, file_event); });

  if (event.kind != ChangeKind::kAny && event.kind != ChangeKind::kCreate &&
      event.kind != ChangeKind::kModify) {
    return std::nullopt;
  }
  return text;
}

void RealtimeChecker::handle(const ChangeEvent& event) {
  if (std::optional<std::string> text = notice(event)) {
    // Gives the writer a moment; it also paces every let-through event, repeats included.
    deps_.sleep(kRealtimeSettleDelay);
    admit(event.paths.back(), *text);
  }
  check_waiting();
  tell_threats(false);
}

void RealtimeChecker::handle_burst(const std::vector<ChangeEvent>& events, bool waited) {
  std::vector<std::pair<const fs::path*, std::string>> through;
  for (const ChangeEvent& event : events) {
    if (std::optional<std::string> text = notice(event)) {
      through.emplace_back(&event.paths.back(), std::move(*text));
    }
  }
  // One moment for the writers of the whole burst, unless it already had it in the queue.
  if (!through.empty() && !waited) deps_.sleep(kRealtimeSettleDelay);
  for (const auto& [path, text] : through) admit(*path, text);
  check_waiting();
  tell_threats(false);
}

bool RealtimeChecker::check_existing(const fs::path& path) {
  return check_existing(std::vector<fs::path>{path}) == 1;
}

std::size_t RealtimeChecker::check_existing(const std::vector<fs::path>& paths) {
  // What these checks find, the catch-up found.
  struct CatchingUp {
    bool& flag;
    ~CatchingUp() { flag = false; }
  } scope{catching_up_ = true};
  std::size_t taken = 0;
  for (const fs::path& path : paths) {
    if (path_within(path, quarantine_folder_)) continue;
    if (!deps_.regular_file(path)) continue;
    admit(path, path_text(path));
    ++taken;
    if (waiting_.size() >= kRealtimeRoundFiles) check_waiting();
  }
  check_waiting();
  tell_threats(false);
  return taken;
}

void RealtimeChecker::admit(const fs::path& path, const std::string& text) {
  const auto now = deps_.now();
  auto seen = recent_.find(text);
  if (seen != recent_.end()) {
    Recent& recent = seen->second;
    // Too soon for another check, but the change must not be lost: one more check when the
    // window ends covers every change that arrives until then; an owed check that is still
    // waiting for the file to be finished covers this change too.
    if (now - recent.checked_at < kRealtimeRepeatWindow || recent.waiting ||
        (recent.recheck && recent.recheck_at > now)) {
      owe_recheck(recent, text, path, recent.checked_at + kRealtimeRepeatWindow,
                  recent.recheck ? std::nullopt : deps_.regular_file(path));
      return;
    }
    if (recent.recheck) {
      // The owed check is due: this change is checked under its rule, once the file is still.
      const std::optional<FileState> state = deps_.regular_file(path);
      if (state && state != recent.seen) {
        recent.recheck = false;
        owe_recheck(recent, text, path, now + kRealtimeStillTime, state);
        return;
      }
    }
  }
  let_through(path, text, Pass::kFresh, 0);
}

void RealtimeChecker::owe_recheck(Recent& recent, const std::string& text, const fs::path& path,
                                  CheckerClock::time_point due, std::optional<FileState> seen) {
  recent.path = path;
  if (recent.recheck) return;
  recent.recheck = true;
  recent.recheck_at = due;
  recent.seen = seen;
  timers_.push(Timer{due, text, false});
}

std::optional<CheckerClock::time_point> RealtimeChecker::next_due() {
  std::optional<CheckerClock::time_point> due = notice_.due();
  while (!timers_.empty()) {
    const Timer& top = timers_.top();
    bool live = false;
    if (top.retry) {
      auto it = retries_.find(top.key);
      live = it != retries_.end() && it->second.due == top.due;
    } else {
      auto it = recent_.find(top.key);
      live = it != recent_.end() && it->second.recheck && it->second.recheck_at == top.due;
    }
    if (live) return due ? std::min(*due, top.due) : top.due;
    timers_.pop();
  }
  return due;
}

void RealtimeChecker::run_due() {
  const auto now = deps_.now();
  for (;;) {
    next_due();  // drops what is no longer wanted from the top
    if (timers_.empty() || timers_.top().due > now) break;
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
      const std::optional<FileState> state = deps_.regular_file(recent.path);
      if (state && state != recent.seen) {
        // Still being written: read it once it is finished, not at every pause.
        owe_recheck(recent, timer.key, recent.path, now + kRealtimeStillTime, state);
        continue;
      }
      let_through(fs::path(recent.path), timer.key, Pass::kWindowEnd, 0);
    }
    if (waiting_.size() >= kRealtimeRoundFiles) check_waiting();
  }
  check_waiting();
  tell_threats(false);
}

void RealtimeChecker::flush_notice() {
  tell_threats(true);
}

std::vector<fs::path> RealtimeChecker::take_folders_to_walk() {
  std::vector<fs::path> folders;
  if (!service_answered_) return folders;
  folders.assign(unretried_folders_.begin(), unretried_folders_.end());
  unretried_folders_.clear();
  return folders;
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
  recent.waiting = true;
  recent.path = path;
  recent.digest.reset();
  checked_order_.emplace_back(recent.checked_at, text);
  waiting_.push_back(Waiting{path, text, pass, attempt, std::move(previous), {}, {}});
  prune_recent();
}

void RealtimeChecker::check_waiting() {
  if (waiting_.empty()) return;
  std::vector<Waiting> round = std::move(waiting_);
  waiting_.clear();
  check_round(round);
  for (const Waiting& file : round) {
    if (auto it = recent_.find(file.text); it != recent_.end()) it->second.waiting = false;
  }
}

void RealtimeChecker::check_round(std::vector<Waiting>& files) {
  // Regular files only: a link is reported by its target's own events, and a special file
  // has no content worth hashing.
  std::vector<std::size_t> to_hash;
  for (std::size_t i = 0; i < files.size(); ++i) {
    Waiting& file = files[i];
    file.state = deps_.regular_file(file.path);
    if (!file.state) continue;
    if (is_test_filename(file.path)) {
      check_test_file(file);
    } else {
      to_hash.push_back(i);
    }
  }
  if (to_hash.empty()) return;

  // Small files first: a large one is read while the verdicts on the others are already in.
  std::stable_sort(to_hash.begin(), to_hash.end(), [&](std::size_t a, std::size_t b) {
    return files[a].state->size < files[b].state->size;
  });
  Collection batch;
  // The state each file had when it was looked at: the read takes only that file. The worker
  // that read it notes its state once read, which tells whether it changed meanwhile (on the
  // workers, not on this thread, where a burst's files are taken one after another).
  struct Read {
    FileState before;
    std::optional<FileState> after;
  };
  std::unordered_map<std::string, Read> seen;
  for (std::size_t i : to_hash) {
    batch.files.push_back(files[i].path);
    batch.sizes.push_back(static_cast<std::uint64_t>(files[i].state->size));
    seen.emplace(files[i].path.native(), Read{*files[i].state, std::nullopt});
  }
  CollectionFeed feed(batch);
  const unsigned workers =
      static_cast<unsigned>(std::min<std::size_t>(deps_.hash_workers, to_hash.size()));
  OrderedHashPool pool(
      feed, workers,
      [this, &seen](const FeedFile& file) {
        HashOutcome outcome;
        Read& read = seen.at(file.path);
        const fs::path path(file.path);
        outcome.sha256 = deps_.hash(path, read.before);
        if (outcome.sha256 && deps_.look_inside) {
          outcome.archive = deps_.look_inside(path, read.before);
        }
        if (outcome.sha256) read.after = deps_.regular_file(path);
        return outcome;
      },
      // While a request is out, the workers hash the next request's worth of files instead of
      // waiting for its answer.
      CancelToken{}, kThreatApiChunk);

  std::vector<std::size_t> ready;
  for (std::size_t k = 0; k < to_hash.size(); ++k) {
    Waiting& file = files[to_hash[k]];
    if (!ready.empty() && static_cast<std::uint64_t>(file.state->size) >= kRealtimeLargeFileBytes) {
      look_up(files, ready);
    }
    PoolTake taken = pool.take(k, nullptr);
    if (taken.kind != PoolTake::Kind::kFile) break;
    if (!keep_for_lookup(file, std::move(taken.outcome.sha256),
                         seen.at(file.path.native()).after)) {
      continue;
    }
    file.archive = std::move(taken.outcome.archive);
    ready.push_back(to_hash[k]);
    if (ready.size() >= kThreatApiChunk) look_up(files, ready);
  }
  if (deps_.hashed) deps_.hashed();
  look_up(files, ready);
}

void RealtimeChecker::check_test_file(Waiting& file) {
  // Files the user trusts are passed over, the test file included (it is named without a
  // lookup, so it is hashed only for this).
  // Hashed only for the allow-list and the record: the name alone decides.
  std::optional<std::string> digest;
  if (deps_.is_allowed || deps_.record) digest = deps_.hash(file.path, *file.state);
  if (deps_.is_allowed && allowed(digest, file.text)) return;
  // The name decides; at the window's end that name was already judged.
  const bool judged = file.previous && file.previous->digest == std::string(kTestFileDetectionName);
  recent_.at(file.text).digest = kTestFileDetectionName;
  if (file.pass == Pass::kWindowEnd && judged) return;
  report(kTestFileDetectionName, file.path, file.text, digest);
}

bool RealtimeChecker::keep_for_lookup(Waiting& file, std::optional<std::string> digest,
                                      const std::optional<FileState>& now_state) {
  if (!digest) return false;
  // Swapped for a link or gone while being read: what was hashed is not what is there, and
  // the change brings its own event.
  if (!now_state) return false;
  if (*now_state != *file.state) {
    // Written to while being read: checked once the writer has finished.
    Recent& recent = recent_.at(file.text);
    owe_recheck(
        recent, file.text, file.path,
        std::max(recent.checked_at + kRealtimeRepeatWindow, deps_.now() + kRealtimeStillTime),
        now_state);
    return false;
  }
  if (allowed(digest, file.text)) return false;
  if (file.pass == Pass::kWindowEnd && file.previous && file.previous->digest == digest) {
    recent_.at(file.text).digest = digest;  // the same content was checked at the window's start
    return false;
  }
  file.digest = std::move(digest);
  return true;
}

void RealtimeChecker::look_up(std::vector<Waiting>& files, std::vector<std::size_t>& ready) {
  if (ready.empty()) return;
  std::vector<std::string> digests;
  std::unordered_set<std::string_view> asked;
  for (std::size_t i : ready) {
    // Copies of one file (an archive holds many) are asked about once.
    if (asked.insert(*files[i].digest).second) digests.push_back(*files[i].digest);
    if (!files[i].archive) continue;
    for (const ArchiveMember& m : files[i].archive->members) {
      if (deps_.is_allowed && deps_.is_allowed(m.sha256)) continue;
      if (asked.insert(m.sha256).second) digests.push_back(m.sha256);
    }
  }
  Result<std::vector<ThreatApiResult>> answer = std::vector<ThreatApiResult>{};
  if (digests.size() == 1 || !deps_.lookup_batch) {
    for (const std::string& digest : digests) {
      auto one = deps_.lookup(digest);
      if (!one.ok()) {
        answer = make_error(one.error());
        break;
      }
      if (one.value()) answer.value().push_back(std::move(*one.value()));
    }
  } else {
    // An archive's members may be more than one request holds.
    for (std::size_t from = 0; from < digests.size() && answer.ok(); from += kThreatApiChunk) {
      const auto end = digests.begin() + static_cast<std::ptrdiff_t>(
                                             std::min(digests.size(), from + kThreatApiChunk));
      auto part = deps_.lookup_batch(
          std::vector<std::string>(digests.begin() + static_cast<std::ptrdiff_t>(from), end));
      if (!part.ok()) {
        answer = make_error(part.error());
        break;
      }
      for (ThreatApiResult& r : part.value()) answer.value().push_back(std::move(r));
    }
  }

  service_answered_ = answer.ok();
  for (std::size_t i : ready) {
    Waiting& file = files[i];
    if (!answer.ok()) {
      if (!matched_offline(file)) lookup_failed(file, answer.error());
      continue;
    }
    recent_.at(file.text).digest = file.digest;
    if (file.archive) tell_not_checked(file);
    std::optional<std::string> name = detection_for_digest(answer.value(), *file.digest);
    if (name) report(std::move(*name), file.path, file.text, file.digest);
    if (name || !file.archive) continue;
    // The archive is reported once, by the first threat inside it.
    for (const ArchiveMember& m : file.archive->members) {
      if (deps_.is_allowed && deps_.is_allowed(m.sha256)) continue;
      if (auto inside = detection_for_digest(answer.value(), m.sha256)) {
        report(std::move(*inside), file.path, file.text, file.digest, member_path_text(m.names));
        break;
      }
    }
  }
  ready.clear();
}

bool RealtimeChecker::matched_offline(Waiting& file) {
  if (!deps_.offline_match) return false;
  std::optional<std::string> name = deps_.offline_match(*file.digest);
  std::string member;
  if (!name && file.archive) {
    for (const ArchiveMember& m : file.archive->members) {
      if (deps_.is_allowed && deps_.is_allowed(m.sha256)) continue;
      if ((name = deps_.offline_match(m.sha256))) {
        member = member_path_text(m.names);
        break;
      }
    }
  }
  if (!name) return false;
  // Settled as a check is: the service confirms the match or withdraws it once it answers.
  recent_.at(file.text).digest = file.digest;
  report(std::move(*name), file.path, file.text, file.digest, member);
  return true;
}

void RealtimeChecker::lookup_failed(Waiting& file, const std::string& error) {
  log_err("[Realtime] API error for " + file.text + ": " + error);
  // A failed check is no check: the next change of the path is not held off by it. A check
  // owed meanwhile stays owed.
  Recent& recent = recent_.at(file.text);
  if (file.previous) {
    Recent restored = *file.previous;
    restored.waiting = recent.waiting;
    restored.recheck = recent.recheck;
    restored.recheck_at = recent.recheck_at;
    restored.seen = recent.seen;
    restored.path = recent.path;
    recent = std::move(restored);
  } else if (recent.recheck) {
    recent.checked_at = CheckerClock::time_point{};
  } else {
    recent_.erase(file.text);
  }
  schedule_retry(file.path, file.text, *file.state,
                 file.pass == Pass::kRetry ? file.attempt + 1 : 0);
}

bool RealtimeChecker::allowed(const std::optional<std::string>& digest,
                              const std::string& text) const {
  if (!digest || !deps_.is_allowed || !deps_.is_allowed(*digest)) return false;
  log_out("[Realtime] allowed file passed over: " + text);
  return true;
}

void RealtimeChecker::schedule_retry(const fs::path& path, const std::string& text,
                                     const FileState& state, std::size_t attempt) {
  if (!retries_.contains(text) && retries_.size() >= kMaxPendingRetries) {
    if (!retry_bound_reported_) {
      retry_bound_reported_ = true;
      log_err("[Realtime] " + std::to_string(retries_.size()) +
              " files already wait for the hash-check service; the folders of further files "
              "that fail are checked again once it answers, the first " +
              text);
    }
    unretried_folders_.insert(path.parent_path().native());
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
  // Oldest first, so a burst that keeps the table large does not look at every entry for each
  // file it lets through. Entries the table keeps are queued again, so the order stays as
  // small as the table plus the last two seconds.
  const bool past_bound = recent_.size() > kRecentTablePruneAbove;
  const auto now = deps_.now();
  const auto cutoff = now - kRealtimeRepeatWindow;
  while (!checked_order_.empty() && checked_order_.front().first < cutoff) {
    std::string text = std::move(checked_order_.front().second);
    checked_order_.pop_front();
    auto it = recent_.find(text);
    if (it == recent_.end() || it->second.checked_at >= cutoff) continue;  // checked again since
    if (past_bound && !it->second.recheck && !it->second.waiting) {
      recent_.erase(it);
    } else {
      checked_order_.emplace_back(now, std::move(text));
    }
  }
}

void RealtimeChecker::report(std::string detection, const fs::path& path, const std::string& text,
                             const std::optional<std::string>& digest, const std::string& member) {
  std::optional<std::int64_t> id;
  if (deps_.record) {
    report_quietly([&] {
      id = deps_.record(NewDetection{
          path.native(), digest.value_or(""), detection,
          catching_up_ ? DetectionSource::kCatchUp : DetectionSource::kRealtime, member});
    });
  }
  OrderedJson threat =
      threats_payload({Detection{std::move(detection), path, digest.value_or(""), member}});
  if (id) threat["ids"] = {*id};
  report_quietly([&] { deps_.emit(bridge::event::kRealtimeThreatDetected, threat); });
  // Told once the burst it came with is over (threat_notice.h).
  notice_.add(path, text, deps_.now(), member);
}

void RealtimeChecker::tell_not_checked(const Waiting& file) {
  const std::vector<std::string> sentences = archive_not_checked_sentences(file.archive->left_out);
  if (sentences.empty()) return;
  std::string body = file.text + ":";
  for (const std::string& sentence : sentences) {
    log_err("[Realtime] " + file.text + ": " + sentence);
    body += " " + sentence + ".";
  }
  // Told at once, once the rest of the archive was looked up: part of it is not known to be
  // clean, and nothing else would say so.
  report_quietly([&] { deps_.notify(kNotificationTitle, body); });
}

void RealtimeChecker::tell_threats(bool all) {
  const auto now = deps_.now();
  const bool busy = !all && deps_.more_waiting && deps_.more_waiting();
  std::optional<std::string> body = all ? notice_.take_all(now) : notice_.take_due(now, busy);
  if (!body) return;
  report_quietly([&] { deps_.notify(kNotificationTitle, *body); });
}

}  // namespace halvorn
