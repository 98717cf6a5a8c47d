#pragma once
// The settings file read and written whole. The app goes through SettingsFile; these are its
// steps, open to the tests.

#include <filesystem>

#include "halvorn/runtime_config.h"

namespace halvorn {

// The file's settings, or the defaults when it is missing, unreadable or damaged.
RuntimeConfig load_runtime_config(const std::filesystem::path& path = config_path());
// Replaces the file atomically; a failed save is silent by design and the old file stays.
void save_runtime_config(bool realtime_enabled, bool shown_background_hint,
                         const std::filesystem::path& path = config_path());

}  // namespace halvorn
