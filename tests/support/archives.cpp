/*
 * Builds archives in memory with libarchive's writer and returns their bytes as a string. Both
 * makers take a configured writer from writer_for, open it onto a local string through the append
 * callback, push entries through write_entry and give the writer to finish, which closes it and
 * picks the result. Format, filter and options are set before the open, and the string is complete
 * only after the close, which still appends trailing bytes. A failure is reported through gtest
 * and gives an empty string.
 */
#include "support/archives.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <memory>

#include "detection/hashing.h"

namespace halvorn::testing {

namespace {

struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
using Writer = std::unique_ptr<archive, WriterDeleter>;

// The client pointer is the string address passed to archive_write_open, so this cast and that
// argument must agree. Returning the full size tells libarchive that nothing is left to resend.
la_ssize_t append(archive*, void* out, const void* data, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

bool write_entry(archive* a, const ArchiveEntry& e) {
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                 archive_entry_free);
  archive_entry_copy_pathname(entry.get(), e.name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  // Set before the header goes out, because a ustar header records the size ahead of the data.
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
  // Worse results are more negative, so an entry written with a mere warning still counts as
  // written.
  if (archive_write_header(a, entry.get()) < ARCHIVE_WARN) return false;
  std::size_t done = 0;
  while (done < e.data.size()) {
    // Pieces are at most 1 MiB: 2,500,000 bytes go out as 1,048,576, 1,048,576 and 402,848. An
    // empty entry skips the loop.
    const std::size_t piece = std::min<std::size_t>(e.data.size() - done, 1 << 20);
    if (archive_write_data(a, e.data.data() + done, piece) < 0) return false;
    done += piece;
  }
  return true;
}

Writer writer_for(ArchiveKind kind) {
  Writer a(archive_write_new());
  switch (kind) {
    case ArchiveKind::kZip:
      archive_write_set_format_zip(a.get());
      break;
    case ArchiveKind::kSevenZip:
      archive_write_set_format_7zip(a.get());
      break;
    case ArchiveKind::kTarGz:
      archive_write_set_format_ustar(a.get());
      archive_write_add_filter_gzip(a.get());
      break;
    case ArchiveKind::kTarXz:
      archive_write_set_format_ustar(a.get());
      archive_write_add_filter_xz(a.get());
      break;
    case ArchiveKind::kTarBz2:
      archive_write_set_format_ustar(a.get());
      archive_write_add_filter_bzip2(a.get());
      break;
    case ArchiveKind::kTarZstd:
      archive_write_set_format_ustar(a.get());
      archive_write_add_filter_zstd(a.get());
      break;
    case ArchiveKind::kGzipStream:
      // The raw format puts no container around the data, so there is room for one entry only;
      // make_archive stops after the first for this kind.
      archive_write_set_format_raw(a.get());
      archive_write_add_filter_gzip(a.get());
      break;
  }
  // Whole blocks of padding would only make the archives larger.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  return a;
}

std::string finish(Writer a, std::string& out, bool ok) {
  // The close stands on the left so that it runs even when an entry has already failed; the other
  // way round, the short circuit would skip it.
  ok = archive_write_close(a.get()) == ARCHIVE_OK && ok;
  EXPECT_TRUE(ok) << archive_error_string(a.get());
  return ok ? out : std::string();
}

}  // namespace

std::string make_archive(ArchiveKind kind, const std::vector<ArchiveEntry>& entries) {
  // Declared before the writer and so destroyed after it: freeing a writer that is still open can
  // call append on this string.
  std::string out;
  Writer a = writer_for(kind);
  if (archive_write_open(a.get(), &out, nullptr, append, nullptr) != ARCHIVE_OK) {
    ADD_FAILURE() << archive_error_string(a.get());
    return {};
  }
  bool ok = true;
  for (const ArchiveEntry& e : entries) {
    ok = ok && write_entry(a.get(), e);
    if (kind == ArchiveKind::kGzipStream) break;
  }
  return finish(std::move(a), out, ok);
}

std::string make_encrypted_zip(const std::vector<ArchiveEntry>& entries,
                               const std::string& method) {
  std::string out;
  Writer a = writer_for(ArchiveKind::kZip);
  archive_write_set_passphrase(a.get(), "password");
  // For "aes256" the option string is "zip:encryption=aes256". Any result but ARCHIVE_OK stops
  // here, before the stream is opened.
  if (archive_write_set_options(a.get(), ("zip:encryption=" + method).c_str()) != ARCHIVE_OK ||
      archive_write_open(a.get(), &out, nullptr, append, nullptr) != ARCHIVE_OK) {
    ADD_FAILURE() << archive_error_string(a.get());
    return {};
  }
  bool ok = true;
  for (const ArchiveEntry& e : entries) ok = ok && write_entry(a.get(), e);
  return finish(std::move(a), out, ok);
}

std::string sha256_of_bytes(const std::string& bytes) {
  Sha256Stream sha;
  sha.update(bytes.data(), bytes.size());
  return sha.finish().value_or("");
}

}  // namespace halvorn::testing
