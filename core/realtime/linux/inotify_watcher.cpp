#include "realtime/linux/inotify_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "halvorn/text.h"

namespace halvorn {

namespace fs = std::filesystem;

namespace {

// Only the kinds the contract needs: every subscribed kind costs room in the kernel's queue,
// which silently drops what does not fit. IN_MODIFY (one per write() call) is left out on
// purpose; IN_CLOSE_WRITE marks the end of a write.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE | IN_ONLYDIR | IN_EXCL_UNLINK;

// Slack for file-system time stamps, which tick more coarsely than the clock.
constexpr long kRescanSlackSeconds = 2;
// Reports a walk holds before handing them on.
constexpr std::size_t kReportsHeldAtMost = 256;

struct timespec wall_now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// `path` is `dir` or lies below it. Both are built by joining names, so comparing the bytes
// component-wise is exact.
bool is_under(const std::string& path, const std::string& dir) {
  if (path.size() < dir.size() || path.compare(0, dir.size(), dir) != 0) return false;
  return path.size() == dir.size() || path[dir.size()] == '/' || dir.ends_with('/');
}

}  // namespace

Result<std::unique_ptr<InotifyWatcher>> InotifyWatcher::create(WatcherCallbacks callbacks,
                                                               Options options) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return make_error(os_error_text(errno));
  const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    const int e = errno;
    close(fd);
    return make_error(os_error_text(e));
  }
  std::unique_ptr<InotifyWatcher> watcher(
      new InotifyWatcher(fd, wake, std::move(callbacks), options));
  try {
    watcher->reader_ = std::thread([w = watcher.get()] { w->run(); });
  } catch (const std::system_error& e) {
    return make_error(std::string("cannot start the watcher thread: ") + e.what());
  }
  return watcher;
}

InotifyWatcher::InotifyWatcher(int inotify_fd, int wake_fd, WatcherCallbacks callbacks,
                               Options options)
    : inotify_fd_(inotify_fd),
      wake_fd_(wake_fd),
      callbacks_(std::move(callbacks)),
      options_(options),
      last_drained_(wall_now()) {}

InotifyWatcher::~InotifyWatcher() {
  const std::uint64_t one = 1;
  // The reader polls this descriptor; the write cannot block (the counter is far from full).
  [[maybe_unused]] const auto n = write(wake_fd_, &one, sizeof one);
  if (reader_.joinable()) reader_.join();
  close(inotify_fd_);
  close(wake_fd_);
}

Status InotifyWatcher::watch_recursive(const fs::path& folder) {
  std::lock_guard<std::mutex> lock(mu_);
  Status status = walk_tree(folder, Walk::kRegister, true);
  // A root made again after it was deleted is registered again, but walked once in a rescan.
  if (status.ok() && std::find(roots_.begin(), roots_.end(), folder) == roots_.end()) {
    roots_.push_back(folder);
  }
  return status;
}

bool InotifyWatcher::watching(const fs::path& folder) const {
  std::lock_guard<std::mutex> lock(mu_);
  return dir_watch_.contains(folder.native());
}

std::size_t InotifyWatcher::watched_folder_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dirs_.size();
}

void InotifyWatcher::run() {
  // Room for many events per read; names are at most NAME_MAX bytes.
  std::vector<char> buffer(std::size_t{64} * 1024);
  auto next_sweep = std::chrono::steady_clock::now() + options_.sweep_interval;

  for (;;) {
    int timeout_ms = -1;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!pending_.empty() || !moved_pending_files_.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            next_sweep - std::chrono::steady_clock::now());
        timeout_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      }
    }
    struct pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = poll(fds, 2, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      error("cannot wait for file-system events: " + os_error_text(errno));
      break;
    }
    if (fds[1].revents != 0) break;

    if ((fds[0].revents & POLLIN) != 0) {
      bool overflow = false;
      bool failed = false;
      for (;;) {
        const ssize_t n = read(inotify_fd_, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
          error("cannot read file-system events: " + os_error_text(n < 0 ? errno : EIO));
          failed = true;
          break;
        }
        std::lock_guard<std::mutex> lock(mu_);
        handle_batch(buffer.data(), static_cast<std::size_t>(n), overflow);
        tell_folders_changed();
        // Each read's reports go out at once, so a writer that never pauses does not hold
        // back the checks of what it already finished.
        flush();
      }
      if (failed) break;
      const struct timespec drained_at = wall_now();
      std::lock_guard<std::mutex> lock(mu_);
      resolve_unmatched_moves();
      if (overflow) {
        rescan_after_overflow();
        folders_changed_ = true;  // news of the places may have been dropped as well
      }
      last_drained_ = drained_at;
      flush();
      tell_folders_changed();  // after an overflow
    } else if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      error("the inotify descriptor failed");
      break;
    }

    if (std::chrono::steady_clock::now() >= next_sweep) {
      std::lock_guard<std::mutex> lock(mu_);
      sweep_pending();
      resolve_unmatched_moves();
      flush();
      next_sweep = std::chrono::steady_clock::now() + options_.sweep_interval;
    }
  }
  // Dropping the callbacks that hand work on releases the queue's producer side, so the
  // consumer learns that nothing more will come.
  std::lock_guard<std::mutex> lock(mu_);
  callbacks_.on_event = nullptr;
  callbacks_.on_lost = nullptr;
  callbacks_.on_folders_changed = nullptr;
}

void InotifyWatcher::handle_batch(const char* data, std::size_t len, bool& overflow) {
  std::size_t offset = 0;
  while (offset + sizeof(struct inotify_event) <= len) {
    struct inotify_event header {};
    std::memcpy(&header, data + offset, sizeof header);
    const char* name = data + offset + sizeof header;
    offset += sizeof header + header.len;
    if (offset > len) break;

    if ((header.mask & IN_Q_OVERFLOW) != 0) {
      overflow = true;
      continue;
    }
    note_for_places(header.wd, header.mask, name, header.len);
    if ((header.mask & IN_IGNORED) != 0) {
      // The watch is gone (its folder was deleted or moved out, or the file system unmounted).
      auto it = dirs_.find(header.wd);
      if (it != dirs_.end()) {
        auto back = dir_watch_.find(it->second.native());
        if (back != dir_watch_.end() && back->second == header.wd) dir_watch_.erase(back);
        dirs_.erase(it);
      }
      continue;
    }
    if (header.len == 0) continue;  // about the watched folder itself; its parent reports it
    auto dir = dirs_.find(header.wd);
    if (dir == dirs_.end()) continue;
    const fs::path path = dir->second / std::string(name, strnlen(name, header.len));
    handle_event(header.wd, header.mask, header.cookie, path);
  }
}

void InotifyWatcher::handle_event(int /*wd*/, std::uint32_t mask, std::uint32_t cookie,
                                  const fs::path& path) {
  const bool is_dir = (mask & IN_ISDIR) != 0;
  const std::string& key = path.native();

  if ((mask & IN_CREATE) != 0) {
    if (is_dir) {
      (void)walk_tree(path, Walk::kNewTree, false);
      return;
    }
    struct stat st {};
    const bool present = lstat(path.c_str(), &st) == 0;
    if (present && !S_ISREG(st.st_mode)) {
      emit(ChangeKind::kCreate, path);  // a link or special file is never written through
    } else if (!pending_.contains(key)) {
      // Already renamed away or deleted when this event is read: still pending, so that a
      // rename hands the state on and a close reports it under the name it then has.
      if (!present) st = {};
      make_pending(path, st);
    }
    return;
  }

  if ((mask & IN_CLOSE_WRITE) != 0) {
    auto it = pending_.find(key);
    if (it == pending_.end()) {
      emit(ChangeKind::kModify, path);
      return;
    }
    pending_.erase(it);
    emit_new_file(path);
    return;
  }

  if ((mask & IN_ATTRIB) != 0) {
    // While a new file is being written its creation report is still to come.
    if (!pending_.contains(key)) emit(ChangeKind::kModify, path);
    return;
  }

  if ((mask & IN_DELETE) != 0) {
    pending_.erase(key);
    if (is_dir) forget_tree(path, false);
    emit(ChangeKind::kRemove, path);
    return;
  }

  if ((mask & IN_MOVED_FROM) != 0) {
    auto it = pending_.find(key);
    if (it != pending_.end()) {
      moved_pending_files_[cookie] = MovedPending{it->second, std::chrono::steady_clock::now()};
      pending_.erase(it);
    }
    if (is_dir) moved_dirs_[cookie] = path;
    emit(ChangeKind::kModify, path);
    return;
  }

  if ((mask & IN_MOVED_TO) != 0) {
    if (is_dir) {
      emit(ChangeKind::kModify, path);
      auto from = moved_dirs_.find(cookie);
      if (from != moved_dirs_.end()) {
        rename_tree(from->second, path);
        moved_dirs_.erase(from);
      } else {
        (void)walk_tree(path, Walk::kMovedIn, false);
      }
      return;
    }
    // A file that was replaced by the rename (a download's placeholder) is no longer new: what
    // it holds now came with the rename, reported as modify.
    pending_.erase(key);
    auto held = new_file_slots_.find(key);
    if (held != new_file_slots_.end()) {
      out_[held->second].cancelled = true;
      new_file_slots_.erase(held);
    }
    auto moved = moved_pending_files_.find(cookie);
    if (moved != moved_pending_files_.end()) {
      // Renamed while still being written: it is reported under this name once closed.
      pending_[key] = moved->second.state;
      moved_pending_files_.erase(moved);
      return;
    }
    emit(ChangeKind::kModify, path);
  }
}

void InotifyWatcher::resolve_unmatched_moves() {
  // A folder moved out of the watched trees: its watches would report under a stale name.
  for (const auto& [cookie, from] : moved_dirs_) forget_tree(from, true);
  moved_dirs_.clear();
  // A file moved out of the trees has nothing more to report; one whose IN_MOVED_TO is still
  // on its way keeps its state, so that it is reported under its new name once closed rather
  // than at once on partial content.
  const auto cutoff = std::chrono::steady_clock::now() - options_.settle_time;
  std::erase_if(moved_pending_files_,
                [&](const auto& entry) { return entry.second.moved_at < cutoff; });
}

void InotifyWatcher::sweep_pending() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<std::uint64_t, std::string>> settled;
  for (auto it = pending_.begin(); it != pending_.end();) {
    struct stat st {};
    if (lstat(it->first.c_str(), &st) != 0) {
      it = pending_.erase(it);  // its removal or rename is reported by its own event
      continue;
    }
    Pending& p = it->second;
    if (!same_time(st.st_mtim, p.mtime) || st.st_size != p.size) {
      p.mtime = st.st_mtim;  // still being written
      p.size = st.st_size;
      p.still_since = now;
    } else if (!S_ISREG(st.st_mode) || now - p.still_since >= options_.settle_time) {
      settled.emplace_back(p.order, it->first);
    }
    ++it;
  }
  std::sort(settled.begin(), settled.end());
  for (const auto& [order, key] : settled) {
    pending_.erase(key);
    emit_new_file(fs::path(key));
  }
}

void InotifyWatcher::rescan_after_overflow() {
  error(
      "the kernel's event queue overflowed and changes were lost; rescanning the watched folders");
  // Watches first, for folders made while events were lost: whatever changes after this is
  // reported again, and what changed before is for the receiver's walk to find.
  for (const fs::path& root : roots_) {
    Status st = walk_tree(root, Walk::kRescan, true);
    if (!st.ok()) error("cannot rescan " + quoted_path(root) + ": " + st.error());
  }
  if (!callbacks_.on_lost || roots_.empty()) return;
  // Every event read before the queue was last found empty was handled, so only changes after
  // that moment can be missing.
  const auto since = WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
                         std::chrono::seconds(last_drained_.tv_sec) +
                         std::chrono::nanoseconds(last_drained_.tv_nsec))) -
                     std::chrono::seconds(kRescanSlackSeconds);
  callbacks_.on_lost(LostChanges{roots_, true, since});
}

Status InotifyWatcher::walk_tree(const fs::path& root, Walk walk, bool is_root) {
  std::vector<fs::path> stack{root};
  bool first = true;
  std::size_t limit_failures = 0;
  fs::path first_limit_failure;

  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    const bool at_root = first;
    first = false;

    const int wd = add_watch(dir, is_root && at_root);
    bool fresh = true;
    if (wd < 0) {
      const int e = -wd;
      if (at_root && is_root && walk == Walk::kRegister) return make_error(os_error_text(e));
      if (e == ENOENT || e == ENOTDIR) continue;  // gone again before it could be watched
      if (e == ENOSPC) {
        if (limit_failures++ == 0) first_limit_failure = dir;
      } else {
        error("cannot watch " + quoted_path(dir) + ": " + os_error_text(e));
        if (e == EACCES) continue;  // unreadable: it cannot be listed either
      }
    } else {
      fresh = remember_watch(wd, dir);
    }

    const bool reports_new = walk == Walk::kNewTree || walk == Walk::kMovedIn;
    // Already known: an earlier walk (or this folder's own create event) reported its contents.
    if (reports_new && !fresh) continue;
    if (walk == Walk::kNewTree || (walk == Walk::kMovedIn && !at_root)) {
      emit(ChangeKind::kCreate, dir);
    }

    std::error_code ec;
    fs::directory_iterator entries(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) continue;
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
      if (ec) break;
      const fs::path& path = entries->path();
      struct stat st {};
      if (lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(path);
        continue;
      }
      switch (walk) {
        case Walk::kRegister:
          break;  // what existed before registration is not reported
        case Walk::kNewTree:
          if (!S_ISREG(st.st_mode)) {
            emit(ChangeKind::kCreate, path);
          } else if (!pending_.contains(path.native())) {
            // Possibly still being written by whoever made the folder.
            make_pending(path, st);
          }
          break;
        case Walk::kMovedIn:
          emit_new_file(path);
          // A folder of thousands moved in is checked while it is still being listed.
          if (out_.size() >= kReportsHeldAtMost) flush();
          break;
        case Walk::kRescan:
          break;  // the receiver walks for the files (on_lost)
      }
    }
  }

  if (limit_failures > 0) {
    error("inotify watch limit reached: " + std::to_string(limit_failures) + " folder(s) below " +
          quoted_path(root) + " are not watched, the first " + quoted_path(first_limit_failure) +
          ": " + os_error_text(ENOSPC));
  }
  return Status::success();
}

int InotifyWatcher::add_watch(const fs::path& dir, bool follow_link) {
  // The registered folder itself may be a link (a Downloads folder kept on another disk);
  // links below it are not followed, as in the scans.
  const std::uint32_t mask =
      kWatchMask | (follow_link ? 0U : static_cast<std::uint32_t>(IN_DONT_FOLLOW));
  const int wd = inotify_add_watch(inotify_fd_, dir.c_str(), mask);
  return wd < 0 ? -errno : wd;
}

bool InotifyWatcher::remember_watch(int wd, const fs::path& dir) {
  auto it = dirs_.find(wd);
  if (it != dirs_.end()) {
    if (it->second == dir) return false;
    auto back = dir_watch_.find(it->second.native());
    if (back != dir_watch_.end() && back->second == wd) dir_watch_.erase(back);
  }
  dirs_[wd] = dir;
  dir_watch_[dir.native()] = wd;
  return true;
}

void InotifyWatcher::forget_tree(const fs::path& dir, bool remove_watches) {
  const std::string& base = dir.native();
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    if (is_under(it->second.native(), base)) {
      if (remove_watches) inotify_rm_watch(inotify_fd_, it->first);
      dir_watch_.erase(it->second.native());
      it = dirs_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = pending_.begin(); it != pending_.end();) {
    it = is_under(it->first, base) ? pending_.erase(it) : std::next(it);
  }
}

void InotifyWatcher::rename_tree(const fs::path& from, const fs::path& to) {
  const std::string& base = from.native();
  const auto moved = [&](const std::string& old_path) {
    return fs::path(to.native() + old_path.substr(base.size()));
  };
  for (auto& [wd, path] : dirs_) {
    if (!is_under(path.native(), base)) continue;
    dir_watch_.erase(path.native());
    path = moved(path.native());
    dir_watch_[path.native()] = wd;
  }
  std::vector<std::pair<std::string, Pending>> renamed;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (is_under(it->first, base)) {
      renamed.emplace_back(moved(it->first).native(), it->second);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [key, p] : renamed) pending_[key] = p;
}

void InotifyWatcher::make_pending(const fs::path& path, const struct stat& st) {
  Pending p;
  p.mtime = st.st_mtim;
  p.size = st.st_size;
  p.still_since = std::chrono::steady_clock::now();
  p.order = next_order_++;
  pending_[path.native()] = p;
}

void InotifyWatcher::emit_new_file(const fs::path& path) {
  emit(ChangeKind::kCreate, path);
  out_.back().new_file = true;
  new_file_slots_[path.native()] = out_.size() - 1;
}

void InotifyWatcher::emit(ChangeKind kind, const fs::path& path) {
  out_.push_back(Outgoing{ChangeEvent{kind, {path}}, false, false});
}

void InotifyWatcher::flush() {
  // Whether a new file is worth reporting is decided only now, after the rest of its batch:
  // by then a rename may have replaced it or it may be gone again.
  for (Outgoing& item : out_) {
    if (item.cancelled) continue;
    if (item.new_file) {
      struct stat st {};
      const fs::path& path = item.event.paths.front();
      if (lstat(path.c_str(), &st) != 0) continue;  // gone: its removal or rename is reported
      if (S_ISREG(st.st_mode) && st.st_size == 0 &&
          !(callbacks_.wants_empty_file && callbacks_.wants_empty_file(path))) {
        continue;  // nothing to check yet; its first real write is reported as modify
      }
    }
    if (callbacks_.on_event) callbacks_.on_event(std::move(item.event));
  }
  out_.clear();
  new_file_slots_.clear();
}

void InotifyWatcher::error(const std::string& description) {
  if (callbacks_.on_error) callbacks_.on_error(description);
}

Result<std::unique_ptr<Watcher>> create_platform_watcher(WatcherCallbacks callbacks) {
  auto made = InotifyWatcher::create(std::move(callbacks));
  if (!made.ok()) return make_error(made.error());
  return std::unique_ptr<Watcher>(std::move(made).value());
}

}  // namespace halvorn
