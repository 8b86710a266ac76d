/*
 * Checks the UTF-8 and code point helpers with tables of input and expected output, one table or
 * worked text for each test, and no state passes between tests. Malformed input runs through most
 * of them, because the helpers treat it differently: decoding and counting take one bad byte at a
 * time, repair joins the bytes of a cut-off sequence, and trimming and ASCII lowering leave bad
 * bytes as they are. Where two helpers must agree, one checks the other: encoded code points are
 * decoded again, and repaired text must pass the validator.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

#include <vector>

namespace ovrel {
namespace {

    TEST(Unicode, IsValidUtf8)
    {
        // The sv literals carry their length, so the row with a NUL inside is tested as three
        // bytes and not cut to "a".
        struct Case {
            std::string_view bytes;
            bool valid;
        };
        using namespace std::string_view_literals;
        // Valid and invalid rows meet at the limits: ED 9F BF passes and ED A0 80 fails, F4 8F BF
        // BF passes and F4 90 80 80 fails. E0 80 AF and F0 80 80 AF are longer spellings of the
        // same "/" as C0 AF.
        const Case cases[] = {
            { ""sv, true },
            { "abc"sv, true },
            { "a\0b"sv, true },
            { "\xC3\xA9"sv, true }, // U+00E9
            { "\xE2\x82\xAC"sv, true }, // U+20AC
            { "\xED\x9F\xBF"sv, true }, // U+D7FF, last before the surrogates
            { "\xF4\x8F\xBF\xBF"sv, true }, // U+10FFFF
            { "\xC0\xAF"sv, false }, // overlong "/"
            { "\xC1\xBF"sv, false },
            { "\xE0\x80\xAF"sv, false },
            { "\xF0\x80\x80\xAF"sv, false },
            { "\xED\xA0\x80"sv, false }, // U+D800
            { "\xED\xBF\xBF"sv, false }, // U+DFFF
            { "\xF4\x90\x80\x80"sv, false }, // U+110000
            { "\xF5\x80\x80\x80"sv, false },
            { "\xE2\x82"sv, false }, // truncated
            { "a\x80"sv, false }, // lone continuation
            { "\xFF"sv, false },
            { "\xC3\xA9\xC3"sv, false },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
            EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
        }
    }

    TEST(Unicode, NextCodePointDecodesAndSkipsInvalidBytesOneAtATime)
    {
        // One-, two-, three- and four-byte sequences, then a three-byte sequence cut short by X,
        // then an encoded surrogate.
        std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x82X\xED\xA0\x80";
        std::vector<std::pair<char32_t, size_t>> decoded;
        size_t pos = 0;
        // The loop ends only because each call moves pos forward, on bad bytes too.
        while (pos < text.size()) {
            char32_t c = next_code_point(text, pos);
            decoded.emplace_back(c, pos);
        }
        // Each pair holds the code point and the position after it. The cut sequence E2 82 starts
        // at 10 and gives U+FFFD twice, ending at 11 and 12, so X is still read as itself and ends
        // at 13.
        std::vector<std::pair<char32_t, size_t>> expected = {
            { U'a', 1 },
            { 0xE9, 3 },
            { 0x20AC, 6 },
            { 0x1F600, 10 },
            { 0xFFFD, 11 },
            { 0xFFFD, 12 },
            { U'X', 13 },
            { 0xFFFD, 14 },
            { 0xFFFD, 15 },
            { 0xFFFD, 16 },
        };
        EXPECT_EQ(decoded, expected);
    }

    TEST(Unicode, AppendUtf8)
    {
        struct Case {
            char32_t c;
            const char* bytes;
        };
        // The rows stand on both sides of each change in length: 0x7F takes one byte and 0x80 two,
        // 0x7FF two and 0x800 three, 0xFFFF three and 0x10000 four. Values that cannot be encoded
        // come out as EF BF BD, which is U+FFFD.
        const Case cases[] = {
            { 0x41, "A" },
            { 0x7F, "\x7F" },
            { 0x80, "\xC2\x80" },
            { 0x7FF, "\xDF\xBF" },
            { 0x800, "\xE0\xA0\x80" },
            { 0xFFFF, "\xEF\xBF\xBF" },
            { 0x10000, "\xF0\x90\x80\x80" },
            { 0x10FFFF, "\xF4\x8F\xBF\xBF" },
            { 0xD800, "\xEF\xBF\xBD" }, // not a scalar value
            { 0x110000, "\xEF\xBF\xBD" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(static_cast<uint32_t>(c.c));
            // The leading "x" shows that existing content is kept, and it is why decoding below
            // starts at position 1.
            std::string out = "x";
            append_utf8(out, c.c);
            EXPECT_EQ(out, std::string("x") + c.bytes);
            // Surrogates and values above 0x10FFFF were written as U+FFFD and cannot decode back
            // to themselves, so they skip the round trip.
            if (c.c <= 0x10FFFF && (c.c < 0xD800 || c.c > 0xDFFF)) {
                size_t pos = 1;
                EXPECT_EQ(next_code_point(out, pos), c.c);
                EXPECT_EQ(pos, out.size());
            }
        }
    }

    TEST(Unicode, ToValidUtf8ReplacesMaximalSubparts)
    {
        struct Case {
            std::string_view bytes;
            std::string_view valid;
        };
        using namespace std::string_view_literals;
        // A hex escape takes in every hex digit that follows. That is why the c of "bücher" is
        // written \x63 and why the literal after \xFF is split before "b".
        const Case cases[] = {
            { "abc"sv, "abc"sv },
            { "b\xC3\xBC\x63her \xF0\x9F\x98\x80"sv, "b\u00FCcher \U0001F600"sv },
            { "a\0b"sv, "a\0b"sv },
            { "a\xFF"
              "b"sv,
                "a\uFFFDb"sv },
            { "\xE2\x82"sv, "\uFFFD"sv }, // a truncated sequence is one replacement
            { "\xF0\x9F\x98x"sv, "\uFFFDx"sv },
            { "\xED\xA0\x80"sv, "\uFFFD\uFFFD\uFFFD"sv }, // a surrogate is no sequence prefix
            { "\xC0\xAF"sv, "\uFFFD\uFFFD"sv },
        };
        // F0 9F 98 before "x" is the start of a possible sequence and becomes one U+FFFD, where
        // next_code_point would give three. In ED A0 80 the A0 cannot follow ED, so each byte is
        // replaced separately.
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
            std::string out = to_valid_utf8(c.bytes);
            EXPECT_EQ(out, c.valid);
            EXPECT_TRUE(is_valid_utf8(out));
        }
    }

    TEST(Unicode, WhiteSpaceProperty)
    {
        const char32_t white[] = { 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028,
            0x2029, 0x202F, 0x205F, 0x3000 };
        // U+200B directly follows the last space of the 0x2000 to 0x200A range but is not white
        // space. The last two values are not characters at all and must simply give false.
        const char32_t not_white[]
            = { U'a', 0x00, 0x1C, 0x1F, 0x180E, 0x200B, 0x200C, 0x2060, 0xFEFF, 0xD800, 0x110000 };
        for (char32_t c : white)
            EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
        for (char32_t c : not_white)
            EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
    }

    TEST(Unicode, TrimWhiteSpace)
    {
        struct Case {
            const char* text;
            const char* trimmed;
        };
        // Only the ends are trimmed: the no-break space between x and y stays, and so do
        // zero-width spaces. Invalid bytes count as content, so they stop the trimming and are
        // kept unchanged.
        const Case cases[] = {
            { "", "" },
            { "   ", "" },
            { "  a b  ", "a b" },
            { "\t\n x \r\n", "x" },
            { "\u00A0x\u3000", "x" },
            { "\u2028\u0085x\u00A0y\u202F", "x\u00A0y" },
            { "\u200Bx\u200B", "\u200Bx\u200B" },
            { "\xFF \x80", "\xFF \x80" },
            { " \xFF ", "\xFF" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text);
            EXPECT_EQ(trim_white_space(c.text), c.trimmed);
        }
    }

    TEST(Unicode, ToLowerFullAndAsciiLower)
    {
        struct Case {
            const char* text;
            const char* full;
            const char* ascii;
        };
        // Full lowering can change the length: U+0130 becomes two code points, and U+1E9E shrinks
        // from three bytes to two. It also looks at context, as the sigma at the end of a word
        // shows. The ASCII form changes A to Z only.
        const Case cases[] = {
            { "", "", "" },
            { "EN_us", "en_us", "en_us" },
            { "\u0130", "i\u0307", "\u0130" }, // root locale: no Turkish dotless rules
            { "I", "i", "i" },
            { "\u00C0\u00C9", "\u00E0\u00E9", "\u00C0\u00C9" },
            { "\u1E9E", "\u00DF", "\u1E9E" },
            { "\u01C5", "\u01C6", "\u01C5" },
            { "\u0391\u03A3", "\u03B1\u03C2", "\u0391\u03A3" }, // final sigma
            { "\U00010400", "\U00010428", "\U00010400" }, // outside the BMP
            { "\u0641\u0627\u0631\u0633\u06CC", "\u0641\u0627\u0631\u0633\u06CC", "\u0641\u0627\u0631\u0633\u06CC" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text);
            EXPECT_EQ(to_lower_full(c.text), c.full);
            EXPECT_EQ(ascii_lower(c.text), c.ascii);
        }
        // Full lowering also repairs its input, while ascii_lower passes the invalid byte through.
        // A caller that needs the bytes preserved cannot swap one for the other.
        EXPECT_EQ(to_lower_full("A\xFF"), "a\uFFFD");
        EXPECT_EQ(ascii_lower("A\xFF"), "a\xFF");
    }

    TEST(Unicode, GraphemeExtendAndPrintable)
    {
        struct Case {
            char32_t c;
            bool extend;
            bool printable;
        };
        // The two properties are independent, so neither can be derived from the other: U+0301 has
        // both, U+200C only extends, U+0903 is only printable and U+200B has neither.
        const Case cases[] = {
            { U'a', false, true },
            { 0x20, false, true },
            { 0xE9, false, true },
            { 0x0301, true, true }, // combining acute accent (Mn)
            { 0x09BE, true, true }, // Other_Grapheme_Extend, a spacing mark
            { 0x0903, false, true }, // spacing mark, not Grapheme_Extend
            { 0xFE0F, true, true },
            { 0x200C, true, false }, // ZWNJ: Grapheme_Extend and Cf
            { 0x067E, false, true }, // Persian letters and digits
            { 0x06AF, false, true },
            { 0x06CC, false, true },
            { 0x06F1, false, true },
            { 0x1F600, false, true },
            { 0x00, false, false }, // Cc
            { 0x1F, false, false },
            { 0x7F, false, false },
            { 0x9F, false, false },
            { 0xAD, false, false }, // Cf
            { 0x200B, false, false },
            { 0xFEFF, false, false },
            { 0x2028, false, false }, // Zl
            { 0x2029, false, false }, // Zp
            { 0xA0, false, false }, // Zs other than U+0020
            { 0x3000, false, false },
            { 0xE000, false, false }, // Co
            { 0xF0000, false, false },
            { 0xD800, false, false }, // Cs
            { 0x0378, false, false }, // Cn
            { 0xFFFF, false, false },
            { 0x110000, false, false },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(static_cast<uint32_t>(c.c)));
            EXPECT_EQ(is_grapheme_extend(c.c), c.extend);
            EXPECT_EQ(is_printable(c.c), c.printable);
        }
    }

    TEST(Unicode, CountAndFirstCodePoints)
    {
        struct Case {
            const char* text;
            size_t count;
            size_t n;
            const char* first;
        };
        // The unit is the code point, not the visible character, so "i" with a combining dot
        // counts as two and can be cut between them. Each invalid byte counts as one: E2 82 counts
        // as two, and its first one is the bare E2, copied without replacement. An n beyond the
        // end gives the whole text.
        const Case cases[] = {
            { "", 0, 3, "" },
            { "abc", 3, 0, "" },
            { "abc", 3, 10, "abc" },
            { "b\u00FCcher", 6, 2, "b\u00FC" },
            { "\U0001F600x", 2, 1, "\U0001F600" },
            { "i\u0307", 2, 1, "i" },
            { "a\xFF"
              "b",
                3, 2, "a\xFF" },
            { "\xE2\x82", 2, 1, "\xE2" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text);
            EXPECT_EQ(count_code_points(c.text), c.count);
            EXPECT_EQ(first_code_points(c.text, c.n), c.first);
        }
    }

} // namespace
} // namespace ovrel
