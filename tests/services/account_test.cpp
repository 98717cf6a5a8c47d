/*
 * Drives the account endpoints over HTTP and checks both what a client sees and what is left in
 * storage. Each test builds its own RunningServices, so accounts, clock and log start afresh and
 * the order of the tests does not matter. The usual path is to register, take the token from the
 * reply and present it through bearer() to the dashboard. The last test goes behind HTTP and reads
 * the database, its files and the log lines directly.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fixture.h"

namespace halvorn::services::testing {
namespace {

// Binary mode and stream-buffer iterators keep the bytes exactly as stored, whitespace and zero
// bytes included. A file that cannot be opened gives an empty string, not an error.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Account, RegisterLoginAndDashboardCarryTheMembersThePageReads) {
  RunningServices svc;
  auto reg = svc.post_json(kRegisterPath, credentials("ann@example.com", "correct horse"));
  // A Result is empty when no response arrived, so this has to stop the test before reg is
  // dereferenced.
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->status, 200) << reg->body;
  const Json r = body_json(reg);
  EXPECT_TRUE(r["response_code"].is_number());
  EXPECT_EQ(r["response_code"], 200);
  EXPECT_TRUE(r["response_message"].is_string());
  const std::string token = r["token"].get<std::string>();
  EXPECT_EQ(token.size(), 64u);  // 256 random bits as hexadecimal
  EXPECT_EQ(r["user"]["email"], "ann@example.com");
  ASSERT_TRUE(r["subscription_id"].is_string());
  EXPECT_FALSE(r["subscription_id"].get<std::string>().empty());

  auto login = svc.post_json(kLoginPath, credentials("ann@example.com", "correct horse"));
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200);
  const Json l = body_json(login);
  EXPECT_EQ(l["response_code"], 200);
  // Comparing the whole user object and the subscription id shows that logging in reaches the
  // registered account and does not start a second subscription.
  EXPECT_EQ(l["user"], r["user"]);
  EXPECT_EQ(l["subscription_id"], r["subscription_id"]);
  const std::string token2 = l["token"].get<std::string>();
  EXPECT_NE(token2, token);

  // Both sessions stay valid; the dashboard record is the same through either.
  for (const auto& t : {token, token2}) {
    auto home = svc.post(kDashboardHomePath, "{}", bearer(t));
    ASSERT_TRUE(home);
    ASSERT_EQ(home->status, 200) << home->body;
    const Json h = body_json(home);
    EXPECT_EQ(h["response_code"], 200);
    EXPECT_EQ(h["user"]["email"], "ann@example.com");
    EXPECT_EQ(h["subscription"]["id"], r["subscription_id"]);
    // A little time passes between registration and this request, but a started day counts in
    // full, so 364 days and some hours still reads 365.
    EXPECT_EQ(h["subscription"]["remaining_days"], 365);
    const std::string expires = h["subscription"]["expires_at"].get<std::string>();
    EXPECT_EQ(expires.size(), 20u) << expires;  // YYYY-MM-DDTHH:MM:SSZ
    EXPECT_EQ(expires.back(), 'Z');
  }
}

TEST(Account, RemainingDaysCountAStartedDayAndNeverGoNegative) {
  // The session has to outlive the subscription: at 20 days the subscription of 2 days is long
  // over, yet the token must still open the record that says so. Only the 31-day shift further
  // down goes past the session's 30 days.
  RunningServices svc([](ServeOptions& o) {
    o.subscription_days = 2;
    o.session_days = 30;
  });
  const Json r =
      body_json(svc.post_json(kRegisterPath, credentials("bo@example.com", "password1")));
  const std::string token = r["token"].get<std::string>();
  struct Case {
    std::int64_t shift;
    int days;
    const char* status;
  };
  // Each shift counts from the real time and replaces the one before, so the cases do not add up.
  // Of the 48 hours, 12 are left after 36 and 1 is left after 47, and both read as 1 day. At 48
  // hours nothing is left and the status changes; at 20 days the difference would be -18, but 0 is
  // expected.
  for (const Case& c :
       {Case{0, 2, "active"}, Case{36 * 3600, 1, "active"}, Case{47 * 3600, 1, "active"},
        Case{48 * 3600, 0, "expired"}, Case{20 * 86400, 0, "expired"}}) {
    svc.shift_clock(c.shift);
    const Json h = body_json(svc.post(kDashboardHomePath, "{}", bearer(token)));
    EXPECT_EQ(h["subscription"]["remaining_days"], c.days) << "after " << c.shift << " s";
    EXPECT_EQ(h["subscription"]["status"], c.status) << "after " << c.shift << " s";
  }
  // Past the session's lifetime the token no longer opens the record.
  svc.shift_clock(31 * 86400);
  auto late = svc.post(kDashboardHomePath, "{}", bearer(token));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 401);
}

TEST(Account, WrongPasswordAndUnknownUserAnswerAlike) {
  RunningServices svc;
  ASSERT_EQ(svc.post_json(kRegisterPath, credentials("cy@example.com", "password1"))->status, 200);
  auto wrong = svc.post_json(kLoginPath, credentials("cy@example.com", "password2"));
  auto unknown = svc.post_json(kLoginPath, credentials("nobody@example.com", "password1"));
  ASSERT_TRUE(wrong);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_EQ(unknown->status, wrong->status);
  // The bodies must match byte for byte, as any difference would tell a caller which addresses
  // have an account.
  EXPECT_EQ(unknown->body, wrong->body);
  EXPECT_EQ(body_json(wrong)["response_code"], 401);
  EXPECT_FALSE(body_json(wrong).contains("token"));
}

TEST(Account, EmailsCompareWithoutCaseAndRegisterOnce) {
  RunningServices svc;
  ASSERT_EQ(svc.post_json(kRegisterPath, credentials(" Dee@Example.COM ", "password1"))->status,
            200);
  auto again = svc.post_json(kRegisterPath, credentials("dee@example.com", "other-password"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(body_json(again)["response_code"], 409);
  auto login = svc.post_json(kLoginPath, credentials("DEE@example.com", "password1"));
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200);
  // The reply keeps the capitals used at registration and drops the outer spaces, although the
  // login was typed in another case.
  EXPECT_EQ(body_json(login)["user"]["email"], "Dee@Example.COM");
}

TEST(Account, BadBodiesGetAClear4xxAndCreateNothing) {
  RunningServices svc;
  struct Case {
    const char* path;
    // Kept as raw text and sent with post(), because some of the bodies are not valid JSON and
    // could not be built as a Json value.
    std::string body;
    int status;
    const char* message;
  };
  // These 20480 characters must be refused by size with 413, in either field. The 300-character
  // name in the table is meant to pass that check and fail on the address length with 400, which
  // keeps the two limits apart.
  const std::string big(20 * 1024, 'x');
  const std::vector<Case> cases = {
      {kRegisterPath, "{\"username\":", 400, "not valid JSON"},
      {kLoginPath, "", 400, "not valid JSON"},
      {kRegisterPath, "[\"ed@example.com\",\"password1\"]", 400, "JSON object"},
      {kRegisterPath, R"({"password":"password1"})", 400, "Missing field: username"},
      {kLoginPath, R"({"username":"ed@example.com"})", 400, "Missing field: password"},
      {kRegisterPath, R"({"username":"ed@example.com","password":12345678})", 400,
       "Field password must be a string"},
      {kLoginPath, R"({"username":null,"password":"password1"})", 400,
       "Field username must be a string"},
      {kRegisterPath, R"({"username":"not-an-address","password":"password1"})", 400,
       "valid e-mail"},
      {kRegisterPath, R"({"username":"ed@example.com","password":"short"})", 400, "at least 8"},
      {kLoginPath, R"({"username":"","password":""})", 400, "e-mail address and password"},
      // No account has such an address; it is refused before anything is counted.
      {kLoginPath, R"({"username":")" + big + R"(@example.com","password":"password1"})", 413,
       "too large"},
      {kLoginPath, R"({"username":")" + std::string(300, 'e') + R"(@example.com","password":"p"})",
       400, "too long"},
      {kLoginPath, R"({"username":"two words@example.com","password":"password1"})", 400, "spaces"},
      {kRegisterPath, R"({"username":"ed@example.com","password":")" + big + "\"}", 413,
       "too large"},
      {kDashboardHomePath, "[1]", 400, "JSON object"},
  };
  for (const auto& c : cases) {
    // No header is sent, so the dashboard row has no token either. Its 400 instead of a 401 means
    // that the body is judged before the session.
    auto r = svc.post(c.path, c.body);
    ASSERT_TRUE(r) << c.path << " " << c.body.substr(0, 60);
    EXPECT_EQ(r->status, c.status) << c.path << " " << c.body.substr(0, 60);
    const Json j = body_json(r);
    EXPECT_EQ(j["response_code"], c.status);
    // Only a fragment of the message is compared, so the wording around it can change without
    // breaking the table.
    EXPECT_NE(j["response_message"].get<std::string>().find(c.message), std::string::npos)
        << c.path << ": " << j["response_message"];
  }
  // None of the refused registrations left an account behind.
  auto fresh = svc.post_json(kRegisterPath, credentials("ed@example.com", "password1"));
  ASSERT_TRUE(fresh);
  // An account left behind by one of the rows with this address would turn the answer into a 409.
  EXPECT_EQ(fresh->status, 200);
}

TEST(Account, DashboardRefusesMissingForeignAndUnknownTokens) {
  RunningServices svc;
  const std::string token =
      body_json(svc.post_json(kRegisterPath, credentials("fay@example.com", "password1")))["token"];
  // Two of the five headers contain the real token, once under the Basic scheme and once with a
  // character added, 65 in all. Knowing the token is therefore not enough: the scheme and the
  // exact text have to match too.
  for (const httplib::Headers& h :
       {httplib::Headers{}, httplib::Headers{{"Authorization", "Basic " + token}}, bearer(""),
        bearer(std::string(64, '0')), bearer(token + "0")}) {
    auto r = svc.post(kDashboardHomePath, "{}", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(body_json(r)["response_code"], 401);
    EXPECT_FALSE(r->get_header_value("WWW-Authenticate").empty());
  }
  // The scheme's name is matched without regard to case. The empty body is accepted here, while
  // the login endpoint answers one with 400.
  auto lower_scheme = svc.post(kDashboardHomePath, "", {{"Authorization", "bearer " + token}});
  ASSERT_TRUE(lower_scheme);
  EXPECT_EQ(lower_scheme->status, 200);
}

TEST(Account, SecretsAreStoredOnlyAsHashesAndNeverLogged) {
  RunningServices svc;
  // An unusual text, so that a hit in the files or the log can hardly come from anything but this
  // registration.
  const std::string password = "pa55word-unique-7f3a";
  const Json r = body_json(svc.post_json(kRegisterPath, credentials("gus@example.com", password)));
  const std::string token = r["token"];
  const Json l = body_json(svc.post_json(kLoginPath, credentials("gus@example.com", password)));
  const std::string token2 = l["token"];

  const auto stored_hashes = svc.database().column("SELECT password_hash FROM users");
  ASSERT_EQ(stored_hashes.size(), 1u);
  const std::string stored = stored_hashes[0];
  // rfind with position 0 can match only at the start, which makes it a prefix test. The prefix is
  // the one Argon2id gives its encoded hashes.
  EXPECT_EQ(stored.rfind("$argon2id$", 0), 0u) << stored;

  const std::vector<std::string> session_hashes =
      svc.database().column("SELECT token_hash FROM sessions ORDER BY created_at");
  EXPECT_EQ(session_hashes.size(), 2u);
  for (const auto& t : {token, token2}) {
    // Each token is looked up by value, so the check does not depend on which of the two session
    // rows comes first.
    EXPECT_NE(std::find(session_hashes.begin(), session_hashes.end(), sha256_hex(t)),
              session_hashes.end());
  }

  // Nothing on disk (database, journal) and nothing in the log holds the clear values.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(svc.database().files())) {
    if (!entry.is_regular_file()) continue;
    // The services are still running here, so the files are read as they stand in use, not after a
    // shutdown has tidied them.
    const std::string bytes = read_all(entry.path());
    for (const auto& secret : {password, token, token2}) {
      EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path().filename();
    }
  }
  for (const auto& line : svc.log_lines()) {
    for (const auto& secret : {password, token, token2})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace halvorn::services::testing
