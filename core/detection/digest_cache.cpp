#include "detection/digest_cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <map>
#include <utility>

#include "common/closing_fd.h"
#include "common/files.h"
#include "common/paths.h"
#include "detection/hashing.h"
#include "halvorn/log.h"
#include "halvorn/text.h"

namespace halvorn {

namespace fs = std::filesystem;

namespace {

// Layout: magic, version, entry count, entries (most recent first), SHA-256 of all before it.
constexpr char kMagic[8] = {'H', 'V', 'D', 'I', 'G', 'E', 'S', 'T'};
constexpr std::uint32_t kCacheVersion = 1;
constexpr std::size_t kHeaderBytes = sizeof kMagic + 4 + 8;
constexpr std::size_t kEntryBytes = 8 * 5 + 32;
constexpr std::size_t kChecksumBytes = 32;
// Longer than the coarsest clock tick file times are taken from.
constexpr std::int64_t kRacyWindowNs = 50'000'000;

void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
std::uint64_t get_u64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint32_t get_u32(const unsigned char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::array<unsigned char, 32> sha256_of_bytes(std::string_view bytes) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::optional<std::array<unsigned char, 32>> hex_to_digest(const std::string& hex) {
  if (hex.size() != 64) return std::nullopt;
  std::array<unsigned char, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = hex[2 * i + static_cast<std::size_t>(k)];
      int n;
      if (c >= '0' && c <= '9') {
        n = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        n = c - 'a' + 10;
      } else {
        return std::nullopt;
      }
      v = v * 16 + n;
    }
    out[i] = static_cast<unsigned char>(v);
  }
  return out;
}

std::string digest_to_hex(const std::array<unsigned char, 32>& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::int64_t ns_of(const timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

FileIdentity FileIdentity::of(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.mtime_ns = ns_of(st.st_mtim);
  id.ctime_ns = ns_of(st.st_ctim);
  return id;
}

std::size_t DigestCache::KeyHash::operator()(const Key& k) const {
  std::size_t h = std::hash<std::uint64_t>{}(k.id.inode);
  const auto mix = [&h](std::uint64_t v) {
    h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  };
  mix(k.id.device);
  mix(k.id.size);
  mix(static_cast<std::uint64_t>(k.id.mtime_ns));
  mix(static_cast<std::uint64_t>(k.id.ctime_ns));
  return h;
}

DigestCache::DigestCache(fs::path file, std::size_t capacity)
    : file_(std::move(file)), capacity_(capacity == 0 ? 1 : capacity) {
  load();
}

DigestCache::DigestCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

void DigestCache::load() {
  std::string bytes;
  {
    ClosingFd f{::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (f.fd < 0) return;  // no cache yet (or not ours to read): start empty
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        log_err("[CACHE] digest cache " + quoted_path(file_) + " unreadable; starting empty");
        return;
      }
      bytes.append(buf, static_cast<std::size_t>(n));
      if (bytes.size() > kHeaderBytes + kEntryBytes * capacity_ + kChecksumBytes) break;
    }
  }

  const auto discard = [&](const char* why) {
    log_err("[CACHE] digest cache " + quoted_path(file_) + " discarded (" + why +
            "); it is rebuilt as files are read");
    std::error_code ec;
    fs::remove(file_, ec);
  };
  if (bytes.size() < kHeaderBytes + kChecksumBytes) return discard("too short");
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (std::memcmp(p, kMagic, sizeof kMagic) != 0) return discard("not a digest cache");
  if (get_u32(p + sizeof kMagic) != kCacheVersion) return discard("another version");
  const std::uint64_t count = get_u64(p + sizeof kMagic + 4);
  if (count > capacity_ && count > kDefaultCapacity * 16)
    return discard("entry count out of range");
  if (bytes.size() != kHeaderBytes + count * kEntryBytes + kChecksumBytes) {
    return discard("wrong length");
  }
  const std::size_t body = bytes.size() - kChecksumBytes;
  if (sha256_of_bytes(std::string_view(bytes).substr(0, body)) != [&] {
        std::array<unsigned char, 32> stored{};
        std::memcpy(stored.data(), p + body, 32);
        return stored;
      }()) {
    return discard("checksum mismatch");
  }

  std::lock_guard lock(mu_);
  const unsigned char* e = p + kHeaderBytes;
  for (std::uint64_t i = 0; i < count && lru_.size() < capacity_; ++i, e += kEntryBytes) {
    Key key;
    key.id.device = get_u64(e);
    key.id.inode = get_u64(e + 8);
    key.id.size = get_u64(e + 16);
    key.id.mtime_ns = static_cast<std::int64_t>(get_u64(e + 24));
    key.id.ctime_ns = static_cast<std::int64_t>(get_u64(e + 32));
    if (index_.count(key) != 0) continue;
    Entry entry{key, {}};
    std::memcpy(entry.digest.data(), e + 40, 32);
    lru_.push_back(entry);  // the file lists the most recent first
    index_.emplace(key, std::prev(lru_.end()));
  }
}

std::optional<std::string> DigestCache::find(const FileIdentity& id) {
  std::lock_guard lock(mu_);
  const auto it = index_.find(Key{id});
  if (it == index_.end()) return std::nullopt;
  lru_.splice(lru_.begin(), lru_, it->second);
  dirty_ = true;  // the order of use is part of what is saved
  return digest_to_hex(it->second->digest);
}

void DigestCache::store(const FileIdentity& id, const std::string& sha256) {
  const auto digest = hex_to_digest(sha256);
  if (!digest) return;
  std::lock_guard lock(mu_);
  insert_locked(Key{id}, *digest);
}

void DigestCache::insert_locked(const Key& key, const std::array<unsigned char, 32>& digest) {
  dirty_ = true;
  if (const auto it = index_.find(key); it != index_.end()) {
    it->second->digest = digest;
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  lru_.push_front(Entry{key, digest});
  index_.emplace(key, lru_.begin());
  while (lru_.size() > capacity_) {
    index_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

std::size_t DigestCache::size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

Status DigestCache::save() {
  std::string bytes;
  {
    std::lock_guard lock(mu_);
    if (file_.empty() || !dirty_) return Status::success();
    bytes.reserve(kHeaderBytes + lru_.size() * kEntryBytes + kChecksumBytes);
    bytes.append(kMagic, sizeof kMagic);
    put_u32(bytes, kCacheVersion);
    put_u64(bytes, lru_.size());
    for (const Entry& e : lru_) {
      put_u64(bytes, e.key.id.device);
      put_u64(bytes, e.key.id.inode);
      put_u64(bytes, e.key.id.size);
      put_u64(bytes, static_cast<std::uint64_t>(e.key.id.mtime_ns));
      put_u64(bytes, static_cast<std::uint64_t>(e.key.id.ctime_ns));
      bytes.append(reinterpret_cast<const char*>(e.digest.data()), e.digest.size());
    }
    dirty_ = false;
    last_save_ = std::chrono::steady_clock::now();
  }
  const auto sum = sha256_of_bytes(bytes);
  bytes.append(reinterpret_cast<const char*>(sum.data()), sum.size());

  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  if (const int err = replace_file_atomically(file_, bytes, 0600); err != 0) {
    std::lock_guard lock(mu_);
    dirty_ = true;
    return make_error("could not save the digest cache " + quoted_path(file_) + ": " +
                      std::strerror(err));
  }
  return Status::success();
}

void DigestCache::save_if_older_than(std::chrono::seconds interval) {
  {
    std::lock_guard lock(mu_);
    if (!dirty_ || std::chrono::steady_clock::now() - last_save_ < interval) return;
  }
  if (Status st = save(); !st) log_err("[CACHE] " + st.error());
}

std::shared_ptr<DigestCache> shared_digest_cache() {
  static std::mutex mu;
  static std::map<fs::path, std::shared_ptr<DigestCache>> caches;
  const fs::path file = default_digest_cache_file();
  std::lock_guard lock(mu);
  auto& slot = caches[file];
  if (!slot) slot = std::make_shared<DigestCache>(file);
  return slot;
}

fs::path default_digest_cache_file() {
  if (auto dir = cache_dir()) return *dir / "HalvornAntivirus" / "digests.bin";
  return halvorn_dir() / "digests.bin";
}

std::optional<std::string> sha256_through_cache(const fs::path& path, DigestCache* cache,
                                                std::size_t buffer_bytes, bool* from_cache,
                                                std::uint64_t* size_read) {
  if (from_cache) *from_cache = false;
  if (size_read) *size_read = 0;
  ClosingFd file{open_for_hashing(path)};
  if (file.fd < 0) return std::nullopt;
  struct stat before {};
  if (::fstat(file.fd, &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
  const FileIdentity id = FileIdentity::of(before);
  if (cache != nullptr) {
    if (auto hit = cache->find(id)) {
      if (from_cache) *from_cache = true;
      return hit;
    }
  }
  timespec started{};
  ::clock_gettime(CLOCK_REALTIME, &started);
  ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto digest = sha256_of_fd(file.fd, buffer_bytes);
  if (!digest) return std::nullopt;
  if (size_read) *size_read = id.size;
  if (cache == nullptr) return digest;
  // A file written while it was read has a digest of no version of it worth keeping. Nor has
  // one changed just before: file times move in clock ticks, so a write in the same tick just
  // after the read could leave every field of the identity as it was.
  struct stat after {};
  const bool unchanged = ::fstat(file.fd, &after) == 0 && FileIdentity::of(after) == id;
  const bool settled = id.ctime_ns < ns_of(started) - kRacyWindowNs;
  if (unchanged && settled) cache->store(id, *digest);
  return digest;
}

}  // namespace halvorn
