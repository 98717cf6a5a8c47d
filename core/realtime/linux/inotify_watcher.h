#pragma once
// The Linux watcher: inotify gives one watch per folder, so this backend keeps a watch on every
// folder below each registered one and turns the kernel's low-level events into the watcher
// contract of watcher.h on a reader thread of its own.
//
// How kernel events become change events:
// - IN_CREATE of a file does not report it at once: the file is remembered as "being written"
//   and reported as create when the writer closes it (IN_CLOSE_WRITE), so it is checked on its
//   whole content and the close that follows a creation does not count as a second change.
//   Files that never see such a close (created before their folder's watch existed, made by
//   link() or opened read-only) are reported once their size and time stamp have been still for
//   `settle_time`. A new file that is still empty when it would be reported holds nothing to
//   check and is left out (unless `wants_empty_file` asks for it): reporting it would make its
//   real content, which often arrives by a rename within the next two seconds (a download's
//   placeholder), look like a repeat of a check already made. Its first real write is then
//   reported as modify. The decision is taken after the rest of the same read of events, so a
//   rename over the file or its removal in that read withdraws the report.
// - IN_CLOSE_WRITE of any other file: modify. IN_ATTRIB: modify (not while the file is still
//   being written). IN_DELETE: remove.
// - IN_MOVED_FROM / IN_MOVED_TO: modify, one event for each path. A file renamed while still
//   being written is reported under its new name when it is closed, also when the two events
//   come in different reads (the kernel queues them one after the other, and the reader may
//   drain the queue in between).
// - Folders: IN_CREATE or an IN_MOVED_TO from outside gets the folder a watch at once, then its
//   contents are listed; what is found is reported as created (files still being written are
//   reported when closed, as above). A folder renamed inside the tree keeps its watches, which
//   follow the new name; one moved out of the tree loses them.
// - IN_Q_OVERFLOW: the kernel dropped events. It is reported as an error, then every watched
//   tree is walked once to add missing watches, and on_lost names the watched folders with the
//   moment the reader last found the kernel queue empty (less a slack for coarse file times):
//   the files changed since are for the receiver to check. Listing them here instead would
//   hold every changed file of a storm in memory at once.
// - Places (watch_place, inotify_places.cpp): the nearest folder that exists above a kept folder
//   gets a watch for entries made, removed or renamed; one under the name on the way to the
//   kept folder, the loss of such a watch, or the loss of a registered folder's own watch calls
//   on_folders_changed once the read is handled.
// IN_MODIFY is not subscribed: a change is reported once, when its writer closes the file,
// rather than once per write() call.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "realtime/watcher.h"

namespace halvorn {

class InotifyWatcher final : public Watcher {
 public:
  struct Options {
    // How long a created file that saw no close must stay unchanged before it is reported.
    std::chrono::milliseconds settle_time{1000};
    // How often such files are looked at.
    std::chrono::milliseconds sweep_interval{250};
  };

  static Result<std::unique_ptr<InotifyWatcher>> create(WatcherCallbacks callbacks,
                                                        Options options);
  static Result<std::unique_ptr<InotifyWatcher>> create(WatcherCallbacks callbacks) {
    return create(std::move(callbacks), Options{});
  }
  ~InotifyWatcher() override;
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  Status watch_recursive(const std::filesystem::path& folder) override;
  bool watching(const std::filesystem::path& folder) const override;
  void watch_place(const std::filesystem::path& folder) override;

  // Number of folders with a watch (for tests and the bench).
  std::size_t watched_folder_count() const;

 private:
  enum class Walk { kRegister, kNewTree, kMovedIn, kRescan };
  struct Pending {
    struct timespec mtime {};
    off_t size = 0;
    std::chrono::steady_clock::time_point still_since;
    std::uint64_t order = 0;  // files that settle together are reported in creation order
  };

  InotifyWatcher(int inotify_fd, int wake_fd, WatcherCallbacks callbacks, Options options);

  void run();
  void handle_batch(const char* data, std::size_t len, bool& overflow);
  void handle_event(int wd, std::uint32_t mask, std::uint32_t cookie,
                    const std::filesystem::path& path);
  // Ends the moves whose second half did not come: folders at once, files being written once
  // `settle_time` has passed (the two events of a rename can arrive in different reads).
  void resolve_unmatched_moves();
  void sweep_pending();
  void rescan_after_overflow();
  // Notes what a read's event means for the places and registered folders; caller holds mu_.
  void note_for_places(int wd, std::uint32_t mask, const char* name, std::size_t len);
  // Calls on_folders_changed if a note was taken since the last call; caller holds mu_.
  void tell_folders_changed();

  // Walks `root` adding watches; what it reports depends on `walk`. Caller holds mu_.
  Status walk_tree(const std::filesystem::path& root, Walk walk, bool is_root);
  // Returns the watch descriptor, or -errno.
  int add_watch(const std::filesystem::path& dir, bool follow_link);
  bool remember_watch(int wd, const std::filesystem::path& dir);
  void forget_tree(const std::filesystem::path& dir, bool remove_watches);
  void rename_tree(const std::filesystem::path& from, const std::filesystem::path& to);
  void make_pending(const std::filesystem::path& path, const struct stat& st);

  // Reports go out in order at the end of each batch (flush), so a later event of the same
  // batch can still withdraw a new file's report.
  void emit(ChangeKind kind, const std::filesystem::path& path);
  void emit_new_file(const std::filesystem::path& path);
  void flush();
  void error(const std::string& description);

  const int inotify_fd_;
  const int wake_fd_;
  WatcherCallbacks callbacks_;
  const Options options_;

  mutable std::mutex mu_;
  std::unordered_map<int, std::filesystem::path> dirs_;  // watch -> folder
  std::unordered_map<std::string, int> dir_watch_;       // folder -> watch
  std::vector<std::filesystem::path> roots_;
  std::unordered_map<std::string, Pending> pending_;  // created, not yet reported
  std::unordered_map<std::uint32_t, std::filesystem::path> moved_dirs_;  // cookie -> old path
  struct MovedPending {
    Pending state;
    std::chrono::steady_clock::time_point moved_at;
  };
  // cookie -> the state of a file renamed while being written, until its IN_MOVED_TO comes.
  std::unordered_map<std::uint32_t, MovedPending> moved_pending_files_;
  std::uint64_t next_order_ = 0;
  struct Place {
    std::filesystem::path dir;
    std::vector<std::string> names;  // the entries on the way to kept folders
  };
  std::unordered_map<int, Place> places_;  // watch -> place
  bool folders_changed_ = false;
  struct timespec last_drained_ {};  // wall time when the kernel queue was last seen empty
  struct Outgoing {
    ChangeEvent event;
    bool new_file = false;  // reported only if present and not empty (see flush)
    bool cancelled = false;
  };
  std::vector<Outgoing> out_;
  std::unordered_map<std::string, std::size_t> new_file_slots_;  // path -> index in out_

  std::thread reader_;

  friend struct InotifyWatcherProbe;  // tests feed it reads the kernel cannot be made to split
};

}  // namespace halvorn
