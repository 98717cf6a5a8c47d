#include "store.h"

#include "store_rows.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace halvorn::services {

Result<std::uint32_t> Store::served_version() {
  auto lookup = lookup_hashes({});
  if (!lookup) return Error{lookup.error()};
  return lookup->db_version;
}

HashRecord seed_record() {
  HashRecord r;
  r.sha256 = kEicarSha256;
  r.size = 68;
  r.verdict = "malicious";
  r.signature = {"HAV-TEST-0001", "EICAR-Test-File", "EICAR", "test-file", "low"};
  r.recommended_action = "quarantine";
  r.source = "seed";
  return r;
}

Result<std::vector<HashRecord>> Store::find_hashes(const std::vector<std::string>& hex_digests) {
  std::vector<Digest> digests;
  for (const auto& h : hex_digests) {
    auto d = digest_from_hex(h);
    if (!d) return make_error("not a SHA-256 digest: " + h);
    digests.push_back(*d);
  }
  auto lookup = lookup_hashes(digests);
  if (!lookup) return Error{lookup.error()};
  return std::move(lookup->found);
}

Result<std::uint32_t> parse_schema_version(const std::string& text) {
  try {
    std::size_t used = 0;
    const unsigned long v = std::stoul(text, &used);
    if (used == text.size() && v <= UINT32_MAX) return static_cast<std::uint32_t>(v);
  } catch (const std::exception&) {
  }
  return make_error("database schema version \"" + text + "\" is not a number");
}

Status check_schema_version(std::uint32_t found) {
  if (found <= kStoreSchemaVersion) return {};
  return make_error("database schema version " + std::to_string(found) +
                    " is newer than the one this program knows (" +
                    std::to_string(kStoreSchemaVersion) + ")");
}

bool is_postgres_url(const std::string& url) {
  return url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0;
}

std::string redacted_url(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const auto at = url.find('@', scheme + 3);
  const auto slash = url.find('/', scheme + 3);
  if (at == std::string::npos || (slash != std::string::npos && slash < at)) return url;
  const auto colon = url.find(':', scheme + 3);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon) + ":***" + url.substr(at);
}

Result<std::filesystem::path> prepare_data_dir(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const bool existed = fs::exists(dir, ec);
  if (!existed) {
    fs::create_directories(dir, ec);
    if (ec)
      return make_error("cannot create the data folder " + dir.string() + ": " + ec.message());
    // It will hold password hashes: nobody but its owner has any business in it.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  } else if (!fs::is_directory(dir, ec)) {
    return make_error("the data folder " + dir.string() + " exists but is not a folder");
  }
  const fs::path db = dir / "services.db";
  if (!fs::exists(db, ec)) {
    // Created owner-only before SQLite sees it; SQLite gives its side files the same mode.
    const int fd = ::open(db.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
      return make_error("cannot create the database " + db.string() + ": " + std::strerror(errno));
    }
    if (fd >= 0) ::close(fd);
  }
  return db;
}

Result<std::unique_ptr<Store>> open_store(const StoreLocation& where) {
  if (!where.database_url.empty()) {
    if (!is_postgres_url(where.database_url)) {
      return make_error("the database URL must start with postgresql:// or postgres://");
    }
    return open_postgres_store(where.database_url, where.read_database_urls);
  }
  if (!where.read_database_urls.empty())
    return make_error("read replicas (--read-database-url) need a PostgreSQL --database-url");
  auto db = prepare_data_dir(where.data_dir);
  if (!db) return Error{db.error()};
  return open_sqlite_store(*db);
}

}  // namespace halvorn::services
