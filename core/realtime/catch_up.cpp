/*
 * Finds files that changed unobserved and feeds them to a checker in small portions. The stored
 * moment survives restarts as a small JSON file; a walk turns folders and an optional start time
 * into single paths; the backlog queues walks, merges those that overlap and runs one at a time.
 * Control comes in through owe(), which only queues, and step(), which resumes the current walk
 * where the last step left it. Nothing here locks the backlog's members, so calls on one backlog
 * must not overlap.
 */
#include "realtime/catch_up.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "halvorn/log.h"
#include "realtime/checker.h"

namespace halvorn {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMomentKey = "last_active_unix_ms";

WallClock::time_point wall_time(const struct timespec& ts) {
  return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace

std::optional<WallClock::time_point> ActiveMomentRecord::load() const {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions switched off, damaged text parses to a discarded value. That is not an object,
  // so the test below treats it like a file that holds no moment.
  const nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (!doc.is_object() || !doc.contains(kMomentKey) || !doc[kMomentKey].is_number_integer()) {
    return std::nullopt;
  }
  return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
      std::chrono::milliseconds(doc[kMomentKey].get<std::int64_t>())));
}

void ActiveMomentRecord::save(WallClock::time_point moment) const {
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  nlohmann::json doc = nlohmann::json::object();
  doc[kMomentKey] =
      std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count();
  (void)replace_file_atomically(file_, doc.dump(), 0600);
}

ChangedFileWalk::ChangedFileWalk(LostChanges what, fs::path skip)
    : what_(std::move(what)), skip_(std::move(skip)) {}

std::optional<fs::path> ChangedFileWalk::next() {
  std::error_code ec;
  for (;;) {
    if (!open_) {
      if (folder_ >= what_.folders.size()) return std::nullopt;
      // The folder itself may be a link (kept on another disk); links below it are not
      // followed.
      it_ = fs::recursive_directory_iterator(what_.folders[folder_++],
                                             fs::directory_options::skip_permission_denied, ec);
      // The folder index has already moved on, so a folder that cannot be opened is passed over
      // instead of being tried again forever.
      if (ec) continue;
      open_ = true;
    } else {
      it_.increment(ec);
    }
    // A failed increment also leaves the iterator at the end: the rest of this folder is given up
    // and the next one is opened.
    if (ec || it_ == fs::recursive_directory_iterator()) {
      open_ = false;
      continue;
    }
    const fs::path& path = it_->path();
    struct stat st {};
    // lstat reports a link as itself, neither directory nor regular file, so links drop out below.
    // A file deleted since it was listed fails here and is passed over.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (!what_.recursive || (!skip_.empty() && path_within(path, skip_))) {
        // This must happen before the next increment, which would otherwise descend into the
        // directory.
        it_.disable_recursion_pending();
      }
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    // Either time is enough: a tool can set an old modification time on a new file, but doing so
    // updates its change time.
    if (what_.since &&
        !(wall_time(st.st_mtim) > *what_.since || wall_time(st.st_ctim) > *what_.since)) {
      continue;
    }
    return path;
  }
}

Backlog::Backlog(fs::path skip, std::function<void(bool, std::uint64_t)> on_catch_up)
    : skip_(std::move(skip)), on_catch_up_(std::move(on_catch_up)) {}

void Backlog::owe(OwedWalk walk) {
  // A storm owes the same walks over and over: one owed walk covers them all, so that what is
  // owed stays as small as the list of folders.
  for (OwedWalk& owed : owed_) {
    // Only walks of the same kind merge. Flat ones pool their folders; recursive ones must have an
    // identical folder list.
    if (owed.lost != walk.lost || owed.what.recursive != walk.what.recursive) continue;
    if (!walk.what.recursive) {
      for (fs::path& folder : walk.what.folders) {
        const auto& folders = owed.what.folders;
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
          owed.what.folders.push_back(std::move(folder));
        }
      }
    } else if (owed.what.folders != walk.what.folders) {
      continue;
    }
    // The merged walk keeps the wider range: 10:00 joined by 09:50 becomes 09:50, and a walk
    // without a start time removes the limit.
    if (!walk.what.since || (owed.what.since && *walk.what.since < *owed.what.since)) {
      owed.what.since = walk.what.since;
    }
    return;
  }
  owed_.push_back(std::move(walk));
  if (owed_.back().lost && !catching_up_) tell(true);
}

void Backlog::step(std::size_t budget,
                   const std::function<std::size_t(const std::vector<fs::path>&)>& check) {
  if (!current_) {
    if (owed_.empty()) return;
    OwedWalk walk = std::move(owed_.front());
    owed_.pop_front();
    // Narrowed only now, when the walk has left the queue and can gain no more folders. A loss
    // reported from here on is queued as a new walk.
    if (walk.lost && !walk.what.recursive) narrow_to_changes_since_last_walk(walk.what);
    ChangedFileWalk files(walk.what, skip_);
    current_.emplace(Running{std::move(walk), std::move(files), 0});
  }
  std::vector<fs::path> files;
  bool finished = false;
  // With a budget of 100, a walk of 250 files takes three steps. One of exactly 200 also takes
  // three, the last finding nothing and skipping the check.
  while (files.size() < budget) {
    std::optional<fs::path> file = current_->files.next();
    if (!file) {
      finished = true;
      break;
    }
    files.push_back(std::move(*file));
  }
  const std::size_t checked = files.empty() ? 0 : check(files);
  current_->checked += checked;
  if (current_->walk.lost) {
    const std::uint64_t before = lost_checked_;
    lost_checked_ += checked;
    // Compares whole multiples, as a step rarely lands on one exactly: going from 4,900 to 5,100
    // changes the quotient from 0 to 1 and is told once.
    if (lost_checked_ / kCatchUpToldEvery != before / kCatchUpToldEvery) tell(true);
  }
  if (!finished) return;
  // Cleared before the callback runs, so this walk no longer counts as owed. If the callback owes
  // another lost walk, the test after it keeps the catch-up going.
  Running done = std::move(*current_);
  current_.reset();
  if (done.walk.done) done.walk.done(done.checked);
  if (catching_up_ && !lost_owed()) tell(false);
}

void Backlog::narrow_to_changes_since_last_walk(LostChanges& what) {
  // A storm refuses changes in the same folders again while they are walked. A walk saw every
  // file as it was when it came by, after its start: a change it did not see was made later.
  std::optional<WallClock::time_point> since;
  // The limit holds only if each folder was walked before, and the earliest start decides: starts
  // at 12:00:10 and 12:00:30 give 12:00:08 after the slack. One unknown folder leaves the walk
  // unlimited.
  for (const fs::path& folder : what.folders) {
    const auto it = flat_walks_started_.find(folder.native());
    if (it == flat_walks_started_.end()) {
      since.reset();
      break;
    }
    since = since ? std::min(*since, it->second) : it->second;
  }
  if (since && !what.since) what.since = *since - kWalkSlack;
  // Recorded before the walk opens a folder, so that changes made while it runs fall after the
  // recorded start.
  const auto now = WallClock::now();
  for (const fs::path& folder : what.folders) flat_walks_started_[folder.native()] = now;
}

bool Backlog::lost_owed() const {
  if (current_ && current_->walk.lost) return true;
  return std::any_of(owed_.begin(), owed_.end(), [](const OwedWalk& w) { return w.lost; });
}

Backlog::~Backlog() {
  if (catching_up_) tell(false);
}

void Backlog::tell(bool active) {
  if (!active && !catching_up_) return;
  if (active && !catching_up_) {
    log_out("[Realtime] catching up: folders whose changes were lost are walked again");
  }
  catching_up_ = active;
  if (on_catch_up_) on_catch_up_(active, lost_checked_);
  // Reset only after the callback has received the final total; the next catch-up counts from
  // zero.
  if (!active) lost_checked_ = 0;
}

}  // namespace halvorn
