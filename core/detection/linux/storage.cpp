// Linux: the file system's type says whether a network or a user-space daemon states a file's
// identity; the block device's place in /sys says whether it is removable. A file system
// without a device number of its own (btrfs, for one) is traced to its device through the
// mount table.
#include "detection/storage.h"

#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

namespace halvorn {

namespace fs = std::filesystem;

namespace {

// File systems whose fields a server or a user-space daemon states (statfs f_type values).
constexpr std::uint32_t kStatedElsewhere[] = {
    0x6969,      // NFS
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x564C,      // NCP
    0x73757245,  // Coda
    0x5346414F,  // AFS
    0x6B414653,  // kAFS
    0x00C36400,  // Ceph
    0x01021997,  // 9p
    0x65735546,  // FUSE (sshfs, desktop shares, virtiofs, ...)
    0x7461636F,  // OCFS2
    0x01161970,  // GFS2
    0x0BD00BD0,  // Lustre
    0x52654973,  // OrangeFS
    0x786F4256,  // VirtualBox shared folders
};

std::string read_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

StorageKind worse(StorageKind a, StorageKind b) {
  return static_cast<int>(a) > static_cast<int>(b) ? a : b;
}

// `dir`: a block device's own folder under <sys>/devices. A partition's folder sits in its
// disk's, which carries the disk's attributes.
StorageKind device_dir_kind(const fs::path& devices, const fs::path& dir, int depth) {
  const std::string name = dir.filename().string();
  // A disk image's fields are its maker's; a network block device's are the server's.
  if (starts_with(name, "loop")) return StorageKind::kRemovable;
  if (starts_with(name, "nbd") || starts_with(name, "rbd")) return StorageKind::kNetwork;
  for (const fs::path& part : dir.lexically_relative(devices)) {
    const std::string p = part.string();
    if (starts_with(p, "usb") || starts_with(p, "memstick") ||
        (starts_with(p, "fw") && p.size() > 2 && std::isdigit(static_cast<unsigned char>(p[2])))) {
      return StorageKind::kRemovable;
    }
    if (starts_with(p, "session")) return StorageKind::kNetwork;  // iSCSI
    // Memory cards; a soldered-in eMMC says "MMC" and is as fixed as any disk.
    if (p == "mmc_host") {
      const std::string type = read_line(dir / "device" / "type");
      const std::string disk_type = read_line(dir.parent_path() / "device" / "type");
      if (type != "MMC" && disk_type != "MMC") return StorageKind::kRemovable;
    }
  }
  if (read_line(dir / "removable") == "1" || read_line(dir.parent_path() / "removable") == "1") {
    return StorageKind::kRemovable;
  }
  // Device mapper and software RAID are as removable as the worst device under them.
  StorageKind kind = StorageKind::kFixed;
  std::error_code ec;
  for (const auto& slave : fs::directory_iterator(dir / "slaves", ec)) {
    if (depth >= 8) return StorageKind::kRemovable;
    const fs::path target = fs::canonical(slave.path(), ec);
    kind = worse(kind, ec ? StorageKind::kRemovable : device_dir_kind(devices, target, depth + 1));
  }
  return kind;
}

struct DeviceNumber {
  unsigned maj;
  unsigned min;
};

StorageKind block_device_kind(DeviceNumber number, const StorageSources& sources) {
  std::error_code ec;
  const fs::path link = sources.sys / "dev" / "block" /
                        (std::to_string(number.maj) + ":" + std::to_string(number.min));
  const fs::path dir = fs::canonical(link, ec);
  if (ec) return StorageKind::kRemovable;  // a device the system does not describe
  const fs::path devices = fs::canonical(sources.sys / "devices", ec);
  if (ec) return StorageKind::kRemovable;
  return device_dir_kind(devices, dir, 0);
}

// The block device a mount table source names ("/dev/sdb1", "/dev/mapper/home"): by its name in
// the system's list of block devices, else by the device node itself.
std::optional<DeviceNumber> source_device(const std::string& source,
                                          const StorageSources& sources) {
  if (!starts_with(source, "/dev/")) return std::nullopt;
  const std::string numbers =
      read_line(sources.sys / "class" / "block" / fs::path(source).filename() / "dev");
  DeviceNumber number{};
  if (std::sscanf(numbers.c_str(), "%u:%u", &number.maj, &number.min) == 2) return number;
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
  return DeviceNumber{major(st.st_rdev), minor(st.st_rdev)};
}

// The device a mount without a device number of its own was made from (its mount table
// source), when that is a block device.
std::optional<DeviceNumber> mount_source_device(dev_t device, const StorageSources& sources) {
  std::ifstream in(sources.mountinfo);
  const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers;
    fields >> id >> parent >> numbers;
    if (numbers != wanted) continue;
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) return std::nullopt;
    std::istringstream tail(line.substr(dash + 3));
    std::string type, source;
    tail >> type >> source;
    return source_device(source, sources);
  }
  return std::nullopt;
}

}  // namespace

StorageKind storage_kind(std::int64_t fs_type, dev_t device, const StorageSources& sources) {
  // The type is a 32-bit number, sign-extended on some systems.
  const auto type = static_cast<std::uint32_t>(static_cast<std::uint64_t>(fs_type));
  for (std::uint32_t t : kStatedElsewhere) {
    if (t == type) return StorageKind::kNetwork;
  }
  if (major(device) != 0) return block_device_kind({major(device), minor(device)}, sources);
  // Memory and layered file systems have no device to trace; one made from a device does.
  const std::optional<DeviceNumber> source = mount_source_device(device, sources);
  if (!source) return StorageKind::kFixed;
  return block_device_kind(*source, sources);
}

StorageKind storage_of(int fd, const struct stat& st) {
  // Long enough that a scan asks once per device, short enough that a device number a
  // removable disk takes over from an unplugged one is looked at again.
  constexpr auto kKeep = std::chrono::seconds(10);
  constexpr std::size_t kMostDevices = 256;
  struct Known {
    StorageKind kind;
    std::chrono::steady_clock::time_point at;
  };
  static std::mutex mu;
  static std::unordered_map<dev_t, Known> known;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu);
    if (auto it = known.find(st.st_dev); it != known.end() && now - it->second.at < kKeep) {
      return it->second.kind;
    }
  }
  struct statfs sfs {};
  if (::fstatfs(fd, &sfs) != 0) return StorageKind::kRemovable;  // unknown: not trusted
  const StorageKind kind = storage_kind(static_cast<std::int64_t>(sfs.f_type), st.st_dev, {});
  std::lock_guard lock(mu);
  if (known.size() >= kMostDevices) known.clear();
  known[st.st_dev] = Known{kind, now};
  return kind;
}

}  // namespace halvorn
