#pragma once
// Text forms shared by every subsystem's log lines and payloads.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace halvorn {

// Bytes read as UTF-8, every invalid sequence replaced by U+FFFD (one per maximal invalid
// subpart, as the Unicode standard recommends).
std::string lossy_utf8(std::string_view bytes);

// Path text: the path's bytes in lossy UTF-8 form. The form in which paths reach the page.
std::string path_text(const std::filesystem::path& path);

// Quoted form of a path: between double quotes; backslash before ", ' and \; \0 \t \r \n for
// NUL, tab, CR, LF; other non-printables and combining marks as \u{hex}; bytes that are not
// valid UTF-8 as \xHH (upper-case hex).
std::string quoted_bytes(std::string_view bytes);
std::string quoted_path(const std::filesystem::path& path);

// For a terminal or a line-based reader: the bytes as they are when every character shows as
// itself (combining marks included), else their quoted form. A name with a control character,
// an invisible or reordering character or bytes that are not UTF-8 could otherwise hide or
// rewrite what is shown around it. A text shown as it is never starts with a double quote, so
// the two forms cannot be mistaken for each other.
std::string printable_or_quoted(std::string_view bytes);

// Standard base64 (with padding) of any bytes: the exact form of a name that is not text.
std::string base64_bytes(std::string_view bytes);

// "<description> (os error N)".
std::string os_error_text(int errnum);
std::string os_error_text(const std::error_code& ec);

// Compact duration: 1.5s, 212.377ms, 980µs, 15ns.
std::string duration_text(std::chrono::nanoseconds d);

// Full Unicode lower-casing; nullopt when the input is not valid UTF-8.
std::optional<std::string> utf8_lower(std::string_view text);

bool is_valid_utf8(std::string_view bytes);

}  // namespace halvorn
