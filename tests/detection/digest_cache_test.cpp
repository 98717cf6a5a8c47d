// The digest cache: an unchanged file is not read again, any change of identity rereads it, the
// cache survives a restart, is shared by processes as they go, stays within its bound, and a
// damaged cache file is never trusted.

#include "detection/digest_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
  while (std::chrono::system_clock::now() < changed + std::chrono::milliseconds(120)) {
    std::this_thread::yield();
  }
}

struct Hashed {
  std::optional<std::string> digest;
  bool from_cache;
};

Hashed hash(const fs::path& p, DigestCache& cache) {
  bool hit = false;
  auto d = sha256_through_cache(p, std::nullopt, &cache, 4096, &hit);
  return {d, hit};
}

class DigestCacheTest : public halvorn::testing::SandboxTest {
 protected:
  fs::path cache_file() { return sandbox().root() / "cache" / "digests.sqlite"; }
  fs::path file(const std::string& name, const std::string& content) {
    const fs::path p = sandbox().home() / name;
    write_file(p, content);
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
  EXPECT_EQ(first.digest, sha256_of_file(p));
  EXPECT_TRUE(hash(p, cache).from_cache);

  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  const std::vector<Change> changes{
      {"size", [&] { write_file(p, "first and more"); }},
      {"same size, new content", [&] { write_file(p, "FIRST and more"); }},
      {"times only",
       [&] { fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(1)); }},
      {"new inode",
       [&] {
         write_file(sandbox().home() / "tmp", "FIRST and more");
         fs::rename(sandbox().home() / "tmp", p);
       }},
  };
  for (const auto& c : changes) {
    c.apply();
    wait_until_settled(p);
    const Hashed after = hash(p, cache);
    EXPECT_FALSE(after.from_cache) << c.what;
    EXPECT_EQ(after.digest, sha256_of_file(p)) << c.what;
    EXPECT_TRUE(hash(p, cache).from_cache) << c.what;
  }
}

TEST_F(DigestCacheTest, SavedCacheIsReadBackSharedAndDamageIsDiscarded) {
  const auto p = file("a.bin", "content");
  {
    DigestCache cache(cache_file());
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
  EXPECT_EQ(fs::status(cache_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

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
         ASSERT_NE(at, std::string::npos);
         bytes[at + 3] = static_cast<char>(bytes[at + 3] ^ 0x01);
         write_file(cache_file(), bytes);
       }},
      {"cut to half its length",
       [&] { fs::resize_file(cache_file(), fs::file_size(cache_file()) / 2); }},
      {"not a database", [&] { write_file(cache_file(), "hello"); }},
  };
  for (const auto& d : damages) {
    {
      DigestCache cache(cache_file());
      (void)hash(p, cache);
      ASSERT_TRUE(cache.save().ok());
    }
    d.apply();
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
  if (age < std::chrono::milliseconds(40)) {
    EXPECT_EQ(cache.size(), 0u);
  }
}

}  // namespace
}  // namespace halvorn
