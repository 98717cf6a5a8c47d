/*
 * Checks the functions that turn bytes, paths, durations and error codes into text. Tables of
 * input and expected output drive the parameterised suites: quoting for logs, quoting only where a
 * terminal line could be altered, replacing invalid UTF-8, and durations. Plain tests cover
 * base64, UTF-8 validity, OS errors and lower-casing. Inputs are spelled as raw bytes, since many
 * are invisible characters or not valid UTF-8.
 */
#include "halvorn/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace halvorn {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;

// One row of a table. The label becomes part of the test's name, so it must be unique within its
// suite and use only letters, digits and underscores.
struct TextCase {
  const char* label;
  std::string input;
  std::string expected;
};

// GoogleTest calls this to show a parameter. Only the label is printed, which keeps control
// characters and broken UTF-8 out of the test output.
void PrintTo(const TextCase& c, std::ostream* os) {
  *os << c.label;
}

// ---- Quoted form ----

class QuotedForm : public ::testing::TestWithParam<TextCase> {};

// The string and path versions must agree on the same bytes, including those that are not valid
// UTF-8.
TEST_P(QuotedForm, MatchesLogForm) {
  EXPECT_EQ(quoted_bytes(GetParam().input), GetParam().expected);
  EXPECT_EQ(quoted_path(std::filesystem::path(GetParam().input)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, QuotedForm,
    ::testing::Values(
        TextCase{"empty", "", R"("")"},
        TextCase{"plain_path", "/home/ana/Downloads/report 2.pdf",
                 R"("/home/ana/Downloads/report 2.pdf")"},
        TextCase{"double_quote", "a\"b", R"("a\"b")"},
        TextCase{"single_quote", "it's", R"("it\'s")"},
        TextCase{"backslash", "back\\slash", R"("back\\slash")"},
        TextCase{"tab_cr_lf", "a\tb\rc\nd", R"("a\tb\rc\nd")"},
        TextCase{"nul", "a\0b"s, R"("a\0b")"},
        // Other controls use the braced form, lower-case hex without leading zeros.
        TextCase{"control_soh", "\x01", R"("\u{1}")"},
        TextCase{"escape_char", "\x1b[0m", R"("\u{1b}[0m")"},
        TextCase{"delete_char", "\x7f", R"("\u{7f}")"},
        TextCase{"c1_control", "\xC2\x85", R"("\u{85}")"},
        TextCase{"no_break_space", "a\xC2\xA0z", R"("a\u{a0}z")"},
        TextCase{"zero_width_space", "\xE2\x80\x8B", R"("\u{200b}")"},
        TextCase{"right_to_left_override", "x\xE2\x80\xAEy", R"("x\u{202e}y")"},
        TextCase{"line_separator", "\xE2\x80\xA8", R"("\u{2028}")"},
        TextCase{"private_use", "\xEE\x80\x80", R"("\u{e000}")"},
        TextCase{"unassigned", "\xF3\xA0\x80\x80", R"("\u{e0000}")"},
        // A combining mark is escaped even though it is printable, also after its base letter.
        TextCase{"combining_acute", "e\xCC\x81", R"("e\u{301}")"},
        TextCase{"leading_combining_mark", "\xCC\x88o", R"("\u{308}o")"},
        TextCase{"printable_non_ascii",
                 "Gr\xC3\xBC\xC3\x9F"
                 "e \xE6\x97\xA5 \xF0\x9F\x98\x80",
                 "\"Gr\xC3\xBC\xC3\x9F"
                 "e \xE6\x97\xA5 \xF0\x9F\x98\x80\""},
        // Bytes that are not UTF-8: each byte of an invalid sequence as \x with upper-case hex.
        TextCase{"lone_ff",
                 "a\xFF"
                 "b",
                 R"("a\xFFb")"},
        TextCase{"lowercase_input_uppercase_hex", "\xab", R"("\xAB")"},
        TextCase{"truncated_two_byte_at_end", "a\xC3", R"("a\xC3")"},
        TextCase{"truncated_three_byte", "\xE2\x82z", R"("\xE2\x82z")"},
        TextCase{"overlong_slash", "\xC0\xAF", R"("\xC0\xAF")"},
        TextCase{"surrogate", "\xED\xA0\x80", R"("\xED\xA0\x80")"},
        TextCase{"beyond_max_scalar", "\xF4\x90\x80\x80", R"("\xF4\x90\x80\x80")"},
        TextCase{"invalid_then_escape", "\xFF\"\n", R"("\xFF\"\n")"}),
    [](const auto& p) { return std::string(p.param.label); });

// ---- Printable or quoted (names on a terminal) ----

class PrintableOrQuoted : public ::testing::TestWithParam<TextCase> {};

// Text passes through unchanged unless it holds something that could alter or forge a terminal
// line; then the whole name takes the quoted form.
TEST_P(PrintableOrQuoted, QuotesOnlyWhatCouldRewriteTheLine) {
  EXPECT_EQ(printable_or_quoted(GetParam().input), GetParam().expected);
}

// Quotes and backslashes inside a name need no quoting, and a combining accent stays as it is,
// unlike in the quoted form. A leading double quote does force quoting, so that output starting
// with one is always in the quoted form.
INSTANTIATE_TEST_SUITE_P(
    Table, PrintableOrQuoted,
    ::testing::Values(TextCase{"plain_path", "/home/ana/report 2.pdf", "/home/ana/report 2.pdf"},
                      TextCase{"quotes_and_backslash_inside", "/a/it's \"x\" \\",
                               "/a/it's \"x\" \\"},
                      TextCase{"decomposed_accent", "/a/Cafe\xCC\x81", "/a/Cafe\xCC\x81"},
                      TextCase{"printable_non_ascii", "/\xE6\x97\xA5 \xF0\x9F\x98\x80",
                               "/\xE6\x97\xA5 \xF0\x9F\x98\x80"},
                      // Would be taken for the quoted form of another name.
                      TextCase{"leading_double_quote", "\"a\"", R"("\"a\"")"},
                      TextCase{"hiding_escape", "/a/\x1b[8mevil", R"("/a/\u{1b}[8mevil")"},
                      TextCase{"forged_line", "/a/x: Test\n/b/evil", R"("/a/x: Test\n/b/evil")"},
                      TextCase{"carriage_return", "/a/evil\rclean", R"("/a/evil\rclean")"},
                      TextCase{"reordering",
                               "/a/x\xE2\x80\xAE"
                               "fdp.exe",
                               R"("/a/x\u{202e}fdp.exe")"},
                      TextCase{"no_break_space", "/a/\xC2\xA0", R"("/a/\u{a0}")"},
                      TextCase{"not_utf8", "/a/\xFF", R"("/a/\xFF")"}),
    [](const auto& p) { return std::string(p.param.label); });

TEST(Base64Bytes, ExactBytesWithPadding) {
  // Three bytes make four characters. FF FE 00 splits into the 6-bit values 63, 63, 56 and 0,
  // giving "//4A"; with one or two bytes left over, "=" fills the group.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"\xFF\xFE\x00"s, "//4A"},
      {"/a/\xFF.bin", "L2Ev/y5iaW4="},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(base64_bytes(bytes), expected) << expected;
  // Longer than one piece of the encoder: the pieces join without padding between them.
  const std::string long_input(size_t{3} << 21, 'a');
  // 3 << 21 is 6291456 bytes, a multiple of three, so the added "b" is alone in the last group.
  // That makes 2097153 groups and 8388612 characters, ending in "YWFh" for "aaa" and "Yg==" for
  // "b".
  const std::string encoded = base64_bytes(long_input + "b");
  EXPECT_EQ(encoded.size(), 4 * ((long_input.size() + 3) / 3));
  EXPECT_EQ(encoded.substr(encoded.size() - 8), "YWFhYg==");
  // The first "=" is the second to last character, so no padding appears where pieces join.
  EXPECT_EQ(encoded.find('='), encoded.size() - 2);
}

// ---- Lossy UTF-8 (path text) ----

const std::string kFffd = "\xEF\xBF\xBD";

class LossyUtf8 : public ::testing::TestWithParam<TextCase> {};

// Whatever the input, the result must itself be valid UTF-8, which the last check confirms.
TEST_P(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
  EXPECT_EQ(lossy_utf8(GetParam().input), GetParam().expected);
  EXPECT_EQ(path_text(std::filesystem::path(GetParam().input)), GetParam().expected);
  EXPECT_TRUE(is_valid_utf8(lossy_utf8(GetParam().input)));
}

// A cut-off but so far valid start counts as one unit: E2 82 before "z" gives a single U+FFFD.
// Bytes that cannot continue a sequence count singly: ED allows only 80 to 9F next, so ED A0 80
// gives three, and F4 allows only 80 to 8F, so F4 90 80 80 gives four.
INSTANTIATE_TEST_SUITE_P(
    Table, LossyUtf8,
    ::testing::Values(TextCase{"ascii", "/tmp/a.txt", "/tmp/a.txt"},
                      TextCase{"valid_multibyte", "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80",
                               "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"},
                      TextCase{"nul_kept", "a\0b"s, "a\0b"s},
                      TextCase{"lone_ff",
                               "a\xFF"
                               "b",
                               "a" + kFffd + "b"},
                      TextCase{"truncated_three_byte_is_one", "\xE2\x82z", kFffd + "z"},
                      TextCase{"truncated_four_byte_at_end", "\xF0\x9F\x98", kFffd},
                      TextCase{"overlong_is_two", "\xC0\xAF", kFffd + kFffd},
                      TextCase{"surrogate_is_three", "\xED\xA0\x80", kFffd + kFffd + kFffd},
                      TextCase{"beyond_max_is_four", "\xF4\x90\x80\x80",
                               kFffd + kFffd + kFffd + kFffd},
                      TextCase{"stray_continuation", "\x80\x80", kFffd + kFffd}),
    [](const auto& p) { return std::string(p.param.label); });

// Covers both sides of the upper limit: F4 8F BF BF is the last code point, and F4 90 80 80 lies
// just past it.
TEST(Utf8Validity, AcceptsOnlyWellFormedText) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("\xF4\x8F\xBF\xBF"));  // U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));
  EXPECT_FALSE(is_valid_utf8("\xED\xB0\x80"));  // low surrogate
  EXPECT_FALSE(is_valid_utf8("\xE0\x80\x80"));  // overlong
  EXPECT_FALSE(is_valid_utf8("abc\xC3"));
}

// ---- Duration form ----

struct DurationCase {
  std::chrono::nanoseconds value;
  const char* expected;
};

class DurationForm : public ::testing::TestWithParam<DurationCase> {};

// The fraction loses its trailing zeros but is not rounded, so each nanosecond still shows.
TEST_P(DurationForm, KeepsOnlySignificantDigits) {
  EXPECT_EQ(duration_text(GetParam().value), GetParam().expected);
}

// The unit is the largest one that fits at least once: 999999ns stays at 999.999µs and 1000000ns
// becomes 1ms. Zero is given in nanoseconds, and seconds are the largest unit, so 90s is not split
// into minutes. C2 B5 is the UTF-8 form of the micro sign.
INSTANTIATE_TEST_SUITE_P(
    Table, DurationForm,
    ::testing::Values(DurationCase{1500ms, "1.5s"}, DurationCase{212377us, "212.377ms"},
                      DurationCase{980us, "980\xC2\xB5s"}, DurationCase{15ns, "15ns"},
                      DurationCase{0ns, "0ns"}, DurationCase{999ns, "999ns"},
                      DurationCase{1000ns, "1\xC2\xB5s"}, DurationCase{1001ns, "1.001\xC2\xB5s"},
                      DurationCase{999999ns, "999.999\xC2\xB5s"}, DurationCase{1ms, "1ms"},
                      DurationCase{1000001ns, "1.000001ms"},
                      DurationCase{999999999ns, "999.999999ms"}, DurationCase{1s, "1s"},
                      DurationCase{1000000001ns, "1.000000001s"}, DurationCase{90s, "90s"},
                      DurationCase{1234567890123ns, "1234.567890123s"}));

// ---- OS error text ----

TEST(OsErrorText, DescriptionThenNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(std::error_code(EXDEV, std::system_category())),
            "Invalid cross-device link (os error 18)");
  // This code belongs to the generic category and the one above to the system category; both must
  // give the errno number and its description.
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::no_space_on_device)),
            "No space left on device (os error 28)");
}

// ---- Full lower-casing ----

TEST(Utf8Lower, FullCaseMappingAndInvalidInput) {
  // Lower-casing can change the length: U+0130 below takes two bytes and its result three, so the
  // output cannot be assumed to fit the input's size.
  EXPECT_EQ(utf8_lower("Quick SCAN"), "quick scan");
  EXPECT_EQ(utf8_lower("\xC3\x80\xC3\x89\xC3\x8E"), "\xC3\xA0\xC3\xA9\xC3\xAE");  // ÀÉÎ
  // U+0130 lower-cases to two code points (i + combining dot above), not to one.
  EXPECT_EQ(utf8_lower("\xC4\xB0"), "i\xCC\x87");
  // Final sigma depends on context.
  EXPECT_EQ(utf8_lower("\xCE\xA3\xCE\x91\xCE\xA3"), "\xCF\x83\xCE\xB1\xCF\x82");
  // Empty text is a valid result, distinct from the nullopt returned when the input is not UTF-8,
  // even if only its last byte is bad.
  EXPECT_EQ(utf8_lower(""), "");
  EXPECT_EQ(utf8_lower("abc\xFF"), std::nullopt);
}

}  // namespace
}  // namespace halvorn
