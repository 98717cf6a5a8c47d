#include "hash_check_wire.h"

#include <simdjson.h>

#include <bit>
#include <memory>
#include <mutex>

#include "hash_check_tree.h"
#include "utf8.h"

namespace halvorn::services {

namespace {

namespace dom = simdjson::dom;

// Parsers keep their buffers between documents, which is what makes them fast; a few are kept
// for the next requests, and one grown by an unusually large body is let go.
class ParserPool {
 public:
  std::unique_ptr<dom::parser> take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto p = std::move(idle_.back());
        idle_.pop_back();
        return p;
      }
    }
    return std::make_unique<dom::parser>();
  }
  void give_back(std::unique_ptr<dom::parser> p) {
    if (p->capacity() > kKeepCapacity) return;
    std::lock_guard lock(mu_);
    if (idle_.size() < kKeepIdle) idle_.push_back(std::move(p));
  }

 private:
  static constexpr std::size_t kKeepCapacity = std::size_t{256} * 1024;
  static constexpr std::size_t kKeepIdle = 8;
  std::mutex mu_;
  std::vector<std::unique_ptr<dom::parser>> idle_;
};

ParserPool& parsers() {
  static ParserPool pool;
  return pool;
}

Error missing(const std::string& name) {
  return make_error("Missing member " + name);
}
Error wrong(const std::string& name, const char* wanted) {
  return make_error("Member " + name + " must be " + wanted);
}

// What the tree reader made of a body is what clients know, and it refuses "-0" as a signed
// number where simdjson reads the integer 0. A zero that was read is therefore remembered, and a
// body that may have spelt it "-0" goes to the tree reader.
struct Reading {
  bool read_a_zero = false;
};

bool is_unsigned(const dom::element& e, Reading& reading) {
  if (e.type() == dom::element_type::UINT64) return true;
  if (e.type() != dom::element_type::INT64) return false;
  const std::int64_t v = int64_t(e);
  if (v == 0) reading.read_a_zero = true;
  return v >= 0;
}

// Whether the text holds "-0" as a whole number could be written (strings are not told apart:
// a false alarm only costs the slower reader).
bool may_spell_negative_zero(std::string_view text) {
  for (auto at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 2)) {
    const char next = at + 2 < text.size() ? text[at + 2] : ' ';
    if (next != '.' && next != 'e' && next != 'E') return true;
  }
  return false;
}

std::uint64_t unsigned_value(const dom::element& e) {
  return e.type() == dom::element_type::UINT64 ? uint64_t(e)
                                               : static_cast<std::uint64_t>(int64_t(e));
}

// One pass over an object's members; of a name given twice, the last counts (as the reader the
// services used before had it).
template <std::size_t N>
void members(dom::object obj, const std::array<std::string_view, N>& names,
             std::array<std::optional<dom::element>, N>& out) {
  for (dom::key_value_pair field : obj) {
    for (std::size_t i = 0; i < N; ++i) {
      if (field.key == names[i]) out[i] = field.value;
    }
  }
}

// Keeps the first of each digest, in order. A request holds at most 1000, so an open-addressed
// table of indexes does it without allocating per digest; a client that crafts colliding
// digests costs itself at most a million comparisons.
std::vector<Digest> distinct(std::vector<Digest> all) {
  const std::size_t slots = std::bit_ceil(std::max<std::size_t>(2 * all.size(), 2));
  std::vector<std::uint16_t> table(slots, UINT16_MAX);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::size_t h = DigestHash{}(all[i]) & (slots - 1);
    bool seen = false;
    while (table[h] != UINT16_MAX) {
      if (all[table[h]] == all[i]) {
        seen = true;
        break;
      }
      h = (h + 1) & (slots - 1);
    }
    if (seen) continue;
    all[kept] = all[i];
    table[h] = static_cast<std::uint16_t>(kept);
    ++kept;
  }
  all.resize(kept);
  return all;
}

Result<std::vector<Digest>> read_request(const dom::element& root, Reading& reading) {
  if (!root.is_object()) return make_error("Request body must be a JSON object");
  std::array<std::optional<dom::element>, 2> top;
  members(dom::object(root), std::array<std::string_view, 2>{"client", "files"}, top);
  const auto& client = top[0];
  const auto& files = top[1];

  if (!client) return missing("client");
  if (!client->is_object()) return wrong("client", "an object");
  static constexpr std::array<std::string_view, 4> kClientKeys{"product", "platform", "version",
                                                               "threat_db_version"};
  std::array<std::optional<dom::element>, 4> c;
  members(dom::object(*client), kClientKeys, c);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string name = "client." + std::string(kClientKeys[i]);
    if (!c[i]) return missing(name);
    if (!c[i]->is_string()) return wrong(name, "a string");
  }
  if (!c[3]) return missing("client.threat_db_version");
  if (!c[3]->is_null() && !(is_unsigned(*c[3], reading) && unsigned_value(*c[3]) <= 0xFFFFFFFFu))
    return wrong("client.threat_db_version", "an unsigned 32-bit number or null");

  if (!files) return missing("files");
  if (!files->is_array()) return wrong("files", "an array");
  const dom::array list(*files);
  if (list.size() > kMaxFilesPerCheck) {
    return make_error("Too many files: at most " + std::to_string(kMaxFilesPerCheck) +
                      " per request, got " + std::to_string(list.size()));
  }
  std::vector<Digest> digests;
  digests.reserve(list.size());
  static constexpr std::array<std::string_view, 3> kFileKeys{"sha256", "size", "extension"};
  std::size_t i = 0;
  for (dom::element f : list) {
    const auto where = [&] { return "files[" + std::to_string(i) + "]"; };
    if (!f.is_object()) return wrong(where(), "an object");
    std::array<std::optional<dom::element>, 3> m;
    members(dom::object(f), kFileKeys, m);
    if (!m[0]) return missing(where() + ".sha256");
    std::optional<Digest> d;
    if (m[0]->is_string()) d = digest_from_hex(std::string_view(*m[0]));
    if (!d) return wrong(where() + ".sha256", "64 hexadecimal characters");
    if (!m[1]) return missing(where() + ".size");
    if (!m[1]->is_null() && !is_unsigned(*m[1], reading))
      return wrong(where() + ".size", "an unsigned whole number or null");
    if (!m[2]) return missing(where() + ".extension");
    if (!m[2]->is_null() && !m[2]->is_string())
      return wrong(where() + ".extension", "a string or null");
    digests.push_back(*d);
    ++i;
  }
  return digests;
}

void append_result(std::string& out, const HashRecord& r) {
  out += R"({"sha256":)";
  append_json_string(out, r.sha256);
  out += R"(,"verdict":)";
  append_json_string(out, r.verdict);
  out += R"(,"signature":{"id":)";
  append_json_string(out, r.signature.id);
  out += R"(,"name":)";
  append_json_string(out, r.signature.name);
  out += R"(,"family":)";
  append_json_string(out, r.signature.family);
  out += R"(,"category":)";
  append_json_string(out, r.signature.category);
  out += R"(,"severity":)";
  append_json_string(out, r.signature.severity);
  out += R"(},"recommended_action":)";
  append_json_string(out, r.recommended_action);
  out += '}';
}

}  // namespace

std::size_t hash_check_body_padding() {
  return simdjson::SIMDJSON_PADDING;
}

Result<std::vector<Digest>> parse_hash_check_request(const std::string& body) {
  auto parser = parsers().take();
  dom::element root;
  // A byte-order mark is allowed before the document, as the tree reader allows it.
  const std::size_t skip = body.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
  const bool padded = body.capacity() - body.size() >= simdjson::SIMDJSON_PADDING;
  const bool parsed =
      parser->parse(body.data() + skip, body.size() - skip, !padded).get(root) == simdjson::SUCCESS;
  Reading reading;
  auto result =
      parsed ? read_request(root, reading) : Result<std::vector<Digest>>(std::vector<Digest>{});
  parsers().give_back(std::move(parser));
  // What simdjson refuses is mostly malformed, but not all of it: whole numbers past 64 bits and
  // nesting past its depth limit are JSON the tree reader takes. Either way the tree reader
  // answers, as it always has; a malformed body costs its sender the slower read.
  if (!parsed || (reading.read_a_zero && may_spell_negative_zero(body)))
    result = read_hash_check_tree(body);
  if (!result) return result;
  // One verdict per digest: two files with the same contents get one result.
  return distinct(std::move(*result));
}

void write_hash_check_reply(std::string& out, std::uint32_t db_version,
                            const std::vector<HashRecord>& found) {
  out.reserve(out.size() + 64 + found.size() * 320);
  out += R"({"schema_version":)";
  out += std::to_string(kSchemaVersion);
  out += R"(,"db_version":)";
  out += std::to_string(db_version);
  out += R"(,"results":[)";
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (i) out += ',';
    append_result(out, found[i]);
  }
  out += "]}";
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (const std::size_t n = utf8_sequence_at(text, i); n > 0) {
        i += n;
        continue;
      }
    }
    out.append(text.data() + plain, i - plain);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no UTF-8 sequence
        }
    }
    plain = ++i;
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

}  // namespace halvorn::services
