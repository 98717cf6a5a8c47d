#pragma once
// Low-level file moves for the quarantine commands. Every function returns 0 on success or the
// errno of the step that failed, so callers can print the exact OS error text. The *_at forms
// work inside folders held open, so a folder swapped for a link half-way cannot redirect them.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvorn::qfs {

namespace fs = std::filesystem;

// Owns a file descriptor so every return path closes it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();
  // Closes and reports the close's own failure (a delayed write error shows up here).
  int close_checked();

 private:
  int fd_;
};

// lstat that refuses paths with an embedded NUL (which the C call would silently cut short).
int lstat_path(const fs::path& path, struct stat* st);
// stat (following links), same NUL rule.
int stat_path(const fs::path& path, struct stat* st);

// Renames without ever replacing an existing target (EEXIST instead).
int rename_no_replace(const fs::path& from, const fs::path& to);
int rename_no_replace_at(int from_dir, const std::string& from, int to_dir, const std::string& to);

// Opens `name` in `dir` for reading without following a link or blocking on a FIFO, and takes
// its status: ELOOP for a link, EISDIR for a folder, ENOTSUP for anything else that is not a
// regular file.
int open_regular_no_follow(int dir, const std::string& name, Fd* out, struct stat* st);

// Copies the whole content of the regular file `in` into the new file `to` in `to_dir`
// (never replacing one) with the permission bits `mode` and `st`'s times, flushed to disk with
// the folder entry. A failure removes the partial copy.
int copy_into_new_file(int in, const struct stat& st, int to_dir, const std::string& to,
                       mode_t mode);

// True when `name` in `dir` is, without following a link, the file `st` describes.
bool same_file_at(int dir, const std::string& name, const struct stat& st);

// Creates a folder and its missing parents; an existing folder is fine.
int create_folders(const fs::path& path);

// The folder's path with every link and "."/".." resolved.
int real_folder(const std::string& folder, std::string* real);

// Opens the absolute, link-free folder `real` one component at a time without following any
// link: a component that is a link fails with ELOOP, one that is no folder with ENOTDIR, and
// ".." with EINVAL. With `create`, missing components are made. The descriptor only serves as the
// folder argument of *at calls.
int open_folder_no_links(const std::string& real, bool create, Fd* out);

// The final name component of a path: trailing separators and "." pieces are ignored; nullopt
// for the root, ".", a path ending in ".." and the empty path.
std::optional<std::string> final_component(std::string_view path);

// Splits a path into the folder that holds its final component and that component; nullopt
// where final_component has none. A bare name lies in ".".
std::optional<std::pair<std::string, std::string>> split_folder_and_name(std::string_view path);

}  // namespace halvorn::qfs
