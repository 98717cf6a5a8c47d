#pragma once
// Looking inside archives and compressed files: every member is hashed as it is unpacked, in
// memory, and never written anywhere. Archives inside archives are opened too, to a depth.
//
// A member's name is text to show, never a path: "../../etc/passwd" or bytes that are not UTF-8
// are kept as they are, shown in their lossy form, and no file is ever made from them.
//
// What the reader could not check is always counted with its reason, so that a scan never
// calls an archive clean when part of it was left unread: encrypted members, damaged archives,
// and what went past the limits that keep a small archive that unpacks to gigabytes (a bomb)
// from costing more than an ordinary file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvorn/scan.h"

namespace halvorn {

struct ArchiveLimits {
  // Bytes unpacked from one archive, nested archives included, at most the least of these two.
  std::uint64_t max_unpacked_bytes = std::uint64_t{1} << 30;
  std::uint64_t max_ratio = 100;  // times the archive's own size
  // The ratio never lowers the limit below this: a few kilobytes of zipped text that unpack to
  // a few megabytes are ordinary, not a bomb.
  std::uint64_t ratio_floor_bytes = std::uint64_t{16} << 20;
  std::uint64_t max_members = 10000;  // files in one archive, nested archives' files included
  unsigned max_depth = 3;             // the archive itself is level 1
};

struct ArchiveMember {
  // The names from the outer archive in: {"inner.zip", "tools/setup.exe"} for a file in an
  // archive inside the archive. Each as the archive holds it (any bytes).
  std::vector<std::string> names;
  std::string sha256;  // lower-case hex
  std::uint64_t size = 0;
};

// The names as the user sees them: each in lossy UTF-8, joined by " › ".
std::string member_path_text(const std::vector<std::string>& names);
// The archive's path and the member's: "bundle.zip › tools/setup.exe".
std::string path_with_member(std::string_view archive_path_text, std::string_view member_text);

struct ArchiveContents {
  bool opened = false;  // the file was an archive or compressed stream and was looked into
  std::vector<ArchiveMember> members;  // regular files, in archive order
  ArchiveNotChecked left_out;
};

// Whether the first bytes of a file (`head`, up to kArchiveHeadBytes) mark a format this reader
// opens. Plain files are turned away here without the cost of setting up a reader.
inline constexpr std::size_t kArchiveHeadBytes = 264;
bool looks_like_archive(std::string_view head);

// The same for the file open at `fd` (an iso's mark lies further in); its offset is kept.
bool looks_like_archive_fd(int fd);

// Reads the archive open at `fd` (a regular file of `file_size` bytes, read from its start;
// the offset is moved). `name` is the file's name, for a compressed stream's one member
// ("report.pdf.gz" holds "report.pdf"). A file that is no archive comes back not opened.
ArchiveContents read_archive_fd(int fd, std::string_view name, std::uint64_t file_size,
                                const ArchiveLimits& limits, const CancelToken* cancel = nullptr);

// The same for an archive held in memory.
ArchiveContents read_archive_bytes(std::string_view bytes, std::string_view name,
                                   const ArchiveLimits& limits,
                                   const CancelToken* cancel = nullptr);

}  // namespace halvorn
