#pragma once
// The small JSON files the app keeps in its data folder (quarantine index, allow-list): read
// whole, replaced atomically, and a damaged one kept aside for the user rather than overwritten.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "halvorn/result.h"

namespace halvorn {

// The file's bytes; nullopt when there is no file; an error text when it exists but cannot be
// read (or is not a regular file).
Result<std::optional<std::string>> read_store_file(const std::filesystem::path& path);

// Renames a damaged file to <name>.damaged-<UTC time> beside it, so the next save cannot
// overwrite what the user may still want, and reports it with one log_err line naming `what`
// and `why`. Returns the new path (empty when the rename failed; the line says so).
std::filesystem::path keep_damaged_aside(const std::filesystem::path& path, const std::string& what,
                                         const std::string& why);

// Writes `text` over the file atomically (owner-only), creating its folder first. 0 or errno.
int write_store_file(const std::filesystem::path& path, const std::string& text);

// 2026-12-15T06:43:52Z
std::string rfc3339_utc(std::chrono::system_clock::time_point when);

}  // namespace halvorn
