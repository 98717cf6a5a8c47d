#pragma once
// The user's folders and the per-user configuration and cache directories. Where a desktop keeps
// them is that system's rule: user_folder, config_dir and cache_dir come from common/<os>/.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvorn {

// HOME when set and not empty, else the current user's passwd entry; nullopt when neither.
std::optional<std::filesystem::path> home_dir();

enum class UserFolder { kDownloads, kDocuments, kDesktop };
const char* user_folder_label(UserFolder folder);  // "Downloads", "Documents", "Desktop"
std::optional<std::filesystem::path> user_folder(UserFolder folder);
// Downloads, Documents and Desktop, in that order, leaving out those the lookup does not report.
std::vector<std::filesystem::path> protected_user_folders();

// XDG_CONFIG_HOME when set and absolute, else <home>/.config; nullopt without a home.
std::optional<std::filesystem::path> config_dir();

// XDG_CACHE_HOME when set and absolute, else <home>/.cache; nullopt without a home.
std::optional<std::filesystem::path> cache_dir();

// XDG_DATA_HOME when set and absolute, else <home>/.local/share; nullopt without a home.
std::optional<std::filesystem::path> data_dir();

// The HalvornAntivirus folder: config dir, else home, else "." (relative), joined with the name.
std::filesystem::path halvorn_dir();

}  // namespace halvorn
