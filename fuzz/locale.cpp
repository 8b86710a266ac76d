// The title-by-locale rules and the quoting of the page globals.
//
// quote_script_text's output is evaluated by the web engine as a string literal of
// a classic (sloppy-mode) script. No JavaScript engine runs here, so the target reads
// the literal back by the grammar of ECMAScript string literals, and checks that it
// stands for exactly the code points of the input (invalid UTF-8 read as U+FFFD).
//
// Input: the text for quote_script_text and is_persian_locale; split at NUL bytes,
// the values of LANGUAGE, LC_ALL, LC_MESSAGES and LANG for window_title_for_locale
// and boot_language.

#include <cstdlib>
#include <optional>
#include <vector>

#include "app/app.h"
#include "base/unicode.h"
#include "check.h"

using ovrel::fuzz::shown;

namespace {

bool is_line_terminator(char32_t c) { return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029; }
bool is_decimal(char32_t c) { return c >= '0' && c <= '9'; }
bool is_octal(char32_t c) { return c >= '0' && c <= '7'; }
int hex_value(char32_t c)
{
    if (c >= '0' && c <= '9')
        return int(c - '0');
    if (c >= 'a' && c <= 'f')
        return int(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return int(c - 'A' + 10);
    return -1;
}

// The value of a double-quoted ECMAScript string literal that makes up the whole
// text, as code points (a \u escape gives its code unit as is). Nothing when the text
// is not such a literal: the engine would throw a SyntaxError.
std::optional<std::vector<char32_t>> evaluate_string_literal(const std::vector<char32_t>& source)
{
    std::vector<char32_t> value;
    if (source.empty() || source[0] != '"')
        return std::nullopt;
    size_t i = 1;
    auto at = [&](size_t k) -> char32_t { return k < source.size() ? source[k] : char32_t(-1); };
    while (true) {
        if (i >= source.size())
            return std::nullopt; // unterminated
        char32_t c = source[i];
        if (c == '"')
            return i + 1 == source.size() ? std::optional(value) : std::nullopt;
        if (c == '\n' || c == '\r')
            return std::nullopt; // U+2028 and U+2029 are allowed raw since ES2019
        if (c != '\\') {
            value.push_back(c);
            ++i;
            continue;
        }
        char32_t e = at(i + 1);
        if (e == char32_t(-1))
            return std::nullopt;
        i += 2;
        if (is_line_terminator(e)) { // line continuation
            if (e == '\r' && at(i) == '\n')
                ++i;
            continue;
        }
        switch (e) {
        case '\'':
        case '"':
        case '\\':
            value.push_back(e);
            continue;
        case 'b':
            value.push_back(0x08);
            continue;
        case 'f':
            value.push_back(0x0c);
            continue;
        case 'n':
            value.push_back(0x0a);
            continue;
        case 'r':
            value.push_back(0x0d);
            continue;
        case 't':
            value.push_back(0x09);
            continue;
        case 'v':
            value.push_back(0x0b);
            continue;
        default:
            break;
        }
        if (e == '0' && !is_decimal(at(i))) {
            value.push_back(0);
            continue;
        }
        if (is_octal(e)) {
            // LegacyOctalEscapeSequence, which sloppy-mode scripts still accept.
            char32_t octal = e - '0';
            if (e == '0' && (at(i) == '8' || at(i) == '9')) {
                value.push_back(0);
                continue;
            }
            if (is_octal(at(i))) {
                octal = octal * 8 + (at(i) - '0');
                ++i;
                if (e <= '3' && is_octal(at(i))) {
                    octal = octal * 8 + (at(i) - '0');
                    ++i;
                }
            }
            value.push_back(octal);
            continue;
        }
        if (e == '8' || e == '9') {
            value.push_back(e);
            continue;
        }
        if (e == 'x') {
            int high = hex_value(at(i)), low = hex_value(at(i + 1));
            if (high < 0 || low < 0)
                return std::nullopt;
            value.push_back(char32_t(high * 16 + low));
            i += 2;
            continue;
        }
        if (e == 'u') {
            if (at(i) == '{') {
                ++i;
                char32_t code = 0;
                size_t digits = 0;
                while (hex_value(at(i)) >= 0) {
                    code = code * 16 + char32_t(hex_value(at(i)));
                    if (code > 0x10FFFF)
                        return std::nullopt;
                    ++i;
                    ++digits;
                }
                if (digits == 0 || at(i) != '}')
                    return std::nullopt;
                ++i;
                value.push_back(code);
                continue;
            }
            char32_t code = 0;
            for (int k = 0; k < 4; ++k) {
                int digit = hex_value(at(i));
                if (digit < 0)
                    return std::nullopt;
                code = code * 16 + char32_t(digit);
                ++i;
            }
            value.push_back(code);
            continue;
        }
        value.push_back(e); // NonEscapeCharacter
    }
}

std::vector<char32_t> code_points(std::string_view text)
{
    std::vector<char32_t> out;
    size_t pos = 0;
    while (pos < text.size())
        out.push_back(ovrel::next_code_point(text, pos));
    return out;
}

std::string shown_points(const std::vector<char32_t>& points)
{
    std::string out;
    for (char32_t c : points) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "U+%04X ", unsigned(c));
        out += buffer;
    }
    return out;
}

void check_quote(std::string_view text)
{
    const std::string quoted = ovrel::app::quote_script_text(text);
    std::string context = "text:   " + shown(text) + "\nquoted: " + shown(quoted);

    FUZZ_CHECK(ovrel::is_valid_utf8(quoted), context);
    FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', context);
    auto points = code_points(quoted);
    for (char32_t c : points) {
        // No raw controls, line or paragraph separators, or invisible format characters.
        FUZZ_CHECK(c >= 0x20 && c != 0x7f && !(c >= 0x80 && c < 0xa0), context);
        FUZZ_CHECK(c != 0x2028 && c != 0x2029 && c != 0x200c && c != 0x200d && c != 0xfeff, context);
    }
    auto value = evaluate_string_literal(points);
    FUZZ_CHECK(value.has_value(), context + "\nnot a string literal");
    auto expected = code_points(text);
    FUZZ_CHECK(*value == expected,
        context + "\nevaluates to: " + shown_points(*value) + "\nexpected:     " + shown_points(expected));
}

std::string ascii_upper(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    }
    return out;
}

void check_persian_tag(std::string_view tag)
{
    using ovrel::app::is_persian_locale;
    const bool persian = is_persian_locale(tag);
    std::string context = "tag: " + shown(tag) + (persian ? " (Persian)" : " (not Persian)");
    // White space around the tag and ASCII letter case never matter.
    FUZZ_CHECK(is_persian_locale(" \t\u00a0" + std::string(tag) + "\u3000\n") == persian, context);
    FUZZ_CHECK(is_persian_locale(ascii_upper(tag)) == persian, context);
    // Only the language part before the first separator matters.
    std::string_view trimmed = ovrel::trim_white_space(tag);
    if (!trimmed.empty()) {
        FUZZ_CHECK(is_persian_locale(std::string(trimmed) + "_x@y.z") == persian, context);
        FUZZ_CHECK(is_persian_locale(std::string(trimmed) + "-") == persian, context);
    }
}

// Environment values owned here; putenv keeps a pointer to the current one.
struct EnvSlot {
    const char* name;
    std::string entry;
};
EnvSlot env_slots[] = { { "LANGUAGE", {} }, { "LC_ALL", {} }, { "LC_MESSAGES", {} }, { "LANG", {} } };

void set_env(EnvSlot& slot, std::optional<std::string_view> value)
{
    std::string previous = std::move(slot.entry);
    if (!value) {
        unsetenv(slot.name);
        slot.entry.clear();
        return;
    }
    slot.entry = std::string(slot.name) + "=" + std::string(*value);
    putenv(slot.entry.data());
    // `previous` is no longer referenced by the environment and goes now.
}

void check_title(std::string_view input)
{
    std::string context = "environment:";
    size_t start = 0;
    for (auto& slot : env_slots) {
        if (start > input.size()) {
            set_env(slot, std::nullopt);
            continue;
        }
        size_t end = input.find('\0', start);
        if (end == std::string_view::npos)
            end = input.size();
        std::string_view value = input.substr(start, end - start);
        set_env(slot, value);
        context += std::string(" ") + slot.name + "=" + shown(value);
        start = end + 1;
    }
    std::string title = ovrel::app::window_title_for_locale();
    FUZZ_CHECK(
        title == ovrel::app::persian_title || title == ovrel::app::default_title, context + "\ntitle: " + shown(title));
    // The page's boot language: nothing, or a two-byte language part, as UTF-8.
    std::string language = ovrel::app::boot_language();
    FUZZ_CHECK((language.empty() || language.size() == 2) && ovrel::is_valid_utf8(language),
        context + "\nboot language: " + shown(language));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    for (auto& slot : env_slots)
        unsetenv(slot.name);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view input = ovrel::fuzz::as_text(data, size);
    check_quote(input);
    check_persian_tag(input);
    check_title(input);
    return 0;
}
