#include <gtest/gtest.h>

#include <sstream>

#include "fixture.h"
#include "hash_import.h"

namespace halvorn::services::testing {
namespace {

// Assembled at run time so this source file is not itself the test file.
std::string eicar_bytes() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-" +
         "TEST-FILE!$H+H*";
}

TEST(HashCheck, SeededTestFileIsMaliciousWithAFullSignature) {
  ASSERT_EQ(sha256_hex(eicar_bytes()), kEicarSha256);
  RunningServices svc;
  auto r = svc.post_json(kHashCheckPath, check_request({kEicarSha256}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  const Json j = body_json(r);
  ASSERT_TRUE(j["schema_version"].is_number_unsigned());
  ASSERT_TRUE(j["db_version"].is_number_unsigned());
  ASSERT_EQ(j["results"].size(), 1u);
  const Json& result = j["results"][0];
  EXPECT_EQ(result["sha256"], kEicarSha256);
  EXPECT_EQ(result["verdict"], "malicious");
  EXPECT_EQ(result["recommended_action"], "quarantine");
  for (const char* key : {"id", "name", "family", "category", "severity"}) {
    ASSERT_TRUE(result["signature"][key].is_string()) << key;
    EXPECT_FALSE(result["signature"][key].get<std::string>().empty()) << key;
  }
  EXPECT_EQ(result["signature"]["name"], "EICAR-Test-File");
}

TEST(HashCheck, AnswersOneResultPerKnownDigestOnly) {
  RunningServices svc;
  std::string upper = kEicarSha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string unknown(64, 'a');
  auto r = svc.post_json(kHashCheckPath, check_request({unknown, upper, kEicarSha256, unknown}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const Json j = body_json(r);
  ASSERT_EQ(j["results"].size(), 1u) << r->body;
  EXPECT_EQ(j["results"][0]["sha256"], kEicarSha256);

  auto empty = svc.post_json(kHashCheckPath, check_request({}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(body_json(empty)["results"], Json::array());
}

TEST(HashCheck, MalformedRequestsAreRefusedWithTheReason) {
  RunningServices svc;
  const Json good = check_request({kEicarSha256});
  auto with = [&](const std::function<void(Json&)>& change) {
    Json j = good;
    change(j);
    return j.dump();
  };
  Json too_many = check_request(std::vector<std::string>(1001, kEicarSha256));
  struct Case {
    const char* what;
    std::string body;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"client\":", "not valid JSON"},
      {"array body", "[]", "must be a JSON object"},
      {"no client", with([](Json& j) { j.erase("client"); }), "Missing member client"},
      {"client without product", with([](Json& j) { j["client"].erase("product"); }),
       "Missing member client.product"},
      {"negative db version", with([](Json& j) { j["client"]["threat_db_version"] = -1; }),
       "client.threat_db_version"},
      {"no files", with([](Json& j) { j.erase("files"); }), "Missing member files"},
      {"files not an array", with([](Json& j) { j["files"] = Json::object(); }),
       "files must be an array"},
      {"file not an object", with([](Json& j) { j["files"][0] = "x"; }),
       "files[0] must be an object"},
      {"short digest", with([](Json& j) { j["files"][0]["sha256"] = std::string(63, 'a'); }),
       "files[0].sha256"},
      {"non-hex digest", with([](Json& j) { j["files"][0]["sha256"] = std::string(64, 'g'); }),
       "files[0].sha256"},
      {"negative size", with([](Json& j) { j["files"][0]["size"] = -5; }), "files[0].size"},
      {"fractional size", with([](Json& j) { j["files"][0]["size"] = 1.5; }), "files[0].size"},
      {"extension a number", with([](Json& j) { j["files"][0]["extension"] = 7; }),
       "files[0].extension"},
      // Absent optional values are written as null, never left out.
      {"extension left out", with([](Json& j) { j["files"][0].erase("extension"); }),
       "Missing member files[0].extension"},
      {"1001 files", too_many.dump(), "at most 1000"},
  };
  for (const auto& c : cases) {
    auto r = svc.post(kHashCheckPath, c.body);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 400) << c.what;
    const Json j = body_json(r);
    EXPECT_EQ(j["response_code"], 400) << c.what;
    EXPECT_NE(j["response_message"].get<std::string>().find(c.message), std::string::npos)
        << c.what << ": " << j["response_message"];
  }
}

TEST(HashCheck, ImportedListsAreAnsweredAndBumpTheDatabaseVersion) {
  RunningServices svc;
  const std::string digest = sha256_hex("some harmful bytes");
  const auto before = body_json(svc.post_json(kHashCheckPath, check_request({digest})));
  EXPECT_TRUE(before["results"].empty());

  std::istringstream list(digest + ":18:Unix.Trojan.Mirai-1234\n");
  auto summary = import_hash_list(svc.services().store(), list, ListFormat::Auto, "list.hsb");
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->taken, 1u);

  const auto after = body_json(svc.post_json(kHashCheckPath, check_request({digest})));
  ASSERT_EQ(after["results"].size(), 1u);
  EXPECT_EQ(after["results"][0]["signature"]["name"], "Unix.Trojan.Mirai-1234");
  EXPECT_EQ(after["results"][0]["signature"]["category"], "Trojan");
  EXPECT_EQ(after["results"][0]["signature"]["family"], "Mirai");
  EXPECT_GT(after["db_version"].get<std::uint64_t>(), before["db_version"].get<std::uint64_t>());
}

TEST(HashCheck, OversizedBodyIsRefusedWithAJsonMessage) {
  RunningServices svc;
  auto r = svc.post(kHashCheckPath, std::string(kMaxBody + 1, ' '));
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(body_json(r)["response_code"], 413);
}

}  // namespace
}  // namespace halvorn::services::testing
