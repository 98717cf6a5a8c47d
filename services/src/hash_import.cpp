/*
 * Turns a hash list, line by line, into records with the verdict malicious and hands them to the
 * store in one call at the end. One HashListParser must see the lines in order from the first,
 * since the format guess, a header written as a comment and a feed's column positions all carry
 * over to later lines. parse_line sends each line to the method for its format; those methods
 * share the digest and text checks and build their result through make_record. A bad line becomes
 * a Refused outcome and reading goes on, while an overlong line or a store error ends the import.
 */
#include "hash_import.h"

#include <algorithm>
#include <istream>

#include "utf8.h"

namespace halvorn::services {

namespace {

// Empty text passes, so callers must check the length too; digest_problem reports an empty digest
// as having 0 characters instead of 64.
bool is_hex(std::string_view s) {
  for (char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string_view strip(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // A carriage return is trimmed only at the back, where a CRLF file leaves one after the line is
  // split at its newline. The result is a view into the caller's text and must not outlive it.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// A digest problem in words, or nullopt when the text is a SHA-256 digest.
std::optional<std::string> digest_problem(std::string_view d) {
  // The character check runs before the length checks, so 32 characters with one stray letter are
  // reported as not hexadecimal, not as another kind of digest.
  if (!is_hex(d)) return std::string("sha256 is not hexadecimal");
  if (d.size() == 32 || d.size() == 40) {
    return "the digest has " + std::to_string(d.size()) +
           " hexadecimal characters (MD5 or SHA-1); only SHA-256 (64) is accepted";
  }
  if (d.size() != 64) {
    return "sha256 has " + std::to_string(d.size()) + " characters instead of 64";
  }
  return std::nullopt;
}

std::optional<std::string> text_problem(std::string_view field, std::string_view value) {
  if (value.empty()) return std::string(field) + " is empty";
  // The limit counts bytes, not characters: 600 two-byte letters make 1200 bytes and are refused
  // against 1024.
  if (value.size() > kMaxFieldBytes) {
    return std::string(field) + " is longer than " + std::to_string(kMaxFieldBytes) + " bytes";
  }
  if (!valid_utf8(value)) return std::string(field) + " is not valid UTF-8";
  // The bytes are read as unsigned because those of multi-byte UTF-8 characters are 0x80 and
  // above; as signed chars they would be negative and fail the test against 0x20.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) return std::string(field) + " contains a control character";
  }
  return std::nullopt;
}

// The digest must have passed digest_problem before it gets here, as nothing in this function
// checks it again. The signature comes by value so that a missing id can be filled in.
HashRecord make_record(std::string_view sha256, std::optional<std::uint64_t> size, Signature sig,
                       const std::string& source) {
  HashRecord r;
  r.sha256 = ascii_lower(sha256);
  r.size = size;
  r.verdict = "malicious";
  // The id is cut from the lower-cased digest, so a list imported again, or one written in
  // capitals, gives the same id. A digest that starts with 0123456789ABCDEF gets
  // HAV-0123456789abcdef.
  if (sig.id.empty()) sig.id = "HAV-" + r.sha256.substr(0, 16);
  r.signature = std::move(sig);
  r.recommended_action = "quarantine";
  r.source = source;
  return r;
}

// Splits one CSV record (RFC 4180 quoting, no line breaks inside fields).
Result<std::vector<std::string>> split_csv(std::string_view line) {
  // Each pass of the loop reads one field and leaves i on the comma after it or at the end of the
  // line. For example, a, "b,""c""",d gives the three fields a then b,"c" then d.
  std::vector<std::string> fields;
  std::string cur;
  std::size_t i = 0;
  while (true) {
    cur.clear();
    // Leading blanks around a field are not part of it.
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Blanks and commas inside the quotes are kept as they are; only what lies outside them is
    // trimmed.
    if (i < line.size() && line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        if (line[i] == '"') {
          // Two quotes in a row stand for one quote in the value. Looking one character ahead is
          // what tells them from the closing quote.
          if (i + 1 < line.size() && line[i + 1] == '"') {
            cur.push_back('"');
            i += 2;
            continue;
          }
          closed = true;
          ++i;
          break;
        }
        cur.push_back(line[i++]);
      }
      if (!closed) return make_error("a quoted field is not closed");
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      if (i < line.size() && line[i] != ',') return make_error("text follows a quoted field");
    } else {
      const auto end = line.find(',', i);
      const auto raw =
          line.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
      cur = std::string(strip(raw));
      if (cur.find('"') != std::string::npos)
        return make_error("a quote appears inside an unquoted field");
      i = end == std::string_view::npos ? line.size() : end;
    }
    fields.push_back(cur);
    // A comma at the very end moves i to line.size() and the loop runs once more, so "a," gives
    // two fields, the second one empty. An empty line gives one empty field.
    if (i >= line.size()) break;
    ++i;  // the comma
  }
  return fields;
}

}  // namespace

// Names must match exactly, case included, so CSV in capitals gives nullopt.
std::optional<ListFormat> parse_list_format(std::string_view name) {
  if (name == "auto") return ListFormat::Auto;
  if (name == "csv") return ListFormat::Csv;
  if (name == "hashsig") return ListFormat::HashSignature;
  if (name == "sha256list") return ListFormat::Sha256List;
  return std::nullopt;
}

HashListParser::HashListParser(ListFormat format, std::string source, std::string default_name)
    : format_(format), source_(std::move(source)), default_name_(std::move(default_name)) {}

// Names are compared after lower-casing and dropping quotes, hyphens and blanks, so "SHA-256 Hash"
// is matched as sha256hash; underscores stay. The first column that fits a role keeps it. The
// positions are gathered in locals and stored only when a SHA-256 column was found, so a line that
// is no header leaves the parser as it was.
bool HashListParser::take_feed_header(const std::vector<std::string>& names) {
  std::optional<std::size_t> sha, name, family;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string n = ascii_lower(std::string(strip(names[i])));
    n.erase(
        std::remove_if(n.begin(), n.end(), [](char c) { return c == '"' || c == '-' || c == ' '; }),
        n.end());
    if (!sha && (n == "sha256" || n == "sha256hash" || n == "hashsha256" || n == "sha256_hash" ||
                 n == "sha256sum")) {
      sha = i;
    } else if (!name && (n == "signature" || n == "signature_name" || n == "detection" ||
                         n == "detection_name" || n == "threat" || n == "threat_name" ||
                         n == "name" || n == "malware")) {
      name = i;
    } else if (!family && (n == "family" || n == "malware_family" || n == "malwarefamily")) {
      family = i;
    }
  }
  if (!sha) return false;
  sha_col_ = sha;
  name_col_ = name;
  family_col_ = family;
  return true;
}

// sha_col_ must be set before this is called, because it is dereferenced without a test;
// parse_line calls it only once a header was taken. A row may be shorter than its header as long
// as it reaches the digest.
LineOutcome HashListParser::parse_feed_row(const std::vector<std::string>& f) {
  if (*sha_col_ >= f.size()) {
    return Refused{"the row has " + std::to_string(f.size()) +
                   " fields; the sha256 column is number " + std::to_string(*sha_col_ + 1)};
  }
  const std::string digest(strip(f[*sha_col_]));
  if (auto p = digest_problem(digest)) return Refused{*p};
  // A column the header lacks, a row too short to reach it and a placeholder word all come back as
  // empty text, so the fallbacks below treat them alike. The lower-case copy serves only the
  // comparison; the value keeps its own case.
  auto cell = [&](const std::optional<std::size_t>& col) -> std::string {
    if (!col || *col >= f.size()) return {};
    std::string v(strip(f[*col]));
    const std::string lower = ascii_lower(v);
    // Feeds write an unknown value in several ways.
    if (lower == "n/a" || lower == "null" || lower == "none" || lower == "-" || lower == "unknown")
      return {};
    return v;
  };
  const std::string family = cell(family_col_);
  std::string name = cell(name_col_);
  // The name falls back to the family and then to the default name, and a missing family takes the
  // resulting name. A row with only a family X therefore has X for both.
  if (name.empty()) name = family;
  if (name.empty()) name = default_name_;
  if (name.empty()) return Refused{"the row names no detection; give one with --name"};
  if (auto p = text_problem("name", name)) return Refused{*p};
  const std::string fam = family.empty() ? name : family;
  if (auto p = text_problem("family", fam)) return Refused{*p};
  return make_record(digest, std::nullopt, Signature{"", name, fam, "malware", "high"}, source_);
}

LineOutcome HashListParser::parse_plain(std::string_view line) {
  // A digest, optionally followed by blanks and anything (some lists add a file name).
  const auto end = line.find_first_of(" \t");
  // When the line holds no blank, end is npos and substr takes the whole line.
  const auto digest = line.substr(0, end);
  if (auto p = digest_problem(digest)) return Refused{*p};
  if (default_name_.empty())
    return Refused{"a plain list of digests needs a detection name: give one with --name"};
  if (auto p = text_problem("name", default_name_)) return Refused{*p};
  return make_record(digest, std::nullopt,
                     Signature{"", default_name_, default_name_, "malware", "high"}, source_);
}

// The order of steps matters: blank lines and comments return before the format guess, so they
// neither decide the format nor count as the first meaningful line.
LineOutcome HashListParser::parse_line(std::string_view line) {
  if (first_line_) {
    first_line_ = false;
    // The mark has to go before the body is looked at, or a first line that starts with # or a
    // digest would not be recognised.
    if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);  // a byte-order mark
  }
  const std::string_view body = strip(line);
  if (body.empty()) return Skipped{};
  if (body.front() == '#') {
    // Each comment before the first data line replaces the one before it, so only the nearest one
    // can serve as the header.
    if (!seen_meaningful_) last_comment_ = std::string(strip(body.substr(1)));
    return Skipped{};
  }
  if (format_ == ListFormat::Auto) {
    // One line decides for the whole list, because the result overwrites format_. A digest of 64
    // characters in a line with no comma and no colon makes it a plain list.
    const auto first_field = body.substr(0, body.find_first_of(" \t,:"));
    if (first_field.size() == 64 && is_hex(first_field) &&
        body.find_first_of(",:") == std::string_view::npos) {
      format_ = ListFormat::Sha256List;
    } else {
      // Whichever separator comes first decides: hash-signature names hold no commas, and a
      // CSV record starts with a digest or a quoted field, which hold no colon.
      const auto comma = body.find(',');
      const auto colon = body.find(':');
      // A separator that is absent is npos, the largest value, and so counts as coming last: with
      // a comma at 64 and no colon the line is CSV. With neither, npos < npos is false and the
      // line is taken as a hash signature, unless it opens with a quote.
      format_ = comma < colon || body.front() == '"' ? ListFormat::Csv : ListFormat::HashSignature;
    }
  }
  const bool first_meaningful = !seen_meaningful_;
  seen_meaningful_ = true;
  if (format_ == ListFormat::Sha256List) return parse_plain(body);
  if (format_ == ListFormat::Csv) {
    // Once a feed header has set this column, every later CSV row is read by the feed's columns
    // and no longer needs exactly five fields.
    if (sha_col_) {
      auto fields = split_csv(body);
      if (!fields) return Refused{fields.error()};
      return parse_feed_row(*fields);
    }
    if (first_meaningful) {
      auto fields = split_csv(body);
      if (fields && !fields->empty()) {
        // Our own header, a feed's header, or a feed whose header was a comment.
        if (fields->size() == 5 && ascii_lower((*fields)[0]) == "sha256") return Skipped{};
        if (take_feed_header(*fields)) return Skipped{};
        if (!last_comment_.empty()) {
          // The current line is already data here, so when the comment proves to be a feed's
          // header the row is parsed at once instead of skipped. If the comment holds our own five
          // columns, the row falls through to parse_csv.
          auto names = split_csv(last_comment_);
          const bool own_header =
              names && names->size() == 5 && ascii_lower((*names)[0]) == "sha256";
          if (names && !own_header && take_feed_header(*names)) return parse_feed_row(*fields);
        }
      }
    }
    // A first line that could not be split also ends up here; parse_csv splits it again and
    // returns the reason.
    return parse_csv(body);
  }
  return parse_hash_signature(body);
}

LineOutcome HashListParser::parse_csv(std::string_view line) {
  auto fields = split_csv(line);
  if (!fields) return Refused{fields.error()};
  if (fields->size() != 5) {
    return Refused{"expected 5 fields (sha256,name,family,category,severity), found " +
                   std::to_string(fields->size())};
  }
  const auto& f = *fields;
  if (auto p = digest_problem(f[0])) return Refused{*p};
  static constexpr const char* kNames[] = {"sha256", "name", "family", "category", "severity"};
  // The digest in field 0 has its own check, so the loop starts at 1. Unlike a feed row, this form
  // has no fallbacks: an empty name, family, category or severity refuses the line.
  for (std::size_t k = 1; k < 5; ++k) {
    if (auto p = text_problem(kNames[k], f[k])) return Refused{*p};
  }
  return make_record(f[0], std::nullopt, Signature{"", f[1], f[2], f[3], f[4]}, source_);
}

LineOutcome HashListParser::parse_hash_signature(std::string_view line) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // A colon at the end leaves start equal to the line's length, which adds an empty last part, so
  // "a:b:" has three parts.
  while (true) {
    const auto colon = line.find(':', start);
    parts.push_back(line.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // hash:size:name, optionally followed by the minimum and maximum engine levels.
  if (parts.size() < 3 || parts.size() > 5) {
    return Refused{"expected sha256:size:name, found " + std::to_string(parts.size()) + " field" +
                   (parts.size() == 1 ? "" : "s")};
  }
  for (std::size_t k = 3; k < parts.size(); ++k) {
    // The engine levels may be empty and are only checked for being digits; their values do not
    // reach the record.
    if (!parts[k].empty() && parts[k].find_first_not_of("0123456789") != std::string_view::npos) {
      return Refused{"field " + std::to_string(k + 1) + " is not an engine level number"};
    }
  }
  const auto digest = strip(parts[0]);
  if (auto p = digest_problem(digest)) return Refused{*p};
  const auto size_text = strip(parts[1]);
  std::optional<std::uint64_t> size;
  if (size_text != "*") {
    // The largest number of 19 digits is below 2^64, so the stoull below cannot overflow. A *
    // leaves the size unset.
    if (size_text.empty() || size_text.size() > 19 ||
        size_text.find_first_not_of("0123456789") != std::string_view::npos) {
      return Refused{"size is neither a whole number nor *"};
    }
    size = std::stoull(std::string(size_text));
  }
  const std::string name(strip(parts[2]));
  if (auto p = text_problem("name", name)) return Refused{*p};
  // Names of the form Platform.Category.Family-Variant give their category and family; other
  // names stand for their own family.
  Signature sig{"", name, name, "malware", "high"};
  const auto d1 = name.find('.');
  const auto d2 = d1 == std::string::npos ? std::string::npos : name.find('.', d1 + 1);
  // Each of the three parts must be non-empty. Win.Trojan.Agent-123 has its dots at 3 and 10,
  // giving the category Trojan and the family Agent; Win..Agent fails because 4 > 4 is false, and
  // keeps the defaults.
  if (d2 != std::string::npos && d1 > 0 && d2 > d1 + 1 && d2 + 1 < name.size()) {
    sig.category = name.substr(d1 + 1, d2 - d1 - 1);
    std::string family = name.substr(d2 + 1);
    family = family.substr(0, family.find('-'));
    // A third part that begins with a hyphen leaves nothing before it, and the full name then
    // stays as the family.
    if (!family.empty()) sig.family = family;
  }
  return make_record(digest, size, std::move(sig), source_);
}

namespace {

enum class LineRead { Line, End, TooLong };

// Reads one line into `line` (without its line break), never more than kMaxLineBytes of it.
LineRead read_line(std::istream& in, std::string& line) {
  // The previous call cut the string to its line's length, so the room has to be restored before
  // each read.
  line.resize(kMaxLineBytes + 2);
  in.getline(line.data(), static_cast<std::streamsize>(line.size()));
  const auto extracted = static_cast<std::size_t>(in.gcount());
  // getline sets the fail bit when the buffer fills before a line break is met; the count tells
  // this from other failures.
  if (in.fail() && !in.eof() && extracted == line.size() - 1) return LineRead::TooLong;
  // A last line without a break is returned as a Line with eof set. The next call then extracts
  // nothing and ends the loop.
  if (extracted == 0 && in.eof()) return LineRead::End;
  // The count includes the line break when there was one.
  line.resize(in.eof() ? extracted : extracted - 1);
  return LineRead::Line;
}

}  // namespace

Result<ImportSummary> import_hash_list(Store& store, std::istream& in, ListFormat format,
                                       const std::string& source, const std::string& default_name,
                                       const std::function<void(std::size_t)>& progress) {
  HashListParser parser(format, source, default_name);
  ImportSummary summary;
  // Records wait here until the stream has ended, so an early return leaves the store untouched.
  // Memory therefore grows with the number of lines taken.
  std::vector<HashRecord> records;
  std::string line;
  std::size_t number = 0;
  for (LineRead read; (read = read_line(in, line)) != LineRead::End;) {
    // Blank and comment lines are counted too, so the numbers reported for refused lines match the
    // file.
    ++number;
    if (read == LineRead::TooLong) {
      return make_error("line " + std::to_string(number) + " of " + source + " is longer than " +
                        std::to_string(kMaxLineBytes) + " bytes; this is not a hash list");
    }
    if (progress && number % 100'000 == 0) progress(number);
    auto outcome = parser.parse_line(line);
    if (auto* r = std::get_if<HashRecord>(&outcome)) {
      records.push_back(std::move(*r));
      ++summary.taken;
    } else if (auto* refused = std::get_if<Refused>(&outcome)) {
      if (summary.refused.size() < kMaxListedRefusals)
        summary.refused.emplace_back(number, std::move(refused->reason));
      ++summary.refused_count;
    } else {
      ++summary.skipped;
    }
  }
  if (in.bad())
    return make_error("reading " + source + " failed after line " + std::to_string(number));
  // With no record taken the store is not called, and counts keeps its initial values.
  if (!records.empty()) {
    auto counts = store.upsert_hashes(records);
    if (!counts) return Error{counts.error()};
    summary.counts = *counts;
  }
  return summary;
}

}  // namespace halvorn::services
