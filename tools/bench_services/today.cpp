/*
 * Reads a hash check body and writes its reply through JSON trees, as the baseline that
 * request_path times against the current code. A body the tree reader refuses gives back its error
 * unchanged.
 */
#include "today.h"

#include <unordered_set>

#include <nlohmann/json.hpp>

#include "hash_check_tree.h"

namespace halvorn::services::bench {

using Json = nlohmann::ordered_json;

Result<std::vector<Digest>> today_parse(const std::string& body) {
  auto all = read_hash_check_tree(body);
  if (!all) return all;
  std::vector<Digest> digests;
  std::unordered_set<Digest, DigestHash> seen;
  for (const auto& d : *all) {
    // insert reports true only for a digest not seen before, so A, B, A becomes A, B with first
    // appearances in order.
    if (seen.insert(d).second) digests.push_back(d);
  }
  return digests;
}

std::string today_reply(std::uint32_t db_version, const std::vector<HashRecord>& found) {
  Json results = Json::array();
  for (const auto& r : found) {
    results.push_back(Json{{"sha256", r.sha256},
                           {"verdict", r.verdict},
                           {"signature",
                            {{"id", r.signature.id},
                             {"name", r.signature.name},
                             {"family", r.signature.family},
                             {"category", r.signature.category},
                             {"severity", r.signature.severity}}},
                           {"recommended_action", r.recommended_action}});
  }
  // The replace handler puts a substitute character where a string holds invalid UTF-8; the
  // default handler would throw.
  return Json{{"schema_version", kSchemaVersion}, {"db_version", db_version}, {"results", results}}
      .dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace halvorn::services::bench
