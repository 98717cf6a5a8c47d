#pragma once

#include <filesystem>

namespace halvorn {

// True when the folder chooser reported `folder`, exactly as it is written, during this run.
bool was_chosen_folder(const std::filesystem::path& folder);

}  // namespace halvorn
