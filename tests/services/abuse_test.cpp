// Abuse of the accounts: password guessing, mass registration, and sessions that must end.

#include <gtest/gtest.h>

#include "fixture.h"
#include "rate_limit.h"

namespace halvorn::services::testing {
namespace {

int retry_after(const httplib::Result& r) {
  return std::stoi("0" + r->get_header_value("Retry-After"));
}

httplib::Headers from(const std::string& address) {
  return {{"X-Real-IP", address}};
}

// Failed sign-ins count per account and client address: past the free ones, each further attempt
// from the guessing address waits twice as long as the last (the right password too), while the
// account's owner signs in from another address as usual.
TEST(Abuse, GuessingSlowsTheGuessingAddressAndNeverLocksTheOwnerOut) {
  RunningServices svc([](ServeOptions& o) {
    o.failures_per_account = 3;
    o.failures_account_window = 900;
    o.signin_per_address = 0;
    o.trusted_proxies = {"127.0.0.1"};
  });
  svc.freeze_clock();  // the waits are seconds long; hashing a password may take one
  ASSERT_EQ(svc.post_json(kRegisterPath, credentials("ann@example.com", "password1"))->status, 200);
  const auto guesser = from("203.0.113.7");
  for (const char* who : {"ann@example.com", "nobody@example.com"}) {
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(svc.post_json(kLoginPath, credentials(who, "wrong-guess"), guesser)->status, 401)
          << who << " " << i;
    }
  }
  // Known and unknown accounts are limited alike, so the limit tells nothing about accounts.
  for (const char* who : {"ANN@example.com", "nobody@example.com"}) {
    auto r = svc.post_json(kLoginPath, credentials(who, "password1"), guesser);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 429) << who;
    EXPECT_EQ(body_json(r)["response_code"], 429);
    EXPECT_EQ(retry_after(r), 1) << who;
    EXPECT_FALSE(body_json(r).contains("token"));
  }
  // The owner, elsewhere, is not affected.
  EXPECT_EQ(
      svc.post_json(kLoginPath, credentials("ann@example.com", "password1"), from("198.51.100.1"))
          ->status,
      200);
  // Each further failure doubles the wait.
  std::int64_t waited = 0;
  for (int wait : {2, 4, 8}) {
    waited += wait / 2;  // the last wait is over
    svc.shift_clock(waited);
    EXPECT_EQ(svc.post_json(kLoginPath, credentials("ann@example.com", "x-guess"), guesser)->status,
              401);
    const auto r = svc.post_json(kLoginPath, credentials("ann@example.com", "x-guess"), guesser);
    EXPECT_EQ(r->status, 429);
    EXPECT_EQ(retry_after(r), wait);
  }
  // Once the wait is over the right password succeeds and the count starts afresh.
  svc.shift_clock(waited + 8);
  EXPECT_EQ(svc.post_json(kLoginPath, credentials("ann@example.com", "password1"), guesser)->status,
            200);
  for (int i = 0; i < 3; ++i)
    svc.post_json(kLoginPath, credentials("ann@example.com", "wrong-guess"), guesser);
  EXPECT_EQ(svc.post_json(kLoginPath, credentials("ann@example.com", "password1"), guesser)->status,
            200);
}

TEST(Abuse, EachClientAddressHasItsOwnBudgetForSignInsAndRegistrations) {
  struct Case {
    const char* what;
    std::vector<std::string> proxies;   // the configured proxy addresses
    std::vector<std::string> real_ips;  // X-Real-IP per request ("" for none)
    int expect_429;                     // how many of the requests are refused
  };
  // Budget below: 2 registrations per address. The requests come from 127.0.0.1.
  const std::vector<Case> cases = {
      {"one address", {}, {"", "", "", ""}, 2},
      {"header ignored without a proxy", {}, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}, 2},
      {"header ignored from an address that is not the proxy's",
       {"192.0.2.10"},
       {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"},
       2},
      {"the proxy's header splits the budget",
       {"127.0.0.1"},
       {"10.0.0.1", "10.0.0.2", "10.0.0.1", "10.0.0.2"},
       0},
      {"one client behind the proxy",
       {"127.0.0.1"},
       {"10.0.0.9", "10.0.0.9", "10.0.0.9", "10.0.0.9"},
       2},
      {"IPv6 addresses of one /64 are one client",
       {"127.0.0.1"},
       {"2001:db8::1", "2001:db8::2", "2001:db8::ffff:3", "2001:db8:0:1::1"},
       1},
      {"a header that is not an address counts as the proxy",
       {"127.0.0.1"},
       {"not an address", "10.0.0.1, 10.0.0.2", "", "10.0.0.300"},
       2},
  };
  for (const auto& c : cases) {
    RunningServices svc([&](ServeOptions& o) {
      o.registrations_per_address = 2;
      o.trusted_proxies = c.proxies;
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

// The limits' table stays bounded whatever clients send: keys past a length are not kept, ended
// entries are dropped as time moves on, and a full table makes a new key wait instead of growing.
TEST(Abuse, TheLimitsTableIsBounded) {
  RateLimiter limits;
  const RateRule rule{1, 60};
  EXPECT_EQ(limits.hit(std::string(RateLimiter::kMaxKeyBytes + 1, 'k'), rule, 0), 60);
  EXPECT_EQ(limits.size(), 0u);
  for (std::size_t i = 0; i < RateLimiter::kMaxKeys; ++i)
    ASSERT_FALSE(limits.hit("k" + std::to_string(i), rule, 0));
  EXPECT_TRUE(limits.hit("one too many", rule, 30));
  EXPECT_EQ(limits.size(), RateLimiter::kMaxKeys);
  EXPECT_FALSE(limits.hit("later", rule, 60));  // the first keys' windows have ended
  EXPECT_EQ(limits.size(), 1u);
}

TEST(Abuse, ClientsAreCountedByAddressAndIpv6ByItsSlash64) {
  const std::pair<std::string, std::string> cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::9", "2001:db8:1:2::/64"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::1", "::/64"},
      {"192.0.2.1:80", ""},
      {"example.com", ""},
      {"", ""},
  };
  for (const auto& [address, key] : cases) EXPECT_EQ(address_key(address), key) << address;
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
  EXPECT_EQ(svc.post(kDashboardHomePath, "{}", bearer(first))->status, 401);
  // The other sign-in is a session of its own.
  EXPECT_EQ(svc.post(kDashboardHomePath, "{}", bearer(second))->status, 200);
  // Ending it again, or ending an unknown one, is not an error; without a token it is.
  EXPECT_EQ(svc.post(kLogoutPath, "", bearer(first))->status, 200);
  EXPECT_EQ(svc.post(kLogoutPath, "{}", bearer(std::string(64, '0')))->status, 200);
  auto anonymous = svc.post(kLogoutPath, "{}");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_EQ(svc.post(kLogoutPath, "[1]", bearer(second))->status, 400);
  EXPECT_EQ(svc.post(kDashboardHomePath, "{}", bearer(second))->status, 200);

  // The page calls it across origins.
  auto pre = svc.client()->Options(
      kLogoutPath, {{"Origin", kAppOrigin}, {"Access-Control-Request-Method", "POST"}});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), kAppOrigin);
}

}  // namespace
}  // namespace halvorn::services::testing
