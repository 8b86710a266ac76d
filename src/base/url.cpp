/*
 * Turns URL text into its parts and writes the parts back as one normalized text. Each parse_url
 * call makes a fresh Parser; its run method cleans the input, reads the scheme and from it picks
 * the file, authority, plain path or opaque path route. The routes hand on a position in the same
 * cleaned text and finish with the query and fragment, while host text goes through the
 * percent-decoding, IDNA and IP address helpers. Path segments gather in the Parser and are joined
 * last. A failure travels back as a Result error, so no half-filled Url gets out.
 */
#include "base/url.h"
#include "base/unicode.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

// Absolute URL parsing after the WHATWG URL Standard's basic URL parser, with no base URL
// and no state override. The input is made valid UTF-8 first, so the parser can walk bytes:
// every byte of a non-ASCII code point belongs to every percent-encode set used here.

namespace ovrel {

namespace {

    // -----------------------------------------------------------------------
    // Character classes and percent-encoding

    bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
    bool is_ascii_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
    // The caller must have checked for a hex digit: whatever matches neither of the first two
    // ranges is computed as if it were A to F.
    int hex_value(char c)
    {
        if (is_ascii_digit(c))
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return c - 'A' + 10;
    }

    // The part of the URL being written decides the set. Userinfo escapes the most, because its
    // text must not be mistaken for the ":" and "@" that delimit it.
    enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

    // "%" is in none of the lists, so an escape already in the input passes through unchanged:
    // "%41" stays "%41" and does not become "%2541".
    bool in_encode_set(unsigned char byte, EncodeSet set)
    {
        if (byte < 0x20 || byte > 0x7E)
            return true;
        auto one_of = [byte](std::string_view chars) { return chars.find(static_cast<char>(byte)) != chars.npos; };
        switch (set) {
        case EncodeSet::C0Control:
            return false;
        case EncodeSet::Fragment:
            return one_of(" \"<>`");
        case EncodeSet::Query:
            return one_of(" \"#<>");
        case EncodeSet::SpecialQuery:
            return one_of(" \"#<>'");
        case EncodeSet::Path:
            return one_of(" \"#<>?^`{}");
        case EncodeSet::Userinfo:
            return one_of(" \"#<>?^`{}/:;=@[\\]|");
        }
        return false;
    }

    void percent_encode(std::string& out, char ch, EncodeSet set)
    {
        // The unsigned value matters: with a negative char the shift below would give a negative
        // index into `digits`.
        auto byte = static_cast<unsigned char>(ch);
        if (!in_encode_set(byte, set)) {
            out += ch;
            return;
        }
        static constexpr char digits[] = "0123456789ABCDEF";
        out += '%';
        out += digits[byte >> 4];
        out += digits[byte & 0xF];
    }

    std::string percent_encode_all(std::string_view text, EncodeSet set)
    {
        std::string out;
        for (char ch : text)
            percent_encode(out, ch, set);
        return out;
    }

    std::string percent_decode(std::string_view text)
    {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) {
            // A "%" without two hex digits after it is kept as it stands. "a%4" comes out
            // unchanged, while "%41" becomes "A".
            if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1])
                && is_ascii_hex_digit(text[i + 2])) {
                out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
                i += 2;
            } else {
                out += text[i];
            }
        }
        return out;
    }

    // Also tells origin() which schemes have an origin of scheme, host and port; "file" is special
    // yet has no entry here.
    std::optional<uint16_t> default_port(std::string_view scheme)
    {
        if (scheme == "http" || scheme == "ws")
            return 80;
        if (scheme == "https" || scheme == "wss")
            return 443;
        if (scheme == "ftp")
            return 21;
        return std::nullopt;
    }

    // Compares exactly, so the scheme must already be in lower case, as run leaves it.
    bool is_special_scheme(std::string_view scheme)
    {
        return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp"
            || scheme == "file";
    }

    bool is_forbidden_host_code_point(char c)
    {
        switch (c) {
        case '\0':
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
        }
    }

    // Domains refuse more than opaque hosts do. A "%" that is still here after decoding came from
    // a broken escape such as "%zz" or from an escaped "%25".
    bool is_forbidden_domain_code_point(char c)
    {
        auto byte = static_cast<unsigned char>(c);
        return is_forbidden_host_code_point(c) || byte <= 0x1F || c == '%' || byte == 0x7F;
    }

    // -----------------------------------------------------------------------
    // IPv4

    // The standard's IPv4 number: decimal, "0x" hex or leading-zero octal. Values above 2^32
    // are clamped; they fail the range checks either way.
    std::optional<uint64_t> parse_ipv4_number(std::string_view input)
    {
        if (input.empty())
            return std::nullopt;
        // The prefix is cut off before the digits are read: "0x10" is 16, "010" is 8 and a bare
        // "0" stays decimal. "0x" with nothing after it counts as 0, and "08" is no number because
        // 8 is not an octal digit.
        int radix = 10;
        if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
            input.remove_prefix(2);
            radix = 16;
        } else if (input.size() >= 2 && input[0] == '0') {
            input.remove_prefix(1);
            radix = 8;
        }
        uint64_t value = 0;
        // The clamp is far enough below the top of 64 bits that multiplying by 16 cannot overflow,
        // and large enough to fail the widest limit in parse_ipv4, which is 2^32.
        constexpr uint64_t clamp = uint64_t(1) << 33;
        for (char c : input) {
            int digit;
            if (radix == 16 && is_ascii_hex_digit(c))
                digit = hex_value(c);
            else if (radix == 10 && is_ascii_digit(c))
                digit = c - '0';
            else if (radix == 8 && c >= '0' && c <= '7')
                digit = c - '0';
            else
                return std::nullopt;
            value = std::min(value * radix + digit, clamp);
        }
        return value;
    }

    // There is at least one part, even for empty input, which is why callers may use back()
    // unchecked. The parts are views into `input` and must not outlive it.
    std::vector<std::string_view> split_dots(std::string_view input)
    {
        std::vector<std::string_view> parts;
        size_t start = 0;
        while (true) {
            size_t dot = input.find('.', start);
            if (dot == input.npos) {
                parts.push_back(input.substr(start));
                return parts;
            }
            parts.push_back(input.substr(start, dot - start));
            start = dot + 1;
        }
    }

    // Decides whether a host has to be an IPv4 address. One trailing dot is ignored, so "1.2.3.4."
    // counts as well.
    bool ends_in_a_number(std::string_view input)
    {
        auto parts = split_dots(input);
        if (parts.back().empty()) {
            if (parts.size() == 1)
                return false;
            parts.pop_back();
        }
        std::string_view last = parts.back();
        // Digits alone are enough, even when they form no valid number: "a.08" is sent on to
        // parse_ipv4 and fails there instead of passing as a domain name.
        if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit))
            return true;
        return parse_ipv4_number(last).has_value();
    }

    Result<std::string> parse_ipv4(std::string_view input)
    {
        auto parts = split_dots(input);
        // Only one trailing dot is forgiven; an empty part anywhere else fails as a number in the
        // loop below.
        if (parts.back().empty() && parts.size() > 1)
            parts.pop_back();
        if (parts.size() > 4)
            return fail("invalid URL: invalid IPv4 address");
        std::vector<uint64_t> numbers;
        for (auto part : parts) {
            auto number = parse_ipv4_number(part);
            if (!number)
                return fail("invalid URL: invalid IPv4 address");
            numbers.push_back(*number);
        }
        for (size_t i = 0; i + 1 < numbers.size(); ++i) {
            if (numbers[i] > 255)
                return fail("invalid URL: invalid IPv4 address");
        }
        // The last number fills all the bytes the earlier ones leave over. With two parts it may
        // take three bytes, so the limit is 2^(8 * 3); with four parts it is 256.
        if (numbers.back() >= (uint64_t(1) << (8 * (5 - numbers.size()))))
            return fail("invalid URL: invalid IPv4 address");
        uint64_t address = numbers.back();
        for (size_t i = 0; i + 1 < numbers.size(); ++i)
            address += numbers[i] << (8 * (3 - i));

        std::string out;
        for (int shift = 24; shift >= 0; shift -= 8) {
            out += std::to_string((address >> shift) & 0xFF);
            if (shift)
                out += '.';
        }
        return out;
    }

    // -----------------------------------------------------------------------
    // IPv6

    Result<std::array<uint16_t, 8>> parse_ipv6(std::string_view input)
    {
        auto invalid = [] { return fail("invalid URL: invalid IPv6 address"); };
        std::array<uint16_t, 8> address {};
        int piece_index = 0;
        // `compress` is the piece index just after the "::", or -1 while none has been seen.
        int compress = -1;
        size_t p = 0;
        // Reading past the end yields NUL, which lets the lookahead below go without bounds
        // checks.
        auto at = [&](size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
        auto eof = [&] { return p >= input.size(); };

        // A leading colon is valid only as half of "::". The index moves on by one because "::"
        // stands for at least one zero piece.
        if (at(p) == ':') {
            if (at(p + 1) != ':')
                return invalid();
            p += 2;
            ++piece_index;
            compress = piece_index;
        }
        while (!eof()) {
            // Eight pieces are already filled and text is left, so this also keeps the writes
            // below inside the array.
            if (piece_index == 8)
                return invalid();
            // The colon after a piece was consumed with that piece, so a colon here is the second
            // half of "::". A second "::" would make the number of missing zeros ambiguous.
            if (at(p) == ':') {
                if (compress != -1)
                    return invalid();
                ++p;
                ++piece_index;
                compress = piece_index;
                continue;
            }
            unsigned value = 0;
            int length = 0;
            while (length < 4 && !eof() && is_ascii_hex_digit(at(p))) {
                value = value * 16 + hex_value(at(p));
                ++p;
                ++length;
            }
            if (!eof() && at(p) == '.') {
                // An embedded IPv4 address fills the last two pieces.
                if (length == 0)
                    return invalid();
                // The digits were read as hex before the dot showed what they are, so they are
                // read again as decimal.
                p -= length;
                // Two free pieces are needed, so the address can start at index 6 at the latest.
                if (piece_index > 6)
                    return invalid();
                int numbers_seen = 0;
                while (!eof()) {
                    std::optional<unsigned> ipv4_piece;
                    if (numbers_seen > 0) {
                        if (at(p) == '.' && numbers_seen < 4)
                            ++p;
                        else
                            return invalid();
                    }
                    if (eof() || !is_ascii_digit(at(p)))
                        return invalid();
                    while (!eof() && is_ascii_digit(at(p))) {
                        unsigned number = at(p) - '0';
                        if (!ipv4_piece)
                            ipv4_piece = number;
                        else if (*ipv4_piece == 0)
                            return invalid();
                        else
                            ipv4_piece = *ipv4_piece * 10 + number;
                        if (*ipv4_piece > 255)
                            return invalid();
                        ++p;
                    }
                    // Two decimal numbers share one piece: 192 and 168 give 192 * 0x100 + 168 =
                    // 0xC0A8. The index moves on after the second and the fourth.
                    address[piece_index] = static_cast<uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                    ++numbers_seen;
                    if (numbers_seen == 2 || numbers_seen == 4)
                        ++piece_index;
                }
                if (numbers_seen != 4)
                    return invalid();
                // The pieces are already stored, so the general store at the end of the loop must
                // be skipped.
                break;
            }
            if (!eof() && at(p) == ':') {
                ++p;
                // A single colon at the end promises a piece that never comes; "1::" gets through
                // because its last colon is taken by the branch above.
                if (eof())
                    return invalid();
            } else if (!eof()) {
                return invalid();
            }
            address[piece_index] = static_cast<uint16_t>(value);
            ++piece_index;
        }
        // The pieces after "::" were stored right behind it and now move to the end, last one
        // first, swapping with zeros. "::1" has its 1 at index 1 with `compress` 1, so one swap
        // brings it to index 7. Without "::" all eight pieces must be present.
        if (compress != -1) {
            int swaps = piece_index - compress;
            piece_index = 7;
            while (piece_index != 0 && swaps > 0) {
                std::swap(address[piece_index], address[compress + swaps - 1]);
                --piece_index;
                --swaps;
            }
        } else if (piece_index != 8) {
            return invalid();
        }
        return address;
    }

    std::string serialize_ipv6(const std::array<uint16_t, 8>& address)
    {
        // Compress the first longest run of two or more zero pieces.
        int compress = -1;
        // Starting at 1 means a single zero piece is written as "0", and the strict comparison
        // keeps the first of two equally long runs.
        int best = 1;
        for (int i = 0; i < 8;) {
            if (address[i] != 0) {
                ++i;
                continue;
            }
            int j = i;
            while (j < 8 && address[j] == 0)
                ++j;
            if (j - i > best) {
                best = j - i;
                compress = i;
            }
            i = j;
        }
        std::string out;
        bool ignore_zero = false;
        static constexpr char digits[] = "0123456789abcdef";
        for (int i = 0; i < 8; ++i) {
            if (ignore_zero && address[i] == 0)
                continue;
            ignore_zero = false;
            if (compress == i) {
                // The piece before has already written its own ":", so one more completes the
                // "::"; only at the very start are both needed.
                out += i == 0 ? "::" : ":";
                ignore_zero = true;
                continue;
            }
            bool started = false;
            for (int shift = 12; shift >= 0; shift -= 4) {
                unsigned digit = (address[i] >> shift) & 0xF;
                // Leading zeros are dropped, but the last digit is written in any case, so 0x00A0
                // gives "a0" and 0 gives "0".
                if (digit || started || shift == 0) {
                    out += digits[digit];
                    started = true;
                }
            }
            if (i != 7)
                out += ':';
        }
        return out;
    }

    // -----------------------------------------------------------------------
    // Hosts

    struct Uts46Deleter {
        void operator()(UIDNA* idna) const { uidna_close(idna); }
    };

    // The object is opened once, on first use, and kept until the process ends. If opening failed
    // the result stays null, so callers must check it.
    const UIDNA* uts46()
    {
        // The URL Standard's domain to ASCII: CheckBidi and CheckJoiners on, nontransitional processing,
        // no STD3 rules. ICU objects of this kind are safe to share between threads.
        static const std::unique_ptr<UIDNA, Uts46Deleter> idna = [] {
            UErrorCode status = U_ZERO_ERROR;
            UIDNA* created = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII
                    | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                &status);
            return std::unique_ptr<UIDNA, Uts46Deleter>(U_SUCCESS(status) ? created : nullptr);
        }();
        return idna.get();
    }

    // Plain ASCII names need no ICU. The "xn--" prefix is looked for in each label and in any
    // case, because such a label still has to be validated.
    bool needs_idna(std::string_view domain)
    {
        for (char c : domain) {
            if (static_cast<unsigned char>(c) >= 0x80)
                return true;
        }
        for (auto label : split_dots(domain)) {
            if (label.size() >= 4 && ascii_lower(label.substr(0, 4)) == "xn--")
                return true;
        }
        return false;
    }

    Result<std::string> domain_to_ascii(const std::string& domain)
    {
        std::string result;
        if (!needs_idna(domain)) {
            result = ascii_lower(domain);
        } else {
            const UIDNA* idna = uts46();
            if (!idna)
                return fail("invalid URL: international domain names are unavailable");
            // CheckHyphens and VerifyDnsLength are off in the URL Standard; ICU always reports them.
            constexpr uint32_t ignored_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG
                | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN
                | UIDNA_ERROR_HYPHEN_3_4;
            // A first guess at the size; the loop allows one retry with the length that ICU asks
            // for.
            std::string buffer(domain.size() * 4 + 64, '\0');
            for (int attempt = 0; attempt < 2; ++attempt) {
                // The info is set up anew for each attempt, so errors from the overflowed one do
                // not carry over.
                UIDNAInfo info = UIDNA_INFO_INITIALIZER;
                UErrorCode status = U_ZERO_ERROR;
                int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                    buffer.data(), static_cast<int32_t>(buffer.size()), &info, &status);
                if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
                    buffer.assign(static_cast<size_t>(length) + 1, '\0');
                    continue;
                }
                if (U_FAILURE(status) || (info.errors & ~ignored_errors))
                    return fail("invalid URL: invalid international domain name");
                result.assign(buffer.data(), static_cast<size_t>(length));
                break;
            }
        }
        // Tested after the mapping because a domain can vanish in it, for example one made only of
        // soft hyphens.
        if (result.empty())
            return fail("invalid URL: empty host");
        return result;
    }

    // `opaque` is set for schemes that are not special; their hosts are neither decoded nor
    // lower-cased, and an empty one is accepted here. A bracketed IPv6 address is read in the same
    // way for both kinds and returned with its brackets.
    Result<std::string> parse_host(std::string_view input, bool opaque)
    {
        if (!input.empty() && input.front() == '[') {
            if (input.size() < 2 || input.back() != ']')
                return fail("invalid URL: invalid IPv6 address");
            auto address = OVREL_TRY(parse_ipv6(input.substr(1, input.size() - 2)));
            return "[" + serialize_ipv6(address) + "]";
        }
        if (opaque) {
            for (char c : input) {
                if (is_forbidden_host_code_point(c))
                    return fail("invalid URL: forbidden host code point");
            }
            return percent_encode_all(input, EncodeSet::C0Control);
        }
        // Decoding comes before the domain rules, so "ex%61mple.com" and "example.com" give the
        // same host. It can also bring in bytes that are not UTF-8, hence the second repair.
        std::string domain = to_valid_utf8(percent_decode(input));
        std::string ascii = OVREL_TRY(domain_to_ascii(domain));
        // Has to look at the final ASCII form, since decoding can produce a delimiter: "a%2Fb"
        // holds a real "/" by now.
        for (char c : ascii) {
            if (is_forbidden_domain_code_point(c))
                return fail("invalid URL: forbidden host code point");
        }
        if (ends_in_a_number(ascii))
            return parse_ipv4(ascii);
        return ascii;
    }

    // -----------------------------------------------------------------------
    // Paths

    bool is_single_dot(std::string_view segment) { return segment == "." || ascii_lower(segment) == "%2e"; }

    // The escaped spellings count as well. parse_path leaves "%" alone while it fills its buffer,
    // so they arrive here undecoded.
    bool is_double_dot(std::string_view segment)
    {
        std::string lower = ascii_lower(segment);
        return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
    }

    // Accepts "C:" and the older "C|"; parse_path turns the second form into the first when it
    // stores the segment.
    bool is_windows_drive_letter(std::string_view segment)
    {
        return segment.size() == 2 && is_ascii_alpha(segment[0]) && (segment[1] == ':' || segment[1] == '|');
    }

    bool is_normalized_windows_drive_letter(std::string_view segment)
    {
        return is_windows_drive_letter(segment) && segment[1] == ':';
    }

    // Holds the state of one parse. `special` must be set before any path or authority is read,
    // because it decides whether a backslash separates. The path gathers in either `segments` or
    // `opaque`, as `opaque_path` tells, and reaches url.path only at the end of run.
    struct Parser {
        Url url;
        bool special = false;
        std::vector<std::string> segments;
        bool opaque_path = false;
        std::string opaque;

        bool is_file() const { return url.scheme == "file"; }
        bool is_separator(char c) const { return c == '/' || (special && c == '\\'); }

        void shorten_path()
        {
            if (is_file() && segments.size() == 1 && is_normalized_windows_drive_letter(segments[0]))
                return;
            if (!segments.empty())
                segments.pop_back();
        }

        // The path state from `pos` with `buffer` already holding the first characters of a segment;
        // returns where the query or fragment starts (or the end).
        size_t parse_path(std::string_view input, size_t pos, std::string buffer = {})
        {
            for (;; ++pos) {
                // The end of the input is handled as one more delimiter, so the last segment is
                // stored by the same code as the others.
                bool end = pos >= input.size();
                char c = end ? '\0' : input[pos];
                if (end || is_separator(c) || c == '?' || c == '#') {
                    bool slash = !end && is_separator(c);
                    if (is_double_dot(buffer)) {
                        // A ".." or "." at the very end leaves an empty segment, which becomes the
                        // trailing slash: "/a/b/.." gives "/a/" and "/a/b/../c" gives "/a/c".
                        shorten_path();
                        if (!slash)
                            segments.emplace_back();
                    } else if (is_single_dot(buffer)) {
                        if (!slash)
                            segments.emplace_back();
                    } else {
                        // Only the first segment of a file URL can be a drive; a later "C|" is
                        // stored as it is.
                        if (is_file() && segments.empty() && is_windows_drive_letter(buffer))
                            buffer[1] = ':';
                        segments.push_back(std::move(buffer));
                    }
                    // Needed on each route: the dot branches leave their text in the buffer, and a
                    // string that was moved from has no guaranteed content.
                    buffer.clear();
                    if (!slash)
                        return pos;
                } else {
                    percent_encode(buffer, c, EncodeSet::Path);
                }
            }
        }

        // An opaque path is one plain string, as in "mailto:a@b". It is not split, and its dots
        // and slashes mean nothing special.
        size_t parse_opaque_path(std::string_view input, size_t pos)
        {
            opaque_path = true;
            for (; pos < input.size(); ++pos) {
                char c = input[pos];
                if (c == '?' || c == '#')
                    break;
                // A space right before the query or fragment would be lost on a round trip.
                if (c == ' ' && pos + 1 < input.size() && (input[pos + 1] == '?' || input[pos + 1] == '#'))
                    opaque += "%20";
                else
                    percent_encode(opaque, c, EncodeSet::C0Control);
            }
            return pos;
        }

        // The path start state: a special URL always has a path, whose first separator is skipped.
        Result<void> parse_path_start(std::string_view input, size_t pos)
        {
            if (special) {
                if (pos < input.size() && is_separator(input[pos]))
                    ++pos;
                pos = parse_path(input, pos);
            } else if (pos < input.size() && input[pos] == '/') {
                pos = parse_path(input, pos + 1);
            }
            parse_query_and_fragment(input, pos);
            return {};
        }

        void parse_query_and_fragment(std::string_view input, size_t pos)
        {
            // `pos` is at "?", at "#" or at the end. A bare "?" sets an empty query, which is
            // different from none: serialize writes the "?" back.
            if (pos < input.size() && input[pos] == '?') {
                size_t end = input.find('#', pos + 1);
                if (end == input.npos)
                    end = input.size();
                url.query = percent_encode_all(
                    input.substr(pos + 1, end - pos - 1), special ? EncodeSet::SpecialQuery : EncodeSet::Query);
                pos = end;
            }
            // The fragment runs to the end of the input, so further "#" and "?" characters belong
            // to it.
            if (pos < input.size() && input[pos] == '#')
                url.fragment = percent_encode_all(input.substr(pos + 1), EncodeSet::Fragment);
        }

        Result<uint16_t> parse_port(std::string_view digits)
        {
            uint32_t value = 0;
            for (char c : digits) {
                if (!is_ascii_digit(c))
                    return fail("invalid URL: invalid port");
                value = value * 10 + static_cast<uint32_t>(c - '0');
                // Checked after each digit, so the value never gets near overflowing however long
                // the text is. Leading zeros do no harm: "0080" is 80.
                if (value > 65535)
                    return fail("invalid URL: port out of range");
            }
            return static_cast<uint16_t>(value);
        }

        // The authority state and host state, from just after "//"; then the path.
        Result<void> parse_authority(std::string_view input, size_t pos)
        {
            size_t end = pos;
            while (end < input.size() && !is_separator(input[end]) && input[end] != '?' && input[end] != '#')
                ++end;
            std::string_view authority = input.substr(pos, end - pos);

            // The last "@" is the divider, so in "a@b@h" the host is "h" and the user name is
            // written "a%40b".
            size_t at = authority.rfind('@');
            if (at != authority.npos) {
                // Every "@" but the last belongs to the user info and comes out as "%40".
                std::string_view userinfo = authority.substr(0, at);
                // The first colon divides name from password, and later ones are escaped: "u:p:q"
                // gives the password "p%3Aq". With no colon the whole text is the name.
                size_t colon = userinfo.find(':');
                url.username = percent_encode_all(userinfo.substr(0, colon), EncodeSet::Userinfo);
                if (colon != userinfo.npos)
                    url.password = percent_encode_all(userinfo.substr(colon + 1), EncodeSet::Userinfo);
                authority.remove_prefix(at + 1);
                if (authority.empty())
                    return fail("invalid URL: missing host");
            }

            // The colons of an IPv6 address must not be taken for the port's, so in "[::1]:8080"
            // only the one after the bracket counts.
            bool inside_brackets = false;
            size_t colon = authority.npos;
            for (size_t i = 0; i < authority.size(); ++i) {
                char c = authority[i];
                if (c == ':' && !inside_brackets) {
                    colon = i;
                    break;
                }
                if (c == '[')
                    inside_brackets = true;
                else if (c == ']')
                    inside_brackets = false;
            }
            std::string_view host = authority.substr(0, colon);
            if (host.empty() && (colon != authority.npos || special))
                return fail("invalid URL: missing host");
            url.host = OVREL_TRY(parse_host(host, !special));
            if (colon != authority.npos) {
                std::string_view digits = authority.substr(colon + 1);
                // A colon with nothing after it is accepted and leaves the port unset.
                if (!digits.empty()) {
                    uint16_t port = OVREL_TRY(parse_port(digits));
                    if (port != default_port(url.scheme))
                        url.port = port;
                }
            }
            return parse_path_start(input, end);
        }

        // The file, file slash and file host states.
        Result<void> parse_file(std::string_view input, size_t pos)
        {
            // Set to empty rather than left unset, so that serialize writes the "//" of a file
            // URL.
            url.host = "";
            if (pos >= input.size() || !is_separator(input[pos])) {
                parse_query_and_fragment(input, parse_path(input, pos));
                return {};
            }
            ++pos;
            if (pos >= input.size() || !is_separator(input[pos])) {
                parse_query_and_fragment(input, parse_path(input, pos));
                return {};
            }
            ++pos;
            size_t end = pos;
            while (end < input.size() && !is_separator(input[end]) && input[end] != '?' && input[end] != '#')
                ++end;
            std::string_view buffer = input.substr(pos, end - pos);
            // The drive has already been read, so it is handed to parse_path as the start of the
            // first segment.
            if (is_windows_drive_letter(buffer)) {
                // "file://C:/x" names a drive, not a host.
                parse_query_and_fragment(input, parse_path(input, end, std::string(buffer)));
                return {};
            }
            if (!buffer.empty()) {
                std::string host = OVREL_TRY(parse_host(buffer, false));
                url.host = host == "localhost" ? "" : host;
            }
            return parse_path_start(input, end);
        }

        Result<Url> run(std::string_view raw)
        {
            // `trimmed` looks into `valid`, so `valid` has to stay alive until the copy below is
            // made.
            std::string valid = to_valid_utf8(raw);
            std::string_view trimmed = valid;
            while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 0x20)
                trimmed.remove_prefix(1);
            while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) <= 0x20)
                trimmed.remove_suffix(1);
            std::string input;
            input.reserve(trimmed.size());
            // Tabs and line breaks are dropped wherever they stand, and before the scheme is read,
            // so one in the middle of "http" does not matter.
            for (char c : trimmed) {
                if (c != '\t' && c != '\n' && c != '\r')
                    input += c;
            }

            size_t pos = 0;
            if (input.empty() || !is_ascii_alpha(input[0]))
                return fail("invalid URL: missing scheme");
            while (pos < input.size()
                && (is_ascii_alpha(input[pos]) || is_ascii_digit(input[pos]) || input[pos] == '+' || input[pos] == '-'
                    || input[pos] == '.'))
                ++pos;
            // With no base URL to resolve against, relative text such as "a/b" ends here as an
            // error.
            if (pos >= input.size() || input[pos] != ':')
                return fail("invalid URL: missing scheme");
            // The lower-case form is stored before the schemes are compared, so "HTTP:" is
            // recognized as special.
            url.scheme = ascii_lower(std::string_view(input).substr(0, pos));
            special = is_special_scheme(url.scheme);
            ++pos;

            std::string_view rest = input;
            if (is_file()) {
                if (auto done = parse_file(rest, pos); !done)
                    return tl::unexpected(std::move(done.error()));
            } else if (special) {
                // The special authority (ignore) slashes states: any run of slashes and backslashes.
                while (pos < rest.size() && is_separator(rest[pos]))
                    ++pos;
                if (auto done = parse_authority(rest, pos); !done)
                    return tl::unexpected(std::move(done.error()));
            } else if (rest.substr(pos, 2) == "//") {
                if (auto done = parse_authority(rest, pos + 2); !done)
                    return tl::unexpected(std::move(done.error()));
            } else if (rest.substr(pos, 1) == "/") {
                // A single slash means a path without a host, so url.host stays unset.
                parse_query_and_fragment(rest, parse_path(rest, pos + 1));
            } else {
                parse_query_and_fragment(rest, parse_opaque_path(rest, pos));
            }

            if (opaque_path) {
                url.path = std::move(opaque);
            } else {
                // Each segment brings its own leading slash: "a" and an empty segment give "/a/",
                // and no segments give an empty path.
                for (const auto& segment : segments) {
                    url.path += '/';
                    url.path += segment;
                }
            }
            // `url` is a member, so without the move it would be copied. It also leaves this
            // Parser fit for one run only.
            return std::move(url);
        }
    };

} // namespace

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string Url::serialize() const
{
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            // An empty password drops its colon, while a password without a name keeps it, as in
            // ":p@".
            if (!password.empty())
                out += ":" + password;
            out += '@';
        }
        out += host_port();
    } else if (path.starts_with("//")) {
        // Keeps a path such as "//x" from reading as an authority when parsed again.
        out += "/.";
    }
    out += path;
    if (query)
        out += "?" + *query;
    if (fragment)
        out += "#" + *fragment;
    return out;
}

std::string Url::origin() const
{
    if (scheme == "blob") {
        auto inner = parse_url(path);
        if (inner && (inner->scheme == "http" || inner->scheme == "https"))
            return inner->origin();
        return "null";
    }
    // The literal text "null" stands for an origin that cannot be named; file URLs and schemes
    // without a default port get it.
    if (!host || !default_port(scheme))
        return "null";
    return scheme + "://" + host_port();
}

std::string Url::host_port() const
{
    if (!host)
        return {};
    // parse_url stores only ports that differ from the default, so two spellings of one origin
    // give equal text.
    if (port)
        return *host + ":" + std::to_string(*port);
    return *host;
}

Result<Url> parse_url(std::string_view input) { return Parser().run(input); }

// Plain text comparison works because parse_host has already normalized domains and addresses.
// Scheme and port are not compared, and a URL without a host matches nothing, not even another one
// without.
bool same_host(const Url& a, const Url& b) { return a.host && b.host && *a.host == *b.host; }

} // namespace ovrel
