#pragma once
// Where a file is stored, as far as the digest cache is concerned. The cache trusts a file's
// identity (device, inode, size, times) to change whenever its content does. That holds for a
// local file system on a fixed disk, which only this machine writes. It does not hold on a
// network share or a user-space file system, whose server or daemon states every field, nor on
// a removable medium or a disk image, whose fields are whatever its maker wrote: such a medium
// can be made to match a harmless file the cache already knows. Each system says how it tells
// them apart (detection/<os>/storage.cpp).

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>

namespace halvorn {

enum class StorageKind { kFixed, kRemovable, kNetwork };

// The storage of the open file `fd` whose status is `st`. The answer for a device is kept for a
// few seconds, so a scan asks the system once per device, not once per file.
StorageKind storage_of(int fd, const struct stat& st);

// Where the rule reads what the system says about its devices (tests give a made-up tree).
struct StorageSources {
  std::filesystem::path sys = "/sys";
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
};

// The rule itself, for a file system of type `fs_type` (statfs) on device `device`.
StorageKind storage_kind(std::int64_t fs_type, dev_t device, const StorageSources& sources);

}  // namespace halvorn
