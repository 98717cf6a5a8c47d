#include "quarantine/quarantine.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "common/paths.h"
#include "common/store_file.h"
#include "detection/hashing.h"
#include "halvorn/log.h"
#include "halvorn/text.h"
#include "quarantine/file_ops.h"
#include "quarantine/index.h"

namespace halvorn {

namespace fs = std::filesystem;

namespace {

// How many numbered names a quarantine tries before it gives up on a name.
constexpr int kMaxNameNumber = 9999;
// Extensions longer than this are treated as part of the name when shortening it.
constexpr size_t kLongestKeptExtension = 32;

using Kind = QuarantineOutcome::Kind;

QuarantineOutcome not_attempted(const std::string& path) {
  return {path, Kind::kNotAttempted, {}, {}};
}

// The given folder's entries whose name, read as lossy UTF-8, is `text`: the page only ever saw
// names in that form.
std::vector<std::string> entries_shown_as(int dir_fd, const std::string& text) {
  std::vector<std::string> found;
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return found;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return found;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && lossy_utf8(name) == text) found.push_back(name);
  }
  ::closedir(dir);
  return found;
}

std::string kind_of_file(mode_t mode) {
  if (S_ISDIR(mode)) return "folder";
  if (S_ISLNK(mode)) return "symbolic link";
  return "device or other special file";
}

std::string absolute_folder(const std::string& folder) {
  if (!folder.empty() && folder.front() == '/') return folder;
  std::error_code ec;
  return fs::absolute(folder, ec).lexically_normal().native();
}

std::string join(const std::string& folder, const std::string& name) {
  return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

class EntryMover {
 public:
  EntryMover(int root_fd, QuarantineIndex& index) : root_fd_(root_fd), index_(index) {}

  QuarantineOutcome move(const std::string& entry, const std::string& detection_name) {
    out_ = not_attempted(entry);
    entry_ = entry;
    if (entry.find('\0') != std::string::npos) return missing();
    const auto split = qfs::split_folder_and_name(entry);
    if (!split) {
      struct stat st {};
      return qfs::lstat_path(entry, &st) == 0 ? not_regular(st.st_mode) : missing();
    }
    std::string real;
    if (int err = qfs::real_folder(split->first, &real)) {
      return err == ENOENT || err == ENOTDIR ? missing() : skipped(os_error_text(err));
    }
    qfs::Fd dir;
    if (int err = qfs::open_folder_no_links(real, false, &dir)) return skipped(os_error_text(err));

    std::string name = split->second;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return skipped(os_error_text(errno));
      // A name that is not UTF-8 reaches the page with U+FFFD in it; find what it stands for.
      const auto found = entries_shown_as(dir.get(), name);
      if (found.empty()) return missing();
      if (found.size() > 1) {
        return skipped("several files in this folder are shown under this name; none was moved");
      }
      name = found.front();
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return missing();
    }
    if (!S_ISREG(st.st_mode)) return not_regular(st.st_mode);

    const std::string original = join(absolute_folder(split->first), name);
    std::string qname;
    if (int err = move_in(dir.get(), name, qname)) {
      out_.kind = Kind::kFailed;
      out_.text = "Failed to quarantine file " + entry + ": " + os_error_text(err);
      return out_;
    }
    // Nothing runs from the quarantine, and the folder is the owner's alone.
    ::fchmodat(root_fd_, qname.c_str(), st.st_mode & 0666, 0);
    const auto digest = sha256_of_file(quarantine_root() / qname);
    index_.put(qname, QuarantineRecord{original, real, digest.value_or(""), detection_name,
                                       rfc3339_utc(std::chrono::system_clock::now()),
                                       static_cast<unsigned>(st.st_mode & 07777)});
    log_out("Quarantined file: " + quoted_bytes(original) + " -> " +
            quoted_path(quarantine_root() / qname));
    out_.kind = Kind::kMoved;
    out_.quarantine_name = qname;
    return out_;
  }

 private:
  // Moves `name` under the first free quarantine name; never replaces a file there.
  int move_in(int dir, const std::string& name, std::string& qname) {
    const std::string base = quarantine_name_of(name);
    bool copying = false;
    int err = EEXIST;
    for (int n = 1; n <= kMaxNameNumber && err == EEXIST; ++n) {
      qname = numbered_quarantine_name(base, n);
      if (!copying) {
        err = qfs::rename_no_replace_at(dir, name, root_fd_, qname);
        if (err != 0 && err != EEXIST) {
          log_err("rename failed: " + os_error_text(err) + ", trying copy+delete");
          copying = true;
        }
      }
      if (copying) err = qfs::copy_then_delete_at(dir, name, root_fd_, qname);
    }
    return err;
  }

  QuarantineOutcome missing() {
    log_err("File does not exist, skipping: " + entry_);
    out_.kind = Kind::kMissing;
    return out_;
  }
  QuarantineOutcome skipped(const std::string& reason) {
    log_err("Cannot quarantine (" + reason + "), skipping: " + entry_);
    out_.kind = Kind::kSkipped;
    out_.text = reason;
    return out_;
  }
  QuarantineOutcome not_regular(mode_t mode) {
    return skipped("not a regular file but a " + kind_of_file(mode));
  }

  int root_fd_;
  QuarantineIndex& index_;
  std::string entry_;
  QuarantineOutcome out_;
};

}  // namespace

fs::path quarantine_root() {
  return halvorn_dir() / "Quarantine";
}

Status validate_quarantine_name(const std::string& name) {
  // A "/" would reach another folder or, as in "name/." or "name/", resolve through a link; a
  // NUL would cut the name short at the system call and reach a different file.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return make_error("Invalid quarantine file name");
  }
  return Status::success();
}

std::string quarantine_name_of(const fs::path& former_path) {
  const auto name = qfs::final_component(former_path.native());
  return name ? lossy_utf8(*name) : "unknown";
}

std::string numbered_quarantine_name(const std::string& name, int n) {
  std::string stem = name;
  std::string extension;
  if (const auto dot = name.rfind('.');
      dot != std::string::npos && dot > 0 && name.size() - dot <= kLongestKeptExtension) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  const std::string number = n > 1 ? " (" + std::to_string(n) + ")" : "";
  const size_t room = NAME_MAX - number.size() - extension.size();
  if (stem.size() > room) {
    size_t cut = room;
    // Never cut a UTF-8 sequence in half.
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return stem + number + extension;
}

OrderedJson to_json(const std::vector<QuarantineOutcome>& outcomes) {
  OrderedJson list = OrderedJson::array();
  for (const auto& o : outcomes) {
    OrderedJson e = {{"path", o.path}};
    switch (o.kind) {
      case Kind::kMoved:
        e["status"] = "moved";
        e["quarantineName"] = o.quarantine_name;
        break;
      case Kind::kMissing:
        e["status"] = "missing";
        break;
      case Kind::kSkipped:
        e["status"] = "skipped";
        e["reason"] = o.text;
        break;
      case Kind::kFailed:
        e["status"] = "failed";
        e["error"] = o.text;
        break;
      case Kind::kNotAttempted:
        e["status"] = "notAttempted";
        break;
    }
    list.push_back(std::move(e));
  }
  return list;
}

Result<std::vector<QuarantineOutcome>> quarantine_files(
    const std::vector<std::string>& paths, const std::vector<std::string>& detection_names) {
  std::lock_guard<std::mutex> lock(quarantine_lock());
  std::vector<QuarantineOutcome> outcomes;
  qfs::Fd root;
  if (int err = open_quarantine_root(true, &root)) {
    const std::string text = "Failed to create quarantine directory: " + os_error_text(err);
    if (paths.empty()) return make_error(text);
    outcomes.push_back({paths.front(), Kind::kFailed, {}, text});
    for (size_t i = 1; i < paths.size(); ++i) outcomes.push_back(not_attempted(paths[i]));
    return outcomes;
  }
  auto index = QuarantineIndex::load();
  index.drop_missing(root.get());
  EntryMover mover(root.get(), index);
  bool stopped = false;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (stopped) {
      outcomes.push_back(not_attempted(paths[i]));
      continue;
    }
    outcomes.push_back(mover.move(paths[i], i < detection_names.size() ? detection_names[i] : ""));
    stopped = outcomes.back().kind == Kind::kFailed;
  }
  index.save_if_changed();
  return outcomes;
}

Result<QuarantinedFile> quarantined_file(const std::string& name) {
  if (Status valid = validate_quarantine_name(name); !valid) return make_error(valid.error());
  std::lock_guard<std::mutex> lock(quarantine_lock());
  struct stat st {};
  const fs::path path = quarantine_root() / name;
  if (qfs::lstat_path(path, &st) != 0 || !S_ISREG(st.st_mode)) {
    return make_error("No such file in quarantine: " + name);
  }
  const auto index = QuarantineIndex::load();
  QuarantinedFile file;
  if (const auto* record = index.find(name)) {
    file.sha256 = record->sha256;
    file.original_path = path_text(record->original_path);
  }
  if (file.sha256.empty()) {
    auto digest = sha256_of_file(path);
    if (!digest) return make_error("Failed to read quarantined file " + name);
    file.sha256 = *digest;
  }
  return file;
}

}  // namespace halvorn
