#include "detection/hashing.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <vector>

#include "common/closing_fd.h"
#include "halvorn/text.h"

namespace halvorn {

namespace {

constexpr std::size_t kBufferSize = 8192;

}  // namespace

SeenFile SeenFile::of(const struct stat& st, bool through_link) {
  return SeenFile{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  through_link};
}

bool SeenFile::is(const struct stat& st) const {
  return device == static_cast<std::uint64_t>(st.st_dev) &&
         inode == static_cast<std::uint64_t>(st.st_ino);
}

int open_for_hashing(const std::filesystem::path& path, LinkRule links) {
  // O_NONBLOCK so that a FIFO without a writer cannot hold the open forever; the caller reads
  // only after fstat says it is a regular file (a FIFO, or a device such as /dev/zero reached
  // through a link, could block or never end).
  const int no_follow = links == LinkRule::kRefuse ? O_NOFOLLOW : 0;
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | no_follow);
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
}

Sha256Stream::~Sha256Stream() {
  EVP_MD_CTX_free(ctx_);
}

bool Sha256Stream::update(const void* data, std::size_t size) {
  ok_ = ok_ && EVP_DigestUpdate(ctx_, data, size) == 1;
  return ok_;
}

std::optional<std::string> Sha256Stream::finish() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int len = 0;
  ok_ = ok_ && EVP_DigestFinal_ex(ctx_, digest.data(), &len) == 1;
  if (!ok_) return std::nullopt;
  ok_ = false;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(static_cast<std::size_t>(len) * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

std::optional<std::string> sha256_of_fd(int fd, std::size_t buffer_bytes) {
  Sha256Stream sha;
  std::vector<unsigned char> buffer(buffer_bytes == 0 ? kBufferSize : buffer_bytes);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    // EINTR included: a read that did not complete is a failed read, not retried.
    if (n < 0) return std::nullopt;
    if (!sha.update(buffer.data(), static_cast<std::size_t>(n))) return std::nullopt;
  }
  return sha.finish();
}

std::optional<std::string> sha256_of_file(const std::filesystem::path& path) {
  ClosingFd file{open_for_hashing(path)};
  if (file.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return sha256_of_fd(file.fd, kBufferSize);
}

bool is_test_filename(const std::filesystem::path& path) {
  // The last component, taken from the path's own bytes: trailing separators and "." steps
  // name nothing, and the root and ".." have no file name.
  std::string_view name(path.native());
  for (;;) {
    if (name.size() > 1 && name.back() == '/') {
      name.remove_suffix(1);
    } else if (name.size() > 2 && name.substr(name.size() - 2) == "/.") {
      name.remove_suffix(2);
    } else {
      break;
    }
  }
  const auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  // Only the ASCII capitals lower-case to the letters of these names, so a name of another
  // length never matches: most names are passed over without the full lower-casing.
  if (name.size() != std::string_view("halvorn-test.bin").size()) return false;

  const auto lowered = utf8_lower(name);
  if (!lowered) return false;
  return *lowered == "halvorn-test.bin" || *lowered == "halvorn_test.bin";
}

}  // namespace halvorn
