/*
 * Keeps the allow-list in memory and mirrors it to a JSON file. The constructor fills the list
 * through parse; after that, lookups read only the memory copy under a shared lock. Changes take
 * the exclusive lock, edit a copy, write it out through serialize and write_locked, and replace
 * the live list only once the write has succeeded. Digests are lower-cased on the way in, so plain
 * text comparison is enough afterwards.
 */
#include "allowlist/allowlist.h"

#include <algorithm>
#include <atomic>

#include "common/paths.h"
#include "common/store_file.h"
#include "halvorn/app.h"
#include "halvorn/log.h"
#include "halvorn/text.h"

namespace halvorn {

namespace fs = std::filesystem;

namespace {

// parse accepts only this number, so raising it without reading the old layout makes existing
// lists count as damaged.
constexpr int kFileVersion = 1;
constexpr const char* kWhat = "allow-list";

// All or nothing: a single bad entry rejects the whole list. `why` is set only when the result is
// nullopt.
std::optional<std::vector<AllowEntry>> parse(const std::string& bytes, std::string& why) {
  const Json doc = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    why = "not a JSON object";
    return std::nullopt;
  }
  auto list = doc.find("entries");
  // A missing version reads as 0, which differs from 1 and is refused.
  if (doc.value("version", 0) != kFileVersion || list == doc.end() || !list->is_array()) {
    why = "unknown layout";
    return std::nullopt;
  }
  std::vector<AllowEntry> entries;
  for (const auto& e : *list) {
    // Gives nullopt for an entry that is no object, a missing key or a value that is not a string,
    // so one test below covers them all.
    const auto text = [&](const char* key) -> std::optional<std::string> {
      if (!e.is_object()) return std::nullopt;
      auto it = e.find(key);
      if (it == e.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto digest = text("sha256");
    auto name = text("detectionName");
    auto path = text("path");
    auto at = text("allowedAt");
    auto normal = digest ? normalized_sha256(*digest) : std::nullopt;
    if (!normal || !name || !path || !at) {
      why = "an entry is incomplete";
      return std::nullopt;
    }
    entries.push_back(AllowEntry{*normal, *name, *path, *at});
  }
  return entries;
}

// The keys must stay the same as those parse looks up, or the next start would set the file aside.
std::string serialize(const std::vector<AllowEntry>& entries) {
  OrderedJson list = OrderedJson::array();
  for (const auto& e : entries) {
    list.push_back({{"sha256", e.sha256},
                    {"detectionName", e.detection_name},
                    {"path", e.path},
                    {"allowedAt", e.allowed_at}});
  }
  return OrderedJson{{"version", kFileVersion}, {"entries", std::move(list)}}.dump(1);
}

}  // namespace

// The length is tested first, then each character: 'B' becomes 'b' and passes, while 'G' is left
// as it is and fails the hex test.
std::optional<std::string> normalized_sha256(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return out;
}

AllowList::AllowList(fs::path file) : file_(std::move(file)) {
  auto bytes = read_store_file(file_);
  if (!bytes) {
    keep_damaged_aside(file_, kWhat, bytes.error());
    return;
  }
  // The read worked but there is no content: no file yet, so there is nothing to set aside.
  if (!bytes->has_value()) return;
  std::string why;
  if (auto entries = parse(**bytes, why)) {
    entries_ = std::move(*entries);
  } else {
    keep_damaged_aside(file_, kWhat, why);
  }
}

// Compares the text exactly, so the digest must be passed in lower case; an upper-case one finds
// nothing.
bool AllowList::contains(std::string_view sha256) const {
  std::shared_lock lock(mu_);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const AllowEntry& e) { return e.sha256 == sha256; });
}

// Returns a copy, so the caller can walk it without holding the lock.
std::vector<AllowEntry> AllowList::entries() const {
  std::shared_lock lock(mu_);
  return entries_;
}

std::size_t AllowList::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

// The caller must hold mu_ exclusively. The list comes as a parameter because it is saved before
// it becomes entries_.
Status AllowList::write_locked(const std::vector<AllowEntry>& entries) const {
  if (int err = write_store_file(file_, serialize(entries))) {
    return make_error("Failed to save the allow-list: " + os_error_text(err));
  }
  return Status::success();
}

Result<AllowEntry> AllowList::add(AllowEntry entry) {
  auto digest = normalized_sha256(entry.sha256);
  if (!digest) return make_error("Invalid SHA-256 digest: " + entry.sha256);
  entry.sha256 = *digest;
  std::unique_lock lock(mu_);
  auto next = entries_;
  // Dropping the old entry first keeps one per digest; the replacement goes to the end with its
  // new name, path and time.
  std::erase_if(next, [&](const AllowEntry& e) { return e.sha256 == entry.sha256; });
  next.push_back(entry);
  if (Status saved = write_locked(next); !saved) return make_error(saved.error());
  entries_ = std::move(next);
  log_out("Allowed file " + quoted_bytes(entry.path) + " (" + entry.detection_name + ", sha256 " +
          entry.sha256 + ")");
  return entry;
}

Result<bool> AllowList::remove(const std::string& sha256) {
  auto digest = normalized_sha256(sha256);
  if (!digest) return make_error("Invalid SHA-256 digest: " + sha256);
  std::unique_lock lock(mu_);
  auto next = entries_;
  // With nothing erased the file is not rewritten.
  if (std::erase_if(next, [&](const AllowEntry& e) { return e.sha256 == *digest; }) == 0) {
    return false;
  }
  if (Status saved = write_locked(next); !saved) return make_error(saved.error());
  entries_ = std::move(next);
  log_out("Removed the allow-list entry for sha256 " + *digest);
  return true;
}

fs::path allowlist_path() {
  return halvorn_dir() / "allowlist.json";
}

}  // namespace halvorn
