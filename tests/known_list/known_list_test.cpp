// The known-bad list's format: what a publisher signs, the app's copy opens, updates and
// searches exactly, and everything damaged, cut short, forged or meant for another version is
// refused with the copy left as it was.

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <halvorn/known_list.h>

namespace halvorn::known_list {
namespace {

using Digest = std::array<unsigned char, 32>;

Digest digest(const std::string& seed) {
  Digest d;
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  return d;
}

// A digest that shares its first 8 bytes with `other` and differs after them.
Digest same_prefix(const Digest& other, unsigned char tail) {
  Digest d = other;
  d[31] = static_cast<unsigned char>(d[31] ^ tail);
  return d;
}

struct Key {
  Key() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pub.data(), secret.data());
  }
  SignFn sign() const {
    return [this](std::string_view m) {
      Signature s{};
      crypto_sign_detached(s.data(), nullptr, reinterpret_cast<const unsigned char*>(m.data()),
                           m.size(), secret.data());
      return s;
    };
  }
  PublicKey pub{};
  std::array<unsigned char, 64> secret{};
};

using Listed = std::vector<std::pair<Digest, std::string>>;

Contents contents_of(const Listed& listed) {
  std::vector<std::pair<Prefix, std::string>> items;
  for (const auto& [d, name] : listed) items.emplace_back(prefix_of(d.data()), name);
  return make_contents(items);
}

Listed numbered(std::size_t n, const std::string& tag = "") {
  Listed out;
  for (std::size_t i = 0; i < n; ++i)
    out.emplace_back(digest(tag + std::to_string(i)), "Family" + std::to_string(i % 300) + ".Bad");
  return out;
}

std::vector<std::string> names(const KnownList& list, const Digest& d) {
  std::vector<std::string> out;
  for (auto n : list.candidates(d.data())) out.emplace_back(n);
  std::sort(out.begin(), out.end());
  return out;
}

bool same_contents(const Contents& a, const Contents& b) {
  return a.names == b.names && a.entries == b.entries;
}

class KnownListTest : public ::testing::Test {
 protected:
  KnownList open_ok(std::string bytes) {
    auto list = KnownList::open(std::move(bytes), key_.pub);
    if (!list) throw std::runtime_error(list.error());
    return std::move(*list);
  }
  std::string snapshot(const Listed& listed, std::uint32_t version) const {
    return Publisher(contents_of(listed), version).snapshot(1'700'000'000, kComplete, key_.sign());
  }
  Key key_;
};

// Sizes on each side of the layout's steps: no bucket table, 8-bit buckets, 16-bit buckets, and
// a name index of two bytes.
TEST_F(KnownListTest, ASnapshotOpensAndFindsEveryListedDigestByItsName) {
  for (std::size_t n : {std::size_t{0}, std::size_t{7}, std::size_t{1500}, std::size_t{270'000}}) {
    SCOPED_TRACE(n);
    Listed listed = numbered(n);
    for (std::size_t i = 0; i < n; i += 97) listed[i].second = "Rare." + std::to_string(i);
    const auto list = open_ok(snapshot(listed, 9));
    EXPECT_EQ(list.version(), 9u);
    EXPECT_EQ(list.size(), n);
    EXPECT_TRUE(list.complete());
    EXPECT_EQ(list.issued_at(), 1'700'000'000);
    EXPECT_TRUE(same_contents(list.contents(), contents_of(listed)));
    for (std::size_t i = 0; i < n; i += std::max<std::size_t>(1, n / 500))
      EXPECT_EQ(names(list, listed[i].first), std::vector<std::string>{listed[i].second}) << i;
    for (int i = 0; i < 200; ++i)
      EXPECT_TRUE(list.candidates(digest("not listed" + std::to_string(i)).data()).empty());
  }
}

// Two listed digests with one prefix are two entries; an unlisted file with that prefix gets
// both as candidates (the list cannot tell them apart, and says no more than it knows), and an
// update that drops one of them leaves exactly the other.
TEST_F(KnownListTest, DigestsSharingAPrefixAreAllCandidatesAndLeaveOneAtATime) {
  const Digest a = digest("a"), b = same_prefix(a, 1), stranger = same_prefix(a, 2);
  Listed before = numbered(20);
  before.emplace_back(a, "A.Bad");
  before.emplace_back(b, "B.Bad");
  const auto list = open_ok(snapshot(before, 1));
  const std::vector<std::string> both{"A.Bad", "B.Bad"};
  EXPECT_EQ(names(list, a), both);
  EXPECT_EQ(names(list, stranger), both);

  Listed after = numbered(20);
  after.emplace_back(b, "B.Bad");
  const Publisher now(contents_of(after), 2);
  auto next = list.apply(now.delta({prefix_of(a.data())}, 1, 5, kComplete, key_.sign()), key_.pub);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(names(*next, a), std::vector<std::string>{"B.Bad"});
}

// Added, renamed and removed digests (and a name no longer used by any) arrive in a delta of
// their own size; the copy it makes is the list the publisher holds, byte for byte, and opens
// again from what it keeps.
TEST_F(KnownListTest, ADeltaMakesThePublishersListAndItsCopyOpensAgain) {
  Listed v1 = numbered(3000);
  v1.emplace_back(digest("only one of its name"), "Lonely.Name");
  Listed v2 = numbered(3000);
  std::vector<Prefix> changed{prefix_of(digest("only one of its name").data())};
  for (std::size_t i = 0; i < 30; ++i) {  // renamed
    v2[i * 7].second = "Renamed.Bad";
    changed.push_back(prefix_of(v2[i * 7].first.data()));
  }
  for (std::size_t i = 0; i < 20; ++i) {  // removed
    changed.push_back(prefix_of(v2[2000 + i].first.data()));
  }
  v2.erase(v2.begin() + 2000, v2.begin() + 2020);
  for (const auto& added : numbered(40, "new")) {
    v2.push_back(added);
    changed.push_back(prefix_of(added.first.data()));
  }
  const auto list = open_ok(snapshot(v1, 1));
  const Publisher now(contents_of(v2), 2);
  const std::string delta = now.delta(changed, 1, 7, kComplete, key_.sign());
  // Its header and signature, then about 14 bytes a changed digest and the names they use.
  EXPECT_LT(delta.size(), 300 + 30 * changed.size());
  auto next = list.apply(delta, key_.pub);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->version(), 2u);
  EXPECT_EQ(next->issued_at(), 7);
  EXPECT_TRUE(same_contents(next->contents(), contents_of(v2)));
  EXPECT_EQ(names(*next, v2[0].first), std::vector<std::string>{"Renamed.Bad"});
  EXPECT_TRUE(next->candidates(digest("only one of its name").data()).empty());
  auto kept = KnownList::open(std::string(next->bytes()), key_.pub);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(same_contents(kept->contents(), contents_of(v2)));
  // A delta that changes nothing still says the list is current.
  auto same = next->apply(now.delta({}, 2, 8, kComplete, key_.sign()), key_.pub);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->issued_at(), 8);
}

struct Refusal {
  const char* what;
  std::function<std::string(const std::string&)> change;
  const char* error;
};

std::string flip(const std::string& bytes, std::size_t at) {
  std::string out = bytes;
  out[at] = static_cast<char>(out[at] ^ 0x20);
  return out;
}

TEST_F(KnownListTest, ADamagedForgedOrShortSnapshotIsRefused) {
  const Key stranger;
  const Listed listed = numbered(1200);
  const std::string good = snapshot(listed, 3);
  const std::vector<Refusal> cases = {
      {"a flipped header byte", [](const std::string& s) { return flip(s, 20); },
       "signature is not valid"},
      {"a flipped signature byte", [](const std::string& s) { return flip(s, 90); },
       "signature is not valid"},
      {"a flipped body byte", [](const std::string& s) { return flip(s, s.size() - 5000); },
       "damaged"},
      {"signed by another key",
       [&](const std::string&) {
         return Publisher(contents_of(listed), 3).snapshot(1, kComplete, stranger.sign());
       },
       "signature is not valid"},
      {"cut short in its body", [](const std::string& s) { return s.substr(0, s.size() / 2); },
       "truncated"},
      {"cut short in its header", [](const std::string& s) { return s.substr(0, 50); },
       "truncated"},
      {"with bytes after its end", [](const std::string& s) { return s + "x"; }, "past its end"},
      {"not a list", [](const std::string&) { return std::string("<html>captive portal</html>"); },
       "not a list"},
  };
  for (const auto& c : cases) {
    auto list = KnownList::open(c.change(good), key_.pub);
    ASSERT_FALSE(list) << c.what;
    EXPECT_NE(list.error().find(c.error), std::string::npos) << c.what << ": " << list.error();
  }
}

TEST_F(KnownListTest, ADamagedForgedShortOrMisdirectedDeltaIsRefusedAndChangesNothing) {
  const Key stranger;
  const Listed v1 = numbered(1200);
  Listed v2 = v1;
  v2.emplace_back(digest("added"), "Added.Bad");
  const std::vector<Prefix> changed{prefix_of(digest("added").data())};
  const auto list = open_ok(snapshot(v1, 4));
  const Publisher now(contents_of(v2), 5);
  const std::string good = now.delta(changed, 4, 1, kComplete, key_.sign());
  Listed other = numbered(1200, "other");
  const std::vector<Refusal> cases = {
      {"a flipped header byte", [](const std::string& s) { return flip(s, 30); },
       "signature is not valid"},
      {"a flipped body byte", [](const std::string& s) { return flip(s, s.size() - 3); },
       "damaged"},
      {"signed by another key",
       [&](const std::string&) { return now.delta(changed, 4, 1, kComplete, stranger.sign()); },
       "signature is not valid"},
      {"cut short", [](const std::string& s) { return s.substr(0, s.size() - 4); }, "truncated"},
      {"cut short in its header", [](const std::string& s) { return s.substr(0, 100); },
       "truncated"},
      {"for another version",
       [&](const std::string&) { return now.delta(changed, 3, 1, kComplete, key_.sign()); },
       "goes from version 3, but this list is version 4"},
      // Signed and for this version, but made against other contents: what it would make is not
      // the list its header names.
      {"made from another list",
       [&](const std::string&) {
         return Publisher(contents_of(other), 5).delta(changed, 4, 1, kComplete, key_.sign());
       },
       "does not produce the list it names"},
      {"a snapshot instead", [&](const std::string&) { return snapshot(v2, 5); }, "not an update"},
  };
  const Contents before = list.contents();
  for (const auto& c : cases) {
    auto next = list.apply(c.change(good), key_.pub);
    ASSERT_FALSE(next) << c.what;
    EXPECT_NE(next.error().find(c.error), std::string::npos) << c.what << ": " << next.error();
    EXPECT_EQ(list.version(), 4u);
    EXPECT_TRUE(same_contents(list.contents(), before)) << c.what;
  }
  ASSERT_TRUE(list.apply(good, key_.pub));
}

}  // namespace
}  // namespace halvorn::known_list
