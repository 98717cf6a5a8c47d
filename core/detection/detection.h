#pragma once
// What a check found and how it is told, shared by the scans and by real-time protection so
// that a change to how a detection is decided or reported is made in one place. Hashing and the
// test-file rule are beside it (detection/hashing.h).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvorn/app.h"
#include "halvorn/scan.h"  // Detection
#include "threat_api/wire.h"

namespace halvorn {

// A file that could be read, with its digest (lower-case hex); or a member of the archive at
// `path`, with the member's digest.
struct HashedFile {
  std::filesystem::path path;
  std::string sha256;
  std::string member = {};       // the member's path text; empty for the file itself
  std::string file_sha256 = {};  // the archive's digest, when this is a member
};

// The verdict rule: nullopt when the result is no threat, else the detection name.
std::optional<std::string> threat_detection_name(const ThreatApiResult& result);

// The verdict on one digest from a list of results: the first threat among the results that
// name this digest (compared lower-cased). A result about another digest says nothing here.
std::optional<std::string> detection_for_digest(const std::vector<ThreatApiResult>& results,
                                                std::string_view sha256);

// Every file whose digest has a threat verdict, in the files' order: two copies of one threat
// are two detections, and a digest the answer lists twice still reports each file once.
std::vector<Detection> detections_in_order(const std::vector<HashedFile>& files,
                                           const std::vector<ThreatApiResult>& results);

// {"threats": [[name, path text], ...]}: the payload of "scan_finished" and of
// "realtime_threat_detected". A threat inside an archive has a third element, its member path.
OrderedJson threats_payload(const std::vector<Detection>& detections);

// Telling the page or the user must never end a check: a sink that throws costs its message.
template <class Fn>
void report_quietly(Fn&& fn) noexcept {
  try {
    fn();
  } catch (...) {
  }
}

}  // namespace halvorn
