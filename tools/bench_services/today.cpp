#include "today.h"

#include <unordered_set>

#include <nlohmann/json.hpp>

namespace halvorn::services::bench {

namespace {

using Json = nlohmann::ordered_json;

bool is_hex_digest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

template <class Check>
Status require_member(const Json& obj, const std::string& where, const char* key, Check check,
                      const char* wanted) {
  const auto it = obj.find(key);
  const std::string name = where.empty() ? key : where + "." + key;
  if (it == obj.end()) return make_error("Missing member " + name);
  if (!check(*it)) return make_error("Member " + name + " must be " + wanted);
  return {};
}

}  // namespace

Result<std::vector<Digest>> today_parse(const std::string& body) {
  const Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) return make_error("Request body is not valid JSON");
  if (!j.is_object()) return make_error("Request body must be a JSON object");
  auto is_string = [](const Json& v) { return v.is_string(); };
  auto is_object = [](const Json& v) { return v.is_object(); };
  if (auto s = require_member(j, "", "client", is_object, "an object"); !s) return Error{s.error()};
  const Json& client = j["client"];
  for (const char* key : {"product", "platform", "version"}) {
    if (auto s = require_member(client, "client", key, is_string, "a string"); !s)
      return Error{s.error()};
  }
  if (auto s = require_member(
          client, "client", "threat_db_version",
          [](const Json& v) {
            return v.is_null() || (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFu);
          },
          "an unsigned 32-bit number or null");
      !s) {
    return Error{s.error()};
  }
  if (auto s = require_member(
          j, "", "files", [](const Json& v) { return v.is_array(); }, "an array");
      !s) {
    return Error{s.error()};
  }
  const Json& files = j["files"];
  if (files.size() > 1000) return make_error("Too many files");
  std::vector<Digest> digests;
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string where = "files[" + std::to_string(i) + "]";
    const Json& f = files[i];
    if (!f.is_object()) return make_error("Member " + where + " must be an object");
    if (auto s = require_member(
            f, where, "sha256",
            [](const Json& v) { return v.is_string() && is_hex_digest(v.get<std::string>()); },
            "64 hexadecimal characters");
        !s) {
      return Error{s.error()};
    }
    if (auto s = require_member(
            f, where, "size", [](const Json& v) { return v.is_null() || v.is_number_unsigned(); },
            "an unsigned whole number or null");
        !s) {
      return Error{s.error()};
    }
    if (auto s = require_member(
            f, where, "extension", [](const Json& v) { return v.is_null() || v.is_string(); },
            "a string or null");
        !s) {
      return Error{s.error()};
    }
    std::string d = ascii_lower(f["sha256"].get<std::string>());
    // Today's stores took the digests as text; the bench's store takes bytes, converted here.
    if (seen.insert(d).second) digests.push_back(*digest_from_hex(d));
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
  return Json{{"schema_version", kSchemaVersion}, {"db_version", db_version}, {"results", results}}
      .dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace halvorn::services::bench
