/*
 * Checks the import of digest lists at three levels: single lines through HashListParser, whole
 * lists through import_hash_list into a store, and the import command run as a program against a
 * local HTTP server. A line yields a HashRecord, a Refused with its reason, or neither when it is
 * skipped, and the import totals these in its summary. The parser carries what a header line says
 * over to later lines, so a feed's text goes through one parser in order, while the single-line
 * tests make a new parser for each case.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "fixture.h"
#include "hash_import.h"

namespace halvorn::services::testing {
namespace {

const std::string kDigest = sha256_hex("list entry");
// Has the 32 hexadecimal characters of an MD5 digest, so it can be refused only for its length,
// not for its characters.
const std::string kMd5(32, 'a');

// Takes a copy, so the shared kDigest stays in lower case.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A byte-order mark before the first line belongs to the file, not to the digest.
const std::string kBom = "\xEF\xBB\xBF";

TEST(HashImport, EachLineIsTakenWithItsSignature) {
  struct Taken {
    const char* what;
    ListFormat format;
    std::string line;
    std::string name, family, category, severity;
    std::optional<std::uint64_t> size;
  };
  // CSV lines name the family, category and severity themselves, and blanks around an unquoted
  // field are dropped. A hashsig line has only a name: Win.Trojan.Agent-6858523-0 gives category
  // Trojan and family Agent, while a name without dots is its own family with category malware. A
  // size of * means none. In the last case the colon after the digest makes the line hashsig,
  // although its name holds a comma.
  const std::vector<Taken> cases = {
      {"csv",
       ListFormat::Csv,
       kDigest + ",Win.Test.A,TestFam,trojan,high",
       "Win.Test.A",
       "TestFam",
       "trojan",
       "high",
       {}},
      {"csv quoted comma",
       ListFormat::Csv,
       upper(kDigest) + ",\"Name, with comma\", Fam ,cat,low",
       "Name, with comma",
       "Fam",
       "cat",
       "low",
       {}},
      {"csv doubled quote",
       ListFormat::Csv,
       kDigest + ",\"a \"\"b\"\"\",f,c,s",
       "a \"b\"",
       "f",
       "c",
       "s",
       {}},
      {"csv CRLF", ListFormat::Csv, kDigest + ",n,f,c,s\r", "n", "f", "c", "s", {}},
      {"hashsig", ListFormat::HashSignature, kDigest + ":68:Win.Trojan.Agent-6858523-0",
       "Win.Trojan.Agent-6858523-0", "Agent", "Trojan", "high", 68},
      {"hashsig any size",
       ListFormat::HashSignature,
       kDigest + ":*:Plain-Name",
       "Plain-Name",
       "Plain-Name",
       "malware",
       "high",
       {}},
      {"hashsig engine level", ListFormat::HashSignature, kDigest + ":10:Doc.Macro.Foo:73",
       "Doc.Macro.Foo", "Foo", "Macro", "high", 10},
      {"auto picks csv", ListFormat::Auto, kDigest + ",n,f,c,s", "n", "f", "c", "s", {}},
      {"auto picks hashsig", ListFormat::Auto, kDigest + ":5:a,b", "a,b", "a,b", "malware", "high",
       5},
  };
  for (const auto& c : cases) {
    // A new parser each time makes the line the first of its list, the only place where a
    // byte-order mark is expected.
    HashListParser parser(c.format, "list");
    auto outcome = parser.parse_line(kBom + c.line);
    // get_if gives null for the other outcomes; the message then tells a refusal, with its reason,
    // from a skipped line.
    const auto* r = std::get_if<HashRecord>(&outcome);
    ASSERT_NE(r, nullptr) << c.what << ": "
                          << (std::holds_alternative<Refused>(outcome)
                                  ? std::get<Refused>(outcome).reason
                                  : "skipped");
    // Compared with the lower-case digest, which covers both the line written in capitals and the
    // byte-order mark put in front.
    EXPECT_EQ(r->sha256, kDigest) << c.what;
    EXPECT_EQ(r->verdict, "malicious") << c.what;
    EXPECT_EQ(r->signature.name, c.name) << c.what;
    EXPECT_EQ(r->signature.family, c.family) << c.what;
    EXPECT_EQ(r->signature.category, c.category) << c.what;
    EXPECT_EQ(r->signature.severity, c.severity) << c.what;
    // None of these lines carries an id, so the parser must supply one; its form is left open.
    EXPECT_FALSE(r->signature.id.empty()) << c.what;
    EXPECT_EQ(r->size, c.size) << c.what;
  }
}

TEST(HashImport, EachBadLineIsRefusedWithItsReason) {
  struct Refusal {
    const char* what;
    ListFormat format;
    std::string line;
    std::string reason;  // part of the refusal's text
  };
  // kDigest.substr(1) leaves 63 characters. In the UTF-8 case \xC3 opens a two-byte character that
  // "(" cannot complete. The control character stands in a literal of its own because \x01b would
  // be read as one escape.
  const std::vector<Refusal> cases = {
      {"csv four fields", ListFormat::Csv, kDigest + ",n,f,c", "expected 5 fields"},
      {"csv six fields", ListFormat::Csv, kDigest + ",n,f,c,s,x", "found 6"},
      {"csv empty family", ListFormat::Csv, kDigest + ",n,,c,s", "family is empty"},
      {"csv md5", ListFormat::Csv, kMd5 + ",n,f,c,s", "MD5 or SHA-1"},
      {"csv short digest", ListFormat::Csv, kDigest.substr(1) + ",n,f,c,s", "63 characters"},
      {"csv non-hex", ListFormat::Csv, std::string(64, 'z') + ",n,f,c,s", "not hexadecimal"},
      {"csv open quote", ListFormat::Csv, kDigest + ",\"n,f,c,s", "not closed"},
      {"csv bad UTF-8", ListFormat::Csv, kDigest + ",bad\xC3(,f,c,s", "not valid UTF-8"},
      {"csv control character", ListFormat::Csv, kDigest + ",a\x01" + "b,f,c,s",
       "control character"},
      {"hashsig md5", ListFormat::HashSignature, kMd5 + ":10:Old.Sig", "only SHA-256"},
      {"hashsig size word", ListFormat::HashSignature, kDigest + ":ten:Name", "size is neither"},
      {"hashsig two fields", ListFormat::HashSignature, kDigest + ":10", "found 2 fields"},
      {"hashsig empty name", ListFormat::HashSignature, kDigest + ":10:", "name is empty"},
      {"hashsig bad level", ListFormat::HashSignature, kDigest + ":10:Name:x", "engine level"},
  };
  for (const auto& c : cases) {
    HashListParser parser(c.format, "list");
    auto outcome = parser.parse_line(kBom + c.line);
    const auto* refused = std::get_if<Refused>(&outcome);
    ASSERT_NE(refused, nullptr) << c.what;
    // Only part of the reason is compared, so the wording around it may change without breaking
    // the test.
    EXPECT_NE(refused->reason.find(c.reason), std::string::npos)
        << c.what << ": " << refused->reason;
  }
}

TEST(HashImport, SummaryCountsLinesAndNamesRefusedLineNumbers) {
  // Declared before the store, so the directory is removed only after the store is destroyed.
  TempDir dir;
  auto store = open_sqlite_store(dir.path() / "s.db");
  ASSERT_TRUE(store) << store.error();
  const std::string other = sha256_hex("other");
  std::istringstream csv(
      "sha256,name,family,category,severity\n"
      "# a comment\n"
      "\n" +
      kDigest + ",One,F,C,S\n" + kDigest.substr(0, 10) + ",Two,F,C,S\n" + other + ",Three,F,C,S\n");
  auto summary = import_hash_list(**store, csv, ListFormat::Auto, "list.csv");
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->taken, 2u);
  EXPECT_EQ(summary->skipped, 3u);
  ASSERT_EQ(summary->refused.size(), 1u);
  EXPECT_EQ(summary->refused[0].first, 5u);
  // The list does not contain the third digest; a newly opened store already knows it, which makes
  // three.
  auto found = (*store)->find_hashes({kDigest, other, std::string(kEicarSha256)});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ((*found)[0].signature.name, "One");
  EXPECT_EQ((*found)[0].source, "list.csv");

  // A later list replaces an entry it repeats.
  std::istringstream again(kDigest + ":*:Renamed\n");
  // The second list has another format and source, yet the digest alone decides that it is the
  // same entry.
  ASSERT_TRUE(import_hash_list(**store, again, ListFormat::Auto, "later.hsb"));
  EXPECT_EQ((*(*store)->find_hashes({kDigest}))[0].signature.name, "Renamed");
}

// The formats public feeds publish, read into records with the detection name where the feed
// keeps it.
TEST(HashImport, FeedFormatsFindTheDigestAndNameByTheirColumns) {
  const std::string d1 = sha256_hex("feed one"), d2 = sha256_hex("feed two");
  struct Case {
    const char* what;
    ListFormat format;
    std::string text;
    std::string default_name;
    std::vector<std::string> names;  // of the records taken, in order
    std::size_t refused;
  };
  // Columns are found by header names such as sha256_hash or SHA256, and signature or
  // malware_family, even when the header is a comment line. A name of "n/a" falls back to the
  // default name; an empty name with no default gets the row refused. In a plain list, text after
  // the digest is ignored.
  const std::vector<Case> cases = {
      {"feed export, header as a comment, quoted fields",
       ListFormat::Auto,
       "################\n# Feed export\n"
       "# \"first_seen_utc\",\"sha256_hash\",\"md5_hash\",\"file_name\",\"signature\"\n"
       "\"2024-01-01 10:00:00\",\"" +
           d1 + "\",\"" + kMd5 +
           "\",\"a, b.exe\",\"AgentTesla\"\n"
           "\"2024-01-01 10:05:00\",\"" +
           d2 + "\",\"" + kMd5 + "\",\"c.exe\",\"n/a\"\n",
       "Feed.Unnamed",
       {"AgentTesla", "Feed.Unnamed"},
       0},
      {"feed with a plain header and a family column",
       ListFormat::Csv,
       "date,SHA256,tags,malware_family\n2024-01-01," + upper(d1) + ",x,Emotet\n2024-01-02," + d2 +
           ",y,\n",
       "",
       {"Emotet"},
       1},
      {"feed row with too few fields",
       ListFormat::Auto,
       "sha256_hash,signature\n" + d1 + "\n",
       "",
       {},
       1},
      {"plain digest list",
       ListFormat::Auto,
       "# list\n" + d1 + "\n" + d2 + "  file.bin\nnot-a-digest\n",
       "Feed.Listed",
       {"Feed.Listed", "Feed.Listed"},
       1},
      {"plain list without a name", ListFormat::Sha256List, d1 + "\n", "", {}, 1},
      {"own csv still read",
       ListFormat::Auto,
       "sha256,name,family,category,severity\n" + d1 + ",N,F,C,S\n",
       "",
       {"N"},
       0},
  };
  for (const auto& c : cases) {
    // One parser reads the whole text, because the header on an early line decides how the rows
    // after it are read.
    HashListParser parser(c.format, "feed", c.default_name);
    std::istringstream in(c.text);
    std::string line;
    std::vector<std::string> names;
    std::size_t refused = 0;
    while (std::getline(in, line)) {
      auto outcome = parser.parse_line(line);
      // Headers and comments come back as neither a record nor a refusal, so they add to neither
      // count.
      if (auto* r = std::get_if<HashRecord>(&outcome)) {
        EXPECT_EQ(r->sha256.size(), 64u) << c.what;
        EXPECT_EQ(r->sha256, ascii_lower(r->sha256)) << c.what;
        names.push_back(r->signature.name);
      } else if (std::holds_alternative<Refused>(outcome)) {
        ++refused;
      }
    }
    EXPECT_EQ(names, c.names) << c.what;
    EXPECT_EQ(refused, c.refused) << c.what;
  }
}

// A feed fetched again costs one conditional request when nothing changed, and an import of
// the same rows changes nothing; the summary says which rows were added, changed or unchanged.
TEST(HashImport, UrlImportsAreConditionalAndIdempotent) {
  const std::string d1 = sha256_hex("url one"), d2 = sha256_hex("url two");
  std::string feed = "sha256_hash,signature\n" + d1 + ",One\n" + d2 + ",Two\n";
  std::string etag = "\"v1\"";
  // Atomic because the handler raises them on the server's threads while the test reads them on
  // its own.
  std::atomic<int> full{0}, conditional{0};
  httplib::Server server;
  server.Get("/feed.csv", [&](const httplib::Request& req, httplib::Response& res) {
    // On the first run the store has no tag to send, the header reads as empty and the full feed
    // goes out. A matching tag gets 304 without a body.
    if (req.get_header_value("If-None-Match") == etag) {
      ++conditional;
      res.status = 304;
      return;
    }
    ++full;
    res.set_header("ETag", etag);
    res.set_content(feed, "text/csv");
  });
  // Binding comes before the thread starts, so the port is known and the address can be built at
  // once.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/feed.csv";

  TempDir dir;
  // All runs share this directory, which is how a later process knows the rows and the ETag that
  // an earlier one stored.
  const std::map<std::string, std::string> env{{"XDG_DATA_HOME", dir.path().string()}};
  // Checks from here to the join are EXPECT, not ASSERT: a fatal assertion would return with the
  // thread still joinable, and destroying it would end the whole test program.
  auto first = run_program({"import", "--url", url}, env);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.out.find("2 added, 0 changed, 0 unchanged"), std::string::npos) << first.out;
  auto again = run_program({"import", "--url", url}, env);
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find("not modified"), std::string::npos) << again.out;
  // One full fetch and one conditional request: the second run sent back the tag it got from the
  // first.
  EXPECT_EQ(full.load(), 1);
  EXPECT_EQ(conditional.load(), 1);

  // The feed changes one row: a full fetch, one changed, one unchanged.
  feed = "sha256_hash,signature\n" + d1 + ",One\n" + d2 + ",Two-renamed\n";
  // The tag has to change along with the rows; with the old one the server would answer 304 and
  // the renamed row would go unseen.
  etag = "\"v2\"";
  auto changed = run_program({"import", "--url", url}, env);
  EXPECT_NE(changed.out.find("0 added, 1 changed, 1 unchanged"), std::string::npos) << changed.out;

  // Plain http:// elsewhere is refused before any request.
  auto insecure = run_program({"import", "--url", "http://feeds.example/list.csv"}, env);
  EXPECT_EQ(insecure.exit_code, 1);
  EXPECT_NE(insecure.err.find("https://"), std::string::npos) << insecure.err;
  // stop() makes the listening call return; without it the join would wait forever.
  server.stop();
  serving.join();
}

// A hostile or broken feed gets a clear error and changes nothing: a line no feed has, a server
// that never finishes sending; and however many lines are refused, the report stays short.
TEST(HashImport, HostileFeedsGetAClearErrorAndChangeNothing) {
  const std::string good = sha256_hex("a good row");
  std::string many_bad = "sha256,name,family,category,severity\n";
  // The 5000 bad rows come before the good one, so the good row is taken only if refusals do not
  // end the import.
  for (int i = 0; i < 5000; ++i) many_bad += "not-a-digest,n,f,c,s\n";
  many_bad += good + ",Good,F,C,S\n";
  std::atomic<bool> stopping{false};
  httplib::Server server;
  // The first row begins with a valid digest but runs on for 1,048,576 more characters, far past
  // the limit of 65536 bytes, and must not be stored in a shortened form.
  server.Get("/long.csv", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("sha256,name,family,category,severity\n" + good + ",N,F,C,S" +
                        std::string(1 << 20, 'x') + "\n",
                    "text/csv");
  });
  server.Get("/slow.csv", [&](const httplib::Request&, httplib::Response& res) {
    // The first call sends the 64 characters of a digest, and later calls add one comma every 200
    // ms. Data keeps arriving, so a limit on the wait for the next byte would not trip; only a
    // limit on the whole transfer ends it.
    res.set_chunked_content_provider("text/csv", [&](std::size_t sent, httplib::DataSink& sink) {
      if (sent == 0) return sink.write(good.data(), good.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // Returning false ends the response, so raising stopping releases a handler that is still
      // sending.
      return !stopping && sink.write(",", 1);  // a byte at a time, never the end
    });
  });
  server.Get("/many-bad.csv", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(many_bad, "text/csv");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exit_code;
    std::string says;  // in the error output when failing, else in the report
    const char* known_after;
  };
  // The store starts with one known digest. The failed imports must leave it at 1, and the third
  // adds its one good row to make 2. Its report lists 100 refusals and sums up the other 5000 -
  // 100 = 4900.
  const std::vector<Case> cases = {
      {"a line longer than any feed's",
       {"--url", base + "/long.csv"},
       1,
       "is longer than 65536 bytes",
       "1 known digests"},
      {"a server that never ends",
       {"--url", base + "/slow.csv", "--timeout", "2"},
       1,
       "did not arrive within 2 seconds",
       "1 known digests"},
      {"thousands of refused lines",
       {"--url", base + "/many-bad.csv"},
       0,
       "4900 more lines refused (the first 100 are listed)",
       "2 known digests"},
  };
  for (const auto& c : cases) {
    // A new data directory for each case, so the number of known digests does not build up from
    // one to the next.
    TempDir dir;
    std::vector<std::string> args{"import"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_program(args, {{"XDG_DATA_HOME", dir.path().string()}});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what << ": " << r.err;
    const std::string& said = c.exit_code == 0 ? r.out : r.err;
    EXPECT_NE(said.find(c.says), std::string::npos) << c.what << ": " << said;
    // The count is looked for in standard output even when the import fails, since the command
    // must still report what is known.
    EXPECT_NE(r.out.find(c.known_after), std::string::npos) << c.what << ": " << r.out;
    // Leaves room for the 100 listed refusals and about ten lines of summary.
    EXPECT_LE(std::count(r.out.begin(), r.out.end(), '\n'), 110) << c.what;
  }
  // Set before stop(), so the slow handler gives up and does not keep the server's threads busy
  // during the join.
  stopping = true;
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace halvorn::services::testing
