/*
 * Runs the hash-check endpoint over HTTP: each test starts its own RunningServices, posts a
 * request and reads the JSON reply. check_request builds the well-formed bodies, and the refusal
 * test damages one of them a single way at a time. One test also writes a list straight into the
 * running service's store, to show that the endpoint answers from it without a restart. The status
 * is checked as well as the body, since a refusal carries its code in both.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "fixture.h"
#include "hash_import.h"

namespace halvorn::services::testing {
namespace {

// Assembled at run time so this source file is not itself the test file.
std::string eicar_bytes() {
  // The text must be exact to the byte, with no newline at the end: the first test hashes it and
  // compares the result with kEicarSha256.
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-" +
         "TEST-FILE!$H+H*";
}

TEST(HashCheck, SeededTestFileIsMaliciousWithAFullSignature) {
  // Ties the constant to the bytes it stands for, so the checks below are about that content and
  // not just about a matching string.
  ASSERT_EQ(sha256_hex(eicar_bytes()), kEicarSha256);
  RunningServices svc;
  auto r = svc.post_json(kHashCheckPath, check_request({kEicarSha256}));
  // The result is false when no reply arrived, and must be tested before r is dereferenced.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  const Json j = body_json(r);
  // The JSON library keeps unsigned, signed and floating numbers apart, so this turns down -1, 1.0
  // and "1" alike.
  ASSERT_TRUE(j["schema_version"].is_number_unsigned());
  ASSERT_TRUE(j["db_version"].is_number_unsigned());
  ASSERT_EQ(j["results"].size(), 1u);
  const Json& result = j["results"][0];
  EXPECT_EQ(result["sha256"], kEicarSha256);
  EXPECT_EQ(result["verdict"], "malicious");
  EXPECT_EQ(result["recommended_action"], "quarantine");
  // The type is asserted first because get<std::string>() throws on a value of another type; the
  // key is printed so a failure tells which member was wrong.
  for (const char* key : {"id", "name", "family", "category", "severity"}) {
    ASSERT_TRUE(result["signature"][key].is_string()) << key;
    EXPECT_FALSE(result["signature"][key].get<std::string>().empty()) << key;
  }
  EXPECT_EQ(result["signature"]["name"], "EICAR-Test-File");
}

// Four digests go in: an unknown one twice and the known one in both letter cases. One result must
// come out, so spelling and repeats are folded together and the reply uses lower case.
TEST(HashCheck, AnswersOneResultPerKnownDigestOnly) {
  RunningServices svc;
  std::string upper = kEicarSha256;
  // std::toupper is undefined for negative values other than EOF, hence the cast through unsigned
  // char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Sixty-four times 'a' is well-formed hexadecimal, so this digest is left out of the results and
  // not refused.
  const std::string unknown(64, 'a');
  auto r = svc.post_json(kHashCheckPath, check_request({unknown, upper, kEicarSha256, unknown}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const Json j = body_json(r);
  ASSERT_EQ(j["results"].size(), 1u) << r->body;
  EXPECT_EQ(j["results"][0]["sha256"], kEicarSha256);

  // Asking about no files is a valid request: the answer is 200 with an empty array, not null or a
  // missing member.
  auto empty = svc.post_json(kHashCheckPath, check_request({}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(body_json(empty)["results"], Json::array());
}

// Every refusal keeps the status and the exact reason clients have always had, whichever reader
// answers it; the first fault in the body's order is the one named.
TEST(HashCheck, MalformedRequestsAreRefusedWithTheReason) {
  RunningServices svc;
  // Two files are needed so that files[1] can be broken while files[0] stays good.
  const Json good = check_request({kEicarSha256, kEicarSha256});
  // Works on a copy of good, so no case sees another's change.
  auto with = [&](const std::function<void(Json&)>& change) {
    Json j = good;
    change(j);
    return j.dump();
  };
  // A value no JSON library writes, spelt into the body as it stands.
  auto with_raw = [&](const std::function<Json&(Json&)>& place, const std::string& raw) {
    // Puts a placeholder string in the chosen member, then swaps it for the raw text. The 7 covers
    // @raw@ and its two quotes, so "size":"@raw@" becomes "size":-0 without quotes.
    std::string body = with([&](Json& j) { place(j) = "@raw@"; });
    body.replace(body.find("\"@raw@\""), 7, raw);
    return body;
  };
  // Returns a reference, so the same helper serves an assignment such as db_version(j) = -1 and
  // the placeholder in with_raw.
  auto db_version = [](Json& j) -> Json& { return j["client"]["threat_db_version"]; };
  auto size = [](Json& j) -> Json& { return j["files"][0]["size"]; };
  // One entry above the limit of 1000. All entries repeat one digest, so the limit counts entries
  // before repeats are merged.
  Json too_many = check_request(std::vector<std::string>(1001, kEicarSha256));
  const std::string not_json = "Request body is not valid JSON";
  const std::string db_wanted =
      "Member client.threat_db_version must be an unsigned 32-bit number or null";
  const std::string size_wanted = "Member files[0].size must be an unsigned whole number or null";
  const std::string digest_wanted = "Member files[0].sha256 must be 64 hexadecimal characters";
  struct Case {
    const char* what;
    std::string body;
    std::string message;
  };
  // Limits are tried just past their edge: 4294967296 is 2^32, 18446744073709551616 is 2^64, and
  // the short digest has 63 characters. Broken text inside a member, such as a lone surrogate, is
  // reported as invalid JSON and not as a fault of that member.
  const std::vector<Case> cases = {
      {"not JSON", "{\"client\":", not_json},
      {"empty body", "", not_json},
      {"text after the object", good.dump() + " {}", not_json},
      {"a string that is not UTF-8",
       with_raw([](Json& j) -> Json& { return j["client"]["version"]; }, "\"1.0\xFF\""), not_json},
      {"a lone surrogate",
       with_raw([](Json& j) -> Json& { return j["files"][0]["extension"]; }, R"("\udc00")"),
       not_json},
      {"array body", "[]", "Request body must be a JSON object"},
      {"no client", with([](Json& j) { j.erase("client"); }), "Missing member client"},
      {"client a string", with([](Json& j) { j["client"] = "app"; }),
       "Member client must be an object"},
      {"client without product", with([](Json& j) { j["client"].erase("product"); }),
       "Missing member client.product"},
      {"platform a number", with([](Json& j) { j["client"]["platform"] = 5; }),
       "Member client.platform must be a string"},
      {"no db version", with([](Json& j) { j["client"].erase("threat_db_version"); }),
       "Missing member client.threat_db_version"},
      {"negative db version", with([&](Json& j) { db_version(j) = -1; }), db_wanted},
      {"db version past 32 bits", with([&](Json& j) { db_version(j) = 4294967296u; }), db_wanted},
      {"db version past 64 bits", with_raw(db_version, "18446744073709551616"), db_wanted},
      {"db version minus zero", with_raw(db_version, "-0"), db_wanted},
      {"db version fractional", with_raw(db_version, "1.0"), db_wanted},
      {"no files", with([](Json& j) { j.erase("files"); }), "Missing member files"},
      {"files not an array", with([](Json& j) { j["files"] = Json::object(); }),
       "Member files must be an array"},
      {"1001 files", too_many.dump(), "Too many files: at most 1000 per request, got 1001"},
      {"file not an object", with([](Json& j) { j["files"][0] = "x"; }),
       "Member files[0] must be an object"},
      {"no digest", with([](Json& j) { j["files"][0].erase("sha256"); }),
       "Missing member files[0].sha256"},
      {"short digest", with([](Json& j) { j["files"][0]["sha256"] = std::string(63, 'a'); }),
       digest_wanted},
      {"non-hex digest", with([](Json& j) { j["files"][0]["sha256"] = std::string(64, 'g'); }),
       digest_wanted},
      {"digest a number", with([](Json& j) { j["files"][0]["sha256"] = 7; }), digest_wanted},
      {"no size", with([](Json& j) { j["files"][0].erase("size"); }),
       "Missing member files[0].size"},
      {"negative size", with([&](Json& j) { size(j) = -5; }), size_wanted},
      {"fractional size", with([&](Json& j) { size(j) = 1.5; }), size_wanted},
      {"size as text", with([&](Json& j) { size(j) = "5"; }), size_wanted},
      {"size past 64 bits", with_raw(size, "99999999999999999999999"), size_wanted},
      {"size minus zero", with_raw(size, "-0"), size_wanted},
      // Absent optional values are written as null, never left out.
      {"extension left out", with([](Json& j) { j["files"][0].erase("extension"); }),
       "Missing member files[0].extension"},
      {"extension a number", with([](Json& j) { j["files"][0]["extension"] = 7; }),
       "Member files[0].extension must be a string or null"},
      {"second file's digest", with([](Json& j) { j["files"][1]["sha256"] = "x"; }),
       "Member files[1].sha256 must be 64 hexadecimal characters"},
      {"minus zero before a later fault",
       [&] {
         // The body now has two faults: -0 as the first file's size and, through rfind, "x" in
         // place of the second file's digest. The reply must name the size, which comes first.
         std::string body = with_raw(size, "-0");
         return body.replace(body.rfind(kEicarSha256), 64, "x");
       }(),
       size_wanted},
  };
  for (const auto& c : cases) {
    // Bodies are posted as raw text because some of them are not JSON at all.
    auto r = svc.post(kHashCheckPath, c.body);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 400) << c.what;
    const Json j = body_json(r);
    EXPECT_EQ(j["response_code"], 400) << c.what;
    EXPECT_EQ(j["response_message"], c.message) << c.what;
  }
}

TEST(HashCheck, ImportedListsAreAnsweredAndBumpTheDatabaseVersion) {
  RunningServices svc;
  const std::string digest = sha256_hex("some harmful bytes");
  // Asked before the import, so the later hit can only come from the list; its version is kept for
  // the comparison at the end.
  const auto before = body_json(svc.post_json(kHashCheckPath, check_request({digest})));
  EXPECT_TRUE(before["results"].empty());

  // The fields are digest, size and name. The signature is derived from the dotted name:
  // Unix.Trojan.Mirai-1234 gives category Trojan and family Mirai, without the number.
  std::istringstream list(digest + ":18:Unix.Trojan.Mirai-1234\n");
  auto summary = import_hash_list(svc.services().store(), list, ListFormat::Auto, "list.hsb");
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->taken, 1u);

  const auto after = body_json(svc.post_json(kHashCheckPath, check_request({digest})));
  ASSERT_EQ(after["results"].size(), 1u);
  EXPECT_EQ(after["results"][0]["signature"]["name"], "Unix.Trojan.Mirai-1234");
  EXPECT_EQ(after["results"][0]["signature"]["category"], "Trojan");
  EXPECT_EQ(after["results"][0]["signature"]["family"], "Mirai");
  // Only growth is required here, not a step of exactly one.
  EXPECT_GT(after["db_version"].get<std::uint64_t>(), before["db_version"].get<std::uint64_t>());
}

TEST(HashCheck, OversizedBodyIsRefusedWithAJsonMessage) {
  RunningServices svc;
  // One byte over the limit. Blanks alone are not valid JSON either, so 413 shows that the size is
  // judged before the content.
  auto r = svc.post(kHashCheckPath, std::string(kMaxBody + 1, ' '));
  // The server must still deliver a reply after refusing the body; a connection closed without one
  // gives a false result, and the error is printed.
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(body_json(r)["response_code"], 413);
}

}  // namespace
}  // namespace halvorn::services::testing
