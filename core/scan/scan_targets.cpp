/*
 * Walks folder trees with an explicit stack of open directories and sorts what it meets into
 * taken, left out by a limit, excluded or unreadable. collect_root and walk_root run the same
 * Walker over one root: the first lists the files in a Collection, the second hands them to a sink
 * and leaves only the counts there. The Collection is added to and not reset, so roots walked into
 * the same one share a single file limit through its `taken` count. collect_user_folders builds on
 * this to spread one limit over several folders.
 */
#include "scan/scan_targets.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "common/paths.h"
#include "halvorn/log.h"

namespace halvorn {

namespace fs = std::filesystem;

namespace {

// closedir also closes the descriptor that fdopendir took over, so popping an OpenDir off the
// stack releases both.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// An open directory of the walk and the level of that directory (the root itself is 0).
struct OpenDir {
  DirPtr dir;
  fs::path path;
  std::uint64_t level;
};

// kOther covers links, pipes, sockets and devices; kGone is an entry that could not be examined.
// The walk passes over both without counting them.
enum class EntryType { kFile, kDir, kOther, kGone };

// Uses the type from the listing when there is one, which saves a system call per entry. A link
// lands in kOther on either route, and that keeps the walk from following links below the root.
EntryType entry_type(int parent_fd, const dirent& e) {
  switch (e.d_type) {
    case DT_REG:
      return EntryType::kFile;
    case DT_DIR:
      return EntryType::kDir;
    case DT_UNKNOWN:
      break;
    default:
      return EntryType::kOther;
  }
  // Some file systems leave the type out of the listing; ask without following links.
  struct stat st {};
  if (::fstatat(parent_fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryType::kGone;
  if (S_ISREG(st.st_mode)) return EntryType::kFile;
  if (S_ISDIR(st.st_mode)) return EntryType::kDir;
  return EntryType::kOther;
}

// Keeps references to the limits, globs and Collection, and bare pointers to the sink and token,
// so it must not outlive the call that supplied them.
class Walker {
 public:
  Walker(const WalkLimits& limits, const std::vector<std::string>& globs, bool count_left_out,
         Collection& out, const FileSink* sink, const CancelToken* cancel)
      : limits_(limits),
        globs_(globs),
        counting_(count_left_out),
        out_(out),
        sink_(sink),
        cancel_(cancel) {}

  // Entries directly in the root are level 1. With max_depth 1, the root's own files are taken,
  // while a subfolder at level 1 would hold files of level 2, so it is opened only when left-out
  // files are being counted.
  void walk(const fs::path& root) {
    if (stopped()) return;
    if (!globs_.empty() && excluded_by(globs_, root)) {
      ++out_.excluded;
      return;
    }
    // The root may be a link: the user (or the folder rules) named it.
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
      out_.unreadable.push_back(root);
      return;
    }
    // A root that is itself a file counts as level 1, so max_depth 0 leaves it out.
    if (S_ISREG(st.st_mode)) {
      take_file(root, 1, &st);
      return;
    }
    if (!S_ISDIR(st.st_mode)) return;
    DirPtr root_dir(::opendir(root.c_str()));
    if (!root_dir) {
      out_.unreadable.push_back(root);
      return;
    }
    // With max_depth 0 nothing in the folder can be taken, so reading it serves only the count.
    if (!within_depth(1) && !counting_) return;

    std::vector<OpenDir> stack;
    stack.push_back(OpenDir{std::move(root_dir), root, 0});
    while (!stack.empty()) {
      if (stopped()) return;
      OpenDir& top = stack.back();
      const dirent* e = ::readdir(top.dir.get());
      if (e == nullptr) {  // end of listing, or a listing that failed part way
        stack.pop_back();
        continue;
      }
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;

      const int parent_fd = ::dirfd(top.dir.get());
      const std::uint64_t level = top.level + 1;
      fs::path path = top.path / e->d_name;
      // Tested before the type is known: an excluded folder adds one to the count and nothing
      // below it is visited.
      if (!globs_.empty() && excluded_by(globs_, path)) {
        ++out_.excluded;
        continue;
      }
      const EntryType type = entry_type(parent_fd, *e);
      if (type == EntryType::kFile) {
        take_file(path, level, nullptr, parent_fd, e->d_name);
      } else if (type == EntryType::kDir && (within_depth(level + 1) || counting_)) {
        // O_NOFOLLOW: a directory swapped for a link after the listing is not followed either.
        const int fd =
            ::openat(parent_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR* sub = fd < 0 ? nullptr : ::fdopendir(fd);
        if (sub == nullptr) {  // unreadable: skipped, siblings go on
          // fdopendir owns the descriptor only when it succeeds; after a failure it must be closed
          // here or it leaks.
          if (fd >= 0) ::close(fd);
          // A folder beyond the depth limit was opened just for counting, so failing to open it is
          // not reported.
          if (within_depth(level + 1)) out_.unreadable.push_back(std::move(path));
          continue;
        }
        stack.push_back(OpenDir{DirPtr(sub), std::move(path), level});  // `top` is stale now
      }
    }
  }

 private:
  // Compares `taken` and not the list's length, because the list stays empty when a sink receives
  // the files.
  bool full() const { return limits_.max_files && out_.taken >= *limits_.max_files; }
  bool within_depth(std::uint64_t level) const {
    return !limits_.max_depth || level <= *limits_.max_depth;
  }
  // Without counting, a full list ends the whole collection.
  bool stopped() const {
    if (cancel_ != nullptr && cancel_->cancelled()) return true;
    return !counting_ && full();
  }

  // Either `known` or both `parent_fd` and `name` must be given. The checks run in the order
  // depth, size, count. When counting with max_files 2 and max_file_bytes 100, sizes 50, 200, 70,
  // 80 end as taken, over_size, taken, past_count.
  void take_file(const fs::path& path, std::uint64_t level, const struct stat* known,
                 int parent_fd = -1, const char* name = nullptr) {
    if (!within_depth(level)) {
      ++out_.not_checked.past_depth;
      return;
    }
    struct stat st {};
    bool have = known != nullptr;
    if (have) {
      st = *known;
    } else {
      have = ::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      // Swapped for a link, a folder or a pipe since the listing: passed over like one.
      if (have && !S_ISREG(st.st_mode)) return;
    }
    // Too large is said first: such a file would not be checked whatever the count.
    if (limits_.max_file_bytes) {
      if (!have) return;  // vanished or unreadable: not counted
      if (static_cast<std::uint64_t>(st.st_size) > *limits_.max_file_bytes) {
        ++out_.not_checked.over_size;
        return;
      }
    }
    if (full()) {
      ++out_.not_checked.past_count;
      return;
    }
    ++out_.taken;
    // A file whose fstatat failed gets this far only without a size limit; it is still taken, with
    // size 0 and no SeenFile.
    const std::uint64_t size = have ? static_cast<std::uint64_t>(st.st_size) : 0;
    // The read later takes this very file: only a root the user named was reached by a link.
    std::optional<SeenFile> seen;
    if (have) seen = SeenFile::of(st, known != nullptr);
    if (sink_ != nullptr) {
      (*sink_)(path, size, seen);
      return;
    }
    // The three lists grow together, since an index into one must mean the same file in the
    // others.
    out_.files.push_back(path);
    out_.sizes.push_back(size);
    out_.seen.push_back(seen);
  }

  const WalkLimits& limits_;
  const std::vector<std::string>& globs_;
  bool counting_;
  Collection& out_;
  const FileSink* sink_;
  const CancelToken* cancel_;
};

// For the log line: a limit of 500 gives "Some(500)", an unset one "None".
std::string limit_text(std::optional<std::uint64_t> limit) {
  return limit ? "Some(" + std::to_string(*limit) + ")" : "None";
}

}  // namespace

bool excluded_by(const std::vector<std::string>& globs, const fs::path& path) {
  for (const std::string& g : globs) {
    const bool whole_path = g.find('/') != std::string::npos;
    const std::string subject = whole_path ? path.native() : path.filename().native();
    if (::fnmatch(g.c_str(), subject.c_str(), 0) == 0) return true;
  }
  return false;
}

void collect_root(const fs::path& root, const WalkLimits& limits,
                  const std::vector<std::string>& exclude_globs, bool count_left_out,
                  Collection& out, const CancelToken* cancel) {
  Walker(limits, exclude_globs, count_left_out, out, nullptr, cancel).walk(root);
}

void walk_root(const fs::path& root, const WalkLimits& limits,
               const std::vector<std::string>& exclude_globs, bool count_left_out, Collection& out,
               const FileSink& sink, const CancelToken* cancel) {
  Walker(limits, exclude_globs, count_left_out, out, &sink, cancel).walk(root);
}

// A true result means "go on", not "added": files too large or not readable by stat also return
// true. A file of exactly `limit_bytes` is kept. Unlike the walk below a root, stat follows links
// here, and without a size limit the path is added without touching the disk.
bool try_add_path(std::vector<fs::path>& list, fs::path path, std::uint64_t max_files,
                  std::optional<std::uint64_t> limit_bytes, std::uint64_t& skipped_too_big) {
  if (list.size() >= max_files) return false;
  if (!limit_bytes) {
    list.push_back(std::move(path));
    return true;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return true;  // vanished or unreadable: not counted
  if (static_cast<std::uint64_t>(st.st_size) <= *limit_bytes) {
    list.push_back(std::move(path));
  } else {
    ++skipped_too_big;
  }
  return true;
}

// The folders' order decides who gets the room: with max_files 300 and 250 files taken from
// Downloads, Documents can add at most 50. If that fills the list, Desktop is walked only when
// `count_left_out` is set.
Collection collect_user_folders(std::uint64_t depth, std::uint64_t max_files, bool include_docs,
                                bool include_desktop, std::optional<std::uint64_t> limit_bytes,
                                bool count_left_out, const CancelToken* cancel) {
  Collection out;
  const WalkLimits limits{depth, max_files, limit_bytes};
  const std::vector<std::string> no_globs;
  const auto walk = [&](UserFolder folder) {
    const auto dir = user_folder(folder);
    if (!dir) return;
    if (!count_left_out && out.taken >= max_files) return;
    collect_root(*dir, limits, no_globs, count_left_out, out, cancel);
  };
  walk(UserFolder::kDownloads);
  if (include_docs) walk(UserFolder::kDocuments);
  if (include_desktop) walk(UserFolder::kDesktop);
  // A missing user folder is no problem worth reporting in these scans.
  out.unreadable.clear();

  log_out("[SCAN] collect_paths depth=" + std::to_string(depth) + " max_files=" +
          std::to_string(max_files) + " include_docs=" + (include_docs ? "true" : "false") +
          " include_desktop=" + (include_desktop ? "true" : "false") + " limit_bytes=" +
          limit_text(limit_bytes) + " -> kept=" + std::to_string(out.files.size()) +
          " skipped_too_big=" + std::to_string(out.not_checked.over_size));
  return out;
}

std::vector<fs::path> collect_paths(std::uint64_t depth, std::uint64_t max_files, bool include_docs,
                                    bool include_desktop,
                                    std::optional<std::uint64_t> limit_bytes) {
  // Passes false for counting, so the walk ends once the list is full.
  return collect_user_folders(depth, max_files, include_docs, include_desktop, limit_bytes, false)
      .files.to_vector();
}

}  // namespace halvorn
