#pragma once
// The body of every scan: hash the collected files, look the digests up in one batch, report
// the threats in one "scan_finished" event and one notification.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "halvorn/app.h"
#include "halvorn/result.h"

namespace halvorn {

// Success, or the lookup's error text (after an empty "scan_finished" and the failure notice).
Status run_hash_lookup_scan(const AppHandle& app, const std::vector<std::filesystem::path>& paths,
                            const std::string& label);

// The file name's extension as sent to the service: after the last dot, lower-cased; nullopt
// without a dot, for "..", for a name whose only dot leads, and for names that are not UTF-8.
std::optional<std::string> file_extension_for_lookup(const std::filesystem::path& path);

}  // namespace halvorn
