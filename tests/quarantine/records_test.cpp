// What the record keeps of each quarantined file, and how restores use it: same-named files,
// names that are not UTF-8, a call that stops midway, the limits on where a file may go, and
// the index an earlier version kept.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "quarantine/folder.h"
#include "quarantine/quarantine.h"
#include "state/app_state.h"
#include "support/sandbox.h"
#include "support/threats.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::recorded;
using testing::write_file;
using Kind = QuarantineOutcome::Kind;

// Uses lstat, so a link would report its own mode and not its target's. The mask 07777 keeps the
// set-user-ID, set-group-ID and sticky bits along with the nine permission bits. If lstat fails,
// the test is marked failed and the zeroed struct makes the result 0.
unsigned mode_bits(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Each test builds files under the sandbox home, enters them in the record as detections, then
// moves them with the quarantine calls. The folder on disk and the record are checked separately,
// since both have to agree after each step.
class QuarantineRecordsTest : public testing::SandboxTest {
 protected:
  // The test's own handle, and the record of detections it holds.
  AppHandle app;
  DetectionRecord& record() { return *state_of(app).record(); }
  fs::path home() { return sandbox().home(); }
  fs::path qroot() { return quarantine_root(); }

  // Creates missing parent folders, then writes the file, then sets the mode. The mode comes last
  // because writing to a file can clear its set-ID bits, and because permissions() sets the exact
  // bits whatever the umask.
  fs::path make_file(const fs::path& p, const std::string& content, unsigned mode = 0644) {
    fs::create_directories(p.parent_path());
    write_file(p, content);
    fs::permissions(p, fs::perms(mode));
    return p;
  }

  // Records the file as a detection, quarantines it by its id and hands back the id.
  std::int64_t quarantine_one(const fs::path& path, const std::string& detection = "Test.Threat") {
    // The detection has to be in the record first, as the call below names the file by id alone
    // and leaves the path empty.
    const std::int64_t id = testing::record_threat(record(), path, detection);
    auto result = quarantine_files(record(), {FileRef{id, {}}});
    EXPECT_TRUE(result.ok());
    if (!result || result->size() != 1 || result->front().kind != Kind::kMoved) {
      ADD_FAILURE() << "not moved: " << path << " " << (result ? result->front().text : "");
    }
    return id;
  }
  std::string name_of(std::int64_t id) {
    // Gives an empty string when the entry holds no quarantine details, so a comparison with an
    // expected name fails plainly instead of reading an empty optional.
    const auto e = recorded(record(), id);
    return e.quarantine ? e.quarantine->name : std::string();
  }
};

// Two files share the name setup.exe but not the folder. The second gets a number inside
// quarantine, and the restore has to undo that and give back the plain name in the right folder.
TEST_F(QuarantineRecordsTest, SameNamedThreatsFromTwoFoldersBothGoBackToTheirOwnFolders) {
  const fs::path a = make_file(home() / "Downloads" / "setup.exe", "from downloads");
  const fs::path b = make_file(home() / "Desktop" / "setup.exe", "from desktop");
  const std::int64_t id_a = quarantine_one(a);
  const std::int64_t id_b = quarantine_one(b);
  EXPECT_EQ(name_of(id_a), "setup.exe");
  EXPECT_EQ(name_of(id_b), "setup (2).exe");

  // The page's text is only a hint: both come back where the core recorded them.
  ASSERT_TRUE(
      restore_from_quarantine(record(), {{"setup (2).exe", a.string()}, {"setup.exe", b.string()}})
          .ok());
  // The request above pairs each quarantine name with the other file's path. Had the hints been
  // followed, the contents would be swapped: "from desktop" would sit in Downloads.
  EXPECT_EQ(read_file(a), "from downloads");
  EXPECT_EQ(read_file(b), "from desktop");
  // Checks that the restore moved the files and left no copy behind.
  EXPECT_TRUE(fs::is_empty(qroot()));
  EXPECT_EQ(recorded(record(), id_a).state, DetectionState::kRestored);
  EXPECT_EQ(recorded(record(), id_b).state, DetectionState::kRestored);
}

TEST_F(QuarantineRecordsTest, DeleteByOriginalPathRemovesOnlyThatFilesCopy) {
  const fs::path a = make_file(home() / "Downloads" / "setup.exe", "a");
  const fs::path b = make_file(home() / "Desktop" / "setup.exe", "b");
  const std::int64_t id_a = quarantine_one(a);
  const std::int64_t id_b = quarantine_one(b);
  // No id is given, only the original path. Both files have the same file name, so the whole path
  // has to decide which entry is meant.
  const auto result = delete_files(record(), {FileRef{std::nullopt, b.string()}});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->front().kind, Kind::kDeleted);
  // The Desktop file was quarantined second, so its copy is the numbered one. Deleting by bare
  // file name would have hit the Downloads copy instead.
  EXPECT_FALSE(fs::exists(qroot() / "setup (2).exe"));
  EXPECT_EQ(read_file(qroot() / "setup.exe"), "a") << "same name, another file";
  EXPECT_EQ(recorded(record(), id_b).state, DetectionState::kDeleted);
  EXPECT_EQ(recorded(record(), id_a).state, DetectionState::kQuarantined);
}

TEST_F(QuarantineRecordsTest, TheRecordKeepsWhereWhatAndWhen) {
  const fs::path file = make_file(home() / "Downloads" / "tool.sh", "abc", 0755);
  const std::int64_t id = quarantine_one(file, "Test.Detection");

  const DetectionEntry e = recorded(record(), id);
  EXPECT_EQ(e.path, file.string());
  // The SHA-256 of the three bytes "abc" written above, in lower-case hex. A change to that
  // content needs a new value here.
  EXPECT_EQ(e.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(e.name, "Test.Detection");
  EXPECT_EQ(e.state, DetectionState::kQuarantined);
  ASSERT_TRUE(e.quarantine.has_value());
  // The recorded folder is the canonical one, with links resolved, while the path keeps the
  // spelling it was detected under. Restores depend on having both.
  EXPECT_EQ(e.quarantine->real_folder, fs::canonical(home() / "Downloads").string());
  EXPECT_EQ(e.quarantine->mode, 0755u);
  // Ten characters of date, the T, eight of time and the Z make 20. Only the length is checked,
  // because the time itself differs from run to run.
  EXPECT_EQ(e.changed_at.size(), 20u);  // 2026-01-02T03:04:05Z
  const auto file_info = quarantined_file(record(), "tool.sh");
  ASSERT_TRUE(file_info.ok());
  EXPECT_EQ(file_info->sha256, e.sha256);
  EXPECT_EQ(file_info->original_path, file.string());
  EXPECT_EQ(file_info->id, id);
  // A name that steps out of the quarantine folder gets an error, not a lookup elsewhere.
  EXPECT_FALSE(quarantined_file(record(), "../x").ok());
  EXPECT_EQ(quarantined_file(record(), "nope.exe").error(), "No such file in quarantine: nope.exe");
}

TEST_F(QuarantineRecordsTest, ANameThatIsNotUtf8IsFoundFromItsTextAndGoesBackByteForByte) {
  const fs::path folder = home() / "Downloads";
  // In a C++ literal a \x escape runs on for as long as hex digits follow. Here it ends at "s" and
  // at ".", so each escape is one byte; a letter from a to f right after it would be swallowed.
  const std::string raw = "r\xe9sum\xe9.exe";  // Latin-1, as an old archive may leave it
  const fs::path file = make_file(folder / raw, "latin");
  testing::record_threat(record(), file);
  // The page only ever saw the lossy text.
  const std::string shown = (folder / "r\xef\xbf\xbdsum\xef\xbf\xbd.exe").string();

  // No file on disk has the shown path. The call can only succeed by matching the text against the
  // recorded detection and then moving the file by its raw bytes.
  auto result = quarantine_files(record(), {FileRef{std::nullopt, shown}});
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->front().kind, Kind::kMoved) << result->front().text;
  EXPECT_EQ(result->front().path, shown);
  const std::string name = result->front().quarantine_name;
  EXPECT_EQ(name, "r\xef\xbf\xbdsum\xef\xbf\xbd.exe") << "a name the page can hold";
  EXPECT_FALSE(fs::exists(file));

  ASSERT_TRUE(restore_from_quarantine(record(), {{name, shown}}).ok());
  EXPECT_EQ(read_file(file), "latin");
  // The raw name is back, and no second file was made under the replacement characters.
  EXPECT_FALSE(fs::exists(shown));
}

// Two names that differ only in bytes that are not UTF-8 look the same to the page: by their
// text neither moves, by their ids each moves and comes back exactly.
TEST_F(QuarantineRecordsTest, TwinNamesThatAreNotUtf8AreEachQuarantinedAndRestoredExactly) {
  const fs::path folder = home() / "Downloads";
  // The bytes FF and FE never occur in valid UTF-8, so both names turn into the same shown text, a
  // single U+FFFD followed by ".exe".
  const fs::path one = make_file(folder / "\xff.exe", "one");
  const fs::path two = make_file(folder / "\xfe.exe", "two");
  const std::int64_t id_one = testing::record_threat(record(), one);
  const std::int64_t id_two = testing::record_threat(record(), two);
  const std::string shown = (folder / "\xef\xbf\xbd.exe").string();

  auto by_text = quarantine_files(record(), {FileRef{std::nullopt, shown}});
  ASSERT_TRUE(by_text.ok());
  // One text fits two records, so the call refuses instead of picking one. The call as a whole
  // still succeeds; the refusal is the outcome of that one file.
  EXPECT_EQ(by_text->front().kind, Kind::kRefused);
  EXPECT_EQ(by_text->front().text,
            "several threats are shown under this name; each is acted on by its record id");

  // The ids are given in the opposite order to the one they were recorded in, so a result that
  // depended on record order would not pass by luck.
  auto by_ids = quarantine_files(record(), {FileRef{id_two, {}}, FileRef{id_one, {}}});
  ASSERT_TRUE(by_ids.ok());
  ASSERT_EQ(by_ids->at(0).kind, Kind::kMoved) << by_ids->at(0).text;
  ASSERT_EQ(by_ids->at(1).kind, Kind::kMoved) << by_ids->at(1).text;
  EXPECT_EQ(by_ids->at(0).path, shown);
  EXPECT_FALSE(fs::exists(one));
  EXPECT_FALSE(fs::exists(two));
  // Both copies want the same name in quarantine, so one has to be numbered. Looking the names up
  // by id avoids relying on which one that is.
  EXPECT_EQ(read_file(qroot() / name_of(id_one)), "one");
  EXPECT_EQ(read_file(qroot() / name_of(id_two)), "two");

  ASSERT_TRUE(restore_from_quarantine(record(), std::vector<std::int64_t>{id_one}).ok());
  EXPECT_EQ(read_file(one), "one");
  EXPECT_FALSE(fs::exists(two)) << "only the one named";
  ASSERT_TRUE(restore_from_quarantine(record(), std::vector<std::int64_t>{id_two}).ok());
  EXPECT_EQ(read_file(two), "two");
  EXPECT_TRUE(fs::is_empty(qroot()));
}

// A second file system lets a copy fail half-way (file size limit) after a rename succeeded.
TEST_F(QuarantineRecordsTest, ACallThatStopsMidwayNamesWhatMoved) {
  testing::ScopedEnv env;
  // Set before the TempDir is made, so that the folder lands in /dev/shm. The device check below
  // decides whether that really gave a second file system.
  env.set("TMPDIR", "/dev/shm");
  std::optional<testing::TempDir> shm;
  if (::access("/dev/shm", W_OK) == 0) shm.emplace();
  struct stat a {
  }, b{};
  // The order of these tests matters: shm is read only once it is known to exist, and the device
  // numbers are compared only after both stat calls have filled them in. On one device a plain
  // rename would do, no copy would be made and the limit would never be hit.
  if (!shm || ::stat(shm->path().c_str(), &a) != 0 || ::stat(home().c_str(), &b) != 0 ||
      a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system (tmpfs under /dev/shm) on another device";
  }
  const fs::path first = make_file(home() / "first.exe", "1");
  // 2 << 20 is 2,097,152 bytes, twice the 1 << 20 limit set below. The copy therefore has to fail
  // partway, wherever the quarantine code splits its writes.
  const fs::path big = make_file(shm->path() / "big.iso", std::string(2 << 20, 'b'));
  const fs::path last = make_file(home() / "last.exe", "3");
  const std::int64_t first_id = testing::record_threat(record(), first);
  const std::int64_t big_id = testing::record_threat(record(), big);
  const std::int64_t last_id = testing::record_threat(record(), last);

  // Declared outside the block so that the limit is lifted before the checks run. The starting
  // error only fills the value until the call assigns it.
  Result<std::vector<QuarantineOutcome>> result = make_error("not run");
  {
    // Room for the record's own writes, not for the copy.
    testing::ScopedFileSizeLimit full_disk(1 << 20);
    // The first file is on the same file system as quarantine and is moved by rename, which writes
    // no file data. The second has to be copied and hits the limit, and that ends the run before
    // the third is tried.
    result = quarantine_files(
        record(), {FileRef{std::nullopt, first.string()}, FileRef{std::nullopt, big.string()},
                   FileRef{std::nullopt, last.string()}});
  }
  ASSERT_TRUE(result.ok());
  // Compares the serialized text, so key order and missing keys count too. The last file has a
  // record, yet its outcome carries no id, because the call stopped before reaching it. Error 27
  // is EFBIG on Linux.
  EXPECT_EQ(to_json(*result).dump(),
            nlohmann::ordered_json::array({{{"path", first.string()},
                                            {"id", first_id},
                                            {"status", "moved"},
                                            {"quarantineName", "first.exe"}},
                                           {{"path", big.string()},
                                            {"id", big_id},
                                            {"status", "failed"},
                                            {"error", "Failed to quarantine file " + big.string() +
                                                          ": File too large (os error 27)"}},
                                           {{"path", last.string()}, {"status", "notAttempted"}}})
                .dump());
  EXPECT_FALSE(fs::exists(first));
  // The original is still there after the failed copy: the source may go only once the copy is
  // complete.
  EXPECT_TRUE(fs::exists(big));
  EXPECT_TRUE(fs::exists(last));
  EXPECT_EQ(recorded(record(), first_id).state, DetectionState::kQuarantined)
      << "what moved is recorded";
  EXPECT_EQ(recorded(record(), big_id).state, DetectionState::kOpen);

  // A move the record cannot follow is undone: no file sits in quarantine unrecorded.
  {
    // Now 4096 bytes is too little even for the record's own writes, while the rename of a
    // one-byte file still works. That puts the failure after the move, where it has to be rolled
    // back.
    testing::ScopedFileSizeLimit full_disk(4096);
    result = quarantine_files(record(), {FileRef{last_id, {}}});
  }
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->front().kind, Kind::kFailed);
  // Only the start of the message is compared; what follows the fixed wording is left open.
  EXPECT_TRUE(result->front().text.starts_with("Failed to quarantine file " + last.string() +
                                               ": The record of detections could not be"))
      << result->front().text;
  EXPECT_EQ(read_file(last), "3");
  EXPECT_FALSE(fs::exists(qroot() / "last.exe"));
  EXPECT_EQ(recorded(record(), last_id).state, DetectionState::kOpen);
}

TEST_F(QuarantineRecordsTest, RestoreGoesOnlyWhereTheCoreRecordedOrToTheEntrysOwnName) {
  const fs::path autostart = home() / ".config" / "autostart";
  fs::create_directories(autostart);
  const fs::path file = make_file(home() / "Downloads" / "x.desktop", "x");
  const std::int64_t id = quarantine_one(file);

  // A page asking for another place gets the recorded one.
  ASSERT_TRUE(
      restore_from_quarantine(record(), {{name_of(id), (autostart / "x.desktop").string()}}).ok());
  EXPECT_EQ(read_file(file), "x");
  EXPECT_TRUE(fs::is_empty(autostart));

  // Without a record (an older entry), only a path ending in the entry's own name, along a way
  // without links.
  write_file(qroot() / "old.desktop", "old");
  // The last part is y.desktop and the entry is old.desktop, so the name rule stops this before
  // the folder matters.
  Status status =
      restore_from_quarantine(record(), {{"old.desktop", (autostart / "y.desktop").string()}});
  // error() is read only when the call failed. A restore that wrongly went through shows up as
  // "ok" against the expected message.
  EXPECT_EQ(status.ok() ? "ok" : status.error(),
            "Failed to restore file old.desktop to " + (autostart / "y.desktop").string() +
                ": a file without a record can only go back to a path ending in its own name");
  const fs::path linked = home() / "linked";
  fs::create_symlink(autostart, linked);
  // This time the last part matches, so the name rule is met and only the link on the way can stop
  // it.
  status = restore_from_quarantine(record(), {{"old.desktop", (linked / "old.desktop").string()}});
  EXPECT_EQ(status.ok() ? "ok" : status.error(),
            "Failed to restore file old.desktop to " + (linked / "old.desktop").string() +
                ": the way to " + linked.string() +
                " passes through a link (or \"..\"); a file without a record goes back only "
                "along a path without links");
  EXPECT_TRUE(fs::is_empty(autostart));
  // Also shows that the two refusals left the file in quarantine, since it is still there to be
  // restored.
  ASSERT_TRUE(
      restore_from_quarantine(record(), {{"old.desktop", (home() / "old.desktop").string()}}).ok());
  EXPECT_EQ(read_file(home() / "old.desktop"), "old");
}

TEST_F(QuarantineRecordsTest, AFolderSwappedForALinkIsRefusedAndALinkFromBeforeStillWorks) {
  // Downloads on "another disk" through a link the user made long ago.
  const fs::path disk = home() / "disk" / "Downloads";
  // The link needs an existing target: make_file calls create_directories on Downloads, which
  // accepts a link that leads to a folder.
  fs::create_directories(disk);
  fs::create_symlink(disk, home() / "Downloads");
  const fs::path via_link = make_file(home() / "Downloads" / "a.exe", "a");
  const std::int64_t id_a = quarantine_one(via_link);

  const fs::path desktop = home() / "Desktop";
  const fs::path b = make_file(desktop / "b.exe", "b");
  const std::int64_t id_b = quarantine_one(b);

  ASSERT_TRUE(restore_from_quarantine(record(), std::vector<std::int64_t>{id_a}).ok());
  // Read at the real location. The recorded real folder was already disk/Downloads at quarantine
  // time, so the link on the way does not count as a change.
  EXPECT_EQ(read_file(disk / "a.exe"), "a");

  // Desktop replaced by a link into the autostart folder since the quarantine.
  const fs::path autostart = home() / ".config" / "autostart";
  fs::create_directories(autostart);
  // b.exe is already in quarantine, so removing Desktop loses nothing and frees its name for the
  // link.
  fs::remove_all(desktop);
  fs::create_symlink(autostart, desktop);
  // The requested path is exactly the recorded one, so comparing path text would find nothing
  // wrong. What differs is the folder it now leads to: autostart, and no longer the real folder
  // kept in the record.
  const Status status = restore_from_quarantine(record(), {{name_of(id_b), b.string()}});
  EXPECT_EQ(status.ok() ? "ok" : status.error(),
            "Failed to restore file b.exe to " + b.string() + ": the folder " + desktop.string() +
                " is no longer the folder the file came from (a link or a file has taken its "
                "place); nothing was moved");
  EXPECT_TRUE(fs::is_empty(autostart));
  EXPECT_EQ(read_file(qroot() / "b.exe"), "b");
  EXPECT_EQ(recorded(record(), id_b).state, DetectionState::kQuarantined)
      << "it can still go back later";
}

TEST_F(QuarantineRecordsTest, OwnerOnlyFolderNonExecutableFilesAndTheModeComesBackWithoutSetId) {
  // 06755 is set-user-ID (04000) plus set-group-ID (02000) plus 0755.
  const fs::path tool = make_file(home() / "bin" / "tool", "#!/bin/sh\n", 06755);
  const std::int64_t id = quarantine_one(tool);
  const std::string name = name_of(id);
  EXPECT_EQ(mode_bits(qroot()), 0700u);
  // Inside quarantine the file loses both its set-ID bits and its execute bits, so it cannot be
  // started from there by its path.
  EXPECT_EQ(mode_bits(qroot() / name), 0644u);
  EXPECT_EQ(recorded(record(), id).quarantine->mode, 06755u) << "the record keeps what it was";

  // Another user can neither list the folder nor read the file.
  testing::open_up_to(sandbox().root(), qroot().parent_path());
  const fs::path inside = qroot() / name;
  // The child answers 0 when access is denied, 1 when the file opened and 2 for any other error,
  // so a missing file is not taken for a denied one. 126 is none of these, and the check is then
  // passed over.
  const int code = testing::run_as_unprivileged_child([&] {
    const int fd = ::open(inside.c_str(), O_RDONLY);
    if (fd >= 0) return 1;
    return errno == EACCES ? 0 : 2;
  });
  if (code != 126) {
    EXPECT_EQ(code, 0) << "the quarantined file was readable by another user";
  }

  // A threat that ran with its owner's or group's rights never gets them back.
  ASSERT_TRUE(restore_from_quarantine(record(), {{name, tool.string()}}).ok());
  // 06755 without the 06000 set-ID bits is 0755: the execute bits return from the record, the
  // set-ID bits do not.
  EXPECT_EQ(mode_bits(tool), 0755u);

  // A folder an older version left open to everyone is closed at the next quarantine.
  fs::permissions(qroot(), fs::perms(0755));
  quarantine_one(make_file(home() / "c.exe", "c"));
  EXPECT_EQ(mode_bits(qroot()), 0700u);
}

TEST_F(QuarantineRecordsTest, TheListShowsRecordedAndUnknownFilesAndDropsVanishedOnes) {
  const std::int64_t gone = quarantine_one(make_file(home() / "gone.exe", "g"));
  const fs::path kept_file = make_file(home() / "Downloads" / "kept.exe", "k");
  const std::int64_t kept = quarantine_one(kept_file, "Kept.Threat");
  // Removes the copy behind the record's back. The entry still says quarantined until the folder
  // is next compared with it.
  fs::remove(qroot() / name_of(gone));
  write_file(qroot() / "stray.bin", "from an older version");

  const auto listed = to_json(list_quarantine(record()));
  // Three files were put in the folder and one was taken out, which leaves the recorded kept.exe
  // and the stray file.
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], kept);
  EXPECT_EQ(listed[0]["quarantineName"], "kept.exe");
  EXPECT_EQ(listed[0]["originalPath"], kept_file.string());
  EXPECT_EQ(listed[0]["fileName"], "kept.exe");
  EXPECT_EQ(listed[0]["detectionName"], "Kept.Threat");
  EXPECT_EQ(listed[0]["source"], "realtime");
  EXPECT_EQ(listed[0]["recorded"], true);
  // The whole text is compared, to show that an unrecorded file carries its name and the flag and
  // nothing made up about its origin.
  EXPECT_EQ(listed[1].dump(), R"({"quarantineName":"stray.bin","recorded":false})");
  // Listing changes the record as well: it marks entries whose copy has vanished. This check
  // therefore has to come after list_quarantine.
  EXPECT_EQ(recorded(record(), gone).state, DetectionState::kGone);
}

// Files an earlier version quarantined stay restorable: its index is taken into the record
// once, then removed; a damaged one is kept aside and its files restore as unrecorded ones.
TEST_F(QuarantineRecordsTest, TheIndexOfAnEarlierVersionIsTakenIn) {
  const fs::path folder = home() / "Downloads";
  fs::create_directories(folder);
  const std::string raw = "r\xe9sum\xe9.exe";
  // The file sits in quarantine under its shown name. The raw original name survives only in the
  // index, so the import has to recover it from there.
  write_file(qroot() / "r\xef\xbf\xbdsum\xef\xbf\xbd.exe", "old latin");
  fs::permissions(qroot() / "r\xef\xbf\xbdsum\xef\xbf\xbd.exe", fs::perms(0644));
  // JSON strings have to be valid UTF-8, and dump() throws on other bytes by default, so this path
  // is stored as hex. "2f" is the leading slash, and the lambda adds the rest of the path.
  const nlohmann::json index = {
      {"version", 1},
      {"entries",
       {{"r\xef\xbf\xbdsum\xef\xbf\xbd.exe",
         {{"originalPathHex", "2f" +
                                  [&] {
                                    std::string hex;
                                    static constexpr char kHex[] = "0123456789abcdef";
                                    // The bytes have to be unsigned: where char is signed, E9
                                    // would be negative and the shift would give a negative index.
                                    // As unsigned, E9 >> 4 is 14, giving "e", and E9 & 15 is 9,
                                    // giving "9".
                                    for (unsigned char c : (folder / raw).string().substr(1)) {
                                      hex.push_back(kHex[c >> 4]);
                                      hex.push_back(kHex[c & 15]);
                                    }
                                    return hex;
                                  }()},
          {"realFolder", fs::canonical(folder).string()},
          {"sha256", "abc"},
          {"detectionName", "Old.Threat"},
          {"quarantinedAt", "2025-12-01T10:00:00Z"},
          {"mode", 0755}}},
        {"vanished.exe", {{"originalPath", "/x/vanished.exe"}, {"realFolder", "/x"}}}}}};
  write_file(earlier_quarantine_index_path(), index.dump());

  const auto listed = list_quarantine(record());
  // The index has two entries but only one has a file in quarantine, so vanished.exe is not
  // listed.
  ASSERT_EQ(listed.size(), 1u);
  // Having an id means the entry now lives in the record, which is what allows the restore by id
  // below.
  ASSERT_TRUE(listed.front().id.has_value());
  EXPECT_EQ(listed.front().original_path, (folder / raw).string());
  EXPECT_EQ(listed.front().detection_name, "Old.Threat");
  EXPECT_EQ(listed.front().source, "earlier");
  // Listing alone was enough to take the index in, and the index is removed so that it is not read
  // a second time.
  EXPECT_FALSE(fs::exists(earlier_quarantine_index_path()));

  ASSERT_TRUE(
      restore_from_quarantine(record(), std::vector<std::int64_t>{*listed.front().id}).ok());
  EXPECT_EQ(read_file(folder / raw), "old latin");
  // The copy in quarantine was 0644, so 0755 can only have come from the index entry.
  EXPECT_EQ(mode_bits(folder / raw), 0755u);

  // A damaged index is kept aside: the file restores as an unrecorded one.
  write_file(qroot() / "kept.exe", "k");
  write_file(earlier_quarantine_index_path(), "{ not json");
  // Clears what the first half logged, so that front() below is the message about the damaged
  // index.
  logs().clear();
  // The restore is the first call after the damaged index appears, so it too has to deal with the
  // index before it goes on.
  ASSERT_TRUE(
      restore_from_quarantine(record(), {{"kept.exe", (folder / "kept.exe").string()}}).ok());
  EXPECT_EQ(read_file(folder / "kept.exe"), "k");
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(earlier_quarantine_index_path().parent_path())) {
    // The part after "damaged-" is not fixed, so the file is found by its prefix.
    if (e.path().filename().string().starts_with("quarantine_index.json.damaged-")) {
      aside.push_back(e.path());
    }
  }
  // Has to stop the test on a mismatch, since front() is read right after it. The found path is
  // also needed to build the expected log line.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside.front()), "{ not json");
  EXPECT_EQ(logs().err().front(),
            "The quarantine index file \"" + earlier_quarantine_index_path().string() +
                "\" could not be used (not an index this version knows); it was treated as empty "
                "and kept as \"" +
                aside.front().string() + "\"");
}

TEST(NumberedQuarantineName, NumbersBeforeTheExtensionAndFitsTheNameLimit) {
  // With n = 1 the name is unchanged. From 2 on, the number goes before the last extension only,
  // so archive.tar.gz becomes "archive.tar (3).gz". A leading dot does not start an extension, so
  // .profile gets its number at the end.
  const struct {
    std::string name;
    int n;
    std::string expected;
  } cases[] = {
      {"report.pdf", 1, "report.pdf"},
      {"report.pdf", 2, "report (2).pdf"},
      {"archive.tar.gz", 3, "archive.tar (3).gz"},
      {"README", 2, "README (2)"},
      {".profile", 2, ".profile (2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(numbered_quarantine_name(c.name, c.n), c.expected);

  // 254 bytes of two-byte letters: the number still fits, and no letter is cut in half.
  std::string long_name;
  // 125 letters of two bytes are 250 bytes, and ".exe" brings them to 254. Adding " (12)" would
  // make 259, over the limit of 255, so the stem can keep at most 246 bytes, or 123 letters.
  for (int i = 0; i < 125; ++i) long_name += "\xc3\xa9";
  long_name += ".exe";
  const std::string numbered = numbered_quarantine_name(long_name, 12);
  EXPECT_LE(numbered.size(), 255u);
  // A whole two-byte letter right before the number shows that the stem was shortened between
  // letters and that the extension was kept.
  EXPECT_TRUE(numbered.ends_with("\xc3\xa9 (12).exe")) << numbered;
}

}  // namespace
}  // namespace halvorn
