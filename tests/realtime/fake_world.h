#pragma once
// The checker's world made up for its tests: a fake clock, files that are only digests and
// versions, and lookups that answer what the test says. Every call the checker makes is written
// to one trace, so the tests read the order of steps directly.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "realtime/checker.h"

namespace halvorn::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const fs::path kQuarantine = "/home/ann/.config/HalvornAntivirus/Quarantine";
inline const std::string kDigest(64, 'a');

inline ThreatApiResult result_with(std::string verdict, std::optional<std::string> signature_name,
                                   const std::string& sha256 = kDigest) {
  ThreatApiResult r;
  r.sha256 = sha256;
  r.verdict = std::move(verdict);
  if (signature_name)
    r.signature = ThreatApiSignature{"id-1", *signature_name, "fam", "cat", "high"};
  return r;
}

class FakeWorld {
 public:
  bool enabled = true;
  CheckerClock::time_point now = CheckerClock::time_point{} + 1h;
  std::vector<std::string> trace;
  // Digest per path; paths not listed cannot be read.
  std::map<std::string, std::string> digests;
  // Size per path (0 when not listed).
  std::map<std::string, off_t> sizes;
  // Paths that are no regular file (links, folders, gone); every other path is one.
  std::set<std::string> not_regular;
  // Bumped by write(): what the file's status shows of a change.
  std::map<std::string, std::int64_t> versions;
  Result<std::optional<ThreatApiResult>> lookup_answer = std::optional<ThreatApiResult>{};
  int lookups = 0;
  // Several digests at once: the results the service has for them, or this error.
  std::map<std::string, ThreatApiResult> verdicts;
  std::optional<std::string> batch_error;
  std::vector<std::vector<std::string>> batches;
  // Runs after each hash of that path (a writer that goes on meanwhile).
  std::map<std::string, std::function<void()>> while_hashing;
  bool more_waiting = false;
  bool sleep_moves_clock = true;

  void advance(std::chrono::milliseconds d) { now += d; }
  void write(const std::string& path, const std::string& digest) {
    digests[path] = digest;
    ++versions[path];
    not_regular.erase(path);
  }
  void remove(const std::string& path) {
    digests.erase(path);
    not_regular.insert(path);
  }
  std::vector<std::string> notes() const {
    std::vector<std::string> out;
    for (const std::string& line : trace) {
      if (line.starts_with("notify ")) out.push_back(line.substr(7));
    }
    return out;
  }
  std::size_t count(const std::string& prefix) const {
    std::size_t n = 0;
    for (const std::string& line : trace) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }

  CheckerDeps deps() {
    CheckerDeps d;
    d.enabled = [this] { return enabled; };
    d.now = [this] { return now; };
    d.sleep = [this](std::chrono::milliseconds ms) {
      trace.push_back("sleep " + std::to_string(ms.count()));
      if (sleep_moves_clock) now += ms;
    };
    d.regular_file = [this](const fs::path& p) -> std::optional<FileState> {
      if (not_regular.contains(p.native())) return std::nullopt;
      FileState st;
      st.inode = static_cast<ino_t>(std::hash<std::string>{}(p.native()));
      st.mtime_ns = versions[p.native()];
      st.size = sizes[p.native()];
      return st;
    };
    d.hash = [this](const fs::path& p, const FileState&) -> std::optional<std::string> {
      trace.push_back("hash " + p.native());
      std::optional<std::string> digest;
      if (auto it = digests.find(p.native()); it != digests.end()) digest = it->second;
      if (auto it = while_hashing.find(p.native()); it != while_hashing.end()) it->second();
      return digest;
    };
    d.lookup = [this](const std::string& sha) {
      ++lookups;
      trace.push_back("lookup " + sha.substr(0, 4));
      return lookup_answer;
    };
    d.lookup_batch =
        [this](const std::vector<std::string>& shas) -> Result<std::vector<ThreatApiResult>> {
      batches.push_back(shas);
      trace.push_back("lookup_batch " + std::to_string(shas.size()));
      if (batch_error) return make_error(*batch_error);
      std::vector<ThreatApiResult> results;
      for (const std::string& sha : shas) {
        if (auto it = verdicts.find(sha); it != verdicts.end()) results.push_back(it->second);
      }
      return results;
    };
    d.more_waiting = [this] { return more_waiting; };
    d.emit = [this](const std::string& name, const OrderedJson& payload) {
      trace.push_back("emit " + name + " " + payload.dump());
    };
    d.notify = [this](const std::string& title, const std::string& body) {
      trace.push_back("notify " + title + " | " + body);
    };
    d.home = "/home/ann";
    return d;
  }
};

}  // namespace halvorn::testing
