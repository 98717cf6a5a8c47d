/*
 * Reads a hash-check body into a full JSON tree and checks it from the top down: client and its
 * members, then files and their count, then each file. The first check that fails decides the
 * answer, so the order of the checks is part of what a client sees. read_request in
 * hash_check_wire.cpp makes the same checks in the same order and wording, so a change to one
 * belongs in both. Repeated digests stay in the result; parse_hash_check_request drops them.
 */
#include "hash_check_tree.h"

#include "hash_check_wire.h"
#include "http_support.h"

namespace halvorn::services {

namespace {

// Checks one member of a request object; the message names it by its path in the body.
template <class Check>
Status require_member(const Json& obj, const std::string& where, const char* key, Check check,
                      const char* wanted) {
  // An absent member is reported as missing, while a null one goes to check, which may accept it.
  // With where "files[3]" and key "size" the message names "files[3].size".
  const auto it = obj.find(key);
  const std::string name = where.empty() ? key : where + "." + key;
  if (it == obj.end()) return make_error("Missing member " + name);
  if (!check(*it)) return make_error("Member " + name + " must be " + wanted);
  return {};
}

}  // namespace

Result<std::vector<Digest>> read_hash_check_tree(const std::string& body) {
  const Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) return make_error("Request body is not valid JSON");
  if (!j.is_object()) return make_error("Request body must be a JSON object");

  auto is_string = [](const Json& v) { return v.is_string(); };
  auto is_object = [](const Json& v) { return v.is_object(); };
  if (auto s = require_member(j, "", "client", is_object, "an object"); !s) return Error{s.error()};
  // operator[] on a const tree needs the key to exist, so this has to follow the check above.
  const Json& client = j["client"];
  for (const char* key : {"product", "platform", "version"}) {
    if (auto s = require_member(client, "client", key, is_string, "a string"); !s)
      return Error{s.error()};
  }
  if (auto s = require_member(
          client, "client", "threat_db_version",
          [](const Json& v) {
            // The type is tested before the value is read: 4294967295 passes, while 4294967296, -1
            // and 1.0 do not.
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
  if (files.size() > kMaxFilesPerCheck) {
    return make_error("Too many files: at most " + std::to_string(kMaxFilesPerCheck) +
                      " per request, got " + std::to_string(files.size()));
  }
  std::vector<Digest> digests;
  digests.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string where = "files[" + std::to_string(i) + "]";
    const Json& f = files[i];
    if (!f.is_object()) return make_error("Member " + where + " must be an object");
    if (auto s = require_member(
            f, where, "sha256",
            [](const Json& v) { return v.is_string() && digest_from_hex(v.get<std::string>()); },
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
    // The sha256 check above has already decoded this same text, so the optional holds a value.
    digests.push_back(*digest_from_hex(f["sha256"].get<std::string>()));
  }
  return digests;
}

}  // namespace halvorn::services
