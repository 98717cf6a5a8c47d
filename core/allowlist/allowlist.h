#pragma once
// Files the user trusts, keyed by content (SHA-256): a renamed or moved copy stays allowed and a
// changed file does not. Scans and real-time protection ask contains() after hashing and pass
// allowed files over. The list lives in the app's data folder, is read once when the process
// starts, and is written atomically after every change.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "halvorn/app.h"
#include "halvorn/commands.h"
#include "halvorn/result.h"

namespace halvorn {

struct AllowEntry {
  std::string sha256;  // 64 lower-case hex characters
  std::string detection_name;
  std::string path;        // the path it was allowed from, as text
  std::string allowed_at;  // RFC 3339 UTC
  bool operator==(const AllowEntry&) const = default;
};

class AllowList {
 public:
  // Reads the list kept at `file`. A missing file is an empty list; a file that cannot be read
  // or understood is reported once, kept aside for the user and read as empty: nothing is
  // allowed by a damaged list.
  explicit AllowList(std::filesystem::path file);

  // Cheap and safe from any thread.
  bool contains(std::string_view sha256) const;
  std::vector<AllowEntry> entries() const;
  std::size_t size() const;

  // Adds (or replaces the entry of the same digest) and writes the file; on a failed write
  // nothing changes.
  Result<AllowEntry> add(AllowEntry entry);
  // False when no entry has that digest.
  Result<bool> remove(const std::string& sha256);

 private:
  Status write_locked(const std::vector<AllowEntry>& entries) const;

  std::filesystem::path file_;
  mutable std::shared_mutex mu_;
  std::vector<AllowEntry> entries_;
};

// <app data folder>/allowlist.json
std::filesystem::path allowlist_path();

// 64 hex characters, lower-cased; nullopt for anything else.
std::optional<std::string> normalized_sha256(std::string_view text);

// allowlist_list, allowlist_add, allowlist_remove, on the handle's list and record (reads the
// list from disk now, when the app starts).
void register_allowlist_commands(CommandTable& table, const AppHandle& app);

}  // namespace halvorn
