// The shared rules of a detection: the verdict rule, matching results to files, and the payload
// both scans and real-time protection send.

#include "detection/detection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvorn {
namespace {

// Digests have the form of SHA-256 in lower-case hex: 64 characters. Letters are used so that the
// upper-case variants in the tests really differ.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');
const std::string kDigestC(64, 'c');

ThreatApiResult result(const std::string& sha256, const std::string& verdict,
                       std::optional<std::string> signature_name = std::nullopt) {
  ThreatApiResult r;
  r.sha256 = sha256;
  r.verdict = verdict;
  // Without a name the whole signature is left out. That is not the same as a signature with an
  // empty name, and the verdict rule tells the two apart.
  if (signature_name) r.signature = ThreatApiSignature{"id", *signature_name, "fam", "cat", "sev"};
  return r;
}

struct VerdictCase {
  std::string verdict;
  std::optional<std::string> signature_name;
  // No value means that the result is not a threat.
  std::optional<std::string> expected;
};

TEST(ThreatDetectionName, VerdictRule) {
  // Clean and unknown are matched as whole words in any case, and they win over a signature name.
  // Every other verdict here is a threat, even an empty or unfamiliar one. The signature name is
  // then used as it stands, so "suspicious" with an empty name gives an empty name; "Unknown
  // threat" is used where there is no signature.
  const std::vector<VerdictCase> cases{
      {"clean", "ignored", std::nullopt},         {"CLEAN", std::nullopt, std::nullopt},
      {"Unknown", std::nullopt, std::nullopt},    {"uNkNoWn", "x", std::nullopt},
      {"malicious", "Eicar-Test", "Eicar-Test"},  {"malicious", std::nullopt, "Unknown threat"},
      {"", std::nullopt, "Unknown threat"},       {"suspicious", "", ""},
      {"clean ", std::nullopt, "Unknown threat"},  // not the word clean
      {"never-seen-before", "Gen.X", "Gen.X"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(threat_detection_name(result(kDigestA, c.verdict, c.signature_name)), c.expected)
        << "verdict '" << c.verdict << "'";
  }
}

TEST(DetectionForDigest, OnlyAResultAboutThisDigestCounts) {
  const std::string upper_b(64, 'B');
  struct Case {
    const char* what;
    std::vector<ThreatApiResult> results;
    std::optional<std::string> expected;
  };
  // A clean result for the digest does not end the search: in the last case the later suspicious
  // result still gives "Late".
  const std::vector<Case> cases{
      {"no results", {}, std::nullopt},
      {"another digest's threat", {result(kDigestA, "malicious", "Other")}, std::nullopt},
      {"own digest, upper case", {result(upper_b, "malicious", "Mine")}, "Mine"},
      {"another first, then own",
       {result(kDigestA, "malicious", "Other"), result(kDigestB, "malicious", "Mine")},
       "Mine"},
      {"own clean", {result(kDigestB, "clean", "x")}, std::nullopt},
      {"own clean then own threat",
       {result(kDigestB, "clean"), result(kDigestB, "suspicious", "Late")},
       "Late"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detection_for_digest(c.results, kDigestB), c.expected) << c.what;
    // Asking with the upper-case digest must give the same answer, so case is ignored on both
    // sides of the comparison.
    EXPECT_EQ(detection_for_digest(c.results, upper_b), c.expected) << c.what << " (asked upper)";
  }
}

TEST(DetectionsInOrder, EveryFileWithAThreatDigestOnceInFileOrder) {
  // Three files share digest A, and each must be reported. The order comes from this list,
  // although the results below name digest B first.
  const std::vector<HashedFile> files{
      {"/h/1-copy.exe", kDigestA}, {"/h/2-fine.txt", kDigestC}, {"/h/3-other.doc", kDigestB},
      {"/h/4-copy.exe", kDigestA}, {"/h/5-copy.exe", kDigestA},
  };
  std::string upper_b(64, 'B');
  // The result for the digest of f letters matches none of the files and must not produce a
  // detection.
  const std::vector<ThreatApiResult> results{
      result(upper_b, "suspicious"),
      result(kDigestC, "clean", "ignored"),
      result(std::string(64, 'f'), "malicious", "NotSent"),
      result(kDigestA, "malicious", "Trojan.Same"),
      result(kDigestA, "malicious", "Trojan.Same"),  // listed twice: no second report
  };
  const auto found = detections_in_order(files, results);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& d : found) pairs.emplace_back(d.name, d.path.native());
  EXPECT_THAT(pairs, ::testing::ElementsAre(
                         std::pair<std::string, std::string>{"Trojan.Same", "/h/1-copy.exe"},
                         std::pair<std::string, std::string>{"Unknown threat", "/h/3-other.doc"},
                         std::pair<std::string, std::string>{"Trojan.Same", "/h/4-copy.exe"},
                         std::pair<std::string, std::string>{"Trojan.Same", "/h/5-copy.exe"}));
  // The detection carries the file's lower-case digest, although the matching result had it in
  // upper case.
  EXPECT_EQ(found.at(1).sha256, kDigestB);
}

TEST(ThreatsPayload, PairsOfNameAndPathText) {
  EXPECT_EQ(threats_payload({}).dump(), R"({"threats":[]})");
  // The byte FF cannot occur in UTF-8. In the payload it becomes the replacement character U+FFFD,
  // the bytes EF BF BD, so one odd file name does not spoil the text. The digest is left out: each
  // pair holds just name and path.
  const std::vector<Detection> found{{"A", "/h/a", kDigestA}, {"B", "/h/bad-\xFF", ""}};
  EXPECT_EQ(threats_payload(found).dump(),
            "{\"threats\":[[\"A\",\"/h/a\"],[\"B\",\"/h/bad-\xEF\xBF\xBD\"]]}");
}

}  // namespace
}  // namespace halvorn
