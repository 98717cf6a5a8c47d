// The digest cache: an unchanged file is not read again, any change of identity rereads it, the
// cache survives a restart, is shared by processes as they go, stays within its bound, and a
// damaged cache file, an entry sealed without the key, a key or cache others could change and a
// file on storage others describe are never trusted.

#include "detection/digest_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "detection/hashing.h"
#include "support/sandbox.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using halvorn::testing::write_file;

// The cache does not keep digests of files changed in the last clock ticks; wait until the
// file's change time is old enough (polling the clock, not sleeping a fixed time).
void wait_until_settled(const fs::path& p) {
  // The change time is used, not the modification time, because a program can set the latter to
  // any value it likes.
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
  // A file changed at 10.000 s counts as settled from 10.120 s on.
  while (std::chrono::system_clock::now() < changed + std::chrono::milliseconds(120)) {
    std::this_thread::yield();
  }
}

struct Hashed {
  std::optional<std::string> digest;
  bool from_cache;
};

Hashed hash(const fs::path& p, DigestCache& cache) {
  // Starts as false, so a read that never reports a hit counts as a miss.
  bool hit = false;
  auto d = sha256_through_cache(p, std::nullopt, &cache, 4096, &hit);
  return {d, hit};
}

class DigestCacheTest : public halvorn::testing::SandboxTest {
 protected:
  fs::path cache_file() { return sandbox().root() / "cache" / "digests.sqlite"; }
  // The default place lies under the home folder, which the sandbox redirects, so the tests do not
  // touch the real key.
  fs::path key_file() { return default_digest_seal_key_file(); }
  fs::path file(const std::string& name, const std::string& content) {
    const fs::path p = sandbox().home() / name;
    write_file(p, content);
    // Without the wait a digest taken right after the write might not be kept, and tests that
    // expect a hit would fail now and then.
    wait_until_settled(p);
    return p;
  }
};

TEST_F(DigestCacheTest, UnchangedFileComesFromTheCacheAndAnyChangeRereadsIt) {
  DigestCache cache(cache_file());
  const auto p = file("a.bin", "first");
  const Hashed first = hash(p, cache);
  ASSERT_TRUE(first.digest);
  EXPECT_FALSE(first.from_cache);
  // Compared with a direct read, so a cache that stored a wrong digest would be noticed.
  EXPECT_EQ(first.digest, sha256_of_file(p));
  EXPECT_TRUE(hash(p, cache).from_cache);

  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  // The changes are applied one after another to the same file, so the order matters. The second
  // keeps the length of 14 bytes that the first one set, and the last keeps both length and
  // content.
  const std::vector<Change> changes{
      {"size", [&] { write_file(p, "first and more"); }},
      {"same size, new content", [&] { write_file(p, "FIRST and more"); }},
      {"times only",
       [&] { fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(1)); }},
      {"new inode",
       [&] {
         // Written beside the file and then renamed over it: same path and bytes, but another
         // inode. The path alone must not identify a file.
         write_file(sandbox().home() / "tmp", "FIRST and more");
         fs::rename(sandbox().home() / "tmp", p);
       }},
  };
  for (const auto& c : changes) {
    c.apply();
    // The new digest must be kept for the hit expected at the end of the round.
    wait_until_settled(p);
    const Hashed after = hash(p, cache);
    EXPECT_FALSE(after.from_cache) << c.what;
    EXPECT_EQ(after.digest, sha256_of_file(p)) << c.what;
    // The reread also has to replace the old entry, otherwise the file would be read in full each
    // time from now on.
    EXPECT_TRUE(hash(p, cache).from_cache) << c.what;
  }
}

TEST_F(DigestCacheTest, SavedCacheIsReadBackSharedAndDamageIsDiscarded) {
  const auto p = file("a.bin", "content");
  {
    DigestCache cache(cache_file());
    // Opened before anything is saved. The hit below therefore proves that a lookup sees what
    // another instance has written since, not just what was there at opening.
    DigestCache other_process(cache_file());
    (void)hash(p, cache);
    ASSERT_TRUE(cache.save().ok());
    EXPECT_TRUE(hash(p, other_process).from_cache) << "a save is seen by a cache already open";
  }
  {
    DigestCache again(cache_file());
    EXPECT_EQ(again.size(), 1u);
    EXPECT_TRUE(hash(p, again).from_cache);
  }
  // The cache file is readable and writable by its owner alone, mode 0600.
  EXPECT_EQ(fs::status(cache_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The cache stores the digest as 32 raw bytes, not as hex text, so each pair of hex digits is
  // turned into one byte before searching the file for it.
  const auto digest = [&] {
    std::string raw;
    const std::string hex = *sha256_of_file(p);
    for (std::size_t i = 0; i < hex.size(); i += 2)
      raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return raw;
  }();
  struct Damage {
    const char* what;
    std::function<void()> apply;
  };
  const std::vector<Damage> damages{
      {"a byte of an entry's digest changed",
       [&] {
         std::string bytes = halvorn::testing::read_file(cache_file());
         const auto at = bytes.find(digest);
         // If the digest were no longer stored in this form, the case would damage nothing, so the
         // test stops here.
         ASSERT_NE(at, std::string::npos);
         // Flips one bit in the fourth byte of the digest. The file remains a database of the same
         // length, so the damage has to be found by checking the entry itself.
         bytes[at + 3] = static_cast<char>(bytes[at + 3] ^ 0x01);
         write_file(cache_file(), bytes);
       }},
      {"cut to half its length",
       [&] { fs::resize_file(cache_file(), fs::file_size(cache_file()) / 2); }},
      {"not a database", [&] { write_file(cache_file(), "hello"); }},
  };
  // Each round first writes a whole cache in its own scope, so the cache is closed before its file
  // is damaged.
  for (const auto& d : damages) {
    {
      DigestCache cache(cache_file());
      (void)hash(p, cache);
      ASSERT_TRUE(cache.save().ok());
    }
    d.apply();
    // Leaves only what the reopened cache reports, which must be exactly one line.
    logs().clear();
    DigestCache reopened(cache_file());
    EXPECT_FALSE(hash(p, reopened).from_cache) << d.what;
    ASSERT_EQ(logs().err().size(), 1u) << d.what;
    EXPECT_NE(logs().err()[0].find("discarded"), std::string::npos) << d.what;
    // Rebuilt: the next save is whole again.
    ASSERT_TRUE(reopened.save().ok());
    DigestCache rebuilt(cache_file());
    EXPECT_EQ(rebuilt.size(), 1u) << d.what;
    EXPECT_TRUE(hash(p, rebuilt).from_cache) << d.what;
  }
}

TEST_F(DigestCacheTest, LeastRecentlyUsedEntriesLeaveFirst) {
  // Room for two entries, so the third file has to push one out.
  DigestCache cache(cache_file(), 2);
  const auto a = file("a", "a");
  const auto b = file("b", "b");
  const auto c = file("c", "c");
  (void)hash(a, cache);
  (void)hash(b, cache);
  EXPECT_TRUE(hash(a, cache).from_cache);  // a is now the most recent
  (void)hash(c, cache);                    // b leaves
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(hash(a, cache).from_cache);
  EXPECT_TRUE(hash(c, cache).from_cache);
  // This check has to come last: the miss stores b again and pushes out another entry.
  EXPECT_FALSE(hash(b, cache).from_cache);
}

TEST_F(DigestCacheTest, AFileJustWrittenIsNotKept) {
  DigestCache cache;
  const fs::path p = sandbox().home() / "fresh";
  write_file(p, "fresh");
  // Read in the same instant it was written: its times could still hide a later write.
  (void)sha256_through_cache(p, std::nullopt, &cache, 4096);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  const auto age =
      std::chrono::system_clock::now().time_since_epoch() -
      (std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec));
  // The age is taken after the read. If it is still below 40 ms, the read was at least as early
  // and the digest must not have been kept. On a slow machine more time may have passed, and then
  // either outcome is allowed.
  if (age < std::chrono::milliseconds(40)) {
    EXPECT_EQ(cache.size(), 0u);
  }
}

// Whatever may write the cache can run this very code; only the key is out of its reach. Its
// entry would have the threat pass for a harmless file.
TEST_F(DigestCacheTest, AnEntrySealedWithoutTheKeyNeverStandsInForReading) {
  const auto evil = file("evil.bin", "evil");
  const auto harmless = file("harmless.txt", "harmless");
  struct stat st {};
  ASSERT_EQ(::stat(evil.c_str(), &st), 0);
  {
    // Uses the same cache file but another key, like a program that can write the cache and cannot
    // read the user's key.
    DigestCache forger(cache_file(), sandbox().root() / "forger.key");
    // Pairs the identity of the evil file with the digest of the harmless one. Without a check of
    // the seal, the lookup below would be a hit with the wrong digest.
    forger.store(FileIdentity::of(st), *sha256_of_file(harmless));
    ASSERT_TRUE(forger.save().ok());
  }
  DigestCache cache(cache_file());
  // The forged entry is thrown away and the file is read, so the digest is that of its real
  // content.
  const Hashed h = hash(evil, cache);
  EXPECT_FALSE(h.from_cache);
  EXPECT_EQ(h.digest, sha256_of_file(evil));
  ASSERT_EQ(logs().err().size(), 1u);
  EXPECT_NE(logs().err()[0].find("discarded"), std::string::npos) << logs().err()[0];

  // The key is the user's alone, in the data folder, not beside the cache.
  EXPECT_EQ(key_file().parent_path().parent_path(), sandbox().home() / ".local" / "share");
  EXPECT_EQ(fs::status(key_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::file_size(key_file()), DigestSeal::kKeyBytes);
  // No path in the cache folder may contain the word key, so a copy of the cache folder does not
  // bring the key along.
  for (const auto& entry : fs::directory_iterator(cache_file().parent_path())) {
    EXPECT_EQ(entry.path().native().find("key"), std::string::npos) << entry.path();
  }
}

// Others could know or change it: the cache is off (one line says why), every file is read.
TEST_F(DigestCacheTest, AKeyOrCacheOthersCouldChangeTurnsTheCacheOff) {
  // Giving a file to another user needs privileges, so the cases that call chown stop at their
  // assertion when the tests run without them.
  const uid_t someone_else = 65534;
  struct Case {
    const char* what;
    const char* said;
    std::function<void()> apply;
  };
  // Each case changes one thing about the key, the cache, its folder or its journal, and names a
  // part of the line that must be logged. In the link case the key's content is still the right
  // one: it is refused because the path has become a link.
  const std::vector<Case> cases{
      {"key readable by the group", "can be read or written by other users",
       [&] { fs::permissions(key_file(), fs::perms::group_read, fs::perm_options::add); }},
      {"key of another user", "belongs to another user",
       [&] { ASSERT_EQ(::chown(key_file().c_str(), someone_else, someone_else), 0); }},
      {"key cut short", "is no key", [&] { fs::resize_file(key_file(), 5); }},
      {"key swapped for a link", "cannot be read",
       [&] {
         fs::rename(key_file(), sandbox().root() / "moved.key");
         fs::create_symlink(sandbox().root() / "moved.key", key_file());
       }},
      {"cache writable by others", "can be written by other users",
       [&] { fs::permissions(cache_file(), fs::perms::others_write, fs::perm_options::add); }},
      {"cache of another user", "belongs to another user",
       [&] { ASSERT_EQ(::chown(cache_file().c_str(), someone_else, someone_else), 0); }},
      {"cache folder writable by others", "its folder can be written by other users",
       [&] {
         fs::permissions(cache_file().parent_path(), fs::perms::others_write,
                         fs::perm_options::add);
       }},
      {"a journal of another user", "its journal belongs to another user",
       [&] {
         // SQLite keeps its write-ahead log beside the database under this name and may take
         // content from it, so its owner matters as much as that of the database.
         const fs::path wal = cache_file().native() + "-wal";
         write_file(wal, "not a journal");
         ASSERT_EQ(::chown(wal.c_str(), someone_else, someone_else), 0);
       }},
  };
  const auto p = file("a.bin", "content");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both folders are removed, so that a changed owner or permission from one case does not reach
    // the next.
    fs::remove_all(cache_file().parent_path());
    fs::remove_all(key_file().parent_path());
    {
      DigestCache cache(cache_file());
      (void)hash(p, cache);
      // A good entry is saved first. The miss below is then caused by the change and not by an
      // empty cache.
      ASSERT_TRUE(cache.save().ok());
    }
    c.apply();
    logs().clear();
    DigestCache refused(cache_file());
    EXPECT_FALSE(hash(p, refused).from_cache);
    // One line covers the opening and the lookup together; the reason is not repeated for each
    // file.
    ASSERT_EQ(logs().err().size(), 1u);
    EXPECT_NE(logs().err()[0].find(c.said), std::string::npos) << logs().err()[0];
    EXPECT_NE(logs().err()[0].find("files are read in full"), std::string::npos);
  }
}

TEST_F(DigestCacheTest, FilesOnStorageOthersDescribeAreAlwaysRead) {
  const auto p = file("on-a-stick.bin", "content");
  DigestCache cache(cache_file());
  // The callback receives a file's descriptor and status and decides whether the cache may be used
  // for it. Here it turns every file down.
  cache.set_admission([](int, const struct stat&) { return false; });
  EXPECT_FALSE(hash(p, cache).from_cache);
  // The second read would be a hit if the first had stored anything, so refusal covers storing as
  // well as looking up.
  EXPECT_FALSE(hash(p, cache).from_cache);
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace halvorn
