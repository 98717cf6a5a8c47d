// The app's copy of the known-bad list: it takes only what the list key signed, for the version
// it holds, whole; anything else leaves the copy (in memory and on disk) exactly as it was.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <functional>

#include "offline_list/local_list.h"
#include "support/list_key.h"
#include "support/sandbox.h"

namespace halvorn {
namespace {

namespace kl = known_list;
using testing::read_file;
using testing::TempDir;
using testing::TestListKey;
using testing::write_file;

// SHA-256 of the content as 64 lowercase digits. The high half of a byte comes first: 0xab gives
// digits[10] and digits[11], "ab".
std::string hex_digest(const std::string& content) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), d);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The first 16 hex digits are the first 8 bytes of the digest, read with the most significant byte
// first: "0000000000000100" gives 256.
kl::Prefix prefix_of_hex(const std::string& hex) {
  return std::stoull(hex.substr(0, 16), nullptr, 16);
}

// Entries are written as file contents and hashed here, so a test can look up the same text with
// hex_digest.
kl::Contents contents(const std::vector<std::pair<std::string, std::string>>& listed) {
  std::vector<std::pair<kl::Prefix, std::string>> items;
  for (const auto& [content, name] : listed)
    items.emplace_back(prefix_of_hex(hex_digest(content)), name);
  return kl::make_contents(items);
}

// This is 05:46:40 UTC, so the date in the expected texts holds in UTC but would be a day earlier
// in a zone six hours behind.
constexpr std::int64_t kIssued = 1'765'000'000;  // 2025-12-06

class LocalListTest : public ::testing::Test {
 protected:
  // The key is a parameter so that a test can sign a sound list with a key the copy doesn't
  // accept.
  std::string snapshot(const TestListKey& key, std::uint32_t version,
                       const std::vector<std::pair<std::string, std::string>>& listed) const {
    return kl::Publisher(contents(listed), version).snapshot(kIssued, kl::kComplete, key.sign());
  }
  // Each call builds a new object over the same file, which is how the tests imitate a restart.
  LocalKnownList fresh() const { return LocalKnownList(file_, key_.pub); }

  TempDir dir_;
  // The folder "sub" doesn't exist at first, so keeping a snapshot has to create it. Nothing else
  // is put there, which lets a test count its entries.
  std::filesystem::path file_ = dir_.path() / "sub" / "known_bad.list";
  TestListKey key_;
  const std::vector<std::pair<std::string, std::string>> v1_{{"bad one", "Trojan.One"},
                                                             {"bad two", "Worm.Two"}};
  // Going from v1_ to v2_ keeps "bad one", drops "bad two" and adds "bad three", so the last two
  // tell which list is in use.
  const std::vector<std::pair<std::string, std::string>> v2_{{"bad one", "Trojan.One"},
                                                             {"bad three", "Adware.Three"}};
};

TEST(ListKeySetting, ReadsTheMinisignPublicKeyFileAndRefusesAnythingElse) {
  const TestListKey key;
  auto good = parse_list_public_key(key.setting());
  // The result has two layers: the outer one says whether the setting could be read, the inner one
  // whether it holds a key. An empty setting is read without error and gives no key; a malformed
  // one is an error.
  ASSERT_TRUE(good) << good.error();
  ASSERT_TRUE(good->has_value());
  EXPECT_EQ(**good, key.pub);
  auto none = parse_list_public_key("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  for (const char* bad : {"not base64!", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK" /* comment only */,
                          "dW50cnVzdGVkIGNvbW1lbnQ6IHgKUldRZAo=" /* a short key line */}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_list_public_key(bad));
  }
}

// A snapshot is kept in the file and found again by a copy opened anew (as after a restart);
// a delta moves it on; matches name the detection, that they were made offline and the date.
TEST_F(LocalListTest, KeepsASnapshotAndItsUpdatesAcrossRestarts) {
  {
    auto list = fresh();
    EXPECT_EQ(list.current(), nullptr);
    EXPECT_EQ(list.payload()["state"], "none");
    ASSERT_TRUE(list.take_snapshot(snapshot(key_, 1, v1_)));
    const auto m = list.match(hex_digest("bad two"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->name, "Worm.Two (matched offline, list of 2025-12-06)");
    // A match made offline is remembered by its digest in unconfirmed().
    EXPECT_EQ(list.unconfirmed(), std::vector<std::string>{hex_digest("bad two")});
    EXPECT_FALSE(list.match(hex_digest("harmless")));
  }
  auto list = fresh();
  ASSERT_NE(list.current(), nullptr);
  EXPECT_EQ(list.current()->version(), 1u);
  // The prefixes name what changed, and the publisher's contents say how: "bad two" is missing
  // from v2_ and so is removed, "bad three" is there and so is added. The 1 after them is the
  // version the update starts from.
  const std::string delta =
      kl::Publisher(contents(v2_), 2)
          .delta({prefix_of_hex(hex_digest("bad two")), prefix_of_hex(hex_digest("bad three"))}, 1,
                 kIssued, kl::kComplete, key_.sign());
  ASSERT_TRUE(list.take_delta(delta));
  EXPECT_FALSE(list.match(hex_digest("bad two")));
  EXPECT_TRUE(list.match(hex_digest("bad three")));
  // Opened anew from the file, so this shows that the update was written to disk and not just
  // applied in memory.
  EXPECT_EQ(fresh().current()->version(), 2u);
  const auto payload = list.payload();
  EXPECT_EQ(payload["state"], "held");
  EXPECT_EQ(payload["version"], 2);
  EXPECT_EQ(payload["listDate"], "2025-12-06");
  EXPECT_FALSE(payload.contains("error"));
}

// Every download that is not the signed list or update for the copy held: refused with its
// reason, the file byte for byte as it was, lookups as before, the reason in the status.
TEST_F(LocalListTest, RefusedDownloadsChangeNothing) {
  const TestListKey stranger;
  // A valid update from version 1 to 2. The tampered and truncated cases are made from it, so the
  // damage is the one thing wrong with them.
  const std::string good_delta =
      kl::Publisher(contents(v2_), 2)
          .delta({prefix_of_hex(hex_digest("bad two")), prefix_of_hex(hex_digest("bad three"))}, 1,
                 kIssued, kl::kComplete, key_.sign());
  // Takes its argument by value, so the original stays intact. The last byte belongs to the body,
  // which is why the expected reason is damage and not the signature.
  const auto flip_last = [](std::string s) {
    s.back() = static_cast<char>(s.back() ^ 1);
    return s;
  };
  struct Case {
    const char* what;
    // Does the whole download step on the list it is given and returns the refusal to check.
    std::function<Status(LocalKnownList&)> take;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"a tampered snapshot",
       [&](LocalKnownList& l) { return l.take_snapshot(flip_last(snapshot(key_, 5, v2_))); },
       "damaged"},
      {"a snapshot signed by another key",
       [&](LocalKnownList& l) { return l.take_snapshot(snapshot(stranger, 5, v2_)); }, "signature"},
      {"a truncated snapshot",
       [&](LocalKnownList& l) {
         const std::string s = snapshot(key_, 5, v2_);
         return l.take_snapshot(s.substr(0, s.size() - 3));
       },
       "truncated"},
      {"a tampered delta", [&](LocalKnownList& l) { return l.take_delta(flip_last(good_delta)); },
       "damaged"},
      {"a truncated delta",
       [&](LocalKnownList& l) { return l.take_delta(good_delta.substr(0, good_delta.size() - 1)); },
       "truncated"},
      {"a delta for another version",
       [&](LocalKnownList& l) {
         // Properly signed, but it leads from version 2 to 3 while the copy holds version 1.
         return l.take_delta(kl::Publisher(contents(v2_), 3)
                                 .delta({prefix_of_hex(hex_digest("bad three"))}, 2, kIssued,
                                        kl::kComplete, key_.sign()));
       },
       "goes from version 2"},
      {"a delta signed by another key",
       [&](LocalKnownList& l) {
         return l.take_delta(kl::Publisher(contents(v2_), 2)
                                 .delta({prefix_of_hex(hex_digest("bad three"))}, 1, kIssued,
                                        kl::kComplete, stranger.sign()));
       },
       "signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the folder before the list is opened, so no case starts with the copy or the
    // leftovers of the one before.
    std::filesystem::remove_all(file_.parent_path());
    auto list = fresh();
    ASSERT_TRUE(list.take_snapshot(snapshot(key_, 1, v1_)));
    const std::string before = read_file(file_);
    const Status taken = c.take(list);
    ASSERT_FALSE(taken);
    EXPECT_NE(taken.error().find(c.reason), std::string::npos) << taken.error();
    EXPECT_EQ(read_file(file_), before);
    EXPECT_EQ(list.current()->version(), 1u);
    // "bad two" is listed in v1_ alone and "bad three" in v2_ alone, so the pair shows that
    // lookups still use the old list.
    EXPECT_TRUE(list.match(hex_digest("bad two")));
    EXPECT_FALSE(list.match(hex_digest("bad three")));
    EXPECT_EQ(list.payload()["error"], taken.error());
    // Counts the folder's entries: one means the copy itself and nothing beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file_.parent_path()), {}), 1)
        << "a temporary file was left beside the copy";
  }
}

// A copy damaged on disk (or signed by a key the build no longer trusts) is not used: nothing
// matches, and the status says why.
TEST_F(LocalListTest, ADamagedCopyOnDiskIsNotUsed) {
  ASSERT_TRUE(fresh().take_snapshot(snapshot(key_, 1, v1_)));
  std::string bytes = read_file(file_);
  // XOR with a non-zero value always changes the byte, whatever it was, and the file keeps its
  // length.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x40);
  write_file(file_, bytes);
  auto list = fresh();
  // The damage is noticed on opening, before any lookup, and leaves no list at all instead of a
  // partly usable one.
  EXPECT_EQ(list.current(), nullptr);
  EXPECT_FALSE(list.match(hex_digest("bad one")));
  const auto payload = list.payload();
  EXPECT_EQ(payload["state"], "none");
  EXPECT_NE(payload["error"].get<std::string>().find("refused"), std::string::npos);
}

TEST_F(LocalListTest, WithoutAKeyNothingIsKeptOrMatched) {
  // With no key there is nothing to check a signature against, so even a well-signed snapshot is
  // refused and no file is made. The state is "disabled", apart from the "none" of a list that has
  // a key but no copy.
  LocalKnownList list(file_, std::nullopt);
  EXPECT_FALSE(list.take_snapshot(snapshot(key_, 1, v1_)));
  EXPECT_FALSE(std::filesystem::exists(file_));
  EXPECT_FALSE(list.match(hex_digest("bad one")));
  EXPECT_EQ(list.payload()["state"], "disabled");
}

}  // namespace
}  // namespace halvorn
