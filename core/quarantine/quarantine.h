#pragma once
// Moving threats into the quarantine folder, back out, and deleting them. The commands act only
// on what the record of detections holds: a threat is named by its record id, or by its path
// (exact bytes, or the text the page was shown), and must still hold the content that was
// detected; a quarantined file is named by its id or its name in the folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "halvorn/app.h"
#include "halvorn/commands.h"
#include "halvorn/result.h"
#include "quarantine/restore_items.h"
#include "record/record.h"

namespace halvorn {

// <config dir or home or .>/HalvornAntivirus/Quarantine; never touches the disk.
std::filesystem::path quarantine_root();

// Success, or the error "Invalid quarantine file name": one name, no "/", no NUL, not "." or "..".
Status validate_quarantine_name(const std::string& name);

// The final component of a former path, or "unknown" when it has none, as UTF-8 text (bytes
// that are not UTF-8 become U+FFFD; the record keeps the exact bytes).
std::string quarantine_name_of(const std::filesystem::path& former_path);

// The n-th candidate quarantine name for `name`: n = 1 is the name itself, then
// "report (2).pdf", "report (3).pdf", ...; shortened to fit the file-name limit.
std::string numbered_quarantine_name(const std::string& name, int n);

// A file as the page names it: a record id, or a path.
struct FileRef {
  std::optional<std::int64_t> id;
  std::string path;  // when there is no id
  bool operator==(const FileRef&) const = default;
};

// What quarantine_files or delete_files did with one file named.
struct QuarantineOutcome {
  enum class Kind { kMoved, kDeleted, kMissing, kSkipped, kRefused, kFailed, kNotAttempted };
  std::string path;                // as given; for an id, the recorded path's text
  std::optional<std::int64_t> id;  // the detection acted on (or named)
  Kind kind = Kind::kNotAttempted;
  std::string quarantine_name;  // kMoved
  std::string text;             // kSkipped, kRefused: the reason; kFailed: the error
  bool operator==(const QuarantineOutcome&) const = default;
};

OrderedJson to_json(const std::vector<QuarantineOutcome>& outcomes);

// One outcome per file named, in order. Only open detections move, and only while the file still
// holds the content that was detected; anything else is refused with its reason. A failure that
// stops the call is that entry's kFailed and the later entries are kNotAttempted. The only error
// is a quarantine folder that cannot be made for an empty list.
Result<std::vector<QuarantineOutcome>> quarantine_files(DetectionRecord& record,
                                                        const std::vector<FileRef>& files);

// Deletes for good: an open detection's file (moved into the quarantine folder first, by the
// same checked move, then removed there) or a quarantined detection's copy. Outcomes as above.
Result<std::vector<QuarantineOutcome>> delete_files(DetectionRecord& record,
                                                    const std::vector<FileRef>& files);

// Items name files in the quarantine folder; a recorded file goes back to its recorded path
// whatever the item says.
Status restore_from_quarantine(DetectionRecord& record, const std::vector<RestoreItem>& items);
Status restore_from_quarantine(DetectionRecord& record, const std::vector<std::int64_t>& ids);
Status delete_quarantine_files(DetectionRecord& record, const std::vector<std::string>& file_names);
Status delete_quarantine_files(DetectionRecord& record, const std::vector<std::int64_t>& ids);

// A file in the quarantine folder, as list_quarantine reports it.
struct QuarantineListing {
  std::string name;                // in the quarantine folder
  std::optional<std::int64_t> id;  // nothing for a file the record does not know
  std::string original_path;       // exact bytes; empty without a record
  std::string sha256;
  std::string detection_name;
  std::string source;  // the detection's source name
  std::string detected_at;
  std::string quarantined_at;
};

// Recorded files first (oldest first), then files in the folder that no record names.
std::vector<QuarantineListing> list_quarantine(DetectionRecord& record);
OrderedJson to_json(const std::vector<QuarantineListing>& listings);

// What the core recorded of a quarantined file: its SHA-256 (for a file without a record, the
// digest of the file in the quarantine folder) and the original path as text (empty without a
// record). An error when the name is invalid or no such file is in quarantine.
struct QuarantinedFile {
  std::optional<std::int64_t> id;
  std::string sha256;
  std::string original_path;
  std::string detection_name;
};
Result<QuarantinedFile> quarantined_file(DetectionRecord& record, const std::string& name);

// quarantine_files, delete_files, restore_from_quarantine, delete_quarantine_files and
// list_quarantine, on the handle's record. Takes in an earlier version's quarantine index.
void register_quarantine_commands(CommandTable& table, const AppHandle& app);

}  // namespace halvorn
