// The published known-bad list against the real services: a snapshot and the deltas after each
// import make, on the app's side, exactly the list the services hold (run once per store).

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <fstream>

#include <halvorn/known_list.h>

#include "fixture.h"

namespace halvorn::services::testing {
namespace {

namespace kl = ::halvorn::known_list;

// A minisign secret key made without a password, as `minisign -G -W` writes one, with its
// public half.
struct ListKey {
  explicit ListKey(const std::filesystem::path& dir, mode_t mode = 0600) : file(dir / "list.key") {
    EXPECT_GE(sodium_init(), 0);
    std::array<unsigned char, 64> secret{};
    crypto_sign_keypair(pub.data(), secret.data());
    std::string raw = "Ed";
    raw += std::string(2, '\0') + "B2" + std::string(32 + 8 + 8, '\0');
    raw += "keynum01";
    raw.append(reinterpret_cast<const char*>(secret.data()), secret.size());
    raw += std::string(32, '\0');  // no checksum: as minisign leaves it for such a key
    std::string b64(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                      raw.size(), sodium_base64_VARIANT_ORIGINAL);
    b64.resize(std::strlen(b64.c_str()));
    std::ofstream(file) << "untrusted comment: list key\n" << b64 << "\n";
    ::chmod(file.c_str(), mode);
    sodium_memzero(secret.data(), secret.size());
  }
  std::filesystem::path file;
  kl::PublicKey pub{};
};

std::array<unsigned char, 32> raw_digest(const std::string& hex) {
  return *digest_from_hex(hex);
}

class KnownListOnline : public ::testing::Test {
 protected:
  std::string get(const std::string& path, int status = 200) {
    auto r = svc_.client()->Get(path);
    if (!r) throw std::runtime_error("no answer for " + path);
    EXPECT_EQ(r->status, status) << path << ": " << r->body;
    return r->body;
  }
  kl::KnownList snapshot() {
    auto list = kl::KnownList::open(get(kl::kSnapshotPath), key_.pub);
    if (!list) throw std::runtime_error(list.error());
    return std::move(*list);
  }
  std::string delta_since(std::uint32_t v, int status = 200) {
    return get(std::string(kl::kDeltaPath) + "?since=" + std::to_string(v), status);
  }
  std::vector<std::string> names(const kl::KnownList& list, const std::string& hex) {
    std::vector<std::string> out;
    for (auto n : list.candidates(raw_digest(hex).data())) out.emplace_back(n);
    return out;
  }
  void import(const std::vector<HashRecord>& records) {
    auto counts = svc_.services().store().upsert_hashes(records);
    ASSERT_TRUE(counts) << counts.error();
  }

  TempDir keys_;
  ListKey key_{keys_.path()};
  RunningServices svc_{[this](ServeOptions& o) { o.list_key_file = key_.file; }};
};

// Each import's delta, applied to the copy the one before it left, gives the list a fresh
// snapshot gives: added, renamed and withdrawn digests (a verdict the app does not report takes a
// digest off the list), an import that changes nothing, and a delta across several imports.
TEST_F(KnownListOnline, DeltasAfterEachImportMakeTheSnapshotsList) {
  auto copy = snapshot();
  const auto first = copy.version();
  EXPECT_EQ(first, *svc_.services().store().db_version());
  EXPECT_TRUE(copy.complete());
  EXPECT_EQ(names(copy, kEicarSha256), std::vector<std::string>{"EICAR-Test-File"});

  const std::vector<std::vector<HashRecord>> imports = {
      {feed_record("a", "Trojan.A"), feed_record("b", "Worm.B"), feed_record("c", "Trojan.A")},
      {feed_record("a", "Trojan.A2"), feed_record("b", "Worm.B", "clean")},
      {feed_record("c", "Trojan.A")},  // changes nothing
      {feed_record("b", "Worm.B"), feed_record("d", "Adware.D", "Unknown")},
  };
  for (std::size_t i = 0; i < imports.size(); ++i) {
    SCOPED_TRACE(i);
    import(imports[i]);
    auto next = copy.apply(delta_since(copy.version()), key_.pub);
    ASSERT_TRUE(next) << next.error();
    const auto fresh = snapshot();
    EXPECT_EQ(next->version(), fresh.version());
    EXPECT_EQ(next->contents().names, fresh.contents().names);
    EXPECT_EQ(next->contents().entries, fresh.contents().entries);
    copy = std::move(*next);
  }
  EXPECT_EQ(copy.version(), first + 3);
  EXPECT_EQ(names(copy, sha256_hex("a")), std::vector<std::string>{"Trojan.A2"});
  EXPECT_EQ(names(copy, sha256_hex("b")), std::vector<std::string>{"Worm.B"});
  EXPECT_TRUE(names(copy, sha256_hex("d")).empty());
  EXPECT_EQ(copy.size(), 4u);
}

TEST_F(KnownListOnline, ADeltaAcrossSeveralImportsAndRefusedVersions) {
  auto start = snapshot();
  import({feed_record("x", "X.Bad")});
  import({feed_record("y", "Y.Bad"), feed_record("x", "X.Bad", "clean")});
  auto next = start.apply(delta_since(start.version()), key_.pub);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->version(), start.version() + 2);
  EXPECT_TRUE(names(*next, sha256_hex("x")).empty());
  EXPECT_EQ(names(*next, sha256_hex("y")), std::vector<std::string>{"Y.Bad"});

  // Versions the database cannot make an update from: the client is told to fetch the snapshot.
  for (std::uint32_t since : {0u, next->version() + 1}) {
    const Json j = Json::parse(delta_since(since, 410));
    EXPECT_EQ(j["snapshot_path"], kl::kSnapshotPath);
    EXPECT_EQ(j["version"], next->version());
    EXPECT_NE(j["response_message"].get<std::string>().find("fetch the whole list"),
              std::string::npos);
  }
  for (const char* bad : {"", "-1", "abc", "99999999999", "1x"}) {
    get(std::string(kl::kDeltaPath) + "?since=" + bad, 400);
  }
}

TEST(KnownListKey, WithoutAKeyNoListIsPublishedAndAKeyOthersCanReadIsRefused) {
  RunningServices plain;
  auto r = plain.client()->Get(kl::kSnapshotPath);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_NE(r->body.find("publishes no known-bad list"), std::string::npos) << r->body;

  TempDir dir;
  const ListKey readable(dir.path(), 0644);
  try {
    RunningServices svc([&](ServeOptions& o) { o.list_key_file = readable.file; });
    ADD_FAILURE() << "a key others can read was used";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("can be read by other users"), std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace halvorn::services::testing
