// Linux desktops: the XDG base-directory rules for the configuration and cache folders, and the
// user's folders under their usual English names in the home folder.
#include <cstdlib>

#include "common/paths.h"

namespace halvorn {

std::optional<std::filesystem::path> user_folder(UserFolder folder) {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / user_folder_label(folder);
}

std::optional<std::filesystem::path> config_dir() {
  // A relative XDG_CONFIG_HOME is invalid by the XDG rules and must be ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".config";
}

std::optional<std::filesystem::path> cache_dir() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".cache";
}

std::optional<std::filesystem::path> data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

}  // namespace halvorn
