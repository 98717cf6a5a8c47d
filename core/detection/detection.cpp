/*
 * Turns threat lookup results into detections and the JSON that reports them. A single rule
 * decides whether a result is a threat and what it is called; both the one-digest lookup and the
 * whole-list matching go through it. Digests are lower-cased on both sides before they are
 * compared.
 */
#include "detection/detection.h"

#include <unordered_map>
#include <utility>

#include "halvorn/text.h"

namespace halvorn {

std::optional<std::string> threat_detection_name(const ThreatApiResult& result) {
  const auto lowered = utf8_lower(result.verdict);
  // Only these two verdicts clear a result, in any case ("Clean" too). Any other, even one that
  // cannot be lower-cased, counts as a threat.
  if (lowered && (*lowered == "clean" || *lowered == "unknown")) return std::nullopt;
  if (result.signature) return result.signature->name;
  return std::string("Unknown threat");
}

std::optional<std::string> detection_for_digest(const std::vector<ThreatApiResult>& results,
                                                std::string_view sha256) {
  const auto own = utf8_lower(sha256);
  if (!own) return std::nullopt;
  for (const auto& r : results) {
    const auto named = utf8_lower(r.sha256);
    if (!named || *named != *own) continue;
    // A cleared result does not end the search: a later threat for the same digest still wins.
    if (auto name = threat_detection_name(r)) return name;
  }
  return std::nullopt;
}

std::vector<Detection> detections_in_order(const std::vector<HashedFile>& files,
                                           const std::vector<ThreatApiResult>& results) {
  // Lower-cased digest -> detection name of its first threat result.
  std::unordered_map<std::string, std::string> threat_by_digest;
  for (const auto& r : results) {
    auto name = threat_detection_name(r);
    if (!name) continue;
    auto key = utf8_lower(r.sha256);
    if (!key) continue;
    // Keeps the first name: results A then B for one digest give A.
    threat_by_digest.try_emplace(std::move(*key), std::move(*name));
  }

  std::vector<Detection> found;
  if (threat_by_digest.empty()) return found;
  for (const auto& f : files) {
    const auto key = utf8_lower(f.sha256);
    if (!key) continue;
    const auto it = threat_by_digest.find(*key);
    if (it == threat_by_digest.end()) continue;
    if (f.member.empty()) {
      found.push_back(Detection{it->second, f.path, f.sha256});
    } else {
      // The match was on the member's digest, but the detection carries the archive's, which
      // belongs to the path.
      found.push_back(Detection{it->second, f.path, f.file_sha256, f.member});
    }
  }
  return found;
}

OrderedJson threats_payload(const std::vector<Detection>& detections) {
  // Starts as an array so that no detections gives {"threats": []}, not null.
  OrderedJson list = OrderedJson::array();
  for (const auto& d : detections) {
    OrderedJson threat = OrderedJson::array({d.name, path_text(d.path)});
    if (!d.member.empty()) threat.push_back(d.member);
    list.push_back(std::move(threat));
  }
  OrderedJson payload = OrderedJson::object();
  payload["threats"] = std::move(list);
  return payload;
}

}  // namespace halvorn
