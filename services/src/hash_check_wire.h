#pragma once
// The hash check's wire format, kept apart from HTTP so every server and the bench share it. It
// is the hot path of the services (a request names up to 1000 digests in about 100 KB of JSON),
// so the request is read with simdjson and the reply is written as text, with no JSON tree.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <halvorn/result.h>

#include "digest.h"
#include "store.h"

namespace halvorn::services {

inline constexpr std::size_t kMaxFilesPerCheck = 1000;

// Reads a hash-check request: the distinct digests, in the order first asked. A body whose
// spare capacity holds the parser's padding is read in place; any other is copied once.
Result<std::vector<Digest>> parse_hash_check_request(const std::string& body);

// Appends the reply: the answer's layout version, the database version and one result per
// known digest, in the order given.
void write_hash_check_reply(std::string& out, std::uint32_t db_version,
                            const std::vector<HashRecord>& found);

// Appends `text` as a JSON string, quoted and escaped as the services' other replies are; bytes
// that are not UTF-8 become U+FFFD rather than failing the reply.
void append_json_string(std::string& out, std::string_view text);

// The spare capacity a body needs to be parsed in place.
std::size_t hash_check_body_padding();

}  // namespace halvorn::services
