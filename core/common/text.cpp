/*
 * Checks, repairs and escapes text that may not be valid UTF-8, and formats bytes, system errors
 * and durations as text. The UTF-8 functions walk their input through one decoder, whose positive
 * result is the length of a character and whose negative result is the length of a bad stretch, so
 * either way the walk moves forward. Escaping also asks ICU's character data whether a character
 * can be shown as it is. The functions share no mutable state.
 */
#include "halvorn/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <openssl/evp.h>

#include <cstdio>

namespace halvorn {
namespace {

// One step of UTF-8 decoding. On success `cp` is the scalar value and the return is the
// sequence length; on failure the return is the negated length of the maximal invalid subpart
// (at least 1 byte), so callers replace exactly what the Unicode standard says to replace.
int decode_utf8(std::string_view s, size_t i, char32_t& cp) {
  // The index i must lie inside s, as the first byte is read unchecked. For E2 82 AC, cp starts as
  // 2, becomes 0x82 and then 0x20AC, and the result is 3. For E2 82 41 the third byte does not
  // fit, so the result is -2 and 41 is decoded afresh. After a failure cp holds no usable value.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c0 = b(i);
  if (c0 < 0x80) {
    cp = c0;
    return 1;
  }
  int len;
  // lo and hi bound the second byte only. Raising lo after E0 or F0 refuses longer spellings of
  // characters that fit in fewer bytes, and lowering hi after F4 refuses values above U+10FFFF. C0
  // and C1 could only start such longer spellings, so they are not accepted as first bytes.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    if (i + static_cast<size_t>(k) >= s.size()) return -k;
    const unsigned char ck = b(i + static_cast<size_t>(k));
    const unsigned char l = (k == 1) ? lo : 0x80;
    const unsigned char h = (k == 1) ? hi : 0xBF;
    if (ck < l || ck > h) return -k;
    cp = (cp << 6) | (ck & 0x3F);
  }
  return len;
}

// The reverse of decode_utf8: 0x20AC gives E2 82 AC. The value is not checked, so it must be one
// that the decoder accepted.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_printable(char32_t cp) {
  // The plain space is let through first because its category, shared with look-alikes such as the
  // no-break space U+00A0, is refused below. Format characters are refused too, among them those
  // that reverse the direction of text.
  if (cp == U' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_GENERAL_OTHER_TYPES:  // unassigned
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

bool is_combining_mark(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND) != 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  char32_t cp;
  for (size_t i = 0; i < bytes.size();) {
    int n = decode_utf8(bytes, i, cp);
    if (n < 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  char32_t cp;
  for (size_t i = 0; i < bytes.size();) {
    int n = decode_utf8(bytes, i, cp);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    } else {
      // One U+FFFD stands for a whole bad stretch of one to three bytes, so the result can be
      // longer than the input.
      out.append("\xEF\xBF\xBD");
      i += static_cast<size_t>(-n);
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

std::string quoted_bytes(std::string_view bytes) {
  std::string out = "\"";
  char32_t cp;
  char buf[16];
  for (size_t i = 0; i < bytes.size();) {
    int n = decode_utf8(bytes, i, cp);
    if (n < 0) {
      // Bad bytes are shown one by one, so FF becomes \xFF and nothing is lost, unlike in
      // lossy_utf8.
      for (int k = 0; k < -n; ++k) {
        std::snprintf(buf, sizeof buf, "\\x%02X",
                      static_cast<unsigned char>(bytes[i + static_cast<size_t>(k)]));
        out.append(buf);
      }
      i += static_cast<size_t>(-n);
      continue;
    }
    switch (cp) {
      case U'"':
        out.append("\\\"");
        break;
      case U'\'':
        out.append("\\'");
        break;
      case U'\\':
        // Doubling the backslash keeps a real one in the input distinct from the escapes written
        // here.
        out.append("\\\\");
        break;
      case U'\0':
        out.append("\\0");
        break;
      case U'\t':
        out.append("\\t");
        break;
      case U'\r':
        out.append("\\r");
        break;
      case U'\n':
        out.append("\\n");
        break;
      default:
        if (!is_printable(cp) || is_combining_mark(cp)) {
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out.append(buf);
        } else {
          append_utf8(out, cp);
        }
    }
    i += static_cast<size_t>(n);
  }
  out.push_back('"');
  return out;
}

std::string quoted_path(const std::filesystem::path& path) {
  return quoted_bytes(path.native());
}

std::string printable_or_quoted(std::string_view bytes) {
  // Text that starts with a quote is always quoted, so a leading quote in the result means that
  // escapes were applied. Combining marks pass here, but once another character forces quoting
  // they are escaped as well. Empty text stays empty.
  bool plain = bytes.empty() || bytes.front() != '"';
  char32_t cp;
  for (size_t i = 0; plain && i < bytes.size();) {
    const int n = decode_utf8(bytes, i, cp);
    plain = n > 0 && (is_printable(cp) || is_combining_mark(cp));
    i += static_cast<size_t>(n > 0 ? n : -n);
  }
  return plain ? std::string(bytes) : quoted_bytes(bytes);
}

std::string base64_bytes(std::string_view bytes) {
  // The encoder takes an int length: long input goes in pieces of whole 3-byte groups. It ends
  // what it writes with a NUL, hence the one byte more.
  constexpr size_t kPiece = size_t{3} << 20;
  // Five bytes need 4 * ((5 + 2) / 3) = 8 characters, plus one for the NUL that the final resize
  // cuts off. Since each piece but the last is a multiple of three, padding can appear only at the
  // very end.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  size_t written = 0;
  for (size_t at = 0; at < bytes.size(); at += kPiece) {
    const std::string_view piece = bytes.substr(at, kPiece);
    written += static_cast<size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(out.data() + written),
        reinterpret_cast<const unsigned char*>(piece.data()), static_cast<int>(piece.size())));
  }
  out.resize(written);
  return out;
}

std::string os_error_text(int errnum) {
  return std::system_category().message(errnum) + " (os error " + std::to_string(errnum) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  // On POSIX systems both categories carry errno values; codes from other categories get their own
  // message without a number.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

std::string duration_text(std::chrono::nanoseconds d) {
  using u64 = unsigned long long;
  // A negative duration counts as zero and prints as 0ns.
  const u64 total = d.count() < 0 ? 0 : static_cast<u64>(d.count());
  u64 integer, fraction;
  int digits;
  const char* unit;
  if (total >= 1'000'000'000ULL) {
    integer = total / 1'000'000'000ULL;
    fraction = total % 1'000'000'000ULL;
    digits = 9;
    unit = "s";
  } else if (total >= 1'000'000ULL) {
    integer = total / 1'000'000ULL;
    fraction = total % 1'000'000ULL;
    digits = 6;
    unit = "ms";
  } else if (total >= 1'000ULL) {
    integer = total / 1'000ULL;
    fraction = total % 1'000ULL;
    digits = 3;
    unit = "\xC2\xB5s";  // µs
  } else {
    integer = total;
    fraction = 0;
    digits = 0;
    unit = "ns";
  }
  std::string out = std::to_string(integer);
  if (fraction != 0) {
    // The fraction is filled from the right into a field of zeros, which keeps its leading zeros.
    // 1,050,000 ns gives 1 and 50,000, so the field reads 050000, is trimmed to 05, and the result
    // is 1.05ms. Digits are never rounded.
    std::string frac(static_cast<size_t>(digits), '0');
    for (int k = digits - 1; k >= 0; --k) {
      frac[static_cast<size_t>(k)] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + unit;
}

std::optional<std::string> utf8_lower(std::string_view text) {
  // Invalid input is refused because the conversion would put U+FFFD in place of bad bytes, and
  // different inputs could then come out equal.
  if (!is_valid_utf8(text)) return std::nullopt;
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace halvorn
