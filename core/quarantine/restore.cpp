// Taking files out of the quarantine again: restore to where they came from, or delete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "halvorn/log.h"
#include "halvorn/text.h"
#include "quarantine/file_ops.h"
#include "quarantine/folder.h"
#include "quarantine/quarantine.h"
#include "quarantine/safe_move.h"

namespace halvorn {

namespace fs = std::filesystem;

namespace {

// How many numbered backup names a restore tries before it gives up on moving a file aside.
constexpr int kMaxBackupNumber = 9999;

Error restore_error(const std::string& name, const std::string& destination,
                    const std::string& why) {
  return make_error("Failed to restore file " + name + " to " + destination + ": " + why);
}

// Moves an existing `name` in `dir` aside under the first free backup name (report.pdf ->
// report.halvorn_backup, then .1, .2, ...), so an earlier backup is never overwritten. Returns 0,
// or the errno of the failed attempt with `tried` naming its path.
int move_aside(int dir, const fs::path& name, fs::path& tried) {
  fs::path first = name;
  first.replace_extension("halvorn_backup");
  for (int n = 0; n <= kMaxBackupNumber; ++n) {
    tried = first;
    if (n > 0) tried += "." + std::to_string(n);
    const int err = qfs::rename_no_replace_at(dir, name.native(), dir, tried.native());
    if (err != EEXIST) return err;
  }
  return EEXIST;
}

// Why an id names nothing a restore or delete from the quarantine can take.
Result<std::string> quarantine_name_of_id(DetectionRecord& record, std::int64_t id) {
  const auto entry = record.find(id);
  if (!entry)
    return make_error("No such file in quarantine: no detection has the id " + std::to_string(id));
  if (entry->state != DetectionState::kQuarantined || !entry->quarantine) {
    return make_error("No such file in quarantine: detection " + std::to_string(id) + " is " +
                      state_name(entry->state));
  }
  return entry->quarantine->name;
}

class Restorer {
 public:
  Restorer(int root_fd, DetectionRecord& record) : root_fd_(root_fd), record_(record) {}

  // `given`: the original path the page named, or null when it named the record's id.
  Status restore(const std::string& name, const std::string* given) {
    if (Status valid = validate_quarantine_name(name); !valid) return valid;
    const fs::path source = quarantine_root() / name;
    const auto entry = record_.in_quarantine(name);
    struct stat st {};
    if (root_fd_ < 0 || ::fstatat(root_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      log_err("quarantine file does not exist for restore: " + quoted_path(source));
      if (entry) log_record_failure(record_.leave_quarantine(entry->id, DetectionState::kGone));
      return Status::success();
    }
    if (entry) return restore_recorded(name, given, *entry);
    return restore_unrecorded(name, given);
  }

 private:
  // The core's record decides where the file goes: the page's text may be lossy or, from a
  // compromised page, anywhere at all.
  Status restore_recorded(const std::string& name, const std::string* given,
                          const DetectionEntry& e) {
    const std::string shown = e.path_text;
    const auto dest_name = qfs::final_component(e.path);
    if (!dest_name) return restore_error(name, shown, "the recorded path has no name");
    if (given != nullptr && *given != shown && *given != e.path) {
      log_err("restoring " + name + " to its recorded original path " + quoted_bytes(e.path) +
              ", not to " + quoted_bytes(*given));
    }
    const std::string& folder = e.quarantine->real_folder;
    qfs::Fd dir;
    if (int err = qfs::open_folder_no_links(folder, true, &dir)) {
      if (err == ELOOP || err == ENOTDIR) {
        return restore_error(name, shown,
                             "the folder " + path_text(folder) +
                                 " is no longer the folder the file came from (a link or a file "
                                 "has taken its place); nothing was moved");
      }
      return restore_error(name, shown, os_error_text(err));
    }
    // Set-id bits are never given back: a file that held them was a threat.
    const auto mode =
        e.quarantine->mode ? std::optional<mode_t>(*e.quarantine->mode & 0777) : std::nullopt;
    Status moved = move_back(name, dir.get(), *dest_name, fs::path(folder), shown, mode);
    if (moved) log_record_failure(record_.leave_quarantine(e.id, DetectionState::kRestored));
    return moved;
  }

  // Files quarantined before the record existed (or whose record was lost) go back only to an
  // absolute path that ends in their own name and holds no link: the page cannot plant one
  // anywhere under any name, nor through a link it placed.
  Status restore_unrecorded(const std::string& name, const std::string* given) {
    if (given == nullptr) return restore_error(name, "?", "the file has no record");
    if (qfs::final_component(*given) != name) {
      return restore_error(name, *given,
                           "a file without a record can only go back to a path ending in its own "
                           "name");
    }
    const auto split = qfs::split_folder_and_name(*given);
    if (!split || split->first.front() != '/') {
      return restore_error(name, *given,
                           "a file without a record can only go back to an absolute path");
    }
    qfs::Fd dir;
    if (int err = qfs::open_folder_no_links(split->first, true, &dir)) {
      if (err == ELOOP || err == EINVAL) {
        return restore_error(name, *given,
                             "the way to " + path_text(split->first) +
                                 " passes through a link (or \"..\"); a file without a record "
                                 "goes back only along a path without links");
      }
      log_err("failed to create dest parent dir " + quoted_path(split->first) + ": " +
              os_error_text(err));
      return restore_error(name, *given, os_error_text(err));
    }
    return move_back(name, dir.get(), split->second, fs::path(split->first), *given, std::nullopt);
  }

  // `mode`: the permission bits it gets back; nothing keeps those it has in quarantine.
  Status move_back(const std::string& name, int dir, const std::string& dest_name,
                   const fs::path& shown_folder, const std::string& shown,
                   std::optional<mode_t> mode) {
    qfs::reach_move_step(qfs::MoveStep::kFolderOpened);
    const fs::path source = quarantine_root() / name;
    const fs::path destination = shown_folder / dest_name;
    qfs::OpenFile file;
    if (int err = qfs::open_regular_no_follow(root_fd_, name, &file.fd, &file.st)) {
      return restore_error(name, shown, os_error_text(err));
    }
    qfs::reach_move_step(qfs::MoveStep::kFileOpened);
    if (Status aside = make_room(dir, dest_name, shown_folder, name, shown); !aside) return aside;
    const qfs::MoveResult moved = qfs::move_open_file(root_fd_, name, file, dir, dest_name,
                                                      mode.value_or(file.st.st_mode & 07777));
    if (moved.rename_err != 0) {
      log_err("restore rename failed (" + quoted_path(source) + " -> " + quoted_path(destination) +
              "): " + os_error_text(moved.rename_err) + ", trying copy+delete");
    }
    if (moved.replaced) {
      return restore_error(name, shown,
                           "the file was replaced while it was being moved; nothing was moved");
    }
    if (moved.err != 0) {
      if (moved.rename_err != 0) {
        log_err("restore copy+delete also failed for " + quoted_path(source) + ": " +
                os_error_text(moved.err));
      }
      return restore_error(name, shown, os_error_text(moved.err));
    }
    if (moved.rename_err == 0) {
      log_out("Restored file: " + quoted_path(source) + " -> " + quoted_path(destination));
    }
    return Status::success();
  }

  // A file (or a dangling link) on the destination is moved aside rather than replaced.
  Status make_room(int dir, const fs::path& name, const fs::path& shown_folder,
                   const std::string& file_name, const std::string& shown) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Status::success();
    fs::path backup;
    if (int err = move_aside(dir, name, backup)) {
      log_err("failed to backup existing file before restore (" + quoted_path(shown_folder / name) +
              " -> " + quoted_path(shown_folder / backup) + "): " + os_error_text(err));
      // Both files stay where they are and the quarantine keeps this one.
      return restore_error(file_name, shown, os_error_text(err));
    }
    return Status::success();
  }

  int root_fd_;
  DetectionRecord& record_;
};

Status delete_names(const std::vector<std::string>& names, DetectionRecord& record, int root_fd) {
  for (const auto& name : names) {
    if (Status valid = validate_quarantine_name(name); !valid) return valid;
    const fs::path path = quarantine_root() / name;
    const auto entry = record.in_quarantine(name);
    struct stat st {};
    if (root_fd < 0 || ::fstatat(root_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      log_err("quarantine file does not exist for delete: " + quoted_path(path));
      if (entry) log_record_failure(record.leave_quarantine(entry->id, DetectionState::kGone));
      continue;
    }
    if (::unlinkat(root_fd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
      const int err = errno;
      log_err("failed to delete quarantine file " + quoted_path(path) + ": " + os_error_text(err));
      return make_error("Failed to delete quarantine file " + name + ": " + os_error_text(err));
    }
    if (entry) log_record_failure(record.leave_quarantine(entry->id, DetectionState::kDeleted));
    log_out("Deleted quarantine file: " + quoted_path(path));
  }
  return Status::success();
}

}  // namespace

Status restore_from_quarantine(DetectionRecord& record, const std::vector<RestoreItem>& items) {
  std::lock_guard<std::mutex> lock(quarantine_lock());
  take_in_earlier_quarantine_index(record);
  qfs::Fd root;
  open_quarantine_root(false, &root);  // without the folder every item is simply not there
  Restorer restorer(root.get(), record);
  for (const auto& item : items) {
    if (Status done = restorer.restore(item.file_name, &item.original_path); !done) return done;
  }
  return Status::success();
}

Status restore_from_quarantine(DetectionRecord& record, const std::vector<std::int64_t>& ids) {
  std::lock_guard<std::mutex> lock(quarantine_lock());
  take_in_earlier_quarantine_index(record);
  qfs::Fd root;
  open_quarantine_root(false, &root);
  Restorer restorer(root.get(), record);
  for (const std::int64_t id : ids) {
    auto name = quarantine_name_of_id(record, id);
    if (!name) return make_error(name.error());
    if (Status done = restorer.restore(*name, nullptr); !done) return done;
  }
  return Status::success();
}

Status delete_quarantine_files(DetectionRecord& record,
                               const std::vector<std::string>& file_names) {
  std::lock_guard<std::mutex> lock(quarantine_lock());
  take_in_earlier_quarantine_index(record);
  qfs::Fd root;
  open_quarantine_root(false, &root);
  return delete_names(file_names, record, root.get());
}

Status delete_quarantine_files(DetectionRecord& record, const std::vector<std::int64_t>& ids) {
  std::lock_guard<std::mutex> lock(quarantine_lock());
  take_in_earlier_quarantine_index(record);
  qfs::Fd root;
  open_quarantine_root(false, &root);
  for (const std::int64_t id : ids) {
    auto name = quarantine_name_of_id(record, id);
    if (!name) return make_error(name.error());
    if (Status done = delete_names({*name}, record, root.get()); !done) return done;
  }
  return Status::success();
}

}  // namespace halvorn
