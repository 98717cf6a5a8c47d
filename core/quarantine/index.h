#pragma once
// The core's own record of what is in quarantine, kept beside the quarantine folder in the
// app's data folder: the page's store holds only lossy text, and a lost store must not strand a
// file. Every quarantine command holds quarantine_lock() while it reads, changes and writes it.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "quarantine/file_ops.h"

namespace halvorn {

struct QuarantineRecord {
  std::string original_path;     // exact bytes, absolute
  std::string real_folder;       // the folder it came from with every link resolved
  std::string sha256;            // empty when the file could not be read
  std::string detection_name;    // empty when the page gave none
  std::string quarantined_at;    // RFC 3339 UTC
  std::optional<unsigned> mode;  // permission bits before the quarantine
};

class QuarantineIndex {
 public:
  // The recorded entries; a missing file is an empty index, a damaged one is kept aside
  // (reported once) and read as empty, so those files restore as older entries do.
  static QuarantineIndex load();
  // Writes the index if anything changed since it was loaded; a failure is logged (the moves
  // already happened, and the files still restore as older entries).
  void save_if_changed();

  const QuarantineRecord* find(const std::string& name) const;
  void put(const std::string& name, QuarantineRecord record);
  void erase(const std::string& name);
  // Drops records whose file is no longer in the folder.
  void drop_missing(int quarantine_dir_fd);
  const std::map<std::string, QuarantineRecord>& records() const { return records_; }

 private:
  std::map<std::string, QuarantineRecord> records_;
  bool changed_ = false;
};

// <app data folder>/quarantine_index.json
std::filesystem::path quarantine_index_path();

std::mutex& quarantine_lock();

// Opens the quarantine folder (made owner-only when `create`, and tightened to owner-only when
// an older version left it open to others). 0 or errno (ENOENT when it does not exist).
int open_quarantine_root(bool create, qfs::Fd* out);

}  // namespace halvorn
