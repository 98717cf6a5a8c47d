/*
 * Takes detected files out of their place, either into the quarantine folder or for good, and
 * reports what that folder holds. act_on() runs a request under quarantine_lock() and lets one
 * DetectionMover handle the files in order until one fails. The mover looks up the detection,
 * opens folder and file by descriptor, compares the content with the recorded digest and moves
 * that same open file; a move or deletion reaches the record only after the disk. Deleting an open
 * detection uses the same move, then unlinks the file. Listing compares record and folder and
 * closes entries whose file has gone.
 */
#include "quarantine/quarantine.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include "common/paths.h"
#include "detection/hashing.h"
#include "halvorn/log.h"
#include "halvorn/text.h"
#include "quarantine/file_ops.h"
#include "quarantine/folder.h"
#include "quarantine/safe_move.h"

namespace halvorn {

namespace fs = std::filesystem;

namespace {

// How many numbered names a quarantine tries before it gives up on a name.
constexpr int kMaxNameNumber = 9999;
// Extensions longer than this are treated as part of the name when shortening it.
constexpr size_t kLongestKeptExtension = 32;
constexpr std::size_t kHashBuffer = 1 << 16;

using Kind = QuarantineOutcome::Kind;

QuarantineOutcome not_attempted(const FileRef& ref) {
  return {ref.path, ref.id, Kind::kNotAttempted, {}, {}};
}

// Called only for the two errors that mean something other than a regular file: EISDIR gives
// "folder", ENOTSUP the other text.
std::string kind_of_file(int err) {
  return err == EISDIR ? "folder" : "device or other special file";
}

// Why a detection that is not open is not acted on as one.
std::string not_open_reason(DetectionState state) {
  switch (state) {
    case DetectionState::kQuarantined:
      return "this threat is already in quarantine";
    case DetectionState::kAllowed:
      return "this file was allowed; it is no longer treated as a threat";
    case DetectionState::kGone:
      return "this file is no longer on disk";
    case DetectionState::kRestored:
      return "this file was restored from quarantine; only a new detection of it can be acted on";
    case DetectionState::kDeleted:
      return "this file was deleted";
    case DetectionState::kOpen:
      break;
  }
  return "this detection is not waiting for action";
}

constexpr const char* kNotFound =
    "Halvorn Antivirus did not report a threat at this path; it only acts on files it found";
// Path text can be lossy, so files whose names differ only in bytes that are not UTF-8 may be
// shown alike; only the id tells them apart.
constexpr const char* kSeveral =
    "several threats are shown under this name; each is acted on by its record id";

// Moves, or deletes for good, what the page names after checking it against the record.
class DetectionMover {
 public:
  DetectionMover(int root_fd, DetectionRecord& record, bool deleting)
      : root_fd_(root_fd), record_(record), deleting_(deleting) {}

  // Settles which detection `ref` means, then hands over to move() or delete_quarantined(). out_
  // and entry_ are reset first, so one mover serves a whole list. With a path, an open detection
  // is looked for first and a quarantined one only when none is open, so a new threat at a path
  // comes before older copies taken from it.
  QuarantineOutcome act(const FileRef& ref) {
    out_ = not_attempted(ref);
    entry_ = ref.id ? "detection " + std::to_string(*ref.id) : ref.path;
    std::optional<DetectionEntry> found;
    if (ref.id) {
      found = record_.find(*ref.id);
      if (!found) return refused("no detection has this id");
      out_.path = found->path_text;
      if (deleting_ && found->state == DetectionState::kQuarantined) {
        return delete_quarantined({*found});
      }
      if (found->state != DetectionState::kOpen) return refused(not_open_reason(found->state));
    } else {
      auto open = record_.open_at(ref.path);
      if (open.size() > 1) return refused(kSeveral);
      if (open.size() == 1) {
        found = std::move(open.front());
      } else if (auto quarantined = record_.quarantined_from(ref.path); !quarantined.empty()) {
        if (deleting_) return delete_quarantined(quarantined);
        out_.id = quarantined.front().id;
        return refused(not_open_reason(DetectionState::kQuarantined));
      }
      if (!found) return refused(kNotFound);
    }
    // Set before move(), so that a refusal, skip or failure by path also tells the page which
    // detection it concerns.
    out_.id = found->id;
    return move(*found);
  }

 private:
  QuarantineOutcome move(const DetectionEntry& d) {
    if (d.sha256.empty()) {
      return refused(
          "the file could not be read when it was found, so what it holds cannot be "
          "confirmed; scan it again");
    }
    const auto split = qfs::split_folder_and_name(d.path);
    if (!split || split->first.front() != '/') return refused("the recorded path has no file name");
    const std::string& name = split->second;
    std::string real;
    // Links in the recorded path are resolved here, and the result is opened below without
    // following any. A folder swapped for a link between the two steps shows up as ELOOP or
    // ENOTDIR instead of leading the move elsewhere.
    if (int err = qfs::real_folder(split->first, &real)) {
      return err == ENOENT || err == ENOTDIR ? missing(d) : skipped(os_error_text(err));
    }
    qfs::Fd dir;
    if (int err = qfs::open_folder_no_links(real, false, &dir)) {
      if (err == ENOENT) return missing(d);
      if (err == ELOOP || err == ENOTDIR) {
        return skipped("a folder on its path was replaced while it was opened; nothing was moved");
      }
      return skipped(os_error_text(err));
    }
    qfs::reach_move_step(qfs::MoveStep::kFolderOpened);

    qfs::OpenFile file;
    if (int err = qfs::open_regular_no_follow(dir.get(), name, &file.fd, &file.st)) {
      if (err == ENOENT) return missing(d);
      if (err == ELOOP)
        return skipped("a symbolic link has taken the file's place; nothing was moved");
      if (err == EISDIR || err == ENOTSUP)
        return skipped("not a regular file but a " + kind_of_file(err));
      return skipped(os_error_text(err));
    }
    // Hashing reads the open descriptor, and move_open_file() gets that same descriptor, which
    // ties what was checked to what is moved. A file changed by a single byte since the scan is
    // refused and its detection stays open.
    const auto digest = sha256_of_fd(file.fd.get(), kHashBuffer);
    if (!digest) return skipped("the file could not be read");
    if (*digest != d.sha256) {
      return refused(
          "the file has changed since it was found: it no longer holds what was "
          "detected; scan it again");
    }
    qfs::reach_move_step(qfs::MoveStep::kFileOpened);

    // Nothing runs from the quarantine, and the folder is the owner's alone.
    const mode_t quarantined_mode = file.st.st_mode & 0666;
    const std::string base = quarantine_name_of(name);
    std::string qname;
    qfs::MoveResult moved;
    // Only a taken name is worth another try: with "report.pdf" and "report (2).pdf" present, the
    // third round uses "report (3).pdf". After 9999 taken names EEXIST is still in moved.err and
    // is reported as a failure below.
    for (int n = 1; n <= kMaxNameNumber; ++n) {
      qname = numbered_quarantine_name(base, n);
      moved = qfs::move_open_file(dir.get(), name, file, root_fd_, qname, quarantined_mode);
      if (moved.err != EEXIST) break;
    }
    // A failed rename is not yet a failed move, since the copy may have worked: it is only logged,
    // and moved.err decides.
    if (moved.rename_err != 0) {
      log_err("rename failed: " + os_error_text(moved.rename_err) + ", trying copy+delete");
    }
    // Tested before err, so that a swapped file gives a skip, after which the list goes on, and
    // not a failure, which would stop it.
    if (moved.replaced) {
      return skipped("the file was replaced while it was being moved; nothing was moved");
    }
    if (moved.err != 0) {
      return failed((deleting_ ? "Failed to delete file " : "Failed to quarantine file ") +
                    out_.path + ": " + os_error_text(moved.err));
    }
    const fs::path qpath = quarantine_root() / qname;
    // Records the full former bits although the file is moved with fewer: mode 04755 goes into
    // quarantine as 0644, is recorded as 04755 and comes back as 0755, because the restore masks
    // the set-id bits.
    const QuarantinePlace place{qname, real, static_cast<unsigned>(file.st.st_mode & 07777)};
    if (deleting_) return delete_moved(d, place);

    if (Status kept = record_.mark_quarantined(d.id, place); !kept) {
      // A quarantined file the record does not know could only be restored by hand: it goes
      // back where it was.
      if (int back = qfs::rename_no_replace_at(root_fd_, qname, dir.get(), name); back == 0) {
        ::fchmod(file.fd.get(), file.st.st_mode & 07777);
      } else {
        log_err("a quarantined file the record could not take stays in the quarantine folder as " +
                quoted_path(qpath) + ": " + os_error_text(back));
      }
      return failed("Failed to quarantine file " + out_.path + ": " + kept.error());
    }
    log_out("Quarantined file: " + quoted_bytes(d.path) + " -> " + quoted_path(qpath));
    out_.kind = Kind::kMoved;
    out_.quarantine_name = qname;
    return out_;
  }

  QuarantineOutcome delete_moved(const DetectionEntry& d, const QuarantinePlace& place) {
    if (::unlinkat(root_fd_, place.name.c_str(), 0) != 0) {
      // Saved at once, since recording and logging may change errno before the message is built.
      const int err = errno;
      // It is in quarantine now: recorded as such, it can still be deleted or restored.
      log_record_failure(record_.mark_quarantined(d.id, place));
      return failed("Failed to delete file: " + os_error_text(err));
    }
    log_record_failure(record_.close_open(d.id, DetectionState::kDeleted));
    log_out("Deleted file: " + quoted_bytes(d.path));
    out_.kind = Kind::kDeleted;
    return out_;
  }

  // Removes the quarantined copies of the entries one by one. The outcome is kMissing only when no
  // copy was there: one already gone and one unlinked give kDeleted. A failed unlink ends the
  // loop; that entry keeps its state and can be tried again, while those before it are already
  // dealt with.
  QuarantineOutcome delete_quarantined(const std::vector<DetectionEntry>& entries) {
    out_.kind = Kind::kMissing;
    for (const DetectionEntry& e : entries) {
      out_.id = e.id;
      const std::string& qname = e.quarantine->name;
      const fs::path qpath = quarantine_root() / qname;
      struct stat st {};
      if (::fstatat(root_fd_, qname.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        log_record_failure(record_.leave_quarantine(e.id, DetectionState::kGone));
        continue;
      }
      log_out("Deleting quarantine file: " + quoted_path(qpath));
      if (::unlinkat(root_fd_, qname.c_str(), 0) != 0) {
        return failed("Failed to delete file: " + os_error_text(errno));
      }
      log_record_failure(record_.leave_quarantine(e.id, DetectionState::kDeleted));
      out_.kind = Kind::kDeleted;
    }
    return out_;
  }

  QuarantineOutcome missing(const DetectionEntry& d) {
    log_err("File does not exist, skipping: " + entry_);
    log_record_failure(record_.close_open(d.id, DetectionState::kGone));
    out_.kind = Kind::kMissing;
    return out_;
  }
  // For obstacles on the disk, such as a link in the file's place; refused() is for requests that
  // the record or the content does not bear out. Neither changes the detection or stops the list.
  QuarantineOutcome skipped(const std::string& reason) {
    log_err("Cannot " + verb() + " (" + reason + "), skipping: " + entry_);
    return with_reason(Kind::kSkipped, reason);
  }
  QuarantineOutcome refused(const std::string& reason) {
    log_err("Refused to " + verb() + " (" + reason + "): " + entry_);
    return with_reason(Kind::kRefused, reason);
  }
  std::string verb() const { return deleting_ ? "delete" : "quarantine"; }
  QuarantineOutcome with_reason(Kind kind, const std::string& reason) {
    out_.kind = kind;
    out_.text = reason;
    return out_;
  }
  // kFailed is the one kind that makes act_on() stop.
  QuarantineOutcome failed(const std::string& error) { return with_reason(Kind::kFailed, error); }

  // Borrowed: act_on() keeps the folder open for as long as the mover lives.
  int root_fd_;
  DetectionRecord& record_;
  bool deleting_;
  std::string entry_;
  QuarantineOutcome out_;
};

// Gives one outcome per file even when work stops early: of three files where the second fails,
// the result can be moved, failed, notAttempted. The lock is held throughout, so no other
// quarantine command sees a file between its move and its record.
Result<std::vector<QuarantineOutcome>> act_on(DetectionRecord& record,
                                              const std::vector<FileRef>& files, bool deleting) {
  std::lock_guard<std::mutex> lock(quarantine_lock());
  std::vector<QuarantineOutcome> outcomes;
  qfs::Fd root;
  if (int err = open_quarantine_root(true, &root)) {
    const std::string text = "Failed to create quarantine directory: " + os_error_text(err);
    if (files.empty()) return make_error(text);
    outcomes.push_back({files.front().path, files.front().id, Kind::kFailed, {}, text});
    for (size_t i = 1; i < files.size(); ++i) outcomes.push_back(not_attempted(files[i]));
    return outcomes;
  }
  take_in_earlier_quarantine_index(record);
  DetectionMover mover(root.get(), record, deleting);
  bool stopped = false;
  for (const FileRef& ref : files) {
    if (stopped) {
      outcomes.push_back(not_attempted(ref));
      continue;
    }
    outcomes.push_back(mover.act(ref));
    stopped = outcomes.back().kind == Kind::kFailed;
  }
  return outcomes;
}

const char* status_text(Kind kind) {
  switch (kind) {
    case Kind::kMoved:
      return "moved";
    case Kind::kDeleted:
      return "deleted";
    case Kind::kMissing:
      return "missing";
    case Kind::kSkipped:
      return "skipped";
    case Kind::kRefused:
      return "refused";
    case Kind::kFailed:
      return "failed";
    case Kind::kNotAttempted:
      return "notAttempted";
  }
  return "failed";
}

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
  // A leading dot starts no extension, so a second ".bashrc" becomes ".bashrc (2)". Only the last
  // dot counts: "archive.tar.gz" becomes "archive.tar (2).gz".
  if (const auto dot = name.rfind('.');
      dot != std::string::npos && dot > 0 && name.size() - dot <= kLongestKeptExtension) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  const std::string number = n > 1 ? " (" + std::to_string(n) + ")" : "";
  // The limit counts bytes. With a NAME_MAX of 255, " (2)" and ".pdf" take 4 each and leave 247
  // for the stem. Even " (9999)" with a 32-byte extension leaves 216, so the unsigned subtraction
  // cannot wrap.
  const size_t room = NAME_MAX - number.size() - extension.size();
  if (stem.size() > room) {
    // stem[cut] is the first byte dropped. If it continues a character, the cut moves back to
    // where that character starts: with room 247 and a three-byte character at 246 to 248, cut
    // ends at 246.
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
    if (o.id) e["id"] = *o.id;
    e["status"] = status_text(o.kind);
    switch (o.kind) {
      case Kind::kMoved:
        e["quarantineName"] = o.quarantine_name;
        break;
      case Kind::kSkipped:
      case Kind::kRefused:
        e["reason"] = o.text;
        break;
      case Kind::kFailed:
        e["error"] = o.text;
        break;
      case Kind::kDeleted:
      case Kind::kMissing:
      case Kind::kNotAttempted:
        break;
    }
    list.push_back(std::move(e));
  }
  return list;
}

Result<std::vector<QuarantineOutcome>> quarantine_files(DetectionRecord& record,
                                                        const std::vector<FileRef>& files) {
  return act_on(record, files, false);
}

Result<std::vector<QuarantineOutcome>> delete_files(DetectionRecord& record,
                                                    const std::vector<FileRef>& files) {
  return act_on(record, files, true);
}

std::vector<QuarantineListing> list_quarantine(DetectionRecord& record) {
  std::lock_guard<std::mutex> lock(quarantine_lock());
  take_in_earlier_quarantine_index(record);
  qfs::Fd root;
  const int root_err = open_quarantine_root(false, &root);
  std::vector<QuarantineListing> out;
  std::set<std::string> recorded;
  for (const DetectionEntry& e : record.list_in(DetectionState::kQuarantined)) {
    if (!e.quarantine) continue;
    struct stat st {};
    // An entry counts as gone only on ENOENT, for the folder or for the file itself. If the folder
    // cannot be opened for another reason, or the check fails differently, the entry stays listed
    // and the record unchanged.
    const bool gone = root_err == ENOENT || (root.valid() &&
                                             ::fstatat(root.get(), e.quarantine->name.c_str(), &st,
                                                       AT_SYMLINK_NOFOLLOW) != 0 &&
                                             errno == ENOENT);
    if (gone) {
      log_record_failure(record.leave_quarantine(e.id, DetectionState::kGone));
      continue;
    }
    recorded.insert(e.quarantine->name);
    out.push_back({e.quarantine->name, e.id, e.path, e.sha256, e.name, source_name(e.source),
                   e.detected_at, e.changed_at});
  }
  if (!root.valid()) return out;
  // A second descriptor for the same folder: fdopendir() takes over the one it is given and
  // closedir() closes it, while `root` is still needed for the fstatat() calls in the loop.
  const int fd = ::openat(root.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* folder = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (folder == nullptr) {
    if (fd >= 0) ::close(fd);
    return out;
  }
  std::vector<QuarantineListing> unrecorded;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    struct stat st {};
    if (name == "." || name == ".." || recorded.contains(name) ||
        ::fstatat(root.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    QuarantineListing listing;
    listing.name = name;
    unrecorded.push_back(std::move(listing));
  }
  ::closedir(folder);
  // readdir() promises no order; sorting keeps the list steady between calls.
  std::sort(unrecorded.begin(), unrecorded.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  out.insert(out.end(), unrecorded.begin(), unrecorded.end());
  return out;
}

OrderedJson to_json(const std::vector<QuarantineListing>& listings) {
  OrderedJson list = OrderedJson::array();
  for (const auto& q : listings) {
    OrderedJson e = OrderedJson::object();
    if (q.id) e["id"] = *q.id;
    e["quarantineName"] = q.name;
    if (q.id) {
      e["originalPath"] = path_text(q.original_path);
      e["fileName"] = quarantine_name_of(q.original_path);
      e["detectionName"] = q.detection_name;
      e["sha256"] = q.sha256;
      e["source"] = q.source;
      e["detectedAt"] = q.detected_at;
      e["quarantinedAt"] = q.quarantined_at;
    }
    e["recorded"] = q.id.has_value();
    list.push_back(std::move(e));
  }
  return list;
}

// Needs the file itself, not just a record: it must open as a regular file even when the digest
// then comes from the record. Without a record the id, path and detection name stay empty.
Result<QuarantinedFile> quarantined_file(DetectionRecord& record, const std::string& name) {
  if (Status valid = validate_quarantine_name(name); !valid) return make_error(valid.error());
  std::lock_guard<std::mutex> lock(quarantine_lock());
  take_in_earlier_quarantine_index(record);
  qfs::Fd root;
  qfs::OpenFile file;
  if (open_quarantine_root(false, &root) != 0 ||
      qfs::open_regular_no_follow(root.get(), name, &file.fd, &file.st) != 0) {
    return make_error("No such file in quarantine: " + name);
  }
  QuarantinedFile out;
  if (auto e = record.in_quarantine(name)) {
    out.id = e->id;
    out.sha256 = e->sha256;
    out.original_path = e->path_text;
    out.detection_name = e->name;
  }
  if (out.sha256.empty()) {
    // Only for a file an earlier version quarantined without reading it: the copy in the
    // owner-only quarantine folder is what the user saw listed.
    auto digest = sha256_of_fd(file.fd.get(), kHashBuffer);
    if (!digest) return make_error("Failed to read quarantined file " + name);
    out.sha256 = *digest;
  }
  return out;
}

}  // namespace halvorn
