#pragma once
// Reading hash lists into records: our own CSV of sha256,name,family,category,severity; the CSV
// exports public malware feeds publish (any columns, the SHA-256 one found by its header, the
// detection name from a signature or family column, the header possibly written as a comment);
// plain lists of SHA-256 digests, one a line, named as the operator says; and the widely used
// sha256:size:name hash-signature lines. Parsing is line by line so a list of any length
// streams through; every line is either taken, refused with a reason, or skipped (blank lines,
// comments, headers).

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <halvorn/result.h>

#include "store.h"

namespace halvorn::services {

enum class ListFormat { Auto, Csv, HashSignature, Sha256List };

std::optional<ListFormat> parse_list_format(std::string_view name);

struct Refused {
  std::string reason;
};
struct Skipped {};
using LineOutcome = std::variant<HashRecord, Refused, Skipped>;

class HashListParser {
 public:
  // `source` names the list in each record (the file's name); `default_name` names the
  // detections of lines that carry no name (plain lists, feeds without a name column).
  HashListParser(ListFormat format, std::string source, std::string default_name = {});
  LineOutcome parse_line(std::string_view line);
  // The format in use once the first meaningful line decided it (Auto until then).
  ListFormat format() const { return format_; }

 private:
  LineOutcome parse_csv(std::string_view line);
  LineOutcome parse_feed_row(const std::vector<std::string>& fields);
  LineOutcome parse_plain(std::string_view line);
  // Takes the header's column names when they name a SHA-256 column.
  bool take_feed_header(const std::vector<std::string>& names);
  LineOutcome parse_hash_signature(std::string_view line);

  ListFormat format_;
  std::string source_;
  std::string default_name_;
  bool first_line_ = true;
  std::string last_comment_;  // feeds often write their header as a comment
  // A feed's columns, once its header was read.
  std::optional<std::size_t> sha_col_, name_col_, family_col_;
  bool seen_meaningful_ = false;
};

// A list is refused whole (nothing stored) when a line is longer than this: no feed's line is.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} * 1024;
// Refused lines are all counted; this many are kept with their reasons.
inline constexpr std::size_t kMaxListedRefusals = 100;

struct ImportSummary {
  std::size_t taken = 0;
  std::size_t skipped = 0;
  std::size_t refused_count = 0;
  UpsertCounts counts;  // what the taken lines did to the database
  std::vector<std::pair<std::size_t, std::string>> refused;  // line number, reason (the first)
};

// Parses the whole stream and stores what was taken in one transaction (nothing is stored when
// the stream cannot be read to its end, a line is longer than kMaxLineBytes, or the database
// refuses).
// `progress` (optional) hears the number of lines read now and then.
Result<ImportSummary> import_hash_list(Store& store, std::istream& in, ListFormat format,
                                       const std::string& source,
                                       const std::string& default_name = {},
                                       const std::function<void(std::size_t)>& progress = {});

inline constexpr std::size_t kMaxFieldBytes = 1024;

}  // namespace halvorn::services
