// The hash check's reader, writer and lookup filter, below HTTP. The replies are compared with
// what a JSON library writes for the same values, the layout clients have always read.

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "digest_filter.h"
#include "fixture.h"
#include "hash_check_wire.h"

namespace halvorn::services::testing {
namespace {

using Ordered = nlohmann::ordered_json;

std::string library_dump(const Ordered& j) {
  return j.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

TEST(HashCheckWire, StringsAreEscapedAsTheJsonLibraryWritesThem) {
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
    std::string ours;
    append_json_string(ours, broken);
    const Json parsed = Json::parse(ours, nullptr, false);
    ASSERT_TRUE(parsed.is_string()) << ours;
    EXPECT_NE(parsed.get<std::string>().find("\xEF\xBF\xBD"), std::string::npos) << ours;
  }
}

TEST(HashCheckWire, TheReplyHasTheLayoutClientsRead) {
  HashRecord odd = seed_record();
  odd.sha256 = sha256_hex("odd");
  odd.signature.name = "Name \"quoted\"\n";
  odd.signature.family = "Famille é";
  const std::vector<HashRecord> found{seed_record(), odd};
  Ordered results = Ordered::array();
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
  for (const auto& [records, expected] :
       {std::pair{std::vector<HashRecord>{}, Ordered::array()}, std::pair{found, results}}) {
    std::string ours;
    write_hash_check_reply(ours, 4294967295u, records);
    EXPECT_EQ(ours, library_dump(Ordered{{"schema_version", kSchemaVersion},
                                         {"db_version", 4294967295u},
                                         {"results", expected}}));
  }
}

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
  for (const std::string* text : std::vector<const std::string*>{&body, &exact, &marked}) {
    auto digests = parse_hash_check_request(*text);
    ASSERT_TRUE(digests) << digests.error();
    ASSERT_EQ(digests->size(), 2u);
    EXPECT_EQ(digest_hex((*digests)[0]), b);
    EXPECT_EQ(digest_hex((*digests)[1]), a);
  }
}

// JSON that simdjson refuses or reads otherwise, but that the tree reader clients know takes:
// such a request is still answered.
TEST(HashCheckWire, RequestsSimdjsonReadsOtherwiseAreStillTaken) {
  const std::string a = sha256_hex("a");
  auto request = [&](const std::string& client_extra, const std::string& size) {
    return R"({"client":{"product":"p","platform":"linux","version":"1.0-0",)" + client_extra +
           R"("threat_db_version":0},"files":[{"sha256":")" + a + R"(","size":)" + size +
           R"(,"extension":null}]})";
  };
  struct Case {
    const char* what;
    std::string body;
  };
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

TEST(DigestFilter, KnownDigestsAlwaysPassAndFewOthersDo) {
  std::mt19937_64 rng(11);
  auto random_digest = [&] {
    Digest d;
    for (auto& byte : d) byte = static_cast<unsigned char>(rng());
    return d;
  };
  std::vector<Digest> known(20'000);
  std::vector<std::uint64_t> keys;
  for (auto& d : known) {
    d = random_digest();
    keys.push_back(DigestBloom::key_of(d));
  }
  const DigestBloom bloom(keys);
  for (const auto& d : known) ASSERT_TRUE(bloom.may_contain(d));
  int passed = 0;
  for (int i = 0; i < 20'000; ++i) passed += bloom.may_contain(random_digest()) ? 1 : 0;
  EXPECT_LT(passed, 200) << "of 20000 unknown digests";
}

// The filter never hides a digest the store knows: one imported by another program after the
// filter was built is found by the very next lookup, which also reports the new version.
TEST(DigestFilter, WhatAnotherProgramImportsIsFoundAtOnce) {
  auto db = TestDatabase::make(default_backend());
  auto serving = db->open();
  DigestFilter filter(*serving);
  filter.refresh();
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!filter.version() && std::chrono::steady_clock::now() < guard)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(filter.version());
  const std::uint32_t built = *filter.version();

  HashRecord r = seed_record();
  r.sha256 = sha256_hex("imported after the filter");
  ASSERT_TRUE(db->open()->upsert_hashes({r}));
  const Digest d = *digest_from_hex(r.sha256);
  auto lookup = filter.lookup({d, *digest_from_hex(kEicarSha256)});
  ASSERT_TRUE(lookup) << lookup.error();
  ASSERT_EQ(lookup->found.size(), 2u);
  EXPECT_EQ(lookup->found[0].sha256, r.sha256);
  EXPECT_EQ(lookup->db_version, built + 1);
}

}  // namespace
}  // namespace halvorn::services::testing
