/*
 * Answers a hash-check POST in one pass: body, origin, parsing, filter lookup, reply, with a
 * return at the first step that fails. Only a failed lookup is logged here, and its sender gets a
 * fixed sentence instead of the store's error.
 */
#include "hash_check_service.h"

namespace halvorn::services {

void HashCheckService::attach(httplib::Server& server) {
  server.Post(kHashCheckPath,
              [this](const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader) { handle(req, res, reader); });
}

void HashCheckService::handle(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
  std::string body;
  // The last argument is the spare capacity that lets parse_hash_check_request read the body in
  // place rather than copy it.
  if (!read_body(req, res, reader, kMaxBody, body, hash_check_body_padding())) return;
  if (!context_.check_origin(req, res)) return;
  auto digests = parse_hash_check_request(body);
  if (!digests) {
    send_error(res, 400, digests.error());
    return;
  }
  auto lookup = filter_.lookup(*digests);
  if (!lookup) {
    context_.log("[SERVICES] hash lookup failed: " + lookup.error());
    send_error(res, 500, "The hash database cannot be read");
    return;
  }
  res.status = 200;
  write_hash_check_reply(res.body, lookup->db_version, lookup->found);
  res.set_header("Content-Type", "application/json");
}

}  // namespace halvorn::services
