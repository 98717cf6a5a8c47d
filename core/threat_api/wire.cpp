/*
 * Writes the hash-check request as compact JSON and reads the response into a ThreatApiResponse or
 * an error that names its position. Reading is event driven: the nlohmann parser pulls bytes
 * through CountingIterator and calls ResponseReader, which keeps a stack of open containers and
 * derives from its top what the next value must be. Values of listed members go straight into the
 * growing record; other members are parsed for syntax and dropped. Iterator and reader share one
 * byte counter owned by parse_threat_api_response. The first event to return false ends the parse,
 * and its message becomes the result.
 */
#include "threat_api/wire.h"

#include <array>
#include <cstddef>
#include <iterator>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "halvorn/text.h"

namespace halvorn {

// ---------------------------------------------------------------------------------------------
// Request

std::string threat_api_request_json(const std::vector<ThreatApiFile>& files) {
  // ordered_json keeps members in insertion order, where plain json would sort them by name, so
  // the order of the assignments below is the order in the output.
  nlohmann::ordered_json client = nlohmann::ordered_json::object();
  client["product"] = "Halvorn Antivirus Desktop";
  client["platform"] = "macos";
  client["version"] = "1.0.0";
  client["threat_db_version"] = nullptr;

  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& f : files) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["sha256"] = f.sha256;
    // An absent size or extension is written as null rather than left out, so each item has the
    // same three members. Both arms are wrapped because the conditional operator needs one common
    // type.
    item["size"] = f.size ? nlohmann::ordered_json(*f.size) : nlohmann::ordered_json(nullptr);
    item["extension"] =
        f.extension ? nlohmann::ordered_json(*f.extension) : nlohmann::ordered_json(nullptr);
    list.push_back(std::move(item));
  }

  nlohmann::ordered_json request = nlohmann::ordered_json::object();
  request["client"] = std::move(client);
  request["files"] = std::move(list);
  // The core only puts valid UTF-8 here; replacing instead of throwing keeps a caller's stray
  // byte from turning into an exception on a worker thread.
  return request.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---------------------------------------------------------------------------------------------
// Response

namespace {

// The JSON library keeps its reading position to itself, so the input goes through an iterator
// that counts the bytes handed out; errors found by the reader below can then name their line
// and column like the library's own syntax errors do.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  // The counter belongs to the caller and is shared by copies of the iterator, so it keeps
  // counting when the parser copies or moves its input. Walking the same bytes through two copies
  // would count them twice.
  CountingIterator(const char* p, std::size_t* consumed) : p_(p), consumed_(consumed) {}

  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  // Compares the position alone; reaching the end iterator is what tells the parser that the input
  // is over.
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }
  bool operator!=(const CountingIterator& other) const { return p_ != other.p_; }

 private:
  const char* p_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

// Deeper than any valid response needs; bounds the reader's stack on hostile input.
constexpr std::size_t kMaxNesting = 128;

// The role of an open object or array. kSkip marks one that belongs to an unlisted member, and
// whatever opens inside it is kSkip as well.
enum class Kind { kResponse, kResults, kResult, kSignature, kSkip };

// A required member must appear, and null fails its type check. An optional one may be missing or
// null.
struct Member {
  const char* name;
  bool required;
};

// A member's index in its table is both the value of Frame::pending and the bit number in
// Frame::seen. want(), store_u32() and store_string() rely on these positions, so reordering or
// inserting an entry means changing them too.
constexpr std::array<Member, 3> kResponseMembers{
    {{"schema_version", true}, {"db_version", true}, {"results", true}}};
constexpr std::array<Member, 4> kResultMembers{
    {{"sha256", true}, {"verdict", true}, {"signature", false}, {"recommended_action", false}}};
constexpr std::array<Member, 5> kSignatureMembers{
    {{"id", true}, {"name", true}, {"family", true}, {"category", true}, {"severity", true}}};

struct Frame {
  Kind kind;
  int pending = -1;  // index of the listed member whose value comes next; -1: skip it
  // Bit i is set once listed member i has appeared: after sha256 and verdict of a result the value
  // is 0b0011, which is 3.
  unsigned seen = 0;
};

// What the next value must be.
enum class Want {
  kSkip,
  kResponse,
  kResults,
  kResult,
  kSignatureOrNull,
  kU32,
  kString,
  kStringOrNull,
};

const char* want_text(Want w) {
  switch (w) {
    case Want::kResponse:
      return "struct ThreatApiResponse";
    case Want::kResults:
      return "a sequence";
    case Want::kResult:
      return "struct ThreatApiResult";
    case Want::kSignatureOrNull:
      return "struct ThreatApiSignature";
    case Want::kU32:
      return "u32";
    case Want::kString:
    case Want::kStringOrNull:
      return "a string";
    case Want::kSkip:
      break;
  }
  return "nothing";
}

// Builds the response straight from the parser's events, so members nobody reads are never
// stored and a listed member seen twice is caught (a document model would keep only one).
class ResponseReader {
 public:
  using json = nlohmann::json;

  // Both arguments are borrowed. The body must stay alive during the parse because fail() scans it
  // again to find the line.
  ResponseReader(std::string_view body, const std::size_t* consumed)
      : body_(body), consumed_(consumed) {}

  // Moves the record out, so it is meant for one call after a successful parse; after a failure
  // the record may be half filled.
  ThreatApiResponse take() { return std::move(out_); }
  const std::string& error() const { return error_; }

  // ---- SAX interface ----
  bool null() { return scalar(Scalar::kNull, "null", false); }
  bool boolean(bool v) {
    return scalar(Scalar::kOther, std::string("boolean `") + (v ? "true" : "false") + "`", false);
  }
  bool number_integer(json::number_integer_t v) {
    // The library reports only negative numbers here.
    if (want() == Want::kU32) {
      return fail("invalid value: integer `" + std::to_string(v) + "`, expected u32", true);
    }
    return scalar(Scalar::kOther, "integer `" + std::to_string(v) + "`", true);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (want() == Want::kU32) {
      // Checked before the cast, which would wrap: 4294967295 is stored, while 4294967296 would
      // turn into 0 and is refused here.
      if (v > std::numeric_limits<std::uint32_t>::max()) {
        return fail("invalid value: integer `" + std::to_string(v) + "`, expected u32", true);
      }
      store_u32(static_cast<std::uint32_t>(v));
      return true;
    }
    return scalar(Scalar::kOther, "integer `" + std::to_string(v) + "`", true);
  }
  // A number written with a fraction or exponent is refused even when its value is whole, so a
  // schema_version of 1.0 fails. The message shows the number as it was spelled in the body.
  bool number_float(json::number_float_t, const json::string_t& text) {
    return scalar(Scalar::kOther, "floating point `" + text + "`", true);
  }
  bool string(json::string_t& v) {
    const Want w = want();
    if (w == Want::kString || w == Want::kStringOrNull) {
      store_string(std::move(v));
      return true;
    }
    return scalar(Scalar::kOther, "string " + quoted(v), false);
  }
  // JSON text has no binary values; the method exists because the library's SAX interface requires
  // it.
  bool binary(json::binary_t&) { return fail("unexpected binary value", false); }

  bool start_object(std::size_t) {
    const Want w = want();
    Kind kind;
    switch (w) {
      case Want::kSkip:
        kind = Kind::kSkip;
        break;
      case Want::kResponse:
        kind = Kind::kResponse;
        break;
      case Want::kResult:
        kind = Kind::kResult;
        // The record is created before its members arrive, so store_string() can reach it as
        // results.back(). It stays the last one until its object closes, since results open
        // directly inside the results array and not within each other.
        out_.results.emplace_back();
        break;
      case Want::kSignatureOrNull:
        kind = Kind::kSignature;
        // The optional is filled here with an empty signature, which lets store_string()
        // dereference it for each member that follows.
        out_.results.back().signature.emplace();
        break;
      default:
        return type_error("map", w, false);
    }
    return push(kind);
  }
  // The parser reports a key just before its value. The index noted here in the frame is what
  // want() looks at when that value arrives; in a skipped object there is nothing to note.
  bool key(json::string_t& name) {
    Frame& top = stack_.back();
    switch (top.kind) {
      case Kind::kResponse:
        return member_key(top, kResponseMembers, name);
      case Kind::kResult:
        return member_key(top, kResultMembers, name);
      case Kind::kSignature:
        return member_key(top, kSignatureMembers, name);
      default:
        return true;
    }
  }
  bool end_object() {
    // Missing members can be judged only when the object closes, because JSON members may come in
    // any order.
    const Frame top = stack_.back();
    switch (top.kind) {
      case Kind::kResponse:
        if (!check_missing(top, kResponseMembers)) return false;
        break;
      case Kind::kResult:
        if (!check_missing(top, kResultMembers)) return false;
        break;
      case Kind::kSignature:
        if (!check_missing(top, kSignatureMembers)) return false;
        break;
      default:
        break;
    }
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    const Want w = want();
    if (w == Want::kSkip) return push(Kind::kSkip);
    if (w == Want::kResults) return push(Kind::kResults);
    return type_error("sequence", w, false);
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // The library calls this for errors it finds itself. It does not call it after one of the events
  // here has returned false, so a message set by fail() is kept.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest names line and column.
    std::string text = ex.what();
    if (!text.empty() && text.front() == '[') {
      const auto close = text.find("] ");
      if (close != std::string::npos) text.erase(0, close + 2);
    }
    error_ = std::move(text);
    return false;
  }

 private:
  enum class Scalar { kNull, kOther };

  // With no open container the root object is expected, and nothing more once it has been opened.
  // Otherwise the top frame decides, and the case numbers are positions in the member tables: in a
  // result, pending 2 is signature, so an object or null must follow.
  Want want() const {
    if (stack_.empty()) return root_done_ ? Want::kSkip : Want::kResponse;
    const Frame& top = stack_.back();
    switch (top.kind) {
      case Kind::kSkip:
        return Want::kSkip;
      case Kind::kResults:
        return Want::kResult;
      case Kind::kResponse:
        switch (top.pending) {
          case 0:
          case 1:
            return Want::kU32;
          case 2:
            return Want::kResults;
          default:
            return Want::kSkip;
        }
      case Kind::kResult:
        switch (top.pending) {
          case 0:
          case 1:
            return Want::kString;
          case 2:
            return Want::kSignatureOrNull;
          case 3:
            return Want::kStringOrNull;
          default:
            return Want::kSkip;
        }
      case Kind::kSignature:
        return top.pending >= 0 ? Want::kString : Want::kSkip;
    }
    return Want::kSkip;
  }

  // Takes the values that have no place in the record: accepted where the member is skipped,
  // accepted as null where the member is optional, and a type error anywhere else.
  bool scalar(Scalar s, const std::string& description, bool is_number) {
    const Want w = want();
    if (w == Want::kSkip) return true;
    // Optional members: null means absent, which is what the record already holds.
    if (s == Scalar::kNull && (w == Want::kSignatureOrNull || w == Want::kStringOrNull))
      return true;
    return type_error(description, w, is_number);
  }

  bool type_error(const std::string& got, Want w, bool is_number) {
    return fail("invalid type: " + got + ", expected " + want_text(w), is_number);
  }

  bool push(Kind kind) {
    // Up to 128 containers may be open at once and the 129th fails. Skipped containers count too,
    // so deep nesting under an unlisted name is also bounded.
    if (stack_.size() >= kMaxNesting) return fail("recursion limit exceeded", false);
    if (stack_.empty()) root_done_ = true;
    stack_.push_back(Frame{kind});
    return true;
  }

  template <std::size_t N>
  bool member_key(Frame& frame, const std::array<Member, N>& members, const std::string& name) {
    // Reset first: otherwise an unlisted name would keep the index of the member before it, and
    // its value would be stored there.
    frame.pending = -1;
    for (std::size_t i = 0; i < N; ++i) {
      if (name == members[i].name) {
        // A member given as null has been seen as well, so a second signature after a null one is
        // a duplicate. Unlisted names may repeat.
        if (frame.seen & (1u << i)) {
          return fail(std::string("duplicate field `") + members[i].name + "`", false);
        }
        frame.seen |= 1u << i;
        frame.pending = static_cast<int>(i);
        break;
      }
    }
    return true;
  }

  template <std::size_t N>
  bool check_missing(const Frame& frame, const std::array<Member, N>& members) {
    for (std::size_t i = 0; i < N; ++i) {
      // Checks presence only, since types were checked as the values came in. With several members
      // missing, the first in table order is reported.
      if (members[i].required && !(frame.seen & (1u << i))) {
        return fail(std::string("missing field `") + members[i].name + "`", false);
      }
    }
    return true;
  }

  void store_u32(std::uint32_t v) {
    // pending is 0 or 1 here, as want() asks for a u32 at no other position.
    if (stack_.back().pending == 0) {
      out_.schema_version = v;
    } else {
      out_.db_version = v;
    }
  }

  void store_string(std::string v) {
    const Frame& top = stack_.back();
    if (top.kind == Kind::kResult) {
      ThreatApiResult& r = out_.results.back();
      switch (top.pending) {
        case 0:
          r.sha256 = std::move(v);
          break;
        case 1:
          r.verdict = std::move(v);
          break;
        default:
          r.recommended_action = std::move(v);
          break;
      }
      return;
    }
    ThreatApiSignature& sig = *out_.results.back().signature;
    // The order must match kSignatureMembers: for "family" pending is 2, which picks the third
    // pointer.
    std::string* fields[] = {&sig.id, &sig.name, &sig.family, &sig.category, &sig.severity};
    *fields[top.pending] = std::move(v);
  }

  // Dumping as JSON adds the quotes and escapes control characters, so a line break in the value
  // does not break the message.
  static std::string quoted(const std::string& s) {
    nlohmann::json j = s;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  // The error with the reader's position. A number is only known to have ended once the
  // parser has looked at the byte after it, so that byte is not counted.
  bool fail(const std::string& what, bool after_number) {
    // For {"schema_version":-1, the parser has consumed 21 bytes when it reports the number, the
    // last being the comma, so the offset drops to 20, the column of the digit. If the input ends
    // right after the number, the last byte is a digit and nothing is taken off. Without the step,
    // a line break after the number would move the error to the next line.
    std::size_t offset = *consumed_;
    if (after_number && offset > 0 && offset <= body_.size()) {
      const char c = body_[offset - 1];
      const bool number_char =
          (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
      if (!number_char) --offset;
    }
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
      if (body_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    error_ = what + " at line " + std::to_string(line) + " column " +
             std::to_string(offset - line_start);
    return false;
  }

  std::string_view body_;
  const std::size_t* consumed_;
  std::vector<Frame> stack_;
  bool root_done_ = false;
  ThreatApiResponse out_;
  std::string error_;
};

}  // namespace

Result<ThreatApiResponse> parse_threat_api_response(std::string_view body) {
  std::size_t consumed = 0;
  ResponseReader reader(body, &consumed);
  CountingIterator first(body.data(), &consumed);
  CountingIterator last(body.data() + body.size(), &consumed);
  // Syntax errors, text after the root value and refusals by the reader all come back as false
  // here. An empty body is a syntax error too.
  const bool ok = nlohmann::json::sax_parse(first, last, &reader);
  if (!ok) {
    return make_error(reader.error().empty() ? std::string("invalid response") : reader.error());
  }
  return reader.take();
}

}  // namespace halvorn
