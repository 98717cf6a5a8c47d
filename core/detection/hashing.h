#pragma once
// Reading a file into its digest, and the test-file rule that stands in for a lookup.

#include <filesystem>
#include <optional>
#include <string>

namespace halvorn {

// 64 lower-case hex characters, or nullopt when the file could not be read to its end.
std::optional<std::string> sha256_of_file(const std::filesystem::path& path);

// "halvorn-test.bin" / "halvorn_test.bin" after full Unicode lower-casing of the file name.
bool is_test_filename(const std::filesystem::path& path);

inline constexpr const char* kTestFileDetectionName = "Halvorn.Test.FileNameRule";

}  // namespace halvorn
