/*
 * Checks UTF-8 decoding and the helpers for validity, repair, appending, white space, trimming and
 * counting. A table runs each byte text through decode, is_valid and lossy together, which holds
 * the three to one idea of where a bad sequence ends. The later tests cover decoding at an offset,
 * the round trip from append to decode, and byte positions found by counting characters.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "lib/utf8.h"

using namespace corvane;

namespace {

// A std::string and not a bare literal, so that the table can join replacements with +.
const std::string r = "\xEF\xBF\xBD";  // U+FFFD

struct DecodeCase {
    const char* name;
    std::string bytes;
    char32_t code;  // of the first character
    // For a bad sequence this is the number of bytes it covers: 1 for C0 AF, where C0 is bad by
    // itself, but 3 for the cut-off F0 9F 98.
    size_t length;  // of the first character
    bool valid;     // the whole text
    std::string lossy;
};

// GoogleTest finds this function through the namespace of its argument and prints a failing case
// by name instead of by its raw members. It has to stay in the same namespace as DecodeCase.
void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

class Utf8Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8Decode, FirstCharacterValidityAndLossyText) {
    const DecodeCase& c = GetParam();
    // Only the character at offset 0 is decoded, while the checks below take the whole text. So
    // "ByteFF" expects a good 'a' of length 1 and still an invalid text.
    const utf8::Decoded d = utf8::decode(c.bytes, 0);
    EXPECT_EQ(d.code, c.code);
    EXPECT_EQ(d.length, c.length);
    EXPECT_EQ(utf8::is_valid(c.bytes), c.valid);
    EXPECT_EQ(utf8::lossy(c.bytes), c.lossy);
}

// E0 80 AF becomes three replacements: 80 may not follow E0, so E0 is bad alone, and then 80 and
// AF are each a continuation without a lead. E2 82 before "x" becomes one, because 82 may follow
// E2 and the sequence is merely cut short. The lambda at the end names each test after its case,
// so the names must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Decode,
    ::testing::Values(
        DecodeCase{"Ascii", "plain", 'p', 1, true, "plain"},
        DecodeCase{"NulIsACharacter", std::string("a\0b", 3), 'a', 1, true, std::string("a\0b", 3)},
        DecodeCase{"TwoBytes", "\xC3\xA9", 0xE9, 2, true, "\xC3\xA9"},
        DecodeCase{"ThreeBytes", "\xE2\x82\xAC", 0x20AC, 3, true, "\xE2\x82\xAC"},
        DecodeCase{"FourBytes", "\xF0\x9F\x98\x80", 0x1F600, 4, true, "\xF0\x9F\x98\x80"},
        DecodeCase{"LowestThreeByte", "\xE0\xA0\x80", 0x800, 3, true, "\xE0\xA0\x80"},
        DecodeCase{"LastBeforeSurrogates", "\xED\x9F\xBF", 0xD7FF, 3, true, "\xED\x9F\xBF"},
        DecodeCase{"Highest", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true, "\xF4\x8F\xBF\xBF"},
        // Overlong forms: the lead byte cannot start a character, or the second byte is out of its range.
        DecodeCase{"OverlongSlash", "\xC0\xAF", utf8::k_invalid, 1, false, r + r},
        DecodeCase{"OverlongTwoByteMax", "\xC1\xBF", utf8::k_invalid, 1, false, r + r},
        DecodeCase{"OverlongThreeByte", "\xE0\x80\xAF", utf8::k_invalid, 1, false, r + r + r},
        DecodeCase{"OverlongFourByte", "\xF0\x8F\xBF\xBF", utf8::k_invalid, 1, false, r + r + r + r},
        DecodeCase{"Surrogate", "\xED\xA0\x80", utf8::k_invalid, 1, false, r + r + r},
        DecodeCase{"AboveMaximum", "\xF4\x90\x80\x80", utf8::k_invalid, 1, false, r + r + r + r},
        DecodeCase{"LeadF5", "\xF5\x80\x80\x80", utf8::k_invalid, 1, false, r + r + r + r},
        DecodeCase{"ByteFF", "a\xFF" "b", 'a', 1, false, "a" + r + "b"},
        DecodeCase{"LoneContinuation", "\x80", utf8::k_invalid, 1, false, r},
        // A truncated sequence is one replacement, then the next byte is read anew.
        DecodeCase{"TruncatedThenAscii", "\xE2\x82" "x", utf8::k_invalid, 2, false, r + "x"},
        DecodeCase{"TruncatedAtEnd", "\xF0\x9F\x98", utf8::k_invalid, 3, false, r},
        DecodeCase{"TruncatedBeforeLead", "\xF0\x9F\xC3\xA9", utf8::k_invalid, 2, false, r + "\xC3\xA9"},
        // Unicode's own example of maximal subparts.
        DecodeCase{"MaximalSubparts", "a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d", 'a', 1, false,
                   "a" + r + r + r + "b" + r + "c" + r + r + "d"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8, EmptyTextIsValid) {
    EXPECT_TRUE(utf8::is_valid(""));
    EXPECT_EQ(utf8::lossy(""), "");
}

TEST(Utf8, DecodesAtAnOffsetUpToTheEndOfTheView) {
    // "x" is byte 0, C3 A9 are bytes 1 and 2, and E2 82 are bytes 3 and 4, a three-byte character
    // without its last byte.
    const std::string text = "x\xC3\xA9\xE2\x82";
    EXPECT_EQ(utf8::decode(text, 1).code, 0xE9u);
    const utf8::Decoded cut = utf8::decode(text, 3);
    EXPECT_EQ(cut.code, utf8::k_invalid);
    // Both remaining bytes belong to the cut-off character, so they count as one bad sequence.
    EXPECT_EQ(cut.length, 2u);
    // A view ending inside a character does not read past its end.
    EXPECT_EQ(utf8::decode(std::string_view(text).substr(0, 2), 1).code, utf8::k_invalid);
}

TEST(Utf8, AppendWritesWhatDecodeReads) {
    // Each code is paired with its length in bytes, on both sides of the points where the length
    // grows: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF and 0x10000. 0xD7FF and 0xE000 enclose the
    // surrogates, which UTF-8 does not encode.
    const std::vector<std::pair<char32_t, size_t>> cases = {
        {0, 1},      {0x7F, 1},     {0x80, 2},     {0x7FF, 2},      {0x800, 3},
        {0xD7FF, 3}, {0xE000, 3},   {0xFFFD, 3},   {0xFFFF, 3},     {0x10000, 4},
        {0x1F600, 4}, {0x10FFFF, 4}};
    for (const auto& [code, length] : cases) {
        // The text starts with one byte so that append has to add to it and not replace it; hence
        // the size of 1 + length and the decoding at offset 1.
        std::string out = "x";
        utf8::append(out, code);
        ASSERT_EQ(out.size(), 1 + length) << std::hex << static_cast<uint32_t>(code);
        const utf8::Decoded d = utf8::decode(out, 1);
        EXPECT_EQ(d.code, code) << std::hex << static_cast<uint32_t>(code);
        EXPECT_EQ(d.length, length) << std::hex << static_cast<uint32_t>(code);
        EXPECT_TRUE(utf8::is_valid(out)) << std::hex << static_cast<uint32_t>(code);
    }
}

TEST(Utf8, WhiteSpaceIsExactlyTheUnicodeProperty) {
    const std::vector<char32_t> spaces = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20,   0x85,   0xA0,   0x1680,
                                          0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007,
                                          0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t c : spaces) EXPECT_TRUE(utf8::is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
    // Neighbours of the ranges, and characters often taken for white space that are not: zero-width
    // space, the Mongolian vowel separator, the byte-order mark, the separators U+001C to U+001F.
    const std::vector<char32_t> others = {0x00,   0x08,   0x0E,   0x1C,   0x1F,   0x21,   0x84,
                                          0x86,   0x9F,   0xA1,   0x167F, 0x1681, 0x180E, 0x1FFF,
                                          0x200B, 0x2027, 0x202A, 0x202E, 0x2030, 0x205E, 0x2060,
                                          0x2FFF, 0x3001, 0xFEFF, 0xFFFD, utf8::k_invalid};
    // The list includes k_invalid, so bytes that decode to no character are not taken for white
    // space.
    for (char32_t c : others) EXPECT_FALSE(utf8::is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
    // Bad bytes stop the trimming and are kept: " \xFF " loses both blanks but not FF. C2 85 goes
    // because together the two bytes are U+0085.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {" \t\n", ""},
        {"  a b  ", "a b"},
        {"\xE3\x80\x80x\xC2\xA0", "x"},                    // ideographic space, no-break space
        {"\xE2\x80\xA8x y\xE2\x80\x89", "x y"},            // line separator, thin space
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                // zero-width space stays
        {"\xC2\x85" "a", "a"},                             // U+0085
        {"\x85" "a", "\x85" "a"},                          // the lone byte 0x85 is no character
        {"\xC0\xA0" "a", "\xC0\xA0" "a"},                  // an overlong blank is no blank
        {" \xFF ", "\xFF"},
    };
    for (const auto& [text, trimmed] : cases) {
        EXPECT_EQ(utf8::trim(text), trimmed) << text;
        // A text is blank exactly when trimming leaves nothing, so the empty text is blank too.
        EXPECT_EQ(utf8::is_blank(text), trimmed.empty()) << text;
    }
}

TEST(Utf8, CountsAndTailsByCharacters) {
    // The four characters start at bytes 0, 1, 4 and 8 of nine, so the last two characters start
    // at byte 4.
    const std::string text = "a\xE2\x82\xAC\xF0\x9F\x98\x80" "b";  // a € 😀 b
    EXPECT_EQ(utf8::count(""), 0u);
    EXPECT_EQ(utf8::count(text), 4u);
    EXPECT_EQ(utf8::tail_start(text, 1), 8u);
    EXPECT_EQ(utf8::tail_start(text, 2), 4u);
    EXPECT_EQ(utf8::tail_start(text, 3), 1u);
    EXPECT_EQ(utf8::tail_start(text, 4), 0u);
    // Asking for more characters than there are gives the start of the text.
    EXPECT_EQ(utf8::tail_start(text, 5), 0u);
    // A tail of no characters starts at the end, so taking the text from there gives an empty one.
    EXPECT_EQ(utf8::tail_start(text, 0), text.size());
    // A tail never starts inside a character.
    for (size_t n = 1; n <= 4; ++n) EXPECT_TRUE(utf8::is_valid(std::string_view(text).substr(utf8::tail_start(text, n))));
}

}  // namespace
