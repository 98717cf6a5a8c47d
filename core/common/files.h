#pragma once
// Small file-system primitives shared by the settings file, the login item, the quarantine's
// copy fall-back, the log lines and the digest cache's key.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace halvorn {

// Writes every byte, retrying interrupted and short writes. Returns 0 or the errno.
int write_all(int fd, std::string_view bytes);

// Replaces `target` with `bytes` so that a crash or a full disk leaves either the old file or
// the new one, never a truncated one: a fresh temporary file beside it is written, flushed and
// renamed over it, then the folder is flushed. On failure the temporary file is removed and the
// old file stays. Returns 0 or the errno of the failed step.
int replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                            mode_t mode);

// The same for a file that must not exist yet: where one is already there (another process made
// it first) nothing is written and the result is EEXIST, so the two never replace each other's.
int create_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                           mode_t mode);

}  // namespace halvorn
