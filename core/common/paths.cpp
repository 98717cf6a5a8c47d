// The portable half of the folder rules; where a desktop keeps the configuration, the cache and
// the user's folders is its own rule (common/<os>/user_dirs.cpp).
#include "common/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace halvorn {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no limit, and the buffer then gets 16384 bytes.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, so found has to be checked too. The
  // folder's text lies in buf, so it is copied into a path before buf goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

const char* user_folder_label(UserFolder folder) {
  switch (folder) {
    case UserFolder::kDownloads:
      return "Downloads";
    case UserFolder::kDocuments:
      return "Documents";
    case UserFolder::kDesktop:
      return "Desktop";
  }
  return "";
}

std::vector<std::filesystem::path> protected_user_folders() {
  std::vector<std::filesystem::path> folders;
  for (UserFolder which : {UserFolder::kDownloads, UserFolder::kDocuments, UserFolder::kDesktop}) {
    // Without a home the lookup gives nullopt, so the list can be shorter than three or empty, and
    // a position in it does not identify a folder.
    if (auto folder = user_folder(which)) folders.push_back(std::move(*folder));
  }
  return folders;
}

std::filesystem::path halvorn_dir() {
  if (auto cfg = config_dir()) return *cfg / "HalvornAntivirus";
  if (auto home = home_dir()) return *home / "HalvornAntivirus";
  return std::filesystem::path("HalvornAntivirus");
}

}  // namespace halvorn
