/*
 * Gathers digests of files and archive members and turns them into detections chunk by chunk.
 * add() and add_member() fill pending_; a full chunk goes through send() to the online session, to
 * the list's private answer, or to plain matching against the held list. If a lookup fails while a
 * copy of the list is held, that chunk and the later ones are matched locally. finish() must come
 * last, because it handles the partial chunk and reports the failure behind such a switch.
 */
#include "scan/lookups.h"

#include <sys/stat.h>

#include <utility>

#include "halvorn/log.h"
#include "scan/scan_engine.h"

namespace halvorn {

namespace fs = std::filesystem;

namespace {

std::optional<std::uint64_t> size_now(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

Lookups::Lookups(const ThreatApiSettings& settings, std::shared_ptr<LocalKnownList> offline_list,
                 bool offline_only, bool private_mode)
    : session_(settings),
      list_(std::move(offline_list)),
      use_(private_mode ? ListUse::kPrivate : ListUse::kOffline) {
  // A successful status marks offline as chosen, not forced, so finish() has no failure to report.
  if (offline_only) go_offline(Status::success());
}

Status Lookups::add(std::string path, std::string sha256) {
  pending_.push_back(Pending{HashedFile{fs::path(std::move(path)), std::move(sha256)}, {}, {}});
  return sent_if_full();
}

Status Lookups::add_member(const fs::path& path, const std::string& archive_sha256,
                           const ArchiveMember& member) {
  // back() needs at least one name in the member.
  const fs::path last(member.names.back());
  pending_.push_back(
      Pending{HashedFile{path, member.sha256, member_path_text(member.names), archive_sha256},
              member.size, file_extension_for_lookup(last)});
  return sent_if_full();
}

Status Lookups::finish() {
  if (!offline_ && !pending_.empty()) {
    if (Status sent = send(true); !sent) return sent;
  }
  if (!offline_) return Status::success();
  match_pending();
  // Not empty after a forced switch: the caller gets the online error even though found_ holds the
  // local matches.
  return failure_;
}

Status Lookups::offline_ready() const {
  if (offline_ && offline_date_.empty())
    return make_error("no copy of the known-bad list is held: nothing can be checked offline");
  return Status::success();
}

// False when no copy is held: the lookups then fail as they would without one.
bool Lookups::go_offline(Status failure) {
  // Held in a local so that the check and the date below refer to the same copy.
  const auto held = list_ ? list_->current() : nullptr;
  if (!held && failure.ok()) {
    offline_ = true;  // an offline-only scan without a copy: offline_ready() says so
    return true;
  }
  if (!held) return false;
  offline_ = true;
  failure_ = std::move(failure);
  offline_date_ = list_date(*held);
  log_out("[SCAN] checking against the known-bad list of " + offline_date_ + " only" +
          (failure_ ? std::string() : " (" + failure_.error() + ")"));
  return true;
}

void Lookups::match(const HashedFile& h) {
  if (!list_) return;
  auto m = list_->match(h.sha256, use_);
  if (!m) return;
  if (h.member.empty()) {
    found_.push_back(Detection{std::move(m->name), h.path, h.sha256});
  } else {
    // The match used the member's digest, but the detection carries the archive's own digest,
    // which belongs to the file at this path.
    found_.push_back(Detection{std::move(m->name), h.path, h.file_sha256, h.member});
  }
}

void Lookups::match_pending() {
  for (const Pending& p : pending_) match(p.file);
  pending_.clear();
}

Status Lookups::send(bool last) {
  if (offline_) {
    match_pending();
    return Status::success();
  }
  // Decided before session_.open(), so private mode sends nothing through the session.
  if (use_ == ListUse::kPrivate) return answer_privately();
  auto url = session_.open();
  if (!url) {
    if (!go_offline(make_error(url.error()))) return make_error(url.error());
    // Nothing has left pending_ yet, so the whole chunk can still be matched locally.
    match_pending();
    return Status::success();
  }
  if (sent_ == 0) {
    log_out("[HTTP] POST " + *url + " (" +
            (last ? std::to_string(pending_.size()) + " files total)"
                  : "files sent as they are hashed, " + std::to_string(kThreatApiChunk) +
                        " a request)"));
  }
  ++sent_;
  std::vector<ThreatApiFile> files;
  std::vector<HashedFile> hashed;
  files.reserve(pending_.size());
  hashed.reserve(pending_.size());
  for (Pending& p : pending_) {
    const HashedFile& h = p.file;
    if (h.member.empty()) {
      // The size is taken at sending time, not at hashing time, and is nullopt if the file has
      // gone since. A member has no path of its own to stat, so its size was stored when it was
      // queued.
      files.push_back(ThreatApiFile{h.sha256, size_now(h.path), file_extension_for_lookup(h.path)});
    } else {
      files.push_back(ThreatApiFile{h.sha256, p.member_size, p.member_extension});
    }
    hashed.push_back(std::move(p.file));
  }
  pending_.clear();
  // The number of requests is known only at the last one: three requests pass (1, 0), (2, 0) and
  // (3, 3).
  auto results = session_.send(files, sent_, last ? sent_ : 0);
  if (!results) {
    if (!go_offline(make_error(results.error()))) return make_error(results.error());
    // pending_ is already emptied here, so the local matching works from the moved entries.
    for (const HashedFile& h : hashed) match(h);
    return Status::success();
  }
  for (Detection& d : detections_in_order(hashed, *results)) found_.push_back(std::move(d));
  return Status::success();
}

Status Lookups::answer_privately() {
  std::vector<std::string> digests;
  digests.reserve(pending_.size());
  for (const Pending& p : pending_) digests.push_back(p.file.sha256);
  // Without a list this becomes an error, go_offline() then finds no copy either, and the error
  // reaches the caller.
  auto results = list_ ? list_->answer_privately(digests)
                       : Result<std::vector<ThreatApiResult>>(make_error(kPrivateWaitsForList));
  if (!results) {
    if (!go_offline(make_error(results.error()))) return make_error(results.error());
    match_pending();
    return Status::success();
  }
  if (offline_date_.empty()) {
    // list_ cannot be null here, since a missing list has already failed above.
    if (const auto held = list_->current()) offline_date_ = list_date(*held);
  }
  std::vector<HashedFile> hashed;
  hashed.reserve(pending_.size());
  for (Pending& p : pending_) hashed.push_back(std::move(p.file));
  pending_.clear();
  for (Detection& d : detections_in_order(hashed, *results)) found_.push_back(std::move(d));
  return Status::success();
}

Status Lookups::sent_if_full() {
  if (pending_.size() < kThreatApiChunk) return Status::success();
  return send(false);
}

}  // namespace halvorn
