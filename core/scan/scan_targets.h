#pragma once
// Which files a scan covers: a walk of the roots it was given, within its limits, counting what
// the limits leave out without reading it. The quick and full scans walk Downloads, Documents
// and Desktop.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "detection/hashing.h"
#include "halvorn/scan.h"
#include "scan/path_list.h"

namespace halvorn {

struct WalkLimits {
  std::optional<std::uint64_t> max_depth;
  std::optional<std::uint64_t> max_files;
  std::optional<std::uint64_t> max_file_bytes;
};

// The files a scan will check, in walk order, with their sizes and what the walk saw of them.
struct Collection {
  PathList files;
  std::vector<std::uint64_t> sizes;           // parallel to files; 0 when unknown
  std::vector<std::optional<SeenFile>> seen;  // parallel to files; nullopt when unknown
  std::uint64_t taken = 0;                    // files the walk took, listed or handed to a sink
  NotChecked not_checked;                     // counted only when asked for
  std::vector<std::filesystem::path> unreadable;
  std::uint64_t excluded = 0;
};

// Takes a walked file (its size 0 and `seen` nullopt when unknown) instead of listing it.
using FileSink = std::function<void(const std::filesystem::path& path, std::uint64_t size,
                                    const std::optional<SeenFile>& seen)>;

// Walks `root` into `out`: depth first, pre-order, in listing order, never following links
// below the root. With `count_left_out`, files past the depth or count limits are counted
// (the walk goes on without collecting); without it the walk ends where the limits do. A
// cancelled token ends the walk.
void collect_root(const std::filesystem::path& root, const WalkLimits& limits,
                  const std::vector<std::string>& exclude_globs, bool count_left_out,
                  Collection& out, const CancelToken* cancel = nullptr);
// The same walk handing each file to `sink` as it is found; `out` gets only the counts.
void walk_root(const std::filesystem::path& root, const WalkLimits& limits,
               const std::vector<std::string>& exclude_globs, bool count_left_out, Collection& out,
               const FileSink& sink, const CancelToken* cancel = nullptr);

// True when a pattern excludes the entry: a pattern without '/' is matched against the name,
// one with '/' against the whole path.
bool excluded_by(const std::vector<std::string>& globs, const std::filesystem::path& path);

// Regular files of Downloads, then (optionally) Documents, then (optionally) Desktop, in walk
// order; at most `max_files`, none above `limit_bytes`. Never fails: problems shrink the list.
// Writes the "[SCAN] collect_paths ..." line.
Collection collect_user_folders(std::uint64_t depth, std::uint64_t max_files, bool include_docs,
                                bool include_desktop, std::optional<std::uint64_t> limit_bytes,
                                bool count_left_out, const CancelToken* cancel = nullptr);

// The same list without the counts.
std::vector<std::filesystem::path> collect_paths(std::uint64_t depth, std::uint64_t max_files,
                                                 bool include_docs, bool include_desktop,
                                                 std::optional<std::uint64_t> limit_bytes);

// The per-file step: false only when `list` was already full (the walk stops).
bool try_add_path(std::vector<std::filesystem::path>& list, std::filesystem::path path,
                  std::uint64_t max_files, std::optional<std::uint64_t> limit_bytes,
                  std::uint64_t& skipped_too_big);

}  // namespace halvorn
