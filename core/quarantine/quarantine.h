#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "halvorn/commands.h"
#include "halvorn/result.h"
#include "quarantine/restore_items.h"

namespace halvorn {

// <config dir or home or .>/HalvornAntivirus/Quarantine; never touches the disk.
std::filesystem::path quarantine_root();

// Success, or the error "Invalid quarantine file name": one name, no "/", no NUL, not "." or "..".
Status validate_quarantine_name(const std::string& name);

// The final component of a former path, or "unknown" when it has none, as UTF-8 text (bytes
// that are not UTF-8 become U+FFFD; the index keeps the exact bytes).
std::string quarantine_name_of(const std::filesystem::path& former_path);

// The n-th candidate quarantine name for `name`: n = 1 is the name itself, then
// "report (2).pdf", "report (3).pdf", ...; shortened to fit the file-name limit.
std::string numbered_quarantine_name(const std::string& name, int n);

// What quarantine_files did with one given path.
struct QuarantineOutcome {
  enum class Kind { kMoved, kMissing, kSkipped, kFailed, kNotAttempted };
  std::string path;  // as given
  Kind kind = Kind::kNotAttempted;
  std::string quarantine_name;  // kMoved
  std::string text;             // kSkipped: the reason; kFailed: the error
  bool operator==(const QuarantineOutcome&) const = default;
};

OrderedJson to_json(const std::vector<QuarantineOutcome>& outcomes);

// One outcome per path, in order. A failure that stops the call is that entry's kFailed and the
// later entries are kNotAttempted. The only error is a quarantine folder that cannot be made
// for an empty list (there is no entry to carry it). `detection_names` is empty or one per path.
Result<std::vector<QuarantineOutcome>> quarantine_files(
    const std::vector<std::string>& paths, const std::vector<std::string>& detection_names = {});
Status restore_from_quarantine(const std::vector<RestoreItem>& items);
Status delete_quarantine_files(const std::vector<std::string>& file_names);
Status delete_files(const std::vector<std::string>& paths);

// What the core knows of a quarantined file: the SHA-256 it recorded (else the digest of the
// file itself) and the original path as text (empty without a record). An error when the name is
// invalid or no such file is in quarantine.
struct QuarantinedFile {
  std::string sha256;
  std::string original_path;
};
Result<QuarantinedFile> quarantined_file(const std::string& name);

void register_quarantine_commands(CommandTable& table);

}  // namespace halvorn
