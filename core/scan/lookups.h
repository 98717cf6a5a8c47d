#pragma once
// The lookups of one scan: the digests it hashed, sent to the hash-check service a request at a
// time, or checked against the local known-bad list when the service cannot be reached or the
// user keeps every digest on the machine (private mode).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "detection/detection.h"
#include "halvorn/app.h"
#include "halvorn/result.h"
#include "offline_list/local_list.h"
#include "threat_api/client.h"

namespace halvorn {

// Sends the digests of hashed files to the service kThreatApiChunk at a time as the scan
// goes, over one connection, so that a long scan never holds more than one request's worth;
// detections keep the files' order. A scan that ends before a chunk is full (every scan of a
// few hundred files) asks once, at its end, so a cancelled one makes no lookup at all.
//
// While the service cannot be reached, the copy of the known-bad list (when one is held) checks
// the digests instead: the first failed request turns the lookups offline, its digests and all
// that follow are matched against the copy, and the scan goes on to its end but still fails with
// that error, since the files the copy does not list were not checked.
//
// In private mode the service is never asked: a copy the service declared complete answers every
// digest instead; without one, the lookups go offline at the first request, as if the service
// could not be reached, and nothing the copy does not list is called clean.
class Lookups {
 public:
  Lookups(const ThreatApiSettings& settings, std::shared_ptr<LocalKnownList> offline_list,
          bool offline_only, bool private_mode);

  // The first failed request ends all lookups: its error from then on.
  Status add(std::string path, std::string sha256);
  // A member of the archive at `path` (whose own digest is `archive_sha256`).
  Status add_member(const std::filesystem::path& path, const std::string& archive_sha256,
                    const ArchiveMember& member);
  Status finish();

  // Whether the service was asked (private mode never asks it).
  bool asked() const { return sent_ > 0; }
  std::vector<Detection>& found() { return found_; }
  // The copy's date when some digests were checked against it only.
  const std::string& offline_date() const { return offline_date_; }
  // Whether an offline-only scan has a copy to check against.
  Status offline_ready() const;

 private:
  struct Pending {
    HashedFile file;
    // A member's size and extension, from the archive; a file's are taken when it is sent.
    std::optional<std::uint64_t> member_size;
    std::optional<std::string> member_extension;
  };

  bool go_offline(Status failure);
  void match(const HashedFile& h);
  void match_pending();
  Status send(bool last);
  Status answer_privately();
  Status sent_if_full();

  ThreatApiSession session_;
  std::shared_ptr<LocalKnownList> list_;
  ListUse use_;
  bool offline_ = false;
  Status failure_ = Status::success();  // the request that turned the lookups offline
  std::string offline_date_;
  std::vector<Pending> pending_;
  std::vector<Detection> found_;
  std::size_t sent_ = 0;
};

}  // namespace halvorn
