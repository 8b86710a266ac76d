// The data side of the access check: label globs, URL patterns and the runtime
// authority's decision.

#include "framework/acl.h"

#include "base/unicode.h"

namespace ovrel::fw {

namespace {

    // ASCII only, whatever the locale: bytes above 0x7F are neither letters nor digits, so the URL
    // parser refuses them in schemes and unbracketed hosts.
    bool is_digit(char c) { return c >= '0' && c <= '9'; }
    bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

    // Index just past the UTF-8 sequence that starts at `pos` (continuation bytes skipped).
    size_t next_char(std::string_view text, size_t pos)
    {
        // Callers pass `pos < text.size()`, so the first step needs no bounds check; the loop
        // stops at the end even if a sequence is cut short.
        ++pos;
        while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80)
            ++pos;
        return pos;
    }

    // Whole-text glob match: "*" any run (empty included), "?" one character, the rest literal.
    // Iterative with one backtrack point: each "*" only ever needs the latest one.
    bool glob_match(std::string_view pattern, std::string_view text)
    {
        size_t p = 0, t = 0;
        // `star_p` is the pattern position after the latest "*" (npos until one is seen); `star_t`
        // is where the text after that star's run begins. Example: "a*c" on "abcbc" matches "a",
        // lets the star take "b", matches the first "c", runs out of pattern with text left, goes
        // back, and succeeds once the star holds "bcb".
        size_t star_p = std::string_view::npos, star_t = 0;
        while (t < text.size()) {
            if (p < pattern.size() && pattern[p] == '*') {
                star_p = ++p;
                star_t = t;
            } else if (p < pattern.size() && pattern[p] == '?') {
                ++p;
                t = next_char(text, t);
            } else if (p < pattern.size() && pattern[p] == text[t]) {
                ++p;
                ++t;
            } else if (star_p != std::string_view::npos) {
                // Mismatch after a star: lengthen its run by one whole character and retry the
                // rest of the pattern. Stepping by characters rather than bytes keeps a later "?"
                // from starting in the middle of a sequence.
                p = star_p;
                star_t = next_char(text, star_t);
                t = star_t;
            } else {
                return false;
            }
        }
        // The text is used up, so what remains of the pattern must match the empty string, which
        // only stars do: "main*" matches "main", "main?" does not.
        while (p < pattern.size() && pattern[p] == '*')
            ++p;
        return p == pattern.size();
    }

    // None for any other scheme; a port written with such a scheme is then stored as it is.
    std::optional<uint16_t> default_port(std::string_view scheme)
    {
        if (scheme == "https" || scheme == "wss")
            return 443;
        if (scheme == "http" || scheme == "ws")
            return 80;
        if (scheme == "ftp")
            return 21;
        return std::nullopt;
    }

    // Lower-case DNS-style host: labels of letters, digits and "-", none empty.
    Result<std::string> normalise_host(std::string_view host)
    {
        if (host.empty())
            return fail("the host is empty");
        std::string out;
        out.reserve(host.size());
        // True at the start and after each dot, so a dot seen in this state closes an empty label:
        // this catches ".a" and "a..b", and the check after the loop catches "a.".
        bool label_start = true;
        for (char c : host) {
            if (c == '.') {
                if (label_start)
                    return fail("the host has an empty label");
                label_start = true;
            } else if (is_alpha(c) || is_digit(c) || c == '-') {
                label_start = false;
            } else {
                return fail(c == '*' ? "only a leading \"*.\" is a host wildcard" : "invalid character in the host");
            }
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
        if (label_start)
            return fail("the host has an empty label");
        return out;
    }

    // Compiles one written part of a URL pattern; an empty part stays "any".
    Result<> compile_part(std::string_view part, std::optional<GlobPattern>& slot)
    {
        if (part.empty())
            return {};
        auto glob = GlobPattern::compile(part);
        if (!glob)
            return tl::unexpected(glob.error());
        slot = std::move(*glob);
        return {};
    }

    // Denied commands count too: a command that a permission merely denies is still known, so its
    // call ends as Refused and not as Unknown.
    bool permission_names(const Permission& permission, std::string_view command)
    {
        for (const auto& c : permission.commands_allow)
            if (c == command)
                return true;
        for (const auto& c : permission.commands_deny)
            if (c == command)
                return true;
        return false;
    }

    // `key` is a std::string because this map has no transparent comparator, unlike the grant
    // tables, which are searched by string_view.
    bool manifest_names(
        const std::map<std::string, Manifest>& manifests, const std::string& key, std::string_view command)
    {
        auto it = manifests.find(key);
        if (it == manifests.end())
            return false;
        for (const auto& [id, permission] : it->second.permissions)
            if (permission_names(permission, command))
                return true;
        return false;
    }

    // An empty list matches nothing, so a grant entry with neither windows nor webviews admits no
    // call.
    bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view label)
    {
        for (const auto& pattern : patterns)
            if (pattern.matches(label))
                return true;
        return false;
    }

    // `listed` is overwritten on every call and tells a command missing from the table apart from
    // one whose entries all fail to match; both return false.
    bool table_admits(const std::map<std::string, std::vector<GrantEntry>, std::less<>>& table,
        std::string_view command, const CallOrigin& origin, bool& listed)
    {
        auto it = table.find(command);
        listed = it != table.end();
        if (!listed)
            return false;
        for (const auto& entry : it->second)
            if (entry_matches(entry, origin))
                return true;
        return false;
    }

} // namespace

// ---------------------------------------------------------------------------
// Patterns

std::string command_call_name(std::string_view manifest_key, std::string_view command)
{
    if (manifest_key == app_manifest_key)
        return std::string(command);
    std::string_view plugin = manifest_key;
    if (plugin.starts_with("core:"))
        plugin.remove_prefix(5);
    std::string name;
    // 8 is the length of "plugin:" plus the "|".
    name.reserve(8 + plugin.size() + command.size());
    name.append("plugin:").append(plugin).append("|").append(command);
    return name;
}

Result<GlobPattern> GlobPattern::compile(std::string_view pattern)
{
    if (!is_valid_utf8(pattern))
        return fail("glob pattern is not valid UTF-8");
    // Testing single bytes is enough: in valid UTF-8 every byte of a multi-byte character is 0x80
    // or above and cannot equal one of these.
    for (char c : pattern) {
        if (c == '[' || c == ']' || c == '{' || c == '}' || c == '\\')
            return fail("glob pattern \"" + std::string(pattern) + "\": only \"*\" and \"?\" are wildcards");
    }
    GlobPattern glob;
    glob.m_text = std::string(pattern);
    return glob;
}

bool GlobPattern::matches(std::string_view text) const { return glob_match(m_text, text); }

Result<UrlPattern> UrlPattern::compile(std::string_view pattern)
{
    auto bad = [&](std::string_view why) {
        return fail("URL pattern \"" + std::string(pattern) + "\": " + std::string(why));
    };
    UrlPattern url;
    url.m_text = std::string(pattern);

    size_t sep = pattern.find("://");
    if (sep == std::string_view::npos)
        return bad("expected \"scheme://host\"");
    std::string_view scheme = pattern.substr(0, sep);
    if (scheme.empty() || !is_alpha(scheme[0]))
        return bad("the scheme must start with a letter");
    for (char c : scheme) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
            return bad("invalid character in the scheme");
        // Stored in lower case because `matches` compares schemes exactly.
        url.m_scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }

    std::string_view rest = pattern.substr(sep + 3);
    size_t authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view {} : rest.substr(authority_end);
    if (authority.find('@') != std::string_view::npos)
        return bad("user names and passwords are not part of a pattern");

    std::string_view host = authority;
    std::optional<std::string_view> port;
    // Bracketed hosts come first because they contain colons themselves. "[::1]:8080" splits at
    // the "]" into the host "[::1]", brackets kept, and the port "8080".
    if (host.starts_with('[')) {
        size_t close = host.find(']');
        if (close == std::string_view::npos)
            return bad("unclosed \"[\" in the host");
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':')
                return bad("unexpected text after the host");
            port = host.substr(close + 2);
        }
        host = host.substr(0, close + 1);
        url.m_host = ascii_lower(host);
    } else {
        // Split at the last colon; an earlier one stays in the host, where `normalise_host`
        // refuses it.
        if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
            port = host.substr(colon + 1);
            host = host.substr(0, colon);
        }
        // Must be removed before `normalise_host`, which accepts no "*". A lone "*." leaves an
        // empty host and fails there.
        if (host.starts_with("*.")) {
            url.m_subdomains = true;
            host.remove_prefix(2);
        }
        auto normal = normalise_host(host);
        if (!normal)
            return bad(normal.error().message);
        url.m_host = std::move(*normal);
    }

    if (port) {
        // Five digits at most keep `value` within 99999, so the sum cannot overflow before the
        // range check. An empty port, as in "a.com:", is an error and not "any port".
        if (port->empty() || port->size() > 5)
            return bad("invalid port");
        uint32_t value = 0;
        for (char c : *port) {
            if (!is_digit(c))
                return bad("invalid port");
            value = value * 10 + static_cast<uint32_t>(c - '0');
        }
        if (value > 65535)
            return bad("invalid port");
        url.m_any_port = false;
        if (default_port(url.m_scheme) != static_cast<uint16_t>(value))
            url.m_port = static_cast<uint16_t>(value);
    }

    // Path, query and fragment: not written (or written empty, or a bare "/") means any.
    size_t query_at = rest.find('?');
    size_t fragment_at = rest.find('#');
    if (query_at != std::string_view::npos && fragment_at != std::string_view::npos && query_at > fragment_at)
        query_at = std::string_view::npos; // a "?" inside the fragment
    // npos is the largest size_t, so an absent mark never wins the minimum; with both absent the
    // path is all of `rest`.
    std::string_view path = rest.substr(0, std::min(query_at, fragment_at));
    // Any other path is a whole-text glob: "/docs" matches only "/docs", and "/docs*" also takes
    // "/docs/a", since "*" runs across slashes.
    if (path != "/") {
        if (auto ok = compile_part(path, url.m_path); !ok)
            return bad(ok.error().message);
    }
    if (query_at != std::string_view::npos) {
        std::string_view query = rest.substr(
            query_at + 1, fragment_at == std::string_view::npos ? std::string_view::npos : fragment_at - query_at - 1);
        if (auto ok = compile_part(query, url.m_query); !ok)
            return bad(ok.error().message);
    }
    if (fragment_at != std::string_view::npos) {
        if (auto ok = compile_part(rest.substr(fragment_at + 1), url.m_fragment); !ok)
            return bad(ok.error().message);
    }
    return url;
}

bool UrlPattern::host_matches(std::string_view host) const
{
    if (!m_subdomains)
        return host == m_host;
    // One or more whole leading labels, then "." and the domain; the bare domain is not a subdomain.
    if (host.size() < m_host.size() + 2 || !host.ends_with(m_host))
        return false;
    // The size check leaves at least two characters here, one for a label and one for the dot.
    // With the domain "example.com", "a.example.com" gives "a." and passes; "badexample.com" gives
    // "bad" and fails for want of the dot.
    std::string_view leading = host.substr(0, host.size() - m_host.size());
    if (leading.back() != '.')
        return false;
    leading.remove_suffix(1);
    return !leading.starts_with('.') && !leading.ends_with('.') && leading.find("..") == std::string_view::npos;
}

bool UrlPattern::matches(const Url& url) const
{
    if (url.scheme != m_scheme || !url.host || !host_matches(*url.host))
        return false;
    if (!m_any_port && url.port != m_port)
        return false;
    if (m_path && !m_path->matches(url.path))
        return false;
    // A written query needs the address to have one: even "?*" rejects an address without a query.
    // Fragments work the same way.
    if (m_query && !(url.query && m_query->matches(*url.query)))
        return false;
    if (m_fragment && !(url.fragment && m_fragment->matches(*url.fragment)))
        return false;
    return true;
}

// ---------------------------------------------------------------------------
// The access check

bool entry_matches(const GrantEntry& entry, const CallOrigin& origin)
{
    // Every web view of this framework carries its window's label.
    if (!any_matches(entry.windows, origin.window_label) && !any_matches(entry.webviews, origin.window_label))
        return false;
    // A local entry that meets a page that isn't the application's own falls through to the URL
    // pattern, so one entry can serve both kinds of page.
    if (entry.local && origin.app_page)
        return true;
    // Without a parsed address, no remote pattern can match.
    return entry.remote && origin.url && entry.remote->matches(*origin.url);
}

AccessDecision RuntimeAuthority::check(std::string_view command, const CallOrigin& origin) const
{
    bool listed = false;
    // Denials are tested first, so a matching one wins over any allowed entry.
    if (!denied_commands.empty() && table_admits(denied_commands, command, origin, listed))
        return AccessDecision::Refused;
    if (table_admits(allowed_commands, command, origin, listed))
        return AccessDecision::Allowed;
    // `listed` now speaks of the allowed table only: the command has entries there, but none fits
    // this window and page.
    if (listed)
        return AccessDecision::Refused;
    // No allowed entries at all: the manifests decide whether the command exists but was not
    // granted, or is unknown.
    return names_command(command) ? AccessDecision::Refused : AccessDecision::Unknown;
}

bool RuntimeAuthority::names_command(std::string_view command) const
{
    constexpr std::string_view prefix = "plugin:";
    // A bare name is looked up in the application's manifest alone, so a plugin's command is never
    // found without its prefix.
    if (!command.starts_with(prefix))
        return manifest_names(manifests, std::string(app_manifest_key), command);
    std::string_view rest = command.substr(prefix.size());
    size_t bar = rest.find('|');
    if (bar == std::string_view::npos)
        return false;
    std::string_view plugin = rest.substr(0, bar);
    std::string_view name = rest.substr(bar + 1);
    // The application's commands are called by their bare names only.
    if (plugin == app_manifest_key)
        return false;
    // Reverses `command_call_name`, which drops "core:": "plugin:window|close" is sought under
    // "core:window" first, then under "window".
    return manifest_names(manifests, "core:" + std::string(plugin), name)
        || manifest_names(manifests, std::string(plugin), name);
}

} // namespace ovrel::fw
