#pragma once
// Reading a file into its digest, and the test-file rule that stands in for a lookup.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace halvorn {

// 64 lower-case hex characters, or nullopt when the file could not be read to its end. Reads
// regular files only, 8 KiB at a time.
std::optional<std::string> sha256_of_file(const std::filesystem::path& path);

// The open that hashing uses (read-only, non-blocking, close-on-exec): a descriptor or -1.
int open_for_hashing(const std::filesystem::path& path);

// Digest of what is left to read from `fd`, read `buffer_bytes` at a time; nullopt when a
// read fails.
std::optional<std::string> sha256_of_fd(int fd, std::size_t buffer_bytes);

// "halvorn-test.bin" / "halvorn_test.bin" after full Unicode lower-casing of the file name.
bool is_test_filename(const std::filesystem::path& path);

inline constexpr const char* kTestFileDetectionName = "Halvorn.Test.FileNameRule";

}  // namespace halvorn
