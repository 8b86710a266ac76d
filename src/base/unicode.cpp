/*
 * Decodes, repairs, measures and lower-cases UTF-8, with ICU supplying the character properties
 * and case mappings. Nearly everything rests on one strict decoder, sequence_length, which reports
 * 0 for ill-formed bytes and leaves the reaction to its caller: reject, replace or step over. The
 * walking functions share a byte position that next_code_point moves forward, so they cut text
 * only between sequences. Nothing here keeps state between calls, and the functions that return
 * views point into the caller's text.
 */
#include "base/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <optional>
#include <vector>

namespace ovrel {

namespace {

    constexpr char32_t replacement_character = 0xFFFD;

    bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

    // What a lead byte of a multi-byte sequence allows: the sequence's length and the
    // range of its second byte (narrower after E0, ED, F0 and F4); nothing for a byte
    // that cannot lead one.
    struct LeadRule {
        size_t length;
        unsigned char lower;
        unsigned char upper;
    };

    std::optional<LeadRule> lead_rule(unsigned char lead)
    {
        // C0 and C1 are left out because they could only begin overlong forms of values below
        // 0x80.
        if (lead >= 0xC2 && lead <= 0xDF)
            return LeadRule { 2, 0x80, 0xBF };
        // After E0 a second byte below A0 would be an overlong form; after ED one above 9F would
        // encode a surrogate (ED A0 80 would be U+D800).
        if (lead >= 0xE0 && lead <= 0xEF)
            return LeadRule { 3, static_cast<unsigned char>(lead == 0xE0 ? 0xA0 : 0x80),
                static_cast<unsigned char>(lead == 0xED ? 0x9F : 0xBF) };
        // F0 90 80 80 is U+10000, the first value that needs four bytes, and F4 8F BF BF is
        // U+10FFFF, the last one there is.
        if (lead >= 0xF0 && lead <= 0xF4)
            return LeadRule { 4, static_cast<unsigned char>(lead == 0xF0 ? 0x90 : 0x80),
                static_cast<unsigned char>(lead == 0xF4 ? 0x8F : 0xBF) };
        return std::nullopt;
    }

    // Length of the well-formed sequence at `pos`, or 0 when the bytes there do not start one.
    // Follows the table of well-formed byte sequences (no overlongs, no surrogates, <= U+10FFFF).
    size_t sequence_length(std::string_view text, size_t pos, char32_t& value)
    {
        auto byte = [&](size_t i) -> unsigned char { return static_cast<unsigned char>(text[pos + i]); };
        size_t available = text.size() - pos;
        // The lead byte is read without a bounds check, so callers must pass a `pos` inside the
        // text.
        unsigned char lead = byte(0);
        if (lead < 0x80) {
            value = lead;
            return 1;
        }
        auto rule = lead_rule(lead);
        if (!rule)
            return 0;
        auto [length, lower, upper] = *rule;
        // This has to come before the reads below, which would otherwise run past a sequence cut
        // off by the end of the text.
        if (available < length)
            return 0;
        if (byte(1) < lower || byte(1) > upper)
            return 0;
        for (size_t i = 2; i < length; ++i) {
            if (!is_continuation(byte(i)))
                return 0;
        }
        // The shift leaves the payload bits of the lead: mask 0x1F, 0x0F or 0x07 for lengths 2, 3
        // and 4. For C3 A9 that gives 3, then (3 << 6) | 0x29 = 0xE9.
        char32_t c = lead & (0x7F >> length);
        for (size_t i = 1; i < length; ++i)
            c = (c << 6) | (byte(i) & 0x3F);
        value = c;
        return length;
    }

    // Length of the maximal subpart of an ill-formed sequence at `pos` (at least 1), so that a broken
    // sequence becomes one U+FFFD as the Unicode and WHATWG decoders do.
    size_t maximal_subpart(std::string_view text, size_t pos)
    {
        auto byte = [&](size_t i) -> unsigned char { return static_cast<unsigned char>(text[pos + i]); };
        unsigned char lead = byte(0);
        auto rule = lead_rule(lead);
        if (!rule)
            return 1;
        auto [length, lower, upper] = *rule;
        size_t consumed = 1;
        // E2 82 followed by "A" consumes two bytes, so the "A" survives. ED A0 80 consumes only
        // one, as A0 is outside the range for ED, and the two bytes left over are then replaced
        // one by one.
        while (consumed < length && pos + consumed < text.size()) {
            unsigned char next = byte(consumed);
            unsigned char lo = consumed == 1 ? lower : 0x80;
            unsigned char hi = consumed == 1 ? upper : 0xBF;
            if (next < lo || next > hi)
                break;
            ++consumed;
        }
        return consumed;
    }

    bool is_scalar_value(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

} // namespace

bool is_valid_utf8(std::string_view text)
{
    size_t pos = 0;
    while (pos < text.size()) {
        char32_t c;
        size_t length = sequence_length(text, pos, c);
        if (!length)
            return false;
        pos += length;
    }
    return true;
}

char32_t next_code_point(std::string_view text, size_t& pos)
{
    // `pos` does not move here, so a loop must test for the end itself and not wait for a special
    // result.
    if (pos >= text.size())
        return replacement_character;
    char32_t c;
    size_t length = sequence_length(text, pos, c);
    if (!length) {
        // One byte at a time, unlike to_valid_utf8: a cut-off E2 82 gives two replacement
        // characters here and one there.
        ++pos;
        return replacement_character;
    }
    pos += length;
    return c;
}

void append_utf8(std::string& out, char32_t c)
{
    // Surrogates and values above U+10FFFF have no UTF-8 form, so the output stays valid whatever
    // is passed in.
    if (!is_scalar_value(c))
        c = replacement_character;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string to_valid_utf8(std::string_view bytes)
{
    std::string out;
    // Only a first guess: a single bad byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    size_t pos = 0;
    while (pos < bytes.size()) {
        char32_t c;
        size_t length = sequence_length(bytes, pos, c);
        if (length) {
            out.append(bytes.substr(pos, length));
            pos += length;
        } else {
            append_utf8(out, replacement_character);
            pos += maximal_subpart(bytes, pos);
        }
    }
    return out;
}

bool is_white_space(char32_t c) { return is_scalar_value(c) && u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string_view trim_white_space(std::string_view text)
{
    size_t start = 0;
    while (start < text.size()) {
        // `next` is a probe; `start` follows it only once the character is known to be white
        // space.
        size_t next = start;
        if (!is_white_space(next_code_point(text, next)))
            break;
        start = next;
    }
    // UTF-8 is decoded forwards, so `end` remembers the position after the last character that is
    // not white space. Text of white space alone leaves it at `start` and gives an empty view.
    size_t end = start;
    size_t pos = start;
    while (pos < text.size()) {
        char32_t c = next_code_point(text, pos);
        if (!is_white_space(c))
            end = pos;
    }
    return text.substr(start, end - start);
}

std::string to_lower_full(std::string_view text)
{
    // u_strFromUTF8 reports an error for ill-formed input, so the text is repaired first; the
    // ASCII fallbacks below work on the repaired text too.
    std::string valid = to_valid_utf8(text);
    if (valid.empty())
        return valid;

    UErrorCode status = U_ZERO_ERROR;
    int32_t utf16_length = 0;
    // With no buffer this call only measures, and it leaves an overflow error in `status`. ICU
    // functions do nothing when entered with a failure status, hence the reset before each real
    // call.
    u_strFromUTF8(nullptr, 0, &utf16_length, valid.data(), static_cast<int32_t>(valid.size()), &status);
    std::vector<UChar> utf16(static_cast<size_t>(utf16_length) + 1);
    status = U_ZERO_ERROR;
    u_strFromUTF8(utf16.data(), static_cast<int32_t>(utf16.size()), &utf16_length, valid.data(),
        static_cast<int32_t>(valid.size()), &status);
    if (U_FAILURE(status))
        return ascii_lower(valid);

    // Full mappings can grow the text ("İ" becomes "i" plus a combining dot), so retry with the needed size.
    std::vector<UChar> lower(utf16.size() + 8);
    status = U_ZERO_ERROR;
    // "" selects the root locale: no Turkish or Lithuanian special cases.
    int32_t lower_length
        = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), utf16.data(), utf16_length, "", &status);
    // On overflow `lower_length` holds the length needed, so the second attempt fits.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        lower.resize(static_cast<size_t>(lower_length) + 1);
        status = U_ZERO_ERROR;
        lower_length
            = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), utf16.data(), utf16_length, "", &status);
    }
    if (U_FAILURE(status))
        return ascii_lower(valid);

    int32_t utf8_length = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &utf8_length, lower.data(), lower_length, &status);
    std::string out(static_cast<size_t>(utf8_length), '\0');
    status = U_ZERO_ERROR;
    // The extra one in the capacity is the terminator that std::string already keeps after its
    // characters.
    u_strToUTF8(out.data(), utf8_length + 1, &utf8_length, lower.data(), lower_length, &status);
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING)
        return ascii_lower(valid);
    return out;
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& ch : out) {
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
}

bool is_grapheme_extend(char32_t c)
{
    return is_scalar_value(c) && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
}

bool is_printable(char32_t c)
{
    // U+0020 is itself a space separator, so it has to be let through before the switch refuses
    // that category.
    if (c == 0x20)
        return true;
    if (!is_scalar_value(c))
        return false;
    switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR: // Cc
    case U_FORMAT_CHAR: // Cf
    case U_LINE_SEPARATOR: // Zl
    case U_PARAGRAPH_SEPARATOR: // Zp
    case U_SPACE_SEPARATOR: // Zs
    case U_PRIVATE_USE_CHAR: // Co
    case U_SURROGATE: // Cs
    case U_UNASSIGNED: // Cn
        return false;
    default:
        return true;
    }
}

size_t count_code_points(std::string_view text)
{
    size_t count = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        // An invalid byte counts as one, since next_code_point steps over it alone.
        next_code_point(text, pos);
        ++count;
    }
    return count;
}

std::string_view first_code_points(std::string_view text, size_t n)
{
    size_t pos = 0;
    // The cut falls where a decode ended, so a well-formed sequence is never split.
    for (size_t i = 0; i < n && pos < text.size(); ++i)
        next_code_point(text, pos);
    return text.substr(0, pos);
}

} // namespace ovrel
