// Which storage the digest cache trusts, read from a made-up /sys and mount table shaped like a
// real machine's: a virtual disk, a USB disk, an optical drive, a disk image, memory cards, an
// eMMC, encrypted volumes over either kind of disk, network block devices, shares, and file
// systems without a device number of their own.

#include "detection/storage.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using halvorn::testing::write_file;

// File system magic numbers as Linux statfs reports them. They are held in 64 bits because kBtrfs
// and kCifs have their top bit set at 32 bits and would turn negative in a signed 32-bit integer.
constexpr std::int64_t kExt4 = 0xEF53;
constexpr std::int64_t kBtrfs = 0x9123683E;
constexpr std::int64_t kTmpfs = 0x01021994;
constexpr std::int64_t kNfs = 0x6969;
constexpr std::int64_t kFuse = 0x65735546;
constexpr std::int64_t kCifs = 0xFF534D42;

class StorageKindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the helpers below run, since they build their paths from it.
    sys = dir.path() / "sys";
    // name, numbers, its folder under devices/, attributes
    disk("vda", "254:0", "pci0000:00/0000:00:02.0/virtio1/block/vda", "0");
    partition("vda1", "254:1", "pci0000:00/0000:00:02.0/virtio1/block/vda/vda1");
    // A USB disk that calls itself fixed, as most do.
    disk("sdb", "8:16",
         "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", "0");
    // A partition gets no removable file of its own. What is known about it comes from the folders
    // above it, here sdb and the usb2 part of the path.
    partition("sdb1", "8:17",
              "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb/sdb1");
    disk("sr0", "11:0", "pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/block/sr0", "1");
    disk("loop0", "7:0", "virtual/block/loop0", "0");
    disk("nbd0", "43:0", "virtual/block/nbd0", "0");
    // Its removable file says 0 and no USB folder is on its path. The session1 folder is what
    // marks this disk as reached over iSCSI.
    disk("sdc", "8:32", "platform/host3/session1/target3:0:0/3:0:0:0/block/sdc", "0");
    disk("mmcblk0", "179:0", "pci0000:00/0000:00:1e.6/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0", "0");
    // Both cards say 0 in removable and sit below an mmc_host folder, but their type files differ:
    // SD here is expected to be removable, MMC on mmcblk1 fixed. The disk comes first because the
    // device link is made inside its folder.
    card_type("pci0000:00/0000:00:1e.6/mmc_host/mmc0/mmc0:aaaa", "SD",
              "pci0000:00/0000:00:1e.6/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0");
    partition("mmcblk0p1", "179:1",
              "pci0000:00/0000:00:1e.6/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0/mmcblk0p1");
    disk("mmcblk1", "179:8", "platform/emmc/mmc_host/mmc1/mmc1:0001/block/mmcblk1", "0");
    card_type("platform/emmc/mmc_host/mmc1/mmc1:0001", "MMC",
              "platform/emmc/mmc_host/mmc1/mmc1:0001/block/mmcblk1");
    // The two dm volumes look alike in their own folders. Their slaves links tell them apart: dm-0
    // lies on sdb1, dm-1 on vda1.
    disk("dm-0", "253:0", "virtual/block/dm-0", "0");
    slave("virtual/block/dm-0",
          "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb/sdb1");
    disk("dm-1", "253:1", "virtual/block/dm-1", "0");
    slave("virtual/block/dm-1", "pci0000:00/0000:00:02.0/virtio1/block/vda/vda1");
    // The third field is the device number a file gives, the part after the dash names the source.
    // For btrfs at 0:46, which has no entry in dev/block, the source /dev/sdb1 leads through
    // class/block/sdb1/dev to 8:17 and so to the USB disk.
    write_file(mountinfo(),
               "27 1 254:1 / / rw,relatime - ext4 /dev/vda1 rw\n"
               "40 27 0:45 / /home rw,relatime - btrfs /dev/vda1 rw\n"
               "41 27 0:46 / /media/stick rw,relatime - btrfs /dev/sdb1 rw\n"
               "42 27 0:47 / /tmp rw,relatime - tmpfs tmpfs rw\n"
               "43 27 0:48 / /media/crypt rw,relatime - btrfs /dev/mapper/stick rw\n");
    // The mapper name carries the numbers of dm-0, so 0:48 can be followed from /dev/mapper/stick
    // to 253:0 and on through its slave to sdb1.
    write_file(sys / "class" / "block" / "stick" / "dev", "253:0\n");
  }

  void disk(const std::string& name, const std::string& numbers, const std::string& folder,
            const std::string& removable) {
    partition(name, numbers, folder);
    write_file(sys / "devices" / folder / "removable", removable + "\n");
  }
  // Lists a device both ways round: dev/block turns numbers into its folder, class/block turns its
  // name into numbers.
  void partition(const std::string& name, const std::string& numbers, const std::string& folder) {
    fs::create_directories(sys / "devices" / folder);
    fs::create_directories(sys / "dev" / "block");
    // create_symlink throws if the link exists, so two devices in the fixture can't share numbers.
    fs::create_symlink(sys / "devices" / folder, sys / "dev" / "block" / numbers);
    write_file(sys / "class" / "block" / name / "dev", numbers + "\n");
  }
  void card_type(const std::string& card, const std::string& type, const std::string& disk_dir) {
    write_file(sys / "devices" / card / "type", type + "\n");
    fs::create_symlink(sys / "devices" / card, sys / "devices" / disk_dir / "device");
  }
  void slave(const std::string& holder, const std::string& under) {
    fs::create_directories(sys / "devices" / holder / "slaves");
    // The link takes the last part of the path as its name, so sdb1 appears as slaves/sdb1.
    fs::create_symlink(sys / "devices" / under,
                       sys / "devices" / holder / "slaves" / fs::path(under).filename());
  }
  fs::path mountinfo() const { return dir.path() / "mountinfo"; }

  halvorn::testing::TempDir dir;
  fs::path sys;
};

TEST_F(StorageKindTest, OnlyLocalFileSystemsOnFixedDisksAreTrusted) {
  struct Case {
    const char* what;
    std::int64_t fs_type;
    dev_t device;
    StorageKind expected;
  };
  // The shares at 0:50 to 0:52 have no line in the mount table, so their file system type has to
  // settle them. 8:99 has no entry in dev/block and must come out as removable, not fixed.
  const std::vector<Case> cases{
      {"virtual disk", kExt4, makedev(254, 0), StorageKind::kFixed},
      {"partition of a virtual disk", kExt4, makedev(254, 1), StorageKind::kFixed},
      {"USB disk that says it is fixed", kExt4, makedev(8, 16), StorageKind::kRemovable},
      {"partition of a USB disk", kExt4, makedev(8, 17), StorageKind::kRemovable},
      {"optical drive", 0x9660, makedev(11, 0), StorageKind::kRemovable},
      {"disk image", kExt4, makedev(7, 0), StorageKind::kRemovable},
      {"SD card", kExt4, makedev(179, 0), StorageKind::kRemovable},
      {"partition of an SD card", kExt4, makedev(179, 1), StorageKind::kRemovable},
      {"soldered eMMC", kExt4, makedev(179, 8), StorageKind::kFixed},
      {"encrypted volume on a USB disk", kExt4, makedev(253, 0), StorageKind::kRemovable},
      {"encrypted volume on a fixed disk", kExt4, makedev(253, 1), StorageKind::kFixed},
      {"network block device", kExt4, makedev(43, 0), StorageKind::kNetwork},
      {"iSCSI disk", kExt4, makedev(8, 32), StorageKind::kNetwork},
      {"a device the system does not list", kExt4, makedev(8, 99), StorageKind::kRemovable},
      {"NFS share", kNfs, makedev(0, 50), StorageKind::kNetwork},
      {"SMB share", kCifs, makedev(0, 51), StorageKind::kNetwork},
      {"user-space file system", kFuse, makedev(0, 52), StorageKind::kNetwork},
      {"btrfs on a fixed disk", kBtrfs, makedev(0, 45), StorageKind::kFixed},
      {"btrfs on a USB disk", kBtrfs, makedev(0, 46), StorageKind::kRemovable},
      {"btrfs on an encrypted USB disk", kBtrfs, makedev(0, 48), StorageKind::kRemovable},
      {"memory file system", kTmpfs, makedev(0, 47), StorageKind::kFixed},
  };
  const StorageSources sources{sys, mountinfo()};
  for (const Case& c : cases) {
    // EXPECT lets the remaining cases run after a failure, and the label tells which one failed.
    EXPECT_EQ(storage_kind(c.fs_type, c.device, sources), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace halvorn
