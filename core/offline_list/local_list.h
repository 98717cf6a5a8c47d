#pragma once
// The app's copy of the services' known-bad list, kept in the data folder: what a lookup falls
// back on while the hash check cannot be reached, and what `halvorn-scan --offline` checks
// against. Every copy that comes in is checked against the list key before it replaces the one
// held, and is written beside it and renamed over it, so a crash or a bad download leaves the
// old copy whole.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <halvorn/known_list.h>

#include "halvorn/app.h"
#include "halvorn/result.h"
#include "threat_api/wire.h"

namespace halvorn {

// The list key from its build-setting form: Base64 of a minisign public-key file. Empty text:
// no key (the build keeps no offline list).
Result<std::optional<known_list::PublicKey>> parse_list_public_key(std::string_view base64_file);

// Where the copy lives: beside the record, in the HalvornAntivirus folder.
std::filesystem::path default_known_list_file();

// A digest the copy lists: its detection name and the list's date, as a detection tells it.
struct OfflineMatch {
  std::string name;  // "<name> (matched offline, list of YYYY-MM-DD)"
  std::string list_date;
};

// Why the copy is asked. Offline: the service could not be reached, and will be asked to confirm
// the match once it answers. Private: the user keeps every digest on the machine, so the copy's
// word is final and the match is never sent anywhere.
enum class ListUse { kOffline, kPrivate };

// What a lookup in private mode answers while no copy the service declared complete is held:
// a digest the copy does not list is then not known to be clean.
inline constexpr const char* kPrivateWaitsForList =
    "private mode: no complete known-bad list is held yet, so files the local list does not "
    "name cannot be checked";

class LocalKnownList {
 public:
  // No key: the copy is never read nor written, and nothing matches.
  LocalKnownList(std::filesystem::path file, std::optional<known_list::PublicKey> key);

  bool enabled() const { return key_.has_value(); }
  // The copy in force (opened from the file on first use); nullptr when none is held.
  std::shared_ptr<const known_list::KnownList> current();

  // A downloaded whole list, or an update of the one held. Refused (nothing changes, the
  // reason kept for the status) when it is not signed by the key, damaged, cut short or for
  // another version; else written crash-safe and put in force.
  Status take_snapshot(std::string bytes);
  Status take_delta(std::string_view bytes);
  // A failed update that never reached take_*: kept for the status as the last error.
  void note_failure(const std::string& error);

  // The copy's verdict on a lower-case hex digest; nullopt when it does not list it (or no copy
  // is held). An offline match is noted as waiting for the service to confirm it.
  std::optional<OfflineMatch> match(std::string_view sha256, ListUse use = ListUse::kOffline);
  // Private mode's answer to a lookup, in the service's own form: a threat result for each
  // digest the copy lists, nothing for the others, which are clean since the service declared
  // the copy complete. kPrivateWaitsForList when no such copy is held.
  Result<std::vector<ThreatApiResult>> answer_privately(const std::vector<std::string>& sha256s);
  // Digests matched offline that the service has not confirmed yet, and their clearing.
  std::vector<std::string> unconfirmed() const;
  void settle(const std::vector<std::string>& sha256s);

  // {state: "none" | "held" | "disabled", version?, listDate?, updatedAt?, complete?, error?}
  OrderedJson payload();

 private:
  Status put_in_force(known_list::KnownList list);
  void open_locked();

  std::filesystem::path file_;
  std::optional<known_list::PublicKey> key_;
  mutable std::mutex mu_;
  bool opened_ = false;
  std::shared_ptr<const known_list::KnownList> list_;
  std::string updated_at_;  // RFC 3339 UTC of the last change (the file's time after a restart)
  std::string error_;       // why the last update was refused; empty after one went through
  std::set<std::string> unconfirmed_;
};

// The list's date as the user reads it (YYYY-MM-DD, UTC).
std::string list_date(const known_list::KnownList& list);

}  // namespace halvorn
