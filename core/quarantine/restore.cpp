// Taking files out of the quarantine again: restore to where they came from, or delete.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "halvorn/log.h"
#include "halvorn/text.h"
#include "quarantine/file_ops.h"
#include "quarantine/index.h"
#include "quarantine/quarantine.h"

namespace halvorn {

namespace fs = std::filesystem;

namespace {

// How many numbered backup names a restore tries before it gives up on moving a file aside.
constexpr int kMaxBackupNumber = 9999;

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return qfs::lstat_path(path, &st) == 0;
}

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

class Restorer {
 public:
  Restorer(int root_fd, QuarantineIndex& index) : root_fd_(root_fd), index_(index) {}

  Status restore(const RestoreItem& item) {
    if (Status valid = validate_quarantine_name(item.file_name); !valid) return valid;
    const fs::path source = quarantine_root() / item.file_name;
    if (!exists_no_follow(source)) {
      log_err("quarantine file does not exist for restore: " + quoted_path(source));
      index_.erase(item.file_name);
      return Status::success();
    }
    const QuarantineRecord* record = index_.find(item.file_name);
    Status status = record != nullptr ? restore_recorded(item, *record) : restore_older(item);
    if (status) index_.erase(item.file_name);
    return status;
  }

 private:
  // The core's record decides where the file goes: the page's text may be lossy or, from a
  // compromised page, anywhere at all.
  Status restore_recorded(const RestoreItem& item, const QuarantineRecord& record) {
    const std::string shown = path_text(record.original_path);
    const auto dest_name = qfs::final_component(record.original_path);
    if (!dest_name) return restore_error(item.file_name, shown, "the recorded path has no name");
    if (item.original_path != shown) {
      log_err("restoring " + item.file_name + " to its recorded original path " +
              quoted_bytes(record.original_path) + ", not to " + quoted_bytes(item.original_path));
    }
    qfs::Fd dir;
    if (int err = qfs::open_folder_no_links(record.real_folder, true, &dir)) {
      if (err == ELOOP || err == ENOTDIR) {
        return restore_error(item.file_name, shown,
                             "the folder " + path_text(record.real_folder) +
                                 " is no longer the folder the file came from (a link or a file "
                                 "has taken its place); nothing was moved");
      }
      return restore_error(item.file_name, shown, os_error_text(err));
    }
    const fs::path shown_folder = fs::path(record.real_folder);
    if (Status aside = make_room(dir.get(), *dest_name, shown_folder, item.file_name, shown);
        !aside) {
      return aside;
    }
    if (record.mode) ::fchmodat(root_fd_, item.file_name.c_str(), *record.mode, 0);
    const fs::path source = quarantine_root() / item.file_name;
    const fs::path destination = shown_folder / *dest_name;
    const int err = qfs::rename_no_replace_at(root_fd_, item.file_name, dir.get(), *dest_name);
    if (err == 0) {
      log_out("Restored file: " + quoted_path(source) + " -> " + quoted_path(destination));
      return Status::success();
    }
    log_err("restore rename failed (" + quoted_path(source) + " -> " + quoted_path(destination) +
            "): " + os_error_text(err) + ", trying copy+delete");
    if (int copy_err = qfs::copy_then_delete_at(root_fd_, item.file_name, dir.get(), *dest_name)) {
      log_err("restore copy+delete also failed for " + quoted_path(source) + ": " +
              os_error_text(copy_err));
      if (record.mode) ::fchmodat(root_fd_, item.file_name.c_str(), *record.mode & 0666, 0);
      return restore_error(item.file_name, shown, os_error_text(copy_err));
    }
    return Status::success();
  }

  // Files quarantined before the index existed (or whose record was lost) go back only to a
  // path that ends in their own name, so the page cannot plant one anywhere under any name.
  Status restore_older(const RestoreItem& item) {
    if (qfs::final_component(item.original_path) != item.file_name) {
      return restore_error(item.file_name, item.original_path,
                           "a file without a record can only go back to a path ending in its own "
                           "name");
    }
    const fs::path source = quarantine_root() / item.file_name;
    const fs::path destination(item.original_path);
    if (const fs::path parent = destination.parent_path(); !parent.empty()) {
      if (int err = qfs::create_folders(parent)) {
        log_err("failed to create dest parent dir " + quoted_path(parent) + ": " +
                os_error_text(err));
      }
    }
    if (Status aside = make_room(AT_FDCWD, destination, {}, item.file_name, item.original_path);
        !aside) {
      return aside;
    }
    const int err = qfs::rename_no_replace(source, destination);
    if (err == 0) {
      log_out("Restored file: " + quoted_path(source) + " -> " + quoted_path(destination));
      return Status::success();
    }
    log_err("restore rename failed (" + quoted_path(source) + " -> " + quoted_path(destination) +
            "): " + os_error_text(err) + ", trying copy+delete");
    if (int copy_err = qfs::copy_then_delete(source, destination)) {
      log_err("restore copy+delete also failed for " + quoted_path(source) + ": " +
              os_error_text(copy_err));
      return restore_error(item.file_name, item.original_path, os_error_text(copy_err));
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
      // Both files stay where they are and the interface keeps its entry for this one.
      return restore_error(file_name, shown, os_error_text(err));
    }
    return Status::success();
  }

  int root_fd_;
  QuarantineIndex& index_;
};

}  // namespace

Status restore_from_quarantine(const std::vector<RestoreItem>& items) {
  std::lock_guard<std::mutex> lock(quarantine_lock());
  qfs::Fd root;
  open_quarantine_root(false, &root);  // without the folder every item is simply not there
  auto index = QuarantineIndex::load();
  index.drop_missing(root.get());
  Restorer restorer(root.get(), index);
  Status status = Status::success();
  for (const auto& item : items) {
    status = restorer.restore(item);
    if (!status) break;
  }
  index.save_if_changed();
  return status;
}

Status delete_quarantine_files(const std::vector<std::string>& file_names) {
  std::lock_guard<std::mutex> lock(quarantine_lock());
  auto index = QuarantineIndex::load();
  const fs::path root = quarantine_root();
  Status status = Status::success();
  for (const auto& name : file_names) {
    if (status = validate_quarantine_name(name); !status) break;
    const fs::path path = root / name;
    if (!exists_no_follow(path)) {
      log_err("quarantine file does not exist for delete: " + quoted_path(path));
      index.erase(name);
      continue;
    }
    if (int err = qfs::remove_entry(path)) {
      log_err("failed to delete quarantine file " + quoted_path(path) + ": " + os_error_text(err));
      status = make_error("Failed to delete quarantine file " + name + ": " + os_error_text(err));
      break;
    }
    index.erase(name);
    log_out("Deleted quarantine file: " + quoted_path(path));
  }
  index.save_if_changed();
  return status;
}

Status delete_files(const std::vector<std::string>& paths) {
  std::lock_guard<std::mutex> lock(quarantine_lock());
  auto index = QuarantineIndex::load();
  const fs::path root = quarantine_root();
  Status status = Status::success();
  for (const auto& entry : paths) {
    // The index knows which quarantined files came from this path; a name it records for
    // another path is someone else's file.
    std::vector<std::string> names;
    for (const auto& [name, record] : index.records()) {
      if (record.original_path == entry || path_text(record.original_path) == entry) {
        names.push_back(name);
      }
    }
    if (names.empty()) {
      const auto name = qfs::final_component(entry);
      if (!name) {
        // Without a name there is no quarantined copy to look for, and the path itself is never
        // touched.
        log_err("no file name in path, nothing to delete: " + quoted_bytes(entry));
        continue;
      }
      if (index.find(*name) == nullptr) names.push_back(*name);
    }
    for (const auto& name : names) {
      const fs::path path = root / name;
      if (!exists_no_follow(path)) continue;
      log_out("Deleting quarantine file: " + quoted_path(path));
      if (int err = qfs::remove_entry(path)) {
        status = make_error("Failed to delete file: " + os_error_text(err));
        break;
      }
      index.erase(name);
    }
    if (!status) break;
  }
  index.save_if_changed();
  return status;
}

}  // namespace halvorn
