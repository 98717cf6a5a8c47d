#include "archive/archive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>

#include "detection/hashing.h"
#include "halvorn/text.h"

namespace halvorn {

namespace {

constexpr std::size_t kReadBytes = std::size_t{128} * 1024;
// An archive inside an archive is read from memory, since most formats must seek (a zip's
// directory and a 7z's header are at its end) and a member cannot. Larger ones are not opened,
// and are counted as past the unpacking limit; their own digest is still looked up.
constexpr std::size_t kNestedInMemory = std::size_t{32} << 20;
constexpr std::uint64_t kIsoMarkOffset = 32769;  // "CD001" of the first volume descriptor

struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;

// With `stream_only`, compressed data is read as one stream whatever it holds.
Reader new_reader(bool stream_only) {
  Reader a(archive_read_new());
  if (!a) return a;
  archive_read_support_filter_all(a.get());
  if (!stream_only) archive_read_support_format_all(a.get());
  // A lone compressed stream (report.pdf.gz) is read as one member. A file that is neither an
  // archive nor compressed is read by this format too, and is turned away at its first header.
  archive_read_support_format_raw(a.get());
  return a;
}

// A reader opened on the data from its start; null when it cannot be opened.
using Opener = std::function<Reader(bool stream_only)>;

enum class Level {
  kRead,
  kNoArchive,  // neither an archive nor compressed
  // Compressed, and read by a format as holding nothing: a stream that starts with zeros reads
  // as a tar's end marker. Read again as one stream, so its content is not passed over unread.
  kCompressedNothing,
};

bool starts_with(std::string_view head, std::string_view mark, std::size_t at = 0) {
  return head.size() >= at + mark.size() && head.substr(at, mark.size()) == mark;
}

// The one member of a compressed stream is named after the stream: its name without the last
// extension ("report.pdf.gz" -> "report.pdf"), or the name itself.
std::string stream_member_name(std::string_view container) {
  const auto slash = container.rfind('/');
  if (slash != std::string_view::npos) container.remove_prefix(slash + 1);
  const auto dot = container.rfind('.');
  if (dot != std::string_view::npos && dot > 0) container = container.substr(0, dot);
  return std::string(container);
}

std::string entry_name(archive_entry* entry) {
  if (const char* name = archive_entry_pathname(entry)) return name;
  if (const char* name = archive_entry_pathname_utf8(entry)) return name;
  return {};
}

// One archive and the archives inside it share the limits.
struct Walk {
  const ArchiveLimits& limits;
  std::uint64_t byte_limit = 0;
  const CancelToken* cancel = nullptr;
  ArchiveContents& out;
  std::uint64_t unpacked = 0;
  std::uint64_t members = 0;
  bool stopped = false;  // a limit or the cancel token ended the whole walk
  std::vector<char> buffer = std::vector<char>(kReadBytes);

  bool cancelled() const { return cancel != nullptr && cancel->cancelled(); }
};

// Why a member or an archive could not be read: an encrypted archive fails as a damaged one
// does, and says so only here.
void count_failure(Walk& w, archive* a, archive_entry* entry) {
  const bool encrypted = archive_read_has_encrypted_entries(a) > 0 ||
                         (entry != nullptr && archive_entry_is_encrypted(entry) != 0);
  ++(encrypted ? w.out.left_out.encrypted : w.out.left_out.damaged);
}

Level read_level(Walk& w, archive* a, std::string_view container,
                 const std::vector<std::string>& prefix, unsigned depth);

// Opens the data and reads the level; false when it is no archive.
bool read_opened(Walk& w, const Opener& open, std::string_view container,
                 const std::vector<std::string>& prefix, unsigned depth) {
  Level got = Level::kCompressedNothing;
  for (bool stream_only : {false, true}) {
    Reader a = open(stream_only);
    if (!a) {
      ++w.out.left_out.damaged;
      return true;
    }
    got = read_level(w, a.get(), container, prefix, depth);
    if (got != Level::kCompressedNothing) break;
  }
  return got != Level::kNoArchive;
}

Opener memory_opener(std::string_view bytes) {
  return [bytes](bool stream_only) {
    Reader a = new_reader(stream_only);
    if (a && archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
      a.reset();
    }
    return a;
  };
}

// A member that is itself an archive, held in memory, opened one level down.
void read_nested(Walk& w, std::string_view bytes, const std::vector<std::string>& names,
                 unsigned depth) {
  if (depth >= w.limits.max_depth) {
    ++w.out.left_out.too_deep;
    return;
  }
  read_opened(w, memory_opener(bytes), names.back(), names, depth + 1);
}

// Unpacks and hashes the current member. False when the rest of this archive cannot be read.
bool read_member(Walk& w, archive* a, archive_entry* entry, const std::vector<std::string>& names,
                 unsigned depth) {
  Sha256Stream sha;
  std::uint64_t size = 0;
  // Kept while the member may be an archive to open: undecided until its first bytes are in.
  std::string nested;
  bool may_nest = true;
  for (;;) {
    if (w.cancelled()) {
      w.stopped = true;
      return false;
    }
    const la_ssize_t n = archive_read_data(a, w.buffer.data(), w.buffer.size());
    if (n == 0) break;
    if (n == ARCHIVE_WARN) continue;  // a warning about the member; its data goes on
    if (n < 0) {
      count_failure(w, a, entry);
      return n != ARCHIVE_FATAL;
    }
    const auto got = static_cast<std::uint64_t>(n);
    w.unpacked += got;
    if (w.unpacked > w.byte_limit) {
      // Nothing after this is read: what a bomb unpacks is never all made.
      ++w.out.left_out.too_large;
      w.stopped = true;
      return false;
    }
    size += got;
    sha.update(w.buffer.data(), got);
    if (may_nest) {
      nested.append(w.buffer.data(), got);
      if (nested.size() >= kArchiveHeadBytes &&
          !looks_like_archive(std::string_view(nested).substr(0, kArchiveHeadBytes))) {
        may_nest = false;
        std::string().swap(nested);
      } else if (nested.size() > kNestedInMemory) {
        may_nest = false;
        std::string().swap(nested);
        ++w.out.left_out.too_large;  // its members: it is too large to open here
      }
    }
  }
  auto digest = sha.finish();
  if (!digest) {
    ++w.out.left_out.damaged;
    return true;
  }
  w.out.members.push_back(ArchiveMember{names, std::move(*digest), size});
  if (may_nest && looks_like_archive(nested)) read_nested(w, nested, names, depth);
  return !w.stopped;
}

// Reads every member of the archive `a`, whose first header is not yet read.
Level read_level(Walk& w, archive* a, std::string_view container,
                 const std::vector<std::string>& prefix, unsigned depth) {
  bool first = true;
  for (;;) {
    if (w.cancelled()) {
      w.stopped = true;
      return Level::kRead;
    }
    if (w.members >= w.limits.max_members &&
        static_cast<std::uint64_t>(archive_filter_bytes(a, 0)) > w.byte_limit) {
      // Counting what is past the member limit costs reading its headers; no further than the
      // unpacking limit reaches.
      ++w.out.left_out.too_many;
      w.stopped = true;
      return Level::kRead;
    }
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) {
      return first && archive_filter_count(a) > 1 ? Level::kCompressedNothing : Level::kRead;
    }
    if (r < ARCHIVE_WARN) {
      count_failure(w, a, nullptr);
      return Level::kRead;
    }
    const bool stream = archive_format(a) == ARCHIVE_FORMAT_RAW;
    if (first && stream && archive_filter_count(a) <= 1) return Level::kNoArchive;
    first = false;
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    // A hard link in a tar holds no data: it names a member already read.
    if (archive_entry_hardlink(entry) != nullptr && archive_entry_size(entry) == 0) continue;
    if (w.members >= w.limits.max_members) {
      ++w.out.left_out.too_many;
      continue;
    }
    ++w.members;
    if (archive_entry_is_data_encrypted(entry) != 0) {
      ++w.out.left_out.encrypted;
      continue;
    }
    std::vector<std::string> names = prefix;
    names.push_back(stream ? stream_member_name(container) : entry_name(entry));
    if (!read_member(w, a, entry, names, depth)) return Level::kRead;
  }
}

ArchiveContents read_with(const Opener& open, std::string_view name, std::uint64_t size,
                          const ArchiveLimits& limits, const CancelToken* cancel) {
  ArchiveContents out;
  out.opened = true;
  const std::uint64_t by_ratio = std::max(
      limits.ratio_floor_bytes, size > UINT64_MAX / std::max<std::uint64_t>(limits.max_ratio, 1)
                                    ? UINT64_MAX
                                    : size * limits.max_ratio);
  Walk w{limits, std::min(limits.max_unpacked_bytes, by_ratio), cancel, out};
  if (!read_opened(w, open, name, {}, 1)) return ArchiveContents{};
  return out;
}

}  // namespace

std::vector<std::string> archive_not_checked_sentences(const ArchiveNotChecked& left_out) {
  const std::array<std::pair<std::uint64_t, const char*>, 5> reasons{{
      {left_out.encrypted, "encrypted"},
      {left_out.damaged, "damaged archive"},
      {left_out.too_large, "too large to unpack"},
      {left_out.too_many, "too many members"},
      {left_out.too_deep, "archives nested too deeply"},
  }};
  std::vector<std::string> out;
  for (const auto& [count, reason] : reasons) {
    if (count == 0) continue;
    out.push_back(std::to_string(count) + (count == 1 ? " archive member" : " archive members") +
                  " not checked: " + reason);
  }
  return out;
}

std::string member_path_text(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += " \xE2\x80\xBA ";  // U+203A
    out += lossy_utf8(name);
  }
  return out;
}

std::string path_with_member(std::string_view archive_path_text, std::string_view member_text) {
  std::string out(archive_path_text);
  if (!member_text.empty()) {
    out += " \xE2\x80\xBA ";
    out += member_text;
  }
  return out;
}

bool looks_like_archive(std::string_view head) {
  using namespace std::string_view_literals;
  static constexpr std::array kMarks{
      "PK\x03\x04"sv,          // zip
      "PK\x05\x06"sv,          // zip without members
      "PK\x07\x08"sv,          // zip split or spanned
      "7z\xBC\xAF\x27\x1C"sv,  // 7z
      "Rar!\x1A\x07"sv,        // rar
      "\x1F\x8B\x08"sv,        // gzip
      "\xFD"
      "7zXZ\x00"sv,              // xz
      "\x28\xB5\x2F\xFD"sv,      // zstd
      "\x04\x22\x4D\x18"sv,      // lz4
      "MSCF\x00\x00\x00\x00"sv,  // cab
      "!<arch>\n"sv,             // ar (a .deb)
      "070701"sv,
      "070702"sv,
      "070707"sv,  // cpio
      "xar!"sv,
  };
  for (std::string_view mark : kMarks) {
    if (starts_with(head, mark)) return true;
  }
  // bzip2: "BZh", the block size, then the first block's mark.
  if (head.size() >= 10 && starts_with(head, "BZh") && head[3] >= '1' && head[3] <= '9' &&
      head.substr(4, 6) == "\x31\x41\x59\x26\x53\x59"sv) {
    return true;
  }
  return starts_with(head, "ustar", 257);  // tar
}

bool looks_like_archive_fd(int fd) {
  std::array<char, kArchiveHeadBytes> head{};
  const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  if (n <= 0) return false;
  if (looks_like_archive(std::string_view(head.data(), static_cast<std::size_t>(n)))) return true;
  std::array<char, 5> iso{};
  return ::pread(fd, iso.data(), iso.size(), kIsoMarkOffset) == 5 &&
         std::string_view(iso.data(), iso.size()) == "CD001";
}

ArchiveContents read_archive_fd(int fd, std::string_view name, std::uint64_t file_size,
                                const ArchiveLimits& limits, const CancelToken* cancel) {
  if (!looks_like_archive_fd(fd)) return {};
  const Opener open = [fd](bool stream_only) {
    Reader a = new_reader(stream_only);
    if (a && (::lseek(fd, 0, SEEK_SET) != 0 ||
              archive_read_open_fd(a.get(), fd, kReadBytes) != ARCHIVE_OK)) {
      a.reset();
    }
    return a;
  };
  return read_with(open, name, file_size, limits, cancel);
}

ArchiveContents read_archive_bytes(std::string_view bytes, std::string_view name,
                                   const ArchiveLimits& limits, const CancelToken* cancel) {
  if (!looks_like_archive(bytes.substr(0, kArchiveHeadBytes))) return {};
  return read_with(memory_opener(bytes), name, bytes.size(), limits, cancel);
}

}  // namespace halvorn
