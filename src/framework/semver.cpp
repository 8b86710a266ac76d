// The semantic-version parser (SemVer 2.0.0, strict).

#include "framework/semver.h"

#include <limits>

namespace ovrel::fw {

namespace {

    bool is_digit(char c) { return c >= '0' && c <= '9'; }
    bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

    // SemVer 2.0.0 numeric identifier: "0" or a digit run without a leading zero.
    Result<uint64_t> parse_version_number(std::string_view text, size_t& pos, std::string_view what)
    {
        size_t start = pos;
        while (pos < text.size() && is_digit(text[pos]))
            ++pos;
        std::string_view digits = text.substr(start, pos - start);
        if (digits.empty())
            return fail("expected a number for the " + std::string(what) + " version");
        if (digits.size() > 1 && digits[0] == '0')
            return fail("leading zero in the " + std::string(what) + " version");
        uint64_t value = 0;
        for (char c : digits) {
            uint64_t d = static_cast<uint64_t>(c - '0');
            if (value > (std::numeric_limits<uint64_t>::max() - d) / 10)
                return fail("the " + std::string(what) + " version does not fit 64 bits");
            value = value * 10 + d;
        }
        return value;
    }

    // Dot-separated identifiers of [0-9A-Za-z-]; numeric ones without leading zeros when `numeric_rule`.
    Result<> check_identifiers(std::string_view part, std::string_view what, bool numeric_rule)
    {
        size_t start = 0;
        while (true) {
            size_t end = part.find('.', start);
            std::string_view id = part.substr(start, end == std::string_view::npos ? end : end - start);
            if (id.empty())
                return fail("empty identifier in the " + std::string(what));
            bool all_digits = true;
            for (char c : id) {
                if (!is_digit(c) && !is_alpha(c) && c != '-')
                    return fail("invalid character in the " + std::string(what));
                all_digits = all_digits && is_digit(c);
            }
            if (numeric_rule && all_digits && id.size() > 1 && id[0] == '0')
                return fail("leading zero in a numeric identifier of the " + std::string(what));
            if (end == std::string_view::npos)
                return {};
            start = end + 1;
        }
    }

} // namespace

std::string SemVer::to_string() const
{
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty())
        out += "-" + pre;
    if (!build.empty())
        out += "+" + build;
    return out;
}

Result<SemVer> parse_semver(std::string_view text)
{
    auto wrap = [&](const Error& error) {
        return fail("invalid semantic version \"" + std::string(text) + "\": " + error.message);
    };
    SemVer version;
    size_t pos = 0;
    uint64_t* fields[] = { &version.major, &version.minor, &version.patch };
    const char* names[] = { "major", "minor", "patch" };
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.')
                return wrap(Error { "expected \".\" before the " + std::string(names[i]) + " version" });
            ++pos;
        }
        auto number = parse_version_number(text, pos, names[i]);
        if (!number)
            return wrap(number.error());
        *fields[i] = *number;
    }
    if (pos < text.size() && text[pos] == '-') {
        size_t end = text.find('+', pos + 1);
        std::string_view pre = text.substr(pos + 1, end == std::string_view::npos ? end : end - pos - 1);
        if (auto ok = check_identifiers(pre, "pre-release part", true); !ok)
            return wrap(ok.error());
        version.pre = std::string(pre);
        pos = end == std::string_view::npos ? text.size() : end;
    }
    if (pos < text.size() && text[pos] == '+') {
        std::string_view build = text.substr(pos + 1);
        if (auto ok = check_identifiers(build, "build metadata", false); !ok)
            return wrap(ok.error());
        version.build = std::string(build);
        pos = text.size();
    }
    if (pos != text.size())
        return wrap(Error { "unexpected character after the version" });
    return version;
}

} // namespace ovrel::fw
