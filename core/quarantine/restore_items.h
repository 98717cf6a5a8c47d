#pragma once
// What the page names to restore: a quarantined file and the place it came from.

#include <string>
#include <vector>

#include "halvorn/commands.h"
#include "halvorn/result.h"

namespace halvorn {

struct RestoreItem {
  std::string file_name;      // key `fileName` (alias `file_name`)
  std::string original_path;  // key `originalPath` (alias `original_path`)
};

// The list under `key`; errors read like every other argument error of `command`.
Result<std::vector<RestoreItem>> arg_restore_items(const Json& args, const std::string& key,
                                                   const std::string& command);

}  // namespace halvorn
