#pragma once
// The data side of the access check: permission manifests, label globs, URL
// patterns and the runtime authority that decides whether a page may call a command.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/url.h"

namespace ovrel::fw {

// The manifest key of the application's own commands; their call names are bare.
inline constexpr std::string_view app_manifest_key = "__app-acl__";

// The name a page uses to call `command` of the manifest `manifest_key`: bare for the
// application's manifest, "plugin:<plugin>|<command>" otherwise ("core:window" gives
// the plugin "window").
std::string command_call_name(std::string_view manifest_key, std::string_view command);

struct Permission {
    std::string identifier;
    std::vector<std::string> commands_allow;
    std::vector<std::string> commands_deny;
    std::optional<uint64_t> version;
    std::optional<std::string> description;
    std::optional<Json> scope_allow;
    std::optional<Json> scope_deny;
    std::optional<std::vector<std::string>> platforms; // none: every platform
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> permissions;
};

struct Manifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, PermissionSet> permission_sets;
    std::map<std::string, Permission> permissions; // sorted by identifier
    std::optional<Json> global_scope_schema;
};

// A glob over window labels: whole match, case-sensitive, "*" any run of characters
// (the empty run included), "?" exactly one character. Character classes are refused
// when compiled, so that a "[" never silently means itself.
class GlobPattern {
public:
    static Result<GlobPattern> compile(std::string_view pattern);
    bool matches(std::string_view text) const;
    const std::string& text() const { return m_text; }

private:
    std::string m_text;
};

// A remote URL pattern: "scheme://host[:port][/path][?query][#fragment]".
// - scheme: compared exactly (lower-case);
// - host: an exact host, or "*." + domain meaning one or more leading labels; the bare
//   domain does not match;
// - port: a pattern without a port matches any port; with a port, only that port (the
//   scheme's default port written out means the default port);
// - path, query, fragment: globs over the address's parts; a missing, empty or "/" path
//   and a missing or empty query or fragment match anything.
class UrlPattern {
public:
    static Result<UrlPattern> compile(std::string_view pattern);
    bool matches(const Url& url) const;
    const std::string& text() const { return m_text; }

private:
    bool host_matches(std::string_view host) const;

    std::string m_text;
    std::string m_scheme;
    std::string m_host; // without the "*." when m_subdomains
    bool m_subdomains = false;
    bool m_any_port = true;
    std::optional<uint16_t> m_port; // with !m_any_port: the port, or none for the default port
    std::optional<GlobPattern> m_path; // none: any path
    std::optional<GlobPattern> m_query;
    std::optional<GlobPattern> m_fragment;
};

struct GrantEntry {
    std::vector<GlobPattern> windows;
    std::vector<GlobPattern> webviews;
    bool local = false; // admits the application's own pages
    std::optional<UrlPattern> remote; // admits remote pages matching it
};

// Where a call comes from, as the framework sees the calling web view.
struct CallOrigin {
    std::string_view window_label;
    bool app_page = false; // the view shows the application's own pages
    const Url* url = nullptr; // the view's current address, when it parses
};

enum class AccessDecision {
    Allowed,
    Unknown, // no permission of any manifest names the command
    Refused,
};

struct RuntimeAuthority {
    std::map<std::string, Manifest> manifests;
    std::map<std::string, std::vector<GrantEntry>, std::less<>> allowed_commands;
    std::map<std::string, std::vector<GrantEntry>, std::less<>> denied_commands;

    // A call is admitted when an allowed entry of the command matches the calling
    // window's label and page, and no denied entry does (denial wins).
    AccessDecision check(std::string_view command, const CallOrigin& origin) const;
    // True when some permission of some manifest names the call name (application
    // commands bare, core commands as "plugin:<plugin>|<command>").
    bool names_command(std::string_view command) const;
};

// True when `entry` admits a call from `origin`: the label matches one window (or
// webview) pattern and the page is the application's own (local entry) or matches
// the entry's URL pattern.
bool entry_matches(const GrantEntry& entry, const CallOrigin& origin);

} // namespace ovrel::fw
