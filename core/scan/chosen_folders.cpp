/*
 * Keeps the chosen folders in one set for the whole process, guarded by a mutex and compared byte
 * for byte; entries are added but not removed, and nothing is written to disk.
 */
#include "scan/chosen_folders.h"

#include <mutex>
#include <set>
#include <string>

#include "halvorn/scan.h"

namespace halvorn {

namespace {

struct Chosen {
  std::mutex mu;
  std::set<std::string> folders;  // exact bytes: "/a//b" is not what the user chose
};

Chosen& chosen() {
  static Chosen c;
  return c;
}

}  // namespace

void remember_chosen_folder(const std::filesystem::path& folder) {
  Chosen& c = chosen();
  std::lock_guard lock(c.mu);
  c.folders.insert(folder.native());
}

bool was_chosen_folder(const std::filesystem::path& folder) {
  Chosen& c = chosen();
  std::lock_guard lock(c.mu);
  return c.folders.contains(folder.native());
}

}  // namespace halvorn
