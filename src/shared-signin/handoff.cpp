// The ticket hand-off address and the safe next path. Both texts come from
// outside (a start address from the command line, a ticket from the server), so
// the functions accept any bytes and never fail.

#include "base/unicode.h"
#include "shared-signin/shared_signin.h"

namespace ovrel::shared_signin {

std::string safe_next_path(std::string_view text)
{
    text = trim_white_space(text);
    // Scheme and host go: the hand-off page must lead to a path on its own origin.
    if (auto scheme_end = text.find("://"); scheme_end != std::string_view::npos)
        text.remove_prefix(scheme_end + 3);
    auto start = text.find_first_of("/?#");
    if (start == std::string_view::npos)
        return "/";
    std::string candidate
        = text[start] == '/' ? std::string(text.substr(start)) : "/" + std::string(text.substr(start));
    // "//host" would be another origin (a network-path reference), and so would
    // "/\host" and "/<tab>/host": URL parsers read "\" as "/" in https addresses and
    // drop tab, line feed and carriage return. So the whole leading run of these
    // goes, and one "/" takes its place.
    size_t lead = candidate.find_first_not_of("/\\\t\n\r");
    return lead == std::string::npos ? "/" : "/" + candidate.substr(lead);
}

std::string percent_encode_component(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
            || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

std::string session_handoff_url(std::string_view ticket, std::string_view next)
{
    return SIGNIN_BASE + "/api/sso/session?ticket=" + percent_encode_component(ticket)
        + "&next=" + percent_encode_component(next);
}

} // namespace ovrel::shared_signin
