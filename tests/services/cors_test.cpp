/*
 * Checks which browser origins the services admit and which headers their answers carry. The tests
 * send either a preflight, through the helper below, or a real request with an Origin header, and
 * compare the status with Access-Control-Allow-Origin. Admitted origins must get the header on
 * errors too, and refused ones must get a 403 without it.
 */
#include <gtest/gtest.h>

#include "fixture.h"

namespace halvorn::services::testing {
namespace {

httplib::Result preflight(RunningServices& svc, const std::string& path,
                          const std::string& origin) {
  // These three headers are what a browser sends before a cross-origin POST with a JSON body and a
  // token. The temporary client lives until the call has returned, and the Result does not need it
  // afterwards.
  return svc.client()->Options(path.c_str(),
                               {{"Origin", origin},
                                {"Access-Control-Request-Method", "POST"},
                                {"Access-Control-Request-Headers", "content-type, authorization"}});
}

TEST(Cors, ThePagesOriginIsAdmittedForEveryEndpoint) {
  RunningServices svc;
  for (const char* path : {kLoginPath, kRegisterPath, kDashboardHomePath, kManifestPath}) {
    auto r = preflight(svc, path, kAppOrigin);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 204) << path;
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), kAppOrigin) << path;
    const std::string headers = r->get_header_value("Access-Control-Allow-Headers");
    EXPECT_NE(headers.find("Authorization"), std::string::npos);
    EXPECT_NE(headers.find("Content-Type"), std::string::npos);
  }
  auto post = svc.post(kLoginPath, R"({"username":"x@example.com","password":"password1"})",
                       {{"Origin", kAppOrigin}});
  ASSERT_TRUE(post);
  // Nobody is registered in this instance, so a well-formed login ends in a refusal, which is the
  // kind of answer whose headers matter here.
  EXPECT_EQ(post->status, 401);
  // The page must be able to read the refusal's message too.
  EXPECT_EQ(post->get_header_value("Access-Control-Allow-Origin"), kAppOrigin);
}

TEST(Cors, OtherOriginsAreRefusedAndChangeNothing) {
  RunningServices svc;
  // Browsers send the literal text "null" for an opaque origin, such as a sandboxed frame, so it
  // must not pass as a missing header. A loopback origin gets no special treatment under the
  // default options.
  for (const char* origin :
       {"https://evil.example", "null", "halvorn://app.evil", "http://127.0.0.1:8765"}) {
    auto pre = preflight(svc, kRegisterPath, origin);
    ASSERT_TRUE(pre) << origin;
    EXPECT_EQ(pre->status, 403) << origin;
    EXPECT_FALSE(pre->has_header("Access-Control-Allow-Origin")) << origin;

    auto reg = svc.post(kRegisterPath, R"({"username":"hal@example.com","password":"password1"})",
                        {{"Origin", origin}});
    ASSERT_TRUE(reg) << origin;
    // Leaving out the header would only stop a browser from showing the reply; the registration
    // would still have run. The refusal must therefore hit the POST itself, and the 200 for the
    // same address below, instead of a 409, shows that it did.
    EXPECT_EQ(reg->status, 403) << origin;
    EXPECT_FALSE(reg->has_header("Access-Control-Allow-Origin")) << origin;
  }
  // The refused registrations created no account.
  auto reg = svc.post(kRegisterPath, R"({"username":"hal@example.com","password":"password1"})",
                      {{"Origin", kAppOrigin}});
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->status, 200);
}

TEST(Cors, RequestsWithoutAnOriginAreServedWithoutCorsHeaders) {
  RunningServices svc;
  auto r = svc.post_json(kHashCheckPath, check_request({kEicarSha256}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
}

TEST(Cors, AllowOriginReplacesTheDefaultAndRepeats) {
  RunningServices svc([](ServeOptions& o) {
    // Setting the list drops the default entry, which is why kAppOrigin is refused at the end of
    // this test.
    o.allowed_origins = {"http://127.0.0.1:5173", "http://localhost:5173"};
  });
  for (const char* origin : {"http://127.0.0.1:5173", "http://localhost:5173"}) {
    auto r = preflight(svc, kLoginPath, origin);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    // The header can name just one origin, so with two admitted the answer has to repeat the one
    // that asked.
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), origin);
  }
  auto app = preflight(svc, kLoginPath, kAppOrigin);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->status, 403);
}

TEST(Cors, ErrorsFromTheHttpLayerStillCarryTheHeaderAndAJsonMessage) {
  RunningServices svc;
  auto missing = svc.client()->Get("/api/v1/nothing-here", {{"Origin", kAppOrigin}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->get_header_value("Access-Control-Allow-Origin"), kAppOrigin);
  EXPECT_EQ(body_json(missing)["response_code"], 404);

  // The path exists but does not take GET, so 405 is expected and not 404. HTTP requires such an
  // answer to list the accepted methods in Allow.
  auto wrong_method = svc.client()->Get(kLoginPath, {{"Origin", kAppOrigin}});
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status, 405);
  EXPECT_EQ(wrong_method->get_header_value("Allow"), "POST, OPTIONS");
  EXPECT_EQ(wrong_method->get_header_value("Access-Control-Allow-Origin"), kAppOrigin);
}

}  // namespace
}  // namespace halvorn::services::testing
