/*
 * Pins both directions of the threat API's JSON: the exact request text built from a list of
 * files, and how a response body becomes either a filled structure or an error. Requests are
 * compared as whole strings, so member order, spacing and nulls all count. Accepted responses are
 * checked member by member, while refused ones run through a table of bodies paired with their
 * full error text. A change to the reader's wording or to its position counting therefore fails
 * here even if the same bodies are still refused.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "threat_api/wire.h"

namespace halvorn {
namespace {

const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

// Absent and empty must stay distinct: a missing size or extension is written as null, while size
// 0 and an empty extension are written as 0 and "". The first digest appears twice in the input
// and twice in the output, so entries are neither merged nor reordered.
TEST(ThreatApiRequestJson, CompactMembersInOrderWithNullsWritten) {
  const std::vector<ThreatApiFile> files{
      {kDigestA, 1234, "pdf"},
      {kDigestB, std::nullopt, std::nullopt},
      {kDigestA, 0, ""},
  };
  EXPECT_EQ(threat_api_request_json(files),
            R"({"client":{"product":"Halvorn Antivirus Desktop","platform":"macos",)"
            R"("version":"1.0.0","threat_db_version":null},"files":[)"
            R"({"sha256":")" +
                kDigestA +
                R"(","size":1234,"extension":"pdf"},)"
                R"({"sha256":")" +
                kDigestB +
                R"(","size":null,"extension":null},)"
                R"({"sha256":")" +
                kDigestA + R"(","size":0,"extension":""}]})");
}

TEST(ThreatApiRequestJson, LargestSizeAndNonAsciiExtensionSurvive) {
  const std::vector<ThreatApiFile> files{{kDigestA, 18446744073709551615ull, "\xC3\xA9t\xC3\xA9"}};
  EXPECT_EQ(threat_api_request_json(files),
            R"({"client":{"product":"Halvorn Antivirus Desktop","platform":"macos",)"
            R"("version":"1.0.0","threat_db_version":null},"files":[)"
            R"({"sha256":")" +
                kDigestA +
                "\",\"size\":18446744073709551615,\"extension\":\"\xC3\xA9t\xC3\xA9\"}]}");
}

// Besides shuffled and unknown members, this body fixes some quieter rules: schema_version 0 is
// accepted, 4294967295 is the largest db_version that fits, the digest keeps its upper case, and a
// null signature or recommended_action reads the same as an absent one.
TEST(ThreatApiResponseParse, ReadsEveryMemberInAnyOrderAndSkipsUnknownOnes) {
  const std::string body = R"({
    "request_id": {"nested": [1, 2, {"x": null}]},
    "results": [
      {"verdict": "malicious", "sha256": "AB12", "extra": true,
       "signature": {"severity": "high", "name": "Eicar-Test", "id": "s1", "family": "eicar",
                     "category": "test", "note": "ignored"},
       "recommended_action": "quarantine"},
      {"sha256": "cd34", "verdict": "clean"},
      {"sha256": "ef56", "verdict": "clean", "signature": null, "recommended_action": null}
    ],
    "db_version": 4294967295,
    "schema_version": 0
  })";
  auto r = parse_threat_api_response(body);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->schema_version, 0u);
  EXPECT_EQ(r->db_version, 4294967295u);
  ASSERT_EQ(r->results.size(), 3u);
  const auto& first = r->results[0];
  EXPECT_EQ(first.sha256, "AB12");
  EXPECT_EQ(first.verdict, "malicious");
  // Stops the test here if there is no signature, since the checks below dereference it.
  ASSERT_TRUE(first.signature.has_value());
  EXPECT_EQ(first.signature->id, "s1");
  EXPECT_EQ(first.signature->name, "Eicar-Test");
  EXPECT_EQ(first.signature->family, "eicar");
  EXPECT_EQ(first.signature->category, "test");
  EXPECT_EQ(first.signature->severity, "high");
  EXPECT_EQ(first.recommended_action, "quarantine");
  EXPECT_FALSE(r->results[1].signature.has_value());
  EXPECT_FALSE(r->results[1].recommended_action.has_value());
  EXPECT_FALSE(r->results[2].signature.has_value());
  EXPECT_FALSE(r->results[2].recommended_action.has_value());
}

// Repeating a member is refused only for names the reader knows: x appears twice here and passes,
// while a second results is an error in the table below.
TEST(ThreatApiResponseParse, EmptyResultsAndRepeatedUnknownMembersAreFine) {
  auto r =
      parse_threat_api_response(R"({"x":1,"x":2,"schema_version":1,"db_version":2,"results":[]})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->results.empty());
}

// One refused body with the whole message expected for it.
struct Rejection {
  // Becomes part of the test's name, so it must be unique and use only letters, digits and
  // underscores.
  const char* name;
  std::string body;
  std::string error;  // exact text
};

class ThreatApiResponseRejects : public ::testing::TestWithParam<Rejection> {};

// Compares the full message, position included. For a scalar of the wrong type the column is that
// of its last character: in the string_for_u32 case the value "1" fills columns 19 to 21, and 21
// is reported.
TEST_P(ThreatApiResponseRejects, WithTheReadersDescriptionAndPosition) {
  auto r = parse_threat_api_response(GetParam().body);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), GetParam().error);
}

// A signature with all five members present as strings, used as the accepted counterpart to the
// broken ones.
const std::string kSig = R"({"id":"i","name":"n","family":"f","category":"c","severity":"s"})";

// A missing field is reported at the closing brace of the object that lacks it, so a signature
// without family points at the signature's own brace, and a repeated one at the end of its second
// key. When both versions are missing, schema_version is named first. Malformed text gives a
// "parse error" message instead, even inside an unknown member. Nesting is limited there too: the
// brackets start at column 6, so column 133 is the 128th of them, or the 129th open container
// counting the outer object.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ThreatApiResponseRejects,
    ::testing::Values(
        Rejection{"missing_schema_version", R"({"db_version":1,"results":[]})",
                  "missing field `schema_version` at line 1 column 29"},
        Rejection{"first_missing_in_table_order", R"({"results":[]})",
                  "missing field `schema_version` at line 1 column 14"},
        Rejection{"missing_db_version_on_line_3", "{\"schema_version\":1,\n\"results\":[]\n}",
                  "missing field `db_version` at line 3 column 1"},
        Rejection{"duplicate_results",
                  R"({"schema_version":1,"db_version":1,"results":[],"results":[]})",
                  "duplicate field `results` at line 1 column 57"},
        Rejection{
            "duplicate_verdict",
            R"({"schema_version":1,"db_version":1,"results":[{"sha256":"a","verdict":"clean","verdict":"x"}]})",
            "duplicate field `verdict` at line 1 column 87"},
        Rejection{"string_for_u32", R"({"schema_version":"1","db_version":1,"results":[]})",
                  "invalid type: string \"1\", expected u32 at line 1 column 21"},
        Rejection{"negative_u32", R"({"schema_version":-1,"db_version":1,"results":[]})",
                  "invalid value: integer `-1`, expected u32 at line 1 column 20"},
        Rejection{"fraction_u32", R"({"schema_version":1.5,"db_version":1,"results":[]})",
                  "invalid type: floating point `1.5`, expected u32 at line 1 column 21"},
        Rejection{"u32_overflow", R"({"schema_version":1,"db_version":4294967296,"results":[]})",
                  "invalid value: integer `4294967296`, expected u32 at line 1 column 43"},
        Rejection{"results_null", R"({"schema_version":1,"db_version":1,"results":null})",
                  "invalid type: null, expected a sequence at line 1 column 49"},
        Rejection{
            "result_not_object", R"({"schema_version":1,"db_version":1,"results":["x"]})",
            "invalid type: string \"x\", expected struct ThreatApiResult at line 1 column 49"},
        Rejection{
            "verdict_null",
            R"({"schema_version":1,"db_version":1,"results":[{"sha256":"a","verdict":null}]})",
            "invalid type: null, expected a string at line 1 column 74"},
        Rejection{
            "action_number",
            R"({"schema_version":1,"db_version":1,"results":[{"sha256":"a","verdict":"x","recommended_action":3}]})",
            "invalid type: integer `3`, expected a string at line 1 column 96"},
        Rejection{
            "signature_without_family",
            R"({"schema_version":1,"db_version":1,"results":[{"sha256":"a","verdict":"clean","signature":{"id":"i","name":"n","category":"c","severity":"s"}}]})",
            "missing field `family` at line 1 column 141"},
        Rejection{
            "signature_is_string",
            R"({"schema_version":1,"db_version":1,"results":[{"sha256":"a","verdict":"x","signature":"s"}]})",
            "invalid type: string \"s\", expected struct ThreatApiSignature at line 1 column 89"},
        Rejection{"top_level_array", "[]",
                  "invalid type: sequence, expected struct ThreatApiResponse at line 1 column 1"},
        Rejection{"html", "<html><body>Bad gateway</body></html>",
                  "parse error at line 1, column 1: syntax error while parsing value - invalid "
                  "literal; last read: '<'"},
        Rejection{"empty", "",
                  "parse error at line 1, column 1: syntax error while parsing value - unexpected "
                  "end of input; expected '[', '{', or a literal"},
        Rejection{"trailing_characters", R"({"schema_version":1,"db_version":1,"results":[]} x)",
                  "parse error at line 1, column 50: syntax error while parsing value - invalid "
                  "literal; last read: '\"results\":[]} x'; expected end of input"},
        Rejection{"truncated", R"({"schema_version":1,"db_version":1,"resu)",
                  "parse error at line 1, column 41: syntax error while parsing object key - "
                  "invalid string: missing closing quote; last read: '\"resu'; expected string "
                  "literal"},
        Rejection{"invalid_utf8_in_unknown_member",
                  "{\"x\":\"\xFF\",\"schema_version\":1,\"db_version\":1,\"results\":[]}",
                  "parse error at line 1, column 7: syntax error while parsing value - invalid "
                  "string: ill-formed UTF-8 byte; last read: '\"\xFF'"},
        Rejection{"nesting_bomb_in_unknown_member",
                  "{\"x\":" + std::string(1000, '[') + std::string(1000, ']') + "}",
                  "recursion limit exceeded at line 1 column 133"}),
    [](const ::testing::TestParamInfo<Rejection>& p) { return std::string(p.param.name); });

TEST(ThreatApiResponseParse, SignatureMembersMustAllBeStrings) {
  auto r = parse_threat_api_response(
      R"({"schema_version":1,"db_version":1,"results":[{"sha256":"a","verdict":"x","signature":{"id":"i","name":null,"family":"f","category":"c","severity":"s"}}]})");
  ASSERT_FALSE(r.ok());
  // Matches only the start of the message, leaving the column open; rfind with position 0 returns
  // 0 just when the text begins with this prefix.
  EXPECT_EQ(r.error().rfind("invalid type: null, expected a string at line 1", 0), 0u) << r.error();

  // The same result with a complete signature must parse, which shows that the null name alone
  // caused the refusal above.
  auto ok = parse_threat_api_response(
      R"({"schema_version":1,"db_version":1,"results":[{"sha256":"a","verdict":"x","signature":)" +
      kSig + "}]}");
  EXPECT_TRUE(ok.ok()) << ok.error();
}

}  // namespace
}  // namespace halvorn
