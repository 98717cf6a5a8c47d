/*
 * Compares sha256_of_file with known digests and with the sha256sum tool, then checks what must
 * have no digest: anything but a regular file, and a file that may not be read. A further test
 * counts open descriptors around many calls, covering both success and failure. The rule for test
 * file names is a table of its own and touches no files. Each test that needs files works in its
 * own temporary folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "detection/hashing.h"
#include "support/sandbox.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using halvorn::testing::TempDir;
using halvorn::testing::write_file;

// The same seed gives the same bytes in each run, so a failing size can be repeated.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// The digest as the system's own tool computes it.
std::string sha256sum_of(const fs::path& p) {
  const std::string cmd = "sha256sum '" + p.string() + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buf[65] = {0};
  // The tool prints the 64 hex digits first and the file name after them, so reading 64 characters
  // is enough.
  const std::size_t n = std::fread(buf, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(buf, n);
}

// Listing the folder opens a descriptor that is counted too. The number is therefore one too high
// each time, which does no harm as long as two counts are compared with each other.
std::size_t open_fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(Sha256OfFile, MatchesTheFipsExamples) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [content, expected] : cases) {
    // The same path is written again for each case, so the digest has to follow the content and
    // not the name.
    const fs::path p = dir.path() / "f";
    write_file(p, content);
    EXPECT_EQ(sha256_of_file(p), expected) << content.size() << " bytes";
  }
}

TEST(Sha256OfFile, BufferBoundariesDoNotShowInTheDigest) {
  TempDir dir;
  // The sizes lie just below, at and just above 8192 bytes, then at twice that and at 1048576.
  // Lost or repeated bytes at the end of a block would show at one of them.
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{8191}, std::size_t{8192}, std::size_t{8193},
        std::size_t{16384}, std::size_t{1} << 20}) {
    const fs::path p = dir.path() / ("file-" + std::to_string(size));
    write_file(p, random_bytes(size, static_cast<unsigned>(size)));
    const auto digest = sha256_of_file(p);
    ASSERT_TRUE(digest.has_value()) << size;
    EXPECT_EQ(*digest, sha256sum_of(p)) << size << " bytes";
  }
}

TEST(Sha256OfFile, FollowsLinksButReadsOnlyRegularFiles) {
  TempDir dir;
  write_file(dir.path() / "target", "abc");
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  // The expected value is the digest of "abc", so the link's target was read and not the link's
  // own text.
  EXPECT_EQ(sha256_of_file(dir.path() / "link"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // A FIFO without a writer would block the open or the first read for ever, and a device
  // reached through a link would never end.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir.path() / "zeros");
  fs::create_directory(dir.path() / "folder");
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling");
  // Links are followed before the type is checked: "zeros" is refused because it leads to a
  // device, "dangling" because it leads nowhere.
  for (const char* name : {"fifo", "zeros", "folder", "dangling", "does-not-exist"}) {
    EXPECT_EQ(sha256_of_file(dir.path() / name), std::nullopt) << name;
  }
}

TEST(Sha256OfFile, UnreadableFileHasNoDigest) {
  TempDir dir;
  const fs::path secret = dir.path() / "secret";
  write_file(secret, "private");
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  halvorn::testing::open_up_to(dir.path(), dir.path());
  // Root may read the file whatever its mode, so the attempt is made in a child without
  // privileges. The child returns 0 for no digest, 1 if a digest was computed and 2 if the file
  // was readable after all.
  const int rc = halvorn::testing::run_as_unprivileged_child([&] {
    if (::access(secret.c_str(), R_OK) == 0) return 2;  // the check would prove nothing
    return sha256_of_file(secret).has_value() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(Sha256OfFile, ClosesTheFileOnEveryPath) {
  TempDir dir;
  write_file(dir.path() / "ok", "data");
  fs::create_directory(dir.path() / "folder");  // opens, then the first read fails
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  // Counted after the setup, so only the calls in the loop can change the number.
  const std::size_t before = open_fd_count();
  // A descriptor left open on just one of the four paths would add 50 to the count, far more than
  // chance could explain.
  for (int i = 0; i < 50; ++i) {
    (void)sha256_of_file(dir.path() / "ok");
    (void)sha256_of_file(dir.path() / "folder");
    (void)sha256_of_file(dir.path() / "fifo");
    (void)sha256_of_file(dir.path() / "missing");
  }
  EXPECT_EQ(open_fd_count(), before);
}

TEST(IsTestFilename, NameRule) {
  // Just the last part of the path counts, and it must equal one of the two names as a whole,
  // ignoring the case of ASCII letters. "halvorn-test.bin/.." fails because its last part is "..",
  // and a single space at the end is enough to fail as well.
  const std::vector<std::pair<std::string, bool>> cases{
      {"halvorn-test.bin", true},
      {"halvorn_test.bin", true},
      {"/home/u/Downloads/HALVORN-TEST.BIN", true},
      {"deep/in/any/folder/Halvorn_Test.bin", true},
      {"/tmp/hAlVoRn-TeSt.BiN", true},
      {"halvorn-test.bin/", true},  // a trailing separator still names the file
      {"halvorn-test.bin.txt", false},
      {"my-halvorn-test.bin", false},
      {"halvorn test.bin", false},
      {"halvorn-test.bin ", false},
      {"halvorn-test", false},
      {"halvorn-test.bin/..", false},
      {"/", false},
      {"", false},
      {"HALVORN-TEST.BIN\xFF", false},     // not UTF-8
      {"HALVORN-TEST.B\xC4\xB0N", false},  // capital dotted I lower-cases to i + U+0307
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(is_test_filename(path), expected) << "'" << path << "'";
  }
}

}  // namespace
}  // namespace halvorn
