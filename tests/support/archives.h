#pragma once
// Archives made by the tests, in memory, with the library the core reads them with.

#include <string>
#include <vector>

namespace halvorn::testing {

enum class ArchiveKind { kZip, kSevenZip, kTarGz, kTarXz, kTarBz2, kTarZstd, kGzipStream };

struct ArchiveEntry {
  std::string name;  // any bytes
  std::string data;
};

// The archive's bytes; a gzip stream holds its first entry's data only. Fails the test (and
// answers empty) when the library cannot write it.
std::string make_archive(ArchiveKind kind, const std::vector<ArchiveEntry>& entries);

// A zip whose members are stored with `method` ("zipcrypt", "aes256") under a password.
std::string make_encrypted_zip(const std::vector<ArchiveEntry>& entries, const std::string& method);

// Lower-case hex SHA-256 of the bytes.
std::string sha256_of_bytes(const std::string& bytes);

}  // namespace halvorn::testing
