/*
 * Answers lookups from one signed list of known-bad digests, held in memory over a file on disk.
 * The file and each download are checked with the key first; a download then goes through
 * put_in_force, which writes the file before it swaps the shared list. One mutex guards the list,
 * the last error and the digests awaiting confirmation. Lookups keep their own shared_ptr, so a
 * swap in the middle of one does not free the list they read. Offline matches collect until settle
 * clears them.
 */
#include "offline_list/local_list.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "common/files.h"
#include "common/paths.h"
#include "halvorn/log.h"

namespace halvorn {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> base64_decoded(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so the '=' signs come off the length
  // here: "QUI=" gives 3 bytes, less 1, which leaves the 2 bytes "AB".
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::string rfc3339(std::time_t t) {
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

std::optional<std::array<unsigned char, 32>> digest_bytes(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  std::array<unsigned char, 32> out{};
  for (std::size_t i = 0; i < 64; ++i) {
    const char c = hex[i];
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) return std::nullopt;
    // The first digit of a pair ends up in the high half: for "a3" the byte is 10 after the first
    // digit, then 10 * 16 + 3 = 163.
    out[i / 2] = static_cast<unsigned char>(out[i / 2] << 4 | v);
  }
  return out;
}

}  // namespace

// Empty text is a success without a key, which turns the list off; text that is present but
// unreadable is an error, so a damaged setting is not mistaken for none.
Result<std::optional<known_list::PublicKey>> parse_list_public_key(std::string_view base64_file) {
  if (base64_file.empty()) return std::optional<known_list::PublicKey>();
  const auto file = base64_decoded(base64_file);
  if (!file) return make_error("the list key is not Base64");
  // The key line is the first one that is not a comment: "Ed", the key id, the key (Base64).
  std::string_view rest(*file);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.rfind("untrusted comment:", 0) == 0) continue;
    const auto raw = base64_decoded(line);
    if (!raw || raw->size() != 2 + 8 + 32 || raw->compare(0, 2, "Ed") != 0)
      return make_error("the list key is not a minisign Ed25519 public key");
    known_list::PublicKey key{};
    // The key starts at byte 10, after the 2-byte mark and the 8-byte id; the size check above
    // leaves exactly 32 bytes to copy.
    std::copy(raw->begin() + 10, raw->end(), key.begin());
    return std::optional<known_list::PublicKey>(key);
  }
  return make_error("the list key file has no key line");
}

fs::path default_known_list_file() {
  return halvorn_dir() / "known_bad.list";
}

std::string list_date(const known_list::KnownList& list) {
  const std::string at = rfc3339(static_cast<std::time_t>(list.issued_at()));
  return at.substr(0, 10);
}

LocalKnownList::LocalKnownList(fs::path file, std::optional<known_list::PublicKey> key)
    : file_(std::move(file)), key_(key) {}

// The caller holds mu_. The flag is set before the file is tried, so a missing or refused file is
// not read again at every lookup; from then on only put_in_force changes the list.
void LocalKnownList::open_locked() {
  if (opened_ || !key_) return;
  opened_ = true;
  std::error_code ec;
  if (!fs::exists(file_, ec)) return;
  auto list = known_list::KnownList::open_file(file_, *key_);
  if (!list) {
    // A copy that no longer checks out is not used; the next update fetches the whole list.
    error_ = "the copy kept was refused: " + list.error();
    log_err("[LIST] " + error_);
    return;
  }
  struct stat st {};
  if (::stat(file_.c_str(), &st) == 0) updated_at_ = rfc3339(st.st_mtime);
  list_ = std::make_shared<const known_list::KnownList>(std::move(*list));
}

std::shared_ptr<const known_list::KnownList> LocalKnownList::current() {
  std::lock_guard lock(mu_);
  open_locked();
  return list_;
}

// The caller holds mu_ and has already had the list checked. Saving comes first: when the write
// fails, the list held before stays in force and the reason is kept.
Status LocalKnownList::put_in_force(known_list::KnownList list) {
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  if (const int err = replace_file_atomically(file_, list.bytes(), 0600); err != 0) {
    error_ = std::string("the list could not be saved: ") + std::strerror(err);
    return make_error(error_);
  }
  // The lookups go on over the copy just written, mapped like the one read at start.
  auto mapped = known_list::KnownList::open_file(file_, *key_);
  // Should the file just written not open again, the checked list in memory serves instead, so the
  // update still takes effect.
  list_ =
      std::make_shared<const known_list::KnownList>(mapped ? std::move(*mapped) : std::move(list));
  updated_at_ = rfc3339(std::time(nullptr));
  error_.clear();
  return {};
}

Status LocalKnownList::take_snapshot(std::string bytes) {
  if (!key_) return make_error("this build keeps no offline list");
  std::lock_guard lock(mu_);
  // Opening the old file first also sets opened_; otherwise a later current() would read the file
  // again and replace the time and error set here.
  open_locked();
  auto list = known_list::KnownList::open(std::move(bytes), *key_);
  if (!list) {
    error_ = list.error();
    return make_error(error_);
  }
  return put_in_force(std::move(*list));
}

Status LocalKnownList::take_delta(std::string_view bytes) {
  if (!key_) return make_error("this build keeps no offline list");
  std::lock_guard lock(mu_);
  open_locked();
  // An update only makes sense on top of a held list. After a refusal here, fetch_and_take goes on
  // to download the whole list.
  if (!list_) return make_error("no list is held to update");
  auto next = list_->apply(bytes, *key_);
  if (!next) {
    error_ = next.error();
    return make_error(error_);
  }
  return put_in_force(std::move(*next));
}

void LocalKnownList::note_failure(const std::string& error) {
  std::lock_guard lock(mu_);
  error_ = error;
}

std::optional<OfflineMatch> LocalKnownList::match(std::string_view sha256, ListUse use) {
  const auto list = current();
  if (!list) return std::nullopt;
  const auto digest = digest_bytes(sha256);
  if (!digest) return std::nullopt;
  const auto names = list->candidates(digest->data());
  if (names.empty()) return std::nullopt;
  // Two listed digests may share the 8 bytes the list keeps: both names are told.
  std::string name;
  for (const auto n : names) name += (name.empty() ? "" : " or ") + std::string(n);
  const std::string date = list_date(*list);
  if (use == ListUse::kPrivate) {
    return OfflineMatch{name + " (matched by the local list of " + date + ")", date};
  }
  {
    std::lock_guard lock(mu_);
    // The set keeps one spelling per digest: 'A' (65) plus 32 is 'a' (97), so the same digest in
    // capitals is not asked about twice.
    std::string lower(sha256);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c);
    unconfirmed_.insert(std::move(lower));
  }
  // This wording must contain kOfflineMatchMarker, which confirm_offline_matches passes on to
  // withdraw a detection; the private wording above leaves it out.
  return OfflineMatch{name + " (matched offline, list of " + date + ")", date};
}

Result<std::vector<ThreatApiResult>> LocalKnownList::answer_privately(
    const std::vector<std::string>& sha256s) {
  // The lock is not held across the loop, because match takes mu_ itself and the mutex is not
  // recursive.
  const auto list = current();
  if (!list || !list->complete()) return make_error(kPrivateWaitsForList);
  std::vector<ThreatApiResult> found;
  for (const std::string& sha256 : sha256s) {
    auto m = match(sha256, ListUse::kPrivate);
    if (!m) continue;
    ThreatApiResult r;
    r.sha256 = sha256;
    r.verdict = "malicious";
    r.signature = ThreatApiSignature{{}, std::move(m->name), {}, {}, {}};
    found.push_back(std::move(r));
  }
  return found;
}

std::vector<std::string> LocalKnownList::unconfirmed() const {
  std::lock_guard lock(mu_);
  return {unconfirmed_.begin(), unconfirmed_.end()};
}

void LocalKnownList::settle(const std::vector<std::string>& sha256s) {
  std::lock_guard lock(mu_);
  // Just the digests passed in are cleared, so others matched while the service was being asked
  // keep waiting.
  for (const auto& s : sha256s) unconfirmed_.erase(s);
}

OrderedJson LocalKnownList::payload() {
  std::lock_guard lock(mu_);
  OrderedJson out = OrderedJson::object();
  if (!key_) {
    out["state"] = "disabled";
    return out;
  }
  // Called directly because current() would lock mu_ a second time. A held list and an error can
  // appear together, after a failed update.
  open_locked();
  out["state"] = list_ ? "held" : "none";
  if (list_) {
    out["version"] = list_->version();
    out["listDate"] = list_date(*list_);
    out["updatedAt"] = updated_at_;
    out["complete"] = list_->complete();
  }
  if (!error_.empty()) out["error"] = error_;
  return out;
}

}  // namespace halvorn
