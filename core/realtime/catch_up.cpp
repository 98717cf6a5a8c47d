#include "realtime/catch_up.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "realtime/checker.h"

namespace halvorn {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMomentKey = "last_active_unix_ms";

WallClock::time_point wall_time(const struct timespec& ts) {
  return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace

std::optional<WallClock::time_point> ActiveMomentRecord::load() const {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (!doc.is_object() || !doc.contains(kMomentKey) || !doc[kMomentKey].is_number_integer()) {
    return std::nullopt;
  }
  return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
      std::chrono::milliseconds(doc[kMomentKey].get<std::int64_t>())));
}

void ActiveMomentRecord::save(WallClock::time_point moment) const {
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  nlohmann::json doc = nlohmann::json::object();
  doc[kMomentKey] =
      std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count();
  (void)replace_file_atomically(file_, doc.dump(), 0600);
}

std::vector<fs::path> files_changed_since(const std::vector<fs::path>& folders,
                                          WallClock::time_point since, const fs::path& skip) {
  std::vector<fs::path> changed;
  for (const fs::path& folder : folders) {
    std::error_code ec;
    // The folder itself may be a link (kept on another disk); links below it are not followed.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) continue;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& path = it->path();
      struct stat st {};
      if (lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (!skip.empty() && path_within(path, skip)) it.disable_recursion_pending();
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      if (wall_time(st.st_mtim) > since || wall_time(st.st_ctim) > since) changed.push_back(path);
    }
  }
  return changed;
}

}  // namespace halvorn
