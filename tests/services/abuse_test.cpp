// Abuse of the accounts: password guessing, mass registration, and sessions that must end.

#include <gtest/gtest.h>

#include "fixture.h"

namespace halvorn::services::testing {
namespace {

int retry_after(const httplib::Result& r) {
  return std::stoi("0" + r->get_header_value("Retry-After"));
}

TEST(Abuse, GuessingLocksTheAccountUntilTheWindowEndsEvenForTheRightPassword) {
  RunningServices svc([](ServeOptions& o) {
    o.failures_per_account = 3;
    o.failures_account_window = 900;
  });
  ASSERT_EQ(svc.post_json(kRegisterPath, credentials("ann@example.com", "password1"))->status, 200);
  ASSERT_EQ(svc.post_json(kRegisterPath, credentials("bob@example.com", "password1"))->status, 200);
  for (const char* who : {"ann@example.com", "nobody@example.com"}) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(svc.post_json(kLoginPath, credentials(who, "wrong-guess"))->status, 401)
          << who << " " << i;
    }
  }
  // Known and unknown addresses are limited alike, so the limit tells nothing about accounts.
  for (const char* who : {"ANN@example.com", "nobody@example.com"}) {
    auto r = svc.post_json(kLoginPath, credentials(who, "password1"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 429) << who;
    EXPECT_EQ(body_json(r)["response_code"], 429);
    EXPECT_GT(retry_after(r), 0);
    EXPECT_LE(retry_after(r), 900);
    EXPECT_FALSE(body_json(r).contains("token"));
  }
  // Another account from the same address is not affected.
  EXPECT_EQ(svc.post_json(kLoginPath, credentials("bob@example.com", "password1"))->status, 200);

  svc.shift_clock(901);
  EXPECT_EQ(svc.post_json(kLoginPath, credentials("ann@example.com", "password1"))->status, 200);
  // A successful sign-in starts the count afresh.
  for (int i = 0; i < 2; ++i)
    svc.post_json(kLoginPath, credentials("ann@example.com", "wrong-guess"));
  EXPECT_EQ(svc.post_json(kLoginPath, credentials("ann@example.com", "password1"))->status, 200);
}

TEST(Abuse, EachClientAddressHasItsOwnBudgetForSignInsAndRegistrations) {
  struct Case {
    const char* what;
    bool trust_header;
    std::vector<std::string> real_ips;  // X-Real-IP per request ("" for none)
    int expect_429;                     // how many of the requests are refused
  };
  // Budgets below: 2 registrations and 3 sign-ins per address.
  const std::vector<Case> cases = {
      {"one address", false, {"", "", "", ""}, 2},
      {"header ignored unless trusted", false, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}, 2},
      {"trusted header splits the budget",
       true,
       {"10.0.0.1", "10.0.0.2", "10.0.0.1", "10.0.0.2"},
       0},
      {"trusted header, one client", true, {"10.0.0.9", "10.0.0.9", "10.0.0.9", "10.0.0.9"}, 2},
  };
  for (const auto& c : cases) {
    RunningServices svc([&](ServeOptions& o) {
      o.registrations_per_address = 2;
      o.signin_per_address = 3;
      o.trust_proxy_header = c.trust_header;
    });
    int refused = 0;
    for (std::size_t i = 0; i < c.real_ips.size(); ++i) {
      httplib::Headers h;
      if (!c.real_ips[i].empty()) h.emplace("X-Real-IP", c.real_ips[i]);
      auto r = svc.post_json(kRegisterPath,
                             credentials("u" + std::to_string(i) + "@example.com", "password1"), h);
      ASSERT_TRUE(r);
      if (r->status == 429) {
        ++refused;
        EXPECT_GT(retry_after(r), 0) << c.what;
      } else {
        EXPECT_EQ(r->status, 200) << c.what;
      }
    }
    EXPECT_EQ(refused, c.expect_429) << c.what;
  }

  RunningServices svc([](ServeOptions& o) {
    o.registrations_per_address = 1;
    o.signin_per_address = 3;
  });
  ASSERT_EQ(svc.post_json(kRegisterPath, credentials("cy@example.com", "password1"))->status, 200);
  auto refused = svc.post_json(kRegisterPath, credentials("dee@example.com", "password1"));
  EXPECT_EQ(refused->status, 429);
  for (int i = 0; i < 3; ++i)
    svc.post_json(kLoginPath, credentials("cy@example.com", i == 2 ? "password1" : "x-guess"));
  EXPECT_EQ(svc.post_json(kLoginPath, credentials("cy@example.com", "password1"))->status, 429);
  svc.shift_clock(3601);
  EXPECT_EQ(svc.post_json(kLoginPath, credentials("cy@example.com", "password1"))->status, 200);
  // The refused registration created nothing: the address is free once the window has passed.
  EXPECT_EQ(svc.post_json(kRegisterPath, credentials("dee@example.com", "password1"))->status, 200);
}

TEST(Abuse, LogOutEndsTheSessionOnTheServerOnly) {
  RunningServices svc;
  const std::string first =
      body_json(svc.post_json(kRegisterPath, credentials("eve@example.com", "password1")))["token"];
  const std::string second =
      body_json(svc.post_json(kLoginPath, credentials("eve@example.com", "password1")))["token"];

  auto out = svc.post(kLogoutPath, "{}", bearer(first));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(body_json(out)["response_code"], 200);
  EXPECT_EQ(svc.post(kDashboardPath, "{}", bearer(first))->status, 401);
  // The other sign-in is a session of its own.
  EXPECT_EQ(svc.post(kDashboardPath, "{}", bearer(second))->status, 200);
  // Ending it again, or ending an unknown one, is not an error; without a token it is.
  EXPECT_EQ(svc.post(kLogoutPath, "", bearer(first))->status, 200);
  EXPECT_EQ(svc.post(kLogoutPath, "{}", bearer(std::string(64, '0')))->status, 200);
  auto anonymous = svc.post(kLogoutPath, "{}");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_EQ(svc.post(kLogoutPath, "[1]", bearer(second))->status, 400);
  EXPECT_EQ(svc.post(kDashboardPath, "{}", bearer(second))->status, 200);

  // The page calls it across origins.
  auto pre = svc.client()->Options(
      kLogoutPath, {{"Origin", kAppOrigin}, {"Access-Control-Request-Method", "POST"}});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), kAppOrigin);
}

}  // namespace
}  // namespace halvorn::services::testing
