/*
 * Tests the path from a UDisks2 filesystem description to what the core hears about removable
 * drives. One group checks the pure decision whether a filesystem counts, what it is called and
 * how its mount point bytes are read. The other feeds a tracker a baseline followed by updates and
 * removals, and compares the log of a fake receiver. The object path identifies a drive
 * throughout, so tests with several drives give each its own.
 */
#include "desktop/drive_tracker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvorn::desktop {
namespace {

using namespace std::string_literals;

// Filled by position: the third value is the connection bus and the last is the model, which
// serves as the name when the label is empty.
UdisksDrive usb_stick() {
  return {true, true, "usb", "Flash Disk"};
}

UdisksFilesystem mounted_on(std::optional<UdisksDrive> drive, const std::string& label = "STICK") {
  UdisksFilesystem fs;
  fs.object_path = "/org/freedesktop/UDisks2/block_devices/sdb1";
  fs.mount_points = {"/media/u/STICK"};
  fs.label = label;
  fs.drive = std::move(drive);
  return fs;
}

struct MountCase {
  const char* label;
  UdisksFilesystem fs;
  bool offered;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// MountCase. Failures then show the label instead of raw bytes.
void PrintTo(const MountCase& c, std::ostream* os) {
  *os << c.label;
}

class RemovableMount : public ::testing::TestWithParam<MountCase> {};

TEST_P(RemovableMount, OnlyAMountedDriveOneCanPlugInCounts) {
  const MountCase& c = GetParam();
  const auto got = removable_mount(c.fs);
  EXPECT_EQ(got.has_value(), c.offered);
  if (got) {
    EXPECT_EQ(got->id, c.fs.object_path);
    EXPECT_EQ(got->mount_point, c.fs.mount_points.front());
  }
}

// Takes the filesystem by value, so the change touches a copy. The lambdas passed in must capture
// nothing, or they would not convert to a function pointer.
UdisksFilesystem changed(UdisksFilesystem fs, void (*change)(UdisksFilesystem&)) {
  change(fs);
  return fs;
}

// The USB hard disk and the internal disk have the same two flags, both false, so the bus alone
// makes the first one count. The last three cases start from a stick that would be offered and
// alter one thing, which must therefore be the reason for the refusal.
INSTANTIATE_TEST_SUITE_P(
    Drives, RemovableMount,
    ::testing::Values(
        MountCase{"USB stick", mounted_on(usb_stick()), true},
        MountCase{"USB hard disk: fixed media on USB",
                  mounted_on(UdisksDrive{false, false, "usb", ""}), true},
        MountCase{"SD card in a reader", mounted_on(UdisksDrive{false, true, "sdio", ""}), true},
        MountCase{"internal disk", mounted_on(UdisksDrive{false, false, "", "SSD"}), false},
        MountCase{"loop device: on no drive", mounted_on(std::nullopt), false},
        MountCase{
            "not mounted",
            changed(mounted_on(usb_stick()), [](UdisksFilesystem& f) { f.mount_points.clear(); }),
            false},
        MountCase{
            "hidden (HintIgnore)",
            changed(mounted_on(usb_stick()), [](UdisksFilesystem& f) { f.hint_ignore = true; }),
            false},
        MountCase{
            "the system's own (HintSystem)",
            changed(mounted_on(usb_stick()), [](UdisksFilesystem& f) { f.hint_system = true; }),
            false}));

TEST(RemovableMount, NamedByItsLabelElseTheDrivesModel) {
  EXPECT_EQ(removable_mount(mounted_on(usb_stick()))->name, "STICK");
  EXPECT_EQ(removable_mount(mounted_on(usb_stick(), ""))->name, "Flash Disk");
}

// The s suffix matters: it keeps the written \0 in the string, so the first input has 15 bytes and
// the result 14. One trailing NUL is dropped, or may be absent; an empty path, a relative one or a
// NUL in the middle gives nullopt.
TEST(MountPointText, ReadsUdisksNulTerminatedBytes) {
  EXPECT_EQ(mount_point_text("/media/u/STICK\0"s), "/media/u/STICK");
  EXPECT_EQ(mount_point_text("/media/u/STICK"), "/media/u/STICK");
  EXPECT_EQ(mount_point_text("/media/u/caf\xc3\xa9\0"s), "/media/u/caf\xc3\xa9");
  for (const std::string& bad : {""s, "\0"s, "media/u\0"s, "/media/a\0b\0"s}) {
    EXPECT_EQ(mount_point_text(bad), std::nullopt);
  }
}

// What the core is told, as a fake of it records it.
class Told : public RemovableDrives {
 public:
  // Mounts are logged by mount point but unmounts by id, which is why the expected lists mix
  // folders and object paths.
  void mounted(const MountedDrive& d) override {
    log.push_back("mounted " + d.mount_point.string());
  }
  void unmounted(const std::string& id) override { log.push_back("unmounted " + id); }
  std::vector<std::string> log;
};

TEST(DriveTracker, TellsMountsAfterTheStartOnceEach) {
  auto told = std::make_shared<Told>();
  DriveTracker tracker(told);
  auto stick = mounted_on(usb_stick());
  auto earlier = stick;
  earlier.object_path = "/org/freedesktop/UDisks2/block_devices/sdc1";
  earlier.mount_points = {"/media/u/OLD"};
  auto plugged = stick;
  plugged.mount_points.clear();
  // The baseline is taken silently: neither entry is logged. It knows the stick as plugged in but
  // not mounted, so the first update below is a real change.
  tracker.baseline({earlier, plugged});

  tracker.update(stick);    // mounted by the desktop
  tracker.update(stick);    // another property changed
  tracker.update(plugged);  // unmounted
  tracker.update(stick);    // mounted again
  tracker.removed(stick.object_path);
  tracker.removed(earlier.object_path);  // mounted before the start: the core never knew it
  tracker.removed("/org/freedesktop/UDisks2/block_devices/loop0");

  const std::string sdb1 = stick.object_path;
  // The last entry is an unmount with no mount told before it, so a receiver must be ready for ids
  // it does not know. The loop device, which the tracker had not seen, adds nothing.
  EXPECT_EQ(told->log, (std::vector<std::string>{"mounted /media/u/STICK", "unmounted " + sdb1,
                                                 "mounted /media/u/STICK", "unmounted " + sdb1,
                                                 "unmounted " + earlier.object_path}));
}

TEST(DriveTracker, UdisksStartingAgainTellsOnlyWhatWentAwayMeanwhile) {
  auto told = std::make_shared<Told>();
  DriveTracker tracker(told);
  auto stays = mounted_on(usb_stick());
  auto pulled = stays;
  pulled.object_path = "/org/freedesktop/UDisks2/block_devices/sdc1";
  pulled.mount_points = {"/media/u/GONE"};
  auto new_while_away = stays;
  new_while_away.object_path = "/org/freedesktop/UDisks2/block_devices/sdd1";
  new_while_away.mount_points = {"/media/u/NEW"};
  tracker.baseline({});
  tracker.update(stays);
  tracker.update(pulled);
  // Drops the two mounts told so far, leaving only what the second baseline causes.
  told->log.clear();

  // The new list is compared with the known drives: the one missing from it is told as unmounted.
  // The one that is new counts as mounted before the start, so it is not told now, nor at its next
  // update.
  tracker.baseline({stays, new_while_away});  // udisks2 started again
  tracker.update(new_while_away);             // another property changed
  tracker.update(stays);

  EXPECT_EQ(told->log, std::vector<std::string>{"unmounted " + pulled.object_path});
}

}  // namespace
}  // namespace halvorn::desktop
