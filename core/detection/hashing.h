#pragma once
// Reading a file into its digest, and the test-file rule that stands in for a lookup.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace halvorn {

// 64 lower-case hex characters, or nullopt when the file could not be read to its end. Reads
// regular files only, 8 KiB at a time.
std::optional<std::string> sha256_of_file(const std::filesystem::path& path);

// What a walk or a watcher saw at a path before the file is read (links not followed). A read
// given one takes that very file or none: a file swapped for a link, for another file, or
// reached through a folder swapped for a link since it was seen is not read in its place.
struct SeenFile {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // A path the user named (a scan's root) may itself be a link: it was followed when seen, and
  // is followed again when read.
  bool through_link = false;

  static SeenFile of(const struct stat& st, bool through_link = false);
  bool is(const struct stat& st) const;
};

enum class LinkRule { kFollow, kRefuse };

// The open that hashing uses (read-only, non-blocking, close-on-exec): a descriptor or -1.
// kRefuse fails (ELOOP) when the path's last component is a link.
int open_for_hashing(const std::filesystem::path& path, LinkRule links = LinkRule::kFollow);

// A SHA-256 digest fed in pieces (a stream that is never whole in memory, such as an archive's
// member as it is unpacked). After a failure every later call fails too.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  bool update(const void* data, std::size_t size);
  // 64 lower-case hex characters; nullopt after a failure. Ends the stream.
  std::optional<std::string> finish();

 private:
  ::evp_md_ctx_st* ctx_ = nullptr;
  bool ok_ = false;
};

// Digest of what is left to read from `fd`, read `buffer_bytes` at a time; nullopt when a
// read fails.
std::optional<std::string> sha256_of_fd(int fd, std::size_t buffer_bytes);

// "halvorn-test.bin" / "halvorn_test.bin" after full Unicode lower-casing of the file name.
bool is_test_filename(const std::filesystem::path& path);

inline constexpr const char* kTestFileDetectionName = "Halvorn.Test.FileNameRule";

}  // namespace halvorn
