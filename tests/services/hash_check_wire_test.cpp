// The hash check's reader, writer and known digests in memory, below HTTP. The replies are compared
// with what a JSON library writes for the same values, the layout clients have always read.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "digest_filter.h"
#include "fixture.h"
#include "hash_check_wire.h"
#include "known_table.h"

namespace halvorn::services::testing {
namespace {

using Ordered = nlohmann::ordered_json;

// Gives the expected bytes: -1 means no line breaks or indentation, false leaves non-ASCII text
// unescaped, and the replace handler writes U+FFFD for bad UTF-8 where the default would throw.
// Ordered keeps members in insertion order, so comparing with this text also checks their order.
std::string library_dump(const Ordered& j) {
  return j.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

TEST(HashCheckWire, StringsAreEscapedAsTheJsonLibraryWritesThem) {
  // The text with a NUL is given its length, 12, because construction from a plain literal would
  // stop at the NUL after four characters.
  for (const std::string& text :
       {std::string("plain"), std::string(""), std::string("quote \" and back\\slash"),
        std::string("tab\there, line\nbreak, return\r, bell\x07, unit\x1f, del\x7f"),
        std::string("nul \0 inside", 12), std::string("accents é and emoji \xF0\x9F\x98\x80"),
        std::string("\xE6\x96\x87\xE5\xAD\x97, separator \xE2\x80\xA8, last \xF4\x8F\xBF\xBF")}) {
    std::string ours;
    append_json_string(ours, text);
    EXPECT_EQ(ours, library_dump(Ordered(text))) << text;
  }
  // Bytes that are not UTF-8 become U+FFFD, and what is around them stays.
  for (const std::string& broken : {std::string("a\xFF"
                                                "b"),
                                    std::string("cut \xC3"), std::string("\xED\xA0\x80 surrogate"),
                                    std::string("\xC0\xAF overlong")}) {
    // How many replacement characters are written is left open here: the output must parse as a
    // string and hold at least one U+FFFD, whose UTF-8 bytes are EF BF BD.
    std::string ours;
    append_json_string(ours, broken);
    // With exceptions off, a failed parse gives a discarded value that is not a string, so the
    // next assertion reports it along with the text.
    const Json parsed = Json::parse(ours, nullptr, false);
    ASSERT_TRUE(parsed.is_string()) << ours;
    EXPECT_NE(parsed.get<std::string>().find("\xEF\xBF\xBD"), std::string::npos) << ours;
  }
}

TEST(HashCheckWire, TheReplyHasTheLayoutClientsRead) {
  // Quotes, a line break and an accented letter in the signature show that the reply writer
  // escapes record fields too, not only plain ones.
  HashRecord odd = seed_record();
  odd.sha256 = sha256_hex("odd");
  odd.signature.name = "Name \"quoted\"\n";
  odd.signature.family = "Famille é";
  const std::vector<HashRecord> found{seed_record(), odd};
  Ordered results = Ordered::array();
  // The expected reply is spelt out member by member because the order is part of the layout. The
  // record's size and source do not appear in it.
  for (const auto& r : found) {
    results.push_back(Ordered{{"sha256", r.sha256},
                              {"verdict", r.verdict},
                              {"signature",
                               {{"id", r.signature.id},
                                {"name", r.signature.name},
                                {"family", r.signature.family},
                                {"category", r.signature.category},
                                {"severity", r.signature.severity}}},
                              {"recommended_action", r.recommended_action}});
  }
  // With no records the reply must still carry "results":[]. The version 4294967295 is 2^32 - 1,
  // which a signed 32-bit writer would turn into a negative number.
  for (const auto& [records, expected] :
       {std::pair{std::vector<HashRecord>{}, Ordered::array()}, std::pair{found, results}}) {
    std::string ours;
    write_hash_check_reply(ours, 4294967295u, records);
    EXPECT_EQ(ours, library_dump(Ordered{{"schema_version", kSchemaVersion},
                                         {"db_version", 4294967295u},
                                         {"results", expected}}));
  }
}

// The second "files" member asks for b, then a in capitals, then a in lower case, and the parser
// must return b, a. The body also holds the largest accepted numbers: 2^64 - 1 as a size and 2^32
// - 1 as the database version.
TEST(HashCheckWire, RequestsGiveTheDistinctDigestsInTheOrderAsked) {
  const std::string a = sha256_hex("a"), b = sha256_hex("b");
  std::string upper_a = a;
  for (char& c : upper_a) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Of a member given twice the last counts, as with the reader used before.
  const std::string body = R"({"files":"replaced","client":{"product":"p","platform":"linux",)"
                           R"("version":"1","threat_db_version":4294967295},"files":[)"
                           R"({"sha256":")" +
                           b +
                           R"(","size":18446744073709551615,"extension":null},)"
                           R"({"sha256":")" +
                           upper_a +
                           R"(","size":0,"extension":"exe"},)"
                           R"({"sha256":")" +
                           a + R"(","size":null,"extension":null}]})";
  std::string exact = body;
  exact.shrink_to_fit();  // no room for the parser's padding: read from a copy
  const std::string marked = "\xEF\xBB\xBF" + body;  // a byte-order mark first
  // Pointers are used so that each string is parsed from its own buffer. Copies in a vector would
  // have whatever capacity the library picks, and the difference between body and exact would be
  // lost.
  for (const std::string* text : std::vector<const std::string*>{&body, &exact, &marked}) {
    auto digests = parse_hash_check_request(*text);
    ASSERT_TRUE(digests) << digests.error();
    ASSERT_EQ(digests->size(), 2u);
    // digest_hex gives lower case, so the entry asked in capitals has to compare equal to a.
    EXPECT_EQ(digest_hex((*digests)[0]), b);
    EXPECT_EQ(digest_hex((*digests)[1]), a);
  }
}

// JSON that simdjson refuses or reads otherwise, but that the tree reader clients know takes:
// such a request is still answered.
TEST(HashCheckWire, RequestsSimdjsonReadsOtherwiseAreStillTaken) {
  const std::string a = sha256_hex("a");
  // client_extra is pasted in front of threat_db_version, so it must be empty or end with a comma;
  // size is pasted as raw JSON text.
  auto request = [&](const std::string& client_extra, const std::string& size) {
    return R"({"client":{"product":"p","platform":"linux","version":"1.0-0",)" + client_extra +
           R"("threat_db_version":0},"files":[{"sha256":")" + a + R"(","size":)" + size +
           R"(,"extension":null}]})";
  };
  struct Case {
    const char* what;
    std::string body;
  };
  // The 30-digit number is far above 2^64, about 1.8e19, and 2000 nested arrays exceed simdjson's
  // default depth of 1024. Both sit in client members that the request does not define, so they
  // must not cost the client its answer.
  const std::vector<Case> cases = {
      {"a whole number past 64 bits where nothing reads it",
       request(R"("build":123456789012345678901234567890,)", "1")},
      {"nesting deeper than simdjson's limit where nothing reads it",
       request(R"("deep":)" + std::string(2000, '[') + std::string(2000, ']') + ",", "1")},
      // The version's "-0" is text, not a number: the zeros are still taken.
      {"zeros beside a \"-0\" in a string", request("", "0")},
  };
  for (const auto& c : cases) {
    auto digests = parse_hash_check_request(c.body);
    ASSERT_TRUE(digests) << c.what << ": " << digests.error();
    ASSERT_EQ(digests->size(), 1u) << c.what;
    EXPECT_EQ(digest_hex((*digests)[0]), a) << c.what;
  }
}

// Writes leading into the first eight bytes, highest byte first: 0x0123456789abcdef gives d[0] =
// 0x01 (shift 56) up to d[7] = 0xef (shift 0). Bytes 8 to 30 stay zero from the initialiser and
// last goes into byte 31, so two digests can agree everywhere but at the very end.
Digest digest_of(std::uint64_t leading, unsigned char last) {
  Digest d{};
  for (int i = 0; i < 8; ++i)
    d[static_cast<std::size_t>(i)] = static_cast<unsigned char>(leading >> (56 - 8 * i));
  d[31] = last;
  return d;
}

// Drops size and source, so the whole-record comparison in the table test does not depend on the
// table keeping those two. The sha256 is still the seed record's; the digest is passed to the
// table separately.
HashRecord record_named(const std::string& name) {
  HashRecord r = seed_record();
  r.signature.name = name;
  r.size.reset();
  r.source.clear();
  return r;
}

// Each row is found with its own record, whichever rows share its bucket or its detail; what
// is not listed is not found, however close.
TEST(KnownTable, FindsEachRowWithItsOwnRecord) {
  struct Case {
    const char* what;
    std::vector<std::pair<Digest, std::string>> rows;    // added in this order
    std::vector<std::pair<Digest, std::string>> expect;  // name, or "" for not found
  };
  // a and b differ only in their last byte, z is all zeros, and top has 0xff in its first eight
  // bytes and its last.
  const Digest a = digest_of(0x0123456789abcdefULL, 1), b = digest_of(0x0123456789abcdefULL, 2),
               c = digest_of(0xff00000000000000ULL, 1), z = digest_of(0, 0),
               top = digest_of(~0ULL, 0xff);
  // Rows are added out of digest order, for example b before a and top before z, so finding them
  // cannot rest on the order of the add calls. Each near miss, such as the digest ending in 3,
  // shares its leading bytes with listed rows but must not be found.
  const std::vector<Case> cases = {
      {"an empty table", {}, {{a, ""}, {z, ""}}},
      {"one row", {{a, "A"}}, {{a, "A"}, {b, ""}, {z, ""}}},
      {"digests sharing their first 8 bytes",
       {{b, "B"}, {a, "A"}, {c, "C"}},
       {{a, "A"}, {b, "B"}, {c, "C"}, {digest_of(0x0123456789abcdefULL, 3), ""}}},
      {"the lowest and highest digests",
       {{top, "Top"}, {z, "Zero"}, {a, "A"}},
       {{z, "Zero"}, {top, "Top"}, {a, "A"}, {c, ""}}},
      {"a digest added twice keeps its last record",
       {{a, "Old"}, {c, "C"}, {a, "New"}},
       {{a, "New"}, {c, "C"}}},
      {"rows sharing one detail",
       {{a, "Same"}, {b, "Same"}, {c, "Other"}},
       {{a, "Same"}, {b, "Same"}, {c, "Other"}}},
  };
  for (const auto& k : cases) {
    KnownTable table;
    for (const auto& [d, name] : k.rows) table.add(d, record_named(name));
    // The table is filled first, then sealed, then searched; the large test below keeps the same
    // order.
    table.seal();
    for (const auto& [d, name] : k.expect) {
      const auto found = table.find(d);
      // An empty name stands for "not listed", so the loop moves on before found is dereferenced.
      if (name.empty()) {
        EXPECT_FALSE(found) << k.what << ": " << digest_hex(d);
        continue;
      }
      ASSERT_TRUE(found) << k.what << ": " << digest_hex(d);
      HashRecord want = record_named(name);
      // The record that comes back must carry the digest it was found by, although the one added
      // still had the seed's sha256.
      want.sha256 = digest_hex(d);
      EXPECT_EQ(*found, want) << k.what << ": " << digest_hex(d);
    }
  }
}

TEST(KnownTable, EveryRowOfALargeSetIsFoundAndNothingElse) {
  // The fixed seed gives the same digests on each run, so a failure can be repeated.
  std::mt19937_64 rng(11);
  auto random_digest = [&] {
    Digest d;
    for (auto& byte : d) byte = static_cast<unsigned char>(rng());
    return d;
  };
  std::vector<Digest> known(20'000);
  KnownTable table;
  for (std::size_t i = 0; i < known.size(); ++i) {
    known[i] = random_digest();
    // 20,000 rows share 500 names, 40 rows to a name, so many digests lead to equal details and
    // each must still reach its own: row 501 gets "Row1".
    table.add(known[i], record_named("Row" + std::to_string(i % 500)));
  }
  table.seal();
  // Holds only if no digest repeats, since a digest added twice keeps one row; among random
  // 32-byte values a repeat is out of the question in practice.
  ASSERT_EQ(table.size(), known.size());
  for (std::size_t i = 0; i < known.size(); ++i) {
    const auto found = table.find(known[i]);
    ASSERT_TRUE(found) << i;
    ASSERT_EQ(found->signature.name, "Row" + std::to_string(i % 500));
  }
  int passed = 0;
  // The generator carries on from where the rows left it, so these are new digests and a hit would
  // be a false match.
  for (int i = 0; i < 20'000; ++i) passed += table.find(random_digest()) ? 1 : 0;
  EXPECT_EQ(passed, 0);
}

// A store that counts the hash check's lookups it is asked, and passes everything on.
class CountingStore final : public Store {
 public:
  // Takes ownership of the wrapped store, which lives as long as this object.
  explicit CountingStore(std::unique_ptr<Store> inner) : inner_(std::move(inner)) {}
  // Atomic because the filter builds its table beside the test and may call the store from another
  // thread.
  std::atomic<int> lookups{0};

  // Counts before forwarding, so a lookup that fails is counted too.
  Result<HashLookup> lookup_hashes(const std::vector<Digest>& d) override {
    ++lookups;
    return inner_->lookup_hashes(d);
  }
  // Not counted, and neither is served_version: the filter may read the rows and ask for the
  // version while lookups stays at 0.
  Result<std::uint32_t> scan_hashes(
      const std::function<void(const Digest&, const HashRecord&)>& each) override {
    return inner_->scan_hashes(each);
  }
  Result<std::uint32_t> served_version() override { return inner_->served_version(); }
  Result<UpsertCounts> upsert_hashes(const std::vector<HashRecord>& r) override {
    return inner_->upsert_hashes(r);
  }
  Result<std::uint32_t> scan_known_bad(
      const std::function<void(const Digest&, const std::string&)>& each) override {
    return inner_->scan_known_bad(each);
  }
  Result<ChangesSince> changed_since(std::uint32_t since,
                                     const std::function<void(const Digest&)>& each) override {
    return inner_->changed_since(since, each);
  }
  Result<std::uint32_t> db_version() override { return inner_->db_version(); }
  Result<std::int64_t> hash_count() override { return inner_->hash_count(); }
  Result<std::uint32_t> schema_version() override { return inner_->schema_version(); }
  Result<std::optional<User>> create_user(const std::string& e, const std::string& p,
                                          std::int64_t now, std::int64_t exp,
                                          const std::string& sub) override {
    return inner_->create_user(e, p, now, exp, sub);
  }
  Result<std::optional<User>> find_user(const std::string& e) override {
    return inner_->find_user(e);
  }
  Status add_session(const std::string& t, std::int64_t u, std::int64_t now,
                     std::int64_t exp) override {
    return inner_->add_session(t, u, now, exp);
  }
  Result<std::optional<User>> user_for_session(const std::string& t, std::int64_t now) override {
    return inner_->user_for_session(t, now);
  }
  Result<bool> end_session(const std::string& t) override { return inner_->end_session(t); }
  Result<FeedState> feed_state(const std::string& url) override { return inner_->feed_state(url); }
  Status set_feed_state(const std::string& url, const FeedState& f) override {
    return inner_->set_feed_state(url, f);
  }

 private:
  std::unique_ptr<Store> inner_;
};

// The filter's table once built (its build runs beside the test).
std::uint32_t built_version(DigestFilter& filter) {
  // Only starts the build. version() is empty until a table exists, so the loop looks every 10 ms
  // and gives up after 30 seconds.
  filter.refresh();
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!filter.version() && std::chrono::steady_clock::now() < guard)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Throws because GoogleTest's fatal assertions can only be used in functions returning void; the
  // exception fails the calling test.
  if (!filter.version()) throw std::runtime_error("the filter was not built");
  return *filter.version();
}

// While the store serves the version the table was built from, the table answers alone, as the
// store would have.
TEST(DigestFilter, TheServedVersionIsAnsweredFromMemoryAsTheStoreWould) {
  auto db = TestDatabase::make(default_backend());
  HashRecord other = seed_record();
  other.sha256 = sha256_hex("another known file");
  other.signature.name = "Other.Name";
  // Stored before the filter is built, so the table has to contain this row beside the seeded one.
  ASSERT_TRUE(db->open()->upsert_hashes({other}));
  CountingStore store(db->open());
  // Declared after store, so it is destroyed first and the store outlives it.
  DigestFilter filter(store);
  const std::uint32_t built = built_version(filter);
  // One unknown digest and two known ones, so the reply shows both what is left out and the order
  // of what is found.
  const std::vector<Digest> asked = {*digest_from_hex(sha256_hex("unknown")),
                                     *digest_from_hex(other.sha256),
                                     *digest_from_hex(kEicarSha256)};
  const auto direct = store.lookup_hashes(asked);
  ASSERT_TRUE(direct) << direct.error();
  // The direct lookup above raised the counter to 1; from here on it shows only what the filter
  // asks.
  store.lookups = 0;

  auto lookup = filter.lookup(asked);
  ASSERT_TRUE(lookup) << lookup.error();
  // Zero means the table gave the answer without a lookup in the store.
  EXPECT_EQ(store.lookups, 0);
  EXPECT_EQ(lookup->db_version, built);
  std::string from_memory, from_store;
  write_hash_check_reply(from_memory, lookup->db_version, lookup->found);
  write_hash_check_reply(from_store, direct->db_version, direct->found);
  // Comparing the written replies covers the version, the order of the records and each field a
  // client sees.
  EXPECT_EQ(from_memory, from_store);
}

// The table never hides a digest the store knows nor tells an old name: what another program
// imports after the table was built is told by the very next lookup, with the new version.
TEST(DigestFilter, WhatAnotherProgramChangesIsToldAtOnce) {
  struct Case {
    const char* what;
    std::string sha256;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"a digest added", sha256_hex("imported after the table"), "Added.Name"},
      {"a known digest renamed", kEicarSha256, "Renamed.Name"},
  };
  for (const auto& c : cases) {
    // A new database for each case, so one case's import cannot show up in the other.
    auto db = TestDatabase::make(default_backend());
    auto serving = db->open();
    DigestFilter filter(*serving);
    // The table is built before the import below, so at lookup time it holds the old state: no
    // such digest, or the old name.
    const std::uint32_t built = built_version(filter);

    HashRecord r = seed_record();
    r.sha256 = c.sha256;
    r.signature.name = c.name;
    // Written through a second handle on the same database, as another process would do it; the
    // filter is not told.
    ASSERT_TRUE(db->open()->upsert_hashes({r})) << c.what;
    // No refresh comes in between, so the filter itself has to notice that the served version
    // moved on. The changed digest is asked first and is therefore expected at found[0].
    auto lookup = filter.lookup({*digest_from_hex(c.sha256), *digest_from_hex(kEicarSha256)});
    ASSERT_TRUE(lookup) << c.what << ": " << lookup.error();
    ASSERT_FALSE(lookup->found.empty()) << c.what;
    EXPECT_EQ(lookup->found[0].sha256, c.sha256) << c.what;
    EXPECT_EQ(lookup->found[0].signature.name, c.name) << c.what;
    // One import raises the version by one, and the reply must carry the new number, not the one
    // the table was built from.
    EXPECT_EQ(lookup->db_version, built + 1) << c.what;
  }
}

}  // namespace
}  // namespace halvorn::services::testing
