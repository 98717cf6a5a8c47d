/*
 * Packs archives in memory with the support helpers, reads them back through the archive reader,
 * and compares the members' names, digests and sizes with what was packed. Whatever the reader
 * does not check must show up in the `left_out` counts, so the tests look at those as closely as
 * at the members. Most inputs go through `read_bytes`; the format cases go through a file
 * descriptor instead. Nested archives, damage, encryption, limits and odd names each get their own
 * inputs. The last test covers the encoded form in which an archive's contents are cached.
 */
#include "archive/archive_reader.h"
#include "archive/member_cache.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/closing_fd.h"
#include "detection/hashing.h"
#include "support/archives.h"
#include "support/sandbox.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using halvorn::testing::ArchiveEntry;
using halvorn::testing::ArchiveKind;
using halvorn::testing::make_archive;
using halvorn::testing::sha256_of_bytes;
using halvorn::testing::TempDir;

const std::string kThreat = "MZ pretend program that the service knows\n";

// `name` matters for a lone compressed stream, whose single member is named after it:
// "disk.img.gz" gives "disk.img". Unless a test passes limits, the reader's defaults apply.
ArchiveContents read_bytes(const std::string& bytes, const std::string& name = "bundle",
                           const ArchiveLimits& limits = {}) {
  return read_archive_bytes(bytes, name, limits);
}

// Flattens each member's chain of names into one text, outermost archive first, with "
// \xE2\x80\xBA " (a single right-pointing angle mark in UTF-8) between levels. The order of the
// members is kept, so tests can check that too.
std::vector<std::string> joined_names(const ArchiveContents& c) {
  std::vector<std::string> out;
  for (const ArchiveMember& m : c.members) out.push_back(member_path_text(m.names));
  return out;
}

struct FormatCase {
  const char* label;
  ArchiveKind kind;
  const char* file_name;
  const char* expected_member;
};

class ArchiveFormats : public ::testing::TestWithParam<FormatCase> {};

// Each format the reader opens hands over the member's digest and size as it was packed,
// read from a file the way a scan reads it.
TEST_P(ArchiveFormats, MemberDigestsAreThoseOfThePackedFiles) {
  const FormatCase& c = GetParam();
  TempDir dir;
  const fs::path file = dir.path() / c.file_name;
  {
    // The inner block closes the stream, which flushes the archive to disk before it is opened
    // again and its size is taken.
    std::ofstream out(file, std::ios::binary);
    out << make_archive(c.kind, {{"tools/setup.exe", kThreat}, {"readme.txt", "hello"}});
  }
  ClosingFd fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  ASSERT_GE(fd.fd, 0);
  const ArchiveContents got =
      read_archive_fd(fd.fd, c.file_name, fs::file_size(file), ArchiveLimits{});
  ASSERT_TRUE(got.opened);
  EXPECT_EQ(got.left_out.total(), 0u);
  // Guards the `members[0]` lookups below: ASSERT ends the test here, where EXPECT would go on and
  // index an empty vector.
  ASSERT_FALSE(got.members.empty());
  EXPECT_EQ(member_path_text(got.members[0].names), c.expected_member);
  EXPECT_EQ(got.members[0].sha256, sha256_of_bytes(kThreat));
  EXPECT_EQ(got.members[0].size, kThreat.size());
}

INSTANTIATE_TEST_SUITE_P(
    Archive, ArchiveFormats,
    ::testing::Values(FormatCase{"zip", ArchiveKind::kZip, "bundle.zip", "tools/setup.exe"},
                      FormatCase{"sevenzip", ArchiveKind::kSevenZip, "bundle.7z",
                                 "tools/setup.exe"},
                      FormatCase{"targz", ArchiveKind::kTarGz, "bundle.tar.gz", "tools/setup.exe"},
                      FormatCase{"tarxz", ArchiveKind::kTarXz, "bundle.tar.xz", "tools/setup.exe"},
                      FormatCase{"tarbz2", ArchiveKind::kTarBz2, "b.tar.bz2", "tools/setup.exe"},
                      FormatCase{"tarzst", ArchiveKind::kTarZstd, "b.tar.zst", "tools/setup.exe"},
                      // A lone compressed file is named after the stream.
                      FormatCase{"gzip", ArchiveKind::kGzipStream, "setup.exe.gz", "setup.exe"}),
    [](const ::testing::TestParamInfo<FormatCase>& p) { return std::string(p.param.label); });

TEST(ArchiveReader, FilesThatAreNoArchiveAreNotOpened) {
  // Four near misses: plain text, no bytes at all, zeros that read as an empty tar, and text that
  // begins with the bzip2 mark "BZh9" but has no valid stream after it. A matching mark alone must
  // not count as an archive.
  for (const std::string& bytes :
       {std::string("just some text"), std::string(), std::string(4096, '\0'),
        std::string("BZh9 is how this note starts, and it is no bzip2 stream")}) {
    const ArchiveContents got = read_bytes(bytes);
    EXPECT_FALSE(got.opened) << bytes.substr(0, 10);
    EXPECT_TRUE(got.members.empty());
  }
}

// Data that starts with zeros reads as a tar that ends at once; a compressed stream of it is
// still read whole, on its own and inside an archive.
TEST(ArchiveReader, ACompressedStreamThatStartsWithZerosIsStillRead) {
  // A tar ends at two zero blocks of 512 bytes, and 4096 zeros make eight. A reader that took the
  // unpacked data for a tar would stop there and never reach the threat behind them.
  const std::string content = std::string(4096, '\0') + kThreat;
  const std::string gz = make_archive(ArchiveKind::kGzipStream, {{"x", content}});
  const ArchiveContents alone = read_bytes(gz, "disk.img.gz");
  EXPECT_EQ(joined_names(alone), std::vector<std::string>{"disk.img"});
  ASSERT_EQ(alone.members.size(), 1u);
  EXPECT_EQ(alone.members[0].sha256, sha256_of_bytes(content));

  const ArchiveContents inside =
      read_bytes(make_archive(ArchiveKind::kZip, {{"disk.img.gz", gz}}), "bundle.zip");
  EXPECT_EQ(joined_names(inside),
            (std::vector<std::string>{"disk.img.gz", "disk.img.gz \xE2\x80\xBA disk.img"}));
  // A container is listed before what it holds, so the last member is the unpacked stream and the
  // one before it the .gz file itself.
  EXPECT_EQ(inside.members.back().sha256, sha256_of_bytes(content));
  EXPECT_EQ(inside.left_out.total(), 0u);
}

TEST(ArchiveReader, ArchivesInsideArchivesAreOpenedToTheDepthLimit) {
  // Built from the inside out, since each archive is packed as a member of the next: zip, then 7z,
  // then tar.gz, then the outer zip. Changing the kind at each level shows that nesting works
  // across formats.
  const std::string level3 = make_archive(ArchiveKind::kZip, {{"deep.exe", kThreat}});
  const std::string level2 = make_archive(ArchiveKind::kSevenZip, {{"l3.zip", level3}});
  const std::string level1 = make_archive(ArchiveKind::kTarGz, {{"l2.7z", level2}});
  const std::string outer = make_archive(ArchiveKind::kZip, {{"l1.tar.gz", level1}, {"a", "x"}});

  const ArchiveContents got = read_bytes(outer);
  // The archive at the fourth level is hashed as a file, and its contents counted.
  EXPECT_EQ(joined_names(got),
            (std::vector<std::string>{"l1.tar.gz", "l1.tar.gz \xE2\x80\xBA l2.7z",
                                      "l1.tar.gz \xE2\x80\xBA l2.7z \xE2\x80\xBA l3.zip", "a"}));
  // The listing goes depth first: everything under "l1.tar.gz" comes before "a", so index 2 is
  // "l3.zip". It still gets a digest, although its one member is only counted as too deep.
  EXPECT_EQ(got.members[2].sha256, sha256_of_bytes(level3));
  EXPECT_EQ(got.left_out.too_deep, 1u);
  EXPECT_EQ(got.left_out.total(), 1u);

  ArchiveLimits deeper;
  // One more level opens "l3.zip" as well. That adds "deep.exe" at index 3, moves "a" to index 4
  // and leaves nothing out.
  deeper.max_depth = 4;
  const ArchiveContents all = read_bytes(outer, "bundle", deeper);
  ASSERT_EQ(all.members.size(), 5u);
  EXPECT_EQ(member_path_text(all.members[3].names),
            "l1.tar.gz \xE2\x80\xBA l2.7z \xE2\x80\xBA l3.zip \xE2\x80\xBA deep.exe");
  EXPECT_EQ(all.members[3].sha256, sha256_of_bytes(kThreat));
  EXPECT_EQ(all.left_out.total(), 0u);
}

TEST(ArchiveReader, EncryptedMembersAreCountedAndTheOthersStillChecked) {
  for (const char* method : {"zipcrypt", "aes256"}) {
    const std::string locked =
        halvorn::testing::make_encrypted_zip({{"secret.exe", kThreat}, {"b.txt", "b"}}, method);
    const ArchiveContents alone = read_bytes(locked);
    ASSERT_TRUE(alone.opened) << method;
    EXPECT_TRUE(alone.members.empty()) << method;
    // Both entries are locked, so the archive counts as opened with no members and two left out.
    // No digest is reported for content that could not be read.
    EXPECT_EQ(alone.left_out.encrypted, 2u) << method;
    EXPECT_EQ(alone.left_out.total(), 2u) << method;

    const ArchiveContents got = read_bytes(
        make_archive(ArchiveKind::kZip, {{"locked.zip", locked}, {"open.txt", "plain"}}));
    // Counts from an inner archive carry over to the outer result. "locked.zip" is itself readable
    // as a file, so it is hashed and listed like "open.txt".
    EXPECT_EQ(got.left_out.encrypted, 2u) << method;
    EXPECT_EQ(got.left_out.total(), 2u) << method;
    EXPECT_EQ(joined_names(got), (std::vector<std::string>{"locked.zip", "open.txt"})) << method;
  }
}

TEST(ArchiveReader, DamagedArchivesAreCountedNeverPassedAsClean) {
  const std::string content(200000, 'q');
  struct Case {
    const char* label;
    std::string bytes;
  };
  const std::string zip = make_archive(ArchiveKind::kZip, {{"a.exe", content}, {"b", "b"}});
  const std::string targz = make_archive(ArchiveKind::kTarGz, {{"a.exe", kThreat + content}});
  std::string flipped = targz;
  // Inverts every seventh byte (20, 27, 34 and so on) but spares the first and last 20. The gzip
  // mark at the front therefore survives, and the data is recognised as an archive before the
  // damage is met.
  for (std::size_t i = 20; i < flipped.size() - 20; i += 7)
    flipped[i] = static_cast<char>(~flipped[i]);
  // A zip keeps its central directory at the end, so the cut takes it away and leaves only the
  // start of the file.
  const std::vector<Case> cases{
      {"zip cut short", zip.substr(0, zip.size() / 3)},
      {"tar.gz cut short", targz.substr(0, targz.size() / 2)},
      {"tar.gz with bytes changed", flipped},
      {"zip mark then junk", std::string("PK\x03\x04", 4) + std::string(600, '\x02')},
  };
  for (const Case& c : cases) {
    const ArchiveContents got = read_bytes(c.bytes);
    // Unlike the files that are no archive, these must count as opened: reporting them as unopened
    // would hide that something went unchecked.
    EXPECT_TRUE(got.opened) << c.label;
    EXPECT_GE(got.left_out.damaged, 1u) << c.label;
    for (const ArchiveMember& m : got.members) {
      EXPECT_NE(m.sha256, sha256_of_bytes(content))
          << c.label << ": a partial read passed as whole";
    }
  }
}

TEST(ArchiveReader, ABombStopsAtTheLimitAndIsCounted) {
  // Gzip streams may follow one another, each unpacking after the last: 2 GiB in a file of
  // about 2 MiB.
  const std::string block =
      make_archive(ArchiveKind::kGzipStream, {{"z", std::string(64 << 20, 'A')}});
  std::string bomb;
  // 32 blocks of 64 MiB make 2048 MiB, or 2 GiB. One block is packed once and repeated, so the
  // test never holds the unpacked size in memory.
  for (int i = 0; i < 32; ++i) bomb += block;
  const ArchiveContents got = read_bytes(bomb, "many.gz");
  ASSERT_TRUE(got.opened);
  // The stream was not read to its end, so no member is listed: a digest of the part read would
  // match no real file.
  EXPECT_TRUE(got.members.empty());
  EXPECT_EQ(got.left_out.too_large, 1u);
  EXPECT_EQ(got.left_out.total(), 1u);

  // The same inside a zip: the zip's own limit stops it, and what came before is kept.
  const std::string zip = make_archive(ArchiveKind::kZip, {{"first.txt", "a"}, {"many.gz", bomb}});
  const ArchiveContents inside = read_bytes(zip, "bundle.zip");
  // "many.gz" is listed because its packed bytes could be hashed whole; only what it unpacks to is
  // over the limit, and that is counted once.
  EXPECT_EQ(joined_names(inside), (std::vector<std::string>{"first.txt", "many.gz"}));
  EXPECT_EQ(inside.left_out.too_large, 1u);
  EXPECT_EQ(inside.left_out.total(), 1u);
}

TEST(ArchiveReader, LimitsCountWhatTheyLeaveOut) {
  std::vector<ArchiveEntry> many;
  // Five members of 1000 bytes, filled with 'a' to 'e', so 5000 bytes unpacked in all. The limits
  // below are worked out from these numbers.
  for (int i = 0; i < 5; ++i) many.push_back({"m" + std::to_string(i), std::string(1000, 'a' + i)});
  const std::string zip = make_archive(ArchiveKind::kZip, many);
  struct Case {
    const char* label;
    ArchiveLimits limits;
    std::size_t members;
    // Filled by position in the cases: encrypted, damaged, too large, too many, too deep.
    ArchiveNotChecked left_out;
  };
  ArchiveLimits few;
  // Two of the five members are taken and the other three are each counted as too many.
  few.max_members = 2;
  ArchiveLimits small_bytes;
  // Two members make 2000 bytes and fit; the third would bring the sum to 3000. Reading stops
  // there and is counted once, not once for each of the three members left.
  small_bytes.max_unpacked_bytes = 2500;
  ArchiveLimits by_ratio;
  // With the floor at zero, the ratio can stop even an archive that unpacks to just 5000 bytes.
  by_ratio.ratio_floor_bytes = 0;
  by_ratio.max_ratio = 1;  // the zip of text is smaller than what it unpacks to
  const std::vector<Case> cases{
      {"member count", few, 2, ArchiveNotChecked{0, 0, 0, 3, 0}},
      {"unpacked bytes", small_bytes, 2, ArchiveNotChecked{0, 0, 1, 0, 0}},
      {"ratio", by_ratio, 0, ArchiveNotChecked{0, 0, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    const ArchiveContents got = read_bytes(zip, "bundle", c.limits);
    EXPECT_EQ(got.members.size(), c.members) << c.label;
    EXPECT_EQ(got.left_out.too_many, c.left_out.too_many) << c.label;
    EXPECT_EQ(got.left_out.too_large, c.left_out.too_large) << c.label;
    // The total adds up all five reasons, so comparing it also shows that nothing was counted
    // under a reason not compared above.
    EXPECT_EQ(got.left_out.total(), c.left_out.total()) << c.label;
  }
}

// A name is only ever shown: a member called "../../x" or one whose bytes are not UTF-8 is
// reported under that name and nothing is made from it.
TEST(ArchiveReader, HostileMemberNamesAreReportedNeverUsed) {
  TempDir dir;
  const fs::path work = dir.path() / "work";
  fs::create_directories(work);
  const std::string escape = "../../escaped.exe";
  const std::string not_utf8 = "bad\xFF\xFEname.exe";
  const std::string tar = make_archive(ArchiveKind::kTarGz, {{escape, kThreat}, {not_utf8, "x"}});
  const std::string zip = make_archive(ArchiveKind::kZip, {{escape, kThreat}, {not_utf8, "x"}});

  const fs::path before = fs::current_path();
  // A relative member name would resolve against the working directory, so the reads run from
  // inside `work`. The directory belongs to the whole process and is put back before the first
  // ASSERT, which could otherwise leave later tests in a removed folder.
  fs::current_path(work);
  const ArchiveContents from_tar = read_bytes(tar);
  const ArchiveContents from_zip = read_bytes(zip);
  fs::current_path(before);

  for (const ArchiveContents* got : {&from_tar, &from_zip}) {
    ASSERT_EQ(got->members.size(), 2u);
    EXPECT_EQ(got->members[0].names, std::vector<std::string>{escape});
    EXPECT_EQ(got->members[0].sha256, sha256_of_bytes(kThreat));
    // `names` keeps the raw bytes. Only the text for display is made valid UTF-8, with one
    // replacement character (EF BF BD) for each bad byte: FF FE becomes two.
    EXPECT_EQ(got->members[1].names, std::vector<std::string>{not_utf8});
    EXPECT_EQ(member_path_text(got->members[1].names), "bad\xEF\xBF\xBD\xEF\xBF\xBDname.exe");
  }
  EXPECT_TRUE(fs::is_empty(work));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ArchiveReader, LeftOutSentencesNameEachReason) {
  EXPECT_TRUE(archive_not_checked_sentences({}).empty());
  // A reason with a zero count gives no sentence, the rest follow in field order, and a count of 1
  // takes the singular "member".
  EXPECT_EQ(
      archive_not_checked_sentences(ArchiveNotChecked{3, 1, 0, 0, 2}),
      (std::vector<std::string>{"3 archive members not checked: encrypted",
                                "1 archive member not checked: damaged archive",
                                "2 archive members not checked: archives nested too deeply"}));
  EXPECT_EQ(archive_not_checked_sentences(ArchiveNotChecked{0, 0, 1, 4, 0}),
            (std::vector<std::string>{"1 archive member not checked: too large to unpack",
                                      "4 archive members not checked: too many members"}));
  EXPECT_EQ(path_with_member("/home/u/bundle.zip", "tools/setup.exe"),
            "/home/u/bundle.zip \xE2\x80\xBA tools/setup.exe");
  EXPECT_EQ(path_with_member("/home/u/file.exe", ""), "/home/u/file.exe");
}

// What the digest cache keeps of an archive comes back whole: names in any bytes, sizes,
// digests and every left-out count; bytes that are not such an entry come back as nothing.
TEST(ArchiveContentsEntry, RoundTripsExactlyAndRefusesOtherBytes) {
  ArchiveContents contents;
  contents.opened = true;
  contents.members.push_back({{"tools/setup.exe"}, sha256_of_bytes("a"), 1});
  // The second member holds the hard values: a two-level name with a byte that is not valid UTF-8,
  // and a size of 2147483648, one more than a signed 32-bit number can hold.
  contents.members.push_back({{"inner.zip", "\xff/../x"}, sha256_of_bytes("b"), 1u << 31});
  // Five different counts, so a mix-up involving `too_deep` would show, and a lost one would
  // change the total of 15.
  contents.left_out = ArchiveNotChecked{1, 2, 3, 4, 5};
  const std::string entry = encode_archive_contents(contents);
  const auto back = decode_archive_contents(entry);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->opened);
  ASSERT_EQ(back->members.size(), 2u);
  EXPECT_EQ(back->members[1].names, (std::vector<std::string>{"inner.zip", "\xff/../x"}));
  EXPECT_EQ(back->members[1].sha256, sha256_of_bytes("b"));
  EXPECT_EQ(back->members[1].size, 1u << 31);
  EXPECT_EQ(back->left_out.too_deep, 5u);
  EXPECT_EQ(back->left_out.total(), 15u);

  // Besides foreign bytes, this tries a real entry cut in half and one without its first byte. A
  // damaged entry must give nothing at all, since a partial result would look like an archive with
  // fewer members.
  for (const std::string& other :
       {std::string(), std::string("not cbor"), entry.substr(0, entry.size() / 2),
        encode_archive_contents(ArchiveContents{}).substr(1)}) {
    EXPECT_FALSE(decode_archive_contents(other).has_value());
  }
}

}  // namespace
}  // namespace halvorn
