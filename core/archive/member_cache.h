#pragma once
// What unpacking an archive found, kept in the digest cache, so that a scan that meets an
// unchanged archive again (its digest from the cache, the file not even read) does not unpack
// it again, in this process or the next. An entry is keyed by the archive's digest, which names
// its content exactly, and by the limits it was read within: read with other limits, the same
// archive may leave other members out. Entries are sealed like the cache's digests, so an entry
// the installation did not write is never used.

#include <optional>
#include <string>
#include <string_view>

#include "archive/archive_reader.h"
#include "detection/digest_cache.h"

namespace halvorn {

// The archive with this digest, as it was read within `limits`, when the cache holds it.
std::optional<ArchiveContents> find_archive_contents(DigestCache& cache, const std::string& sha256,
                                                     const ArchiveLimits& limits);
// Kept only for an archive read to its end (a cancelled read holds part of it).
void store_archive_contents(DigestCache& cache, const std::string& sha256,
                            const ArchiveLimits& limits, const ArchiveContents& contents);

// The form an entry is kept in, and back; nullopt for bytes that are not such an entry.
std::string encode_archive_contents(const ArchiveContents& contents);
std::optional<ArchiveContents> decode_archive_contents(std::string_view bytes);

}  // namespace halvorn
