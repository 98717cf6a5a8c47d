/*
 * Drives the batch and single lookup calls against a real loopback server and checks what they
 * return, what the server received and what was logged. Most tests queue replies, set a handler or
 * fill the verdict table, make a call, then read the request count and the recorded lines.
 * Together they fix the chunk size of 1000 digests, the single retry after the 5xx answers and
 * connection failures tried here, and the exact error texts. A queued reply serves one request, so
 * a test that needs the same answer on both attempts has to queue it twice.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "support/connect_proxy.h"
#include "support/sandbox.h"
#include "support/threat_server.h"
#include "threat_api/client.h"

namespace halvorn {
namespace {

using halvorn::testing::LogRecorder;
using halvorn::testing::Reply;
using halvorn::testing::ThreatServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

std::string digest(int n) {
  std::string s = std::to_string(n);
  // Pads the number to the 64 digits of a SHA-256 in hex: digest(1000) is sixty zeros followed by
  // 1000. Different numbers give different digests.
  return std::string(64 - s.size(), '0') + s;
}

std::vector<ThreatApiFile> files(int count) {
  std::vector<ThreatApiFile> out;
  // The list runs from digest(0) to digest(count - 1), so tests can tell from a digest which chunk
  // it belongs to.
  for (int i = 0; i < count; ++i) out.push_back(ThreatApiFile{digest(i), 10, "txt"});
  return out;
}

// The log lines with the measured durations blanked, so lines compare exactly.
std::vector<std::string> stable_lines(const LogRecorder& logs) {
  // Requiring " (chunk" after the unit limits the change to status lines: " in 12.5ms (chunk 1)"
  // becomes " in <t> (chunk 1)".
  static const std::regex kDuration(R"( in [0-9.]+(s|ms|µs|ns) \(chunk)");
  std::vector<std::string> out;
  for (const auto& l : logs.out())
    out.push_back(std::regex_replace(l, kDuration, " in <t> (chunk"));
  return out;
}

class ThreatApiClientTest : public ::testing::Test {
 protected:
  // Declared before the server, so it is built first and destroyed last and still records while
  // the server shuts down.
  LogRecorder logs;
  ThreatServer server;
  // `n` is the size of the whole call, not of a chunk; the line is expected once, ahead of the
  // first attempt.
  std::string post_line(std::size_t n) const {
    return "[HTTP] POST " + server.base_url() + "/api/av/v1/hash/check (" + std::to_string(n) +
           " files total)";
  }
};

TEST_F(ThreatApiClientTest, EmptyListSendsNothingAndLogsNothing) {
  auto r = call_threat_api_batch({}, server.settings());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ThreatApiClientTest, ThousandDigestsMakeOneRequestAndOneMoreMakesTwo) {
  server.set_verdict(digest(0), "malicious", "First");
  // digest(1000) is the 1001st file: the first call, with digests 0 to 999, does not ask for it,
  // and in the second call it is alone in chunk 2.
  server.set_verdict(digest(1000), "malicious", "Last");

  auto one = call_threat_api_batch(files(1000), server.settings());
  ASSERT_TRUE(one.ok()) << one.error();
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].digests().size(), 1000u);
  EXPECT_THAT(
      stable_lines(logs),
      ElementsAre(post_line(1000), "[HTTP] chunk 1/1 attempt 1/2 (1000 items)",
                  "[HTTP] status=200 OK in <t> (chunk 1)",
                  MatchesRegex(R"(\[HTTP\] response content-type=application/json bytes=[0-9]+)")));

  logs.clear();
  auto two = call_threat_api_batch(files(1001), server.settings());
  ASSERT_TRUE(two.ok()) << two.error();
  const auto reqs = server.requests();
  // The server's count runs on from the first call, 1 + 2 = 3, so reqs[1] and reqs[2] are the two
  // chunks of this call.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].digests().size(), 1000u);
  EXPECT_EQ(reqs[2].digests(), std::vector<std::string>{digest(1000)});
  // Results of all chunks, in chunk order.
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].signature->name, "First");
  EXPECT_EQ((*two)[1].signature->name, "Last");
  const auto lines = stable_lines(logs);
  // One POST line, then an attempt, a status and a content-type line for each of two chunks: 1 + 2
  // * 3 = 7. Chunk 2 therefore starts at index 4.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], post_line(1001));
  EXPECT_EQ(lines[1], "[HTTP] chunk 1/2 attempt 1/2 (1000 items)");
  EXPECT_EQ(lines[4], "[HTTP] chunk 2/2 attempt 1/2 (1 items)");
  EXPECT_EQ(lines[5], "[HTTP] status=200 OK in <t> (chunk 2)");
}

TEST_F(ThreatApiClientTest, RequestIsAnonymousCompactJson) {
  ASSERT_TRUE(call_threat_api_batch(files(2), server.settings()).ok());
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api/av/v1/hash/check");
  EXPECT_EQ(req.body, threat_api_request_json(files(2)));
  ASSERT_TRUE(req.has_header("content-type"));
  EXPECT_EQ(req.headers.find("content-type")->second, "application/json");
  // The server stores header names in lower case, so these must be lower case too; any other
  // spelling would never be found and the check would pass without testing anything.
  for (const char* h : {"user-agent", "cookie", "authorization", "expect"}) {
    EXPECT_FALSE(req.has_header(h)) << h;
  }
}

TEST_F(ThreatApiClientTest, ServerErrorIsRetriedOnceAndTheSecondAnswerCounts) {
  server.enqueue(Reply::status_only(503));
  server.enqueue(
      Reply::ok(nlohmann::json::array({ThreatServer::result(digest(0), "malicious", "X")})));
  auto r = call_threat_api_batch(files(1), server.settings());
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(server.request_count(), 2u);
  // The 503 has no content-type line after it; in this sequence that line follows only the answer
  // whose body is used.
  EXPECT_THAT(
      stable_lines(logs),
      ElementsAre(post_line(1), "[HTTP] chunk 1/1 attempt 1/2 (1 items)",
                  "[HTTP] status=503 Service Unavailable in <t> (chunk 1)",
                  "[HTTP] chunk 1/1 attempt 2/2 (1 items)", "[HTTP] status=200 OK in <t> (chunk 1)",
                  StartsWith("[HTTP] response content-type=application/json bytes=")));
}

struct StatusCase {
  std::vector<int> statuses;  // answers in order
  std::size_t requests;       // how many the client should send
  std::string error;
};

TEST_F(ThreatApiClientTest, FailedStatusesEndTheCallWithTheLastAnswer) {
  // 599 and 999 both lack a known reason phrase, but only 599 is retried, so the retry covers 5xx
  // codes and not everything from 500 up.
  const std::vector<StatusCase> cases{
      {{404}, 1, "API returned HTTP 404 Not Found"},
      {{502, 502}, 2, "API returned HTTP 502 Bad Gateway"},
      {{500, 429}, 2, "API returned HTTP 429 Too Many Requests"},  // second answer not retried
      {{301}, 1, "API returned HTTP 301 Moved Permanently"},       // redirects are not followed
      {{599, 599}, 2, "API returned HTTP 599 <unknown status code>"},
      {{999}, 1, "API returned HTTP 999 <unknown status code>"},
  };
  for (const auto& c : cases) {
    // A fresh server gives each case its own count and queue. One retry too many would find the
    // queue empty and get a 200 from the verdict table, so the call would succeed and the test
    // would fail.
    ThreatServer s;
    for (int st : c.statuses) s.enqueue(Reply::status_only(st));
    auto r = call_threat_api_batch(files(1), s.settings());
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(s.request_count(), c.requests) << c.error;
  }
}

TEST_F(ThreatApiClientTest, HtmlPageIsAParseErrorWithAPreviewAndNoRetry) {
  Reply html;
  html.content_type = "text/html; charset=utf-8";
  // The 300 filler letters push the page past 200 bytes, so the preview has to be cut.
  html.body = "<!DOCTYPE html><html><head><title>Maintenance</title></head><body>" +
              std::string(300, 'x') + "</body></html>";
  server.enqueue(html);
  auto r = call_threat_api_batch(files(1), server.settings());
  ASSERT_FALSE(r.ok());
  // The middle of this text is the JSON library's own wording, so a change of its message format
  // shows up here.
  EXPECT_EQ(r.error(),
            "Failed to parse API JSON: parse error at line 1, column 1: syntax error while parsing "
            "value - invalid literal; last read: '<'. body_preview=" +
                html.body.substr(0, 200));
  EXPECT_EQ(server.request_count(), 1u);
  // The content-type line is logged although parsing fails, and it gives the size of the whole
  // body, not of the preview.
  EXPECT_EQ(logs.out().back(), "[HTTP] response content-type=text/html; charset=utf-8 bytes=" +
                                   std::to_string(html.body.size()));
}

TEST_F(ThreatApiClientTest, PreviewIsCutAtTwoHundredBytesAndMadeValidText) {
  Reply bad;
  // 199 ASCII bytes, then a two-byte letter cut in half by the limit, then invalid bytes.
  bad.body = std::string(199, 'a') + "\xC3\xA9" + "\xFF\xFE";
  server.enqueue(bad);
  auto r = call_threat_api_batch(files(1), server.settings());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("Failed to parse API JSON: "));
  // Byte 200 is the lone first half of the letter. It turns into one replacement character of
  // three bytes, so the preview ends up 199 + 3 = 202 bytes long. The invalid bytes after it lie
  // past the cut and leave no trace.
  EXPECT_THAT(r.error(),
              ::testing::EndsWith(". body_preview=" + std::string(199, 'a') + "\xEF\xBF\xBD"));

  Reply invalid;
  // An invalid byte well inside the limit is replaced as well, and the valid brace after it is
  // kept.
  invalid.body = "\xFF{";
  server.enqueue(invalid);
  auto r2 = call_threat_api_batch(files(1), server.settings());
  ASSERT_FALSE(r2.ok());
  EXPECT_THAT(r2.error(), ::testing::EndsWith(". body_preview=\xEF\xBF\xBD{"));
}

TEST_F(ThreatApiClientTest, ContentTypeIsUnknownWhenMissingOrNotVisibleAscii) {
  Reply none = Reply::ok(nlohmann::json::array());
  none.content_type = std::nullopt;
  Reply odd = Reply::ok(nlohmann::json::array());
  odd.content_type = "application/json; x=\xC3\xA9";
  Reply tabbed = Reply::ok(nlohmann::json::array());
  tabbed.content_type = "application/json;\tcharset=utf-8";
  // All three calls must succeed: the content type is only reported and does not decide whether
  // the body is parsed. A tab counts as printable here, a non-ASCII byte does not.
  for (const auto& [reply, shown] : std::vector<std::pair<Reply, std::string>>{
           {none, "unknown"}, {odd, "unknown"}, {tabbed, "application/json;\tcharset=utf-8"}}) {
    logs.clear();
    server.enqueue(reply);
    auto r = call_threat_api_batch(files(1), server.settings());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(logs.out().back(), "[HTTP] response content-type=" + shown +
                                     " bytes=" + std::to_string(reply.body.size()));
  }
}

TEST_F(ThreatApiClientTest, FailureInSecondOfThreeChunksDiscardsAllAndStops) {
  server.set_verdict(digest(0), "malicious", "InChunkOne");
  server.set_handler([](const halvorn::testing::RecordedRequest& req) {
    // 2500 files make chunks starting at digests 0, 1000 and 2000, so this condition picks out the
    // second chunk whatever the timing.
    if (req.digests().front() == digest(1000)) return Reply::status_only(400);
    return Reply::ok(
        nlohmann::json::array({ThreatServer::result(req.digests().front(), "malicious", "X")}));
  });
  auto r = call_threat_api_batch(files(2500), server.settings());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "API returned HTTP 400 Bad Request");
  // One request per chunk sent: the 400 is not retried and the third chunk is never started. The
  // result already received for chunk 1 is not returned, since the call as a whole fails.
  EXPECT_EQ(server.request_count(), 2u);
  for (const auto& l : logs.out()) EXPECT_THAT(l, ::testing::Not(HasSubstr("chunk 3/3")));
}

TEST_F(ThreatApiClientTest, NoAnswerTimesOutOnBothAttempts) {
  Reply silent;
  silent.never_answer = true;
  server.enqueue(silent);
  // The second silent reply is for the retry; without it the retry would be answered from the
  // verdict table and the call would succeed.
  server.enqueue(silent);
  auto settings = server.settings();
  // Replaces the 20 s of settings(), which is meant as a hang guard, so that the timeouts come
  // quickly.
  settings.total_timeout = std::chrono::milliseconds(300);
  auto r = call_threat_api_batch(files(1), settings);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("API request error: "));
  EXPECT_THAT(r.error(), HasSubstr("timed out"));
  EXPECT_EQ(server.request_count(), 2u);
  // No response head ever arrives, so neither attempt has a status line.
  EXPECT_THAT(stable_lines(logs),
              ElementsAre(post_line(1), "[HTTP] chunk 1/1 attempt 1/2 (1 items)",
                          "[HTTP] chunk 1/1 attempt 2/2 (1 items)"));
}

TEST_F(ThreatApiClientTest, RefusedConnectionIsARequestError) {
  std::string base;
  {
    // Leaving the block destroys this server and frees its port, so the saved URL points to a port
    // where nothing listens.
    ThreatServer gone;
    base = gone.base_url();
  }
  auto settings = server.settings();
  settings.base_url = base;
  auto r = call_threat_api_batch(files(1), settings);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("API request error: "));
  EXPECT_EQ(logs.out().size(), 3u);  // POST line and two attempts, no status
}

TEST_F(ThreatApiClientTest, BrokenBodiesAreReadErrorsWithoutRetry) {
  // Both replies begin with a good 200 head and fail only in the body, which is why a read error
  // is expected and not a request error.
  Reply truncated = Reply::ok(nlohmann::json::array());
  truncated.truncate_after = 10;
  Reply endless;
  endless.endless_body = true;
  for (const auto& reply : {truncated, endless}) {
    ThreatServer s;
    s.enqueue(reply);
    auto settings = s.settings();
    // The endless body does not stop by itself, so this limit bounds how long the client can go on
    // reading it.
    settings.total_timeout = std::chrono::seconds(2);
    auto r = call_threat_api_batch(files(1), settings);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), StartsWith("Failed to read API body: "));
    EXPECT_EQ(s.request_count(), 1u);
  }
}

TEST_F(ThreatApiClientTest, SlowAnswerWithinTheLimitSucceeds) {
  Reply slow = Reply::ok(nlohmann::json::array());
  // Far below the 20 s limit of settings(), so a slow machine does not turn the delay into a
  // timeout.
  slow.delay = std::chrono::milliseconds(200);
  server.enqueue(slow);
  auto r = call_threat_api_batch(files(1), server.settings());
  ASSERT_TRUE(r.ok()) << r.error();
}

TEST(ThreatApiClientUrl, PlainHttpOnlyForLoopbackHosts) {
  LogRecorder logs;
  ThreatServer server;
  const std::string port = std::to_string(server.port());
  // The upper-case spelling checks that the host name is compared without regard to case.
  for (const std::string& base :
       {"http://localhost:" + port, "http://LOCALHOST:" + port, "http://127.0.0.1:" + port}) {
    ThreatApiSettings s = server.settings();
    s.base_url = base;
    auto r = call_threat_api_batch(files(1), s);
    EXPECT_TRUE(r.ok()) << base << ": " << r.error();
  }
  const std::size_t before = server.request_count();
  for (const std::string& base :
       {std::string("http://example.com"), std::string("http://10.0.0.1:8765"),
        std::string("http://127.0.0.1.example.com"), std::string("ftp://127.0.0.1"),
        std::string("file:///etc"), std::string("")}) {
    ThreatApiSettings s = server.settings();
    s.base_url = base;
    auto r = call_threat_api_batch(files(1), s);
    ASSERT_FALSE(r.ok()) << base;
    EXPECT_THAT(r.error(), StartsWith("API request error: ")) << base;
  }
  // An unchanged count shows that none of the rejected addresses led to a request to this server.
  EXPECT_EQ(server.request_count(), before);
}

TEST_F(ThreatApiClientTest, SingleLookupTakesOnlyAResultAboutItsOwnDigest) {
  auto none = call_threat_api_single(digest(7), server.settings());
  ASSERT_TRUE(none.ok()) << none.error();
  // The verdict table is empty, so the 200 carries no results: an unknown digest is a success
  // without a value, not an error.
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(server.requests().back().body,
            threat_api_request_json({ThreatApiFile{digest(7), std::nullopt, std::nullopt}}));

  // A threat about another digest comes first: it is no verdict on this file.
  server.enqueue(
      Reply::ok(nlohmann::json::array({ThreatServer::result(digest(99), "malicious", "Other"),
                                       ThreatServer::result(digest(7), "clean")})));
  auto own = call_threat_api_single(digest(7), server.settings());
  ASSERT_TRUE(own.ok()) << own.error();
  ASSERT_TRUE(own->has_value());
  EXPECT_EQ((*own)->sha256, digest(7));
  EXPECT_EQ((*own)->verdict, "clean");

  server.enqueue(
      Reply::ok(nlohmann::json::array({ThreatServer::result(digest(99), "malicious", "Other")})));
  auto other_only = call_threat_api_single(digest(7), server.settings());
  ASSERT_TRUE(other_only.ok()) << other_only.error();
  EXPECT_FALSE(other_only->has_value());

  // The service answers with 64 upper-case letters while the lookup uses lower-case ones; the two
  // must count as the same digest.
  server.enqueue(Reply::ok(
      nlohmann::json::array({ThreatServer::result(std::string(64, 'E'), "malicious", "Mine")})));
  auto any_case = call_threat_api_single(std::string(64, 'e'), server.settings());
  ASSERT_TRUE(any_case.ok()) << any_case.error();
  ASSERT_TRUE(any_case->has_value());
  EXPECT_EQ((*any_case)->signature->name, "Mine");

  server.enqueue(Reply::status_only(404));
  auto failed = call_threat_api_single(digest(7), server.settings());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "API returned HTTP 404 Not Found");
}

// Through an HTTPS proxy from the environment the client must read the service's own answer,
// not the proxy's "200 Connection established", as the status of the lookup.
TEST(ThreatApiClientProxy, HttpsThroughAConnectProxyReadsOnlyTheServicesAnswer) {
  halvorn::testing::TempDir dir;
  const std::string cert = (dir.path() / "tls.crt").string();
  const std::string key = (dir.path() / "tls.key").string();
  // The certificate is self-signed, so one file serves as the server's certificate and as the
  // client's ca_file. Its alternative name has to match the host in base_url below.
  const std::string make_cert =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
      "-subj /CN=hash-check.test -addext subjectAltName=DNS:hash-check.test -keyout '" +
      key + "' -out '" + cert + "' 2>/dev/null";
  // Needs the openssl command on the machine; without it the test fails here, before any case
  // runs.
  ASSERT_EQ(std::system(make_cert.c_str()), 0);

  const struct {
    const char* name;
    std::vector<Reply> replies;
    bool ok;
    const char* error;
    std::size_t requests;
  } cases[] = {
      {"verdict",
       {Reply::ok(nlohmann::json::array({ThreatServer::result(digest(1), "malicious", "Eicar")}))},
       true,
       "",
       1},
      {"busy, then a verdict",
       {Reply::status_only(503),
        Reply::ok(nlohmann::json::array({ThreatServer::result(digest(1), "clean")}))},
       true,
       "",
       2},
      {"not found", {Reply::status_only(404)}, false, "API returned HTTP 404 Not Found", 1},
      {"refused request", {Reply::status_only(400)}, false, "API returned HTTP 400 Bad Request", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogRecorder logs;
    ThreatServer server(halvorn::testing::TlsFiles{cert, key});
    halvorn::testing::ConnectProxy proxy;
    // Declared after the proxy, so the variables are restored before the proxy they point to is
    // destroyed.
    halvorn::testing::ScopedEnv env;
    for (const char* name : {"https_proxy", "HTTPS_PROXY"}) env.set(name, proxy.url());
    // A no_proxy value inherited from the machine could bypass the proxy, and an all_proxy value
    // could name a different one, so both are unset in either spelling.
    for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"})
      env.set(name, std::nullopt);
    for (const auto& r : c.replies) server.enqueue(r);

    auto settings = server.settings();
    // A name that is not loopback, so the proxy is used; the proxy tunnels it to the server.
    settings.base_url = "https://hash-check.test:" + std::to_string(server.port());
    settings.ca_file = cert;
    auto r = call_threat_api_single(digest(1), settings);

    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? std::string("ok") : r.error());
    // The expectation above does not end the test, so this guard keeps error() from being read on
    // a call that succeeded unexpectedly.
    if (!c.ok && !r.ok()) {
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(server.request_count(), c.requests);
    // Each() also holds for an empty list, so the emptiness check is what proves that the lookup
    // went through the proxy at all.
    EXPECT_THAT(proxy.targets(), ::testing::AllOf(::testing::Not(::testing::IsEmpty()),
                                                  ::testing::Each("hash-check.test:" +
                                                                  std::to_string(server.port()))));
    for (const auto& line : logs.out())
      EXPECT_EQ(line.find("Connection established"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace halvorn
