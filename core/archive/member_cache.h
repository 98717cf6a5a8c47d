#pragma once
// What unpacking an archive found, remembered by the archive's digest, so that a scan that
// meets an unchanged archive again (its digest from the digest cache, the file not even read)
// does not unpack it again. The digest names the content exactly, so an entry can never belong
// to another version of the file; the depth it was read to is part of the key.
//
// Kept in this process's memory only, bounded by the members it holds (least recently used
// archives leave first): a long-running app gains from it at every scan.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "archive/archive_reader.h"

namespace halvorn {

class ArchiveMemberCache {
 public:
  // About 150 bytes a member.
  static constexpr std::size_t kDefaultMaxMembers = 50000;

  explicit ArchiveMemberCache(std::size_t max_members = kDefaultMaxMembers)
      : max_members_(max_members) {}

  std::optional<ArchiveContents> find(const std::string& sha256, unsigned depth);
  // An archive with more members than the whole cache holds is not kept.
  void store(const std::string& sha256, unsigned depth, const ArchiveContents& contents);
  std::size_t members() const;

 private:
  struct Entry {
    std::string key;
    ArchiveContents contents;
  };
  void evict_locked();

  std::size_t max_members_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> by_key_;
  std::size_t members_ = 0;
};

// The process's one cache, shared by its scans.
ArchiveMemberCache& shared_archive_member_cache();

}  // namespace halvorn
