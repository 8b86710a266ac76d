#pragma once
// The application context that the framework is built from: configuration,
// embedded assets, window icon, package information, the runtime authority
// (permission manifests and the table of allowed commands) and the page API
// scripts. The context layer fills it; the framework only reads it.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/url.h"

namespace ovrel::fw {

// A semantic version (SemVer 2.0.0).
struct SemVer {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    std::string pre; // pre-release part, empty when none
    std::string build; // build metadata, empty when none

    // "major.minor.patch[-pre][+build]"
    std::string to_string() const;
};
// Strict SemVer 2.0.0: no leading "v", no white space, numeric identifiers without
// leading zeros, numbers that fit 64 bits.
Result<SemVer> parse_semver(std::string_view text);

// Packaging values that stay at the framework's defaults (other platforms, Linux packages).
struct PackagingDefaults {
    std::string linux_release = "1";
    std::string macos_minimum = "10.13";
    std::string ios_minimum = "14.0";
    uint32_t android_min_sdk = 24;
    uint32_t dmg_window_width = 660;
    uint32_t dmg_window_height = 400;
    int32_t dmg_app_x = 180;
    int32_t dmg_app_y = 170;
    int32_t dmg_applications_x = 480;
    int32_t dmg_applications_y = 170;
};

struct Config {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string frontend_dist;
    bool global_page_api = true;
    bool toolkit_app_id = false;
    std::vector<std::string> bundle_icons;
    // Windows the framework would open by itself; this application names none.
    std::vector<std::string> windows;
    std::optional<std::string> content_security_policy;
    bool isolation = false;
    PackagingDefaults packaging;
};

// Embedded web content: path -> stored (Brotli-compressed) bytes.
class Assets {
public:
    Assets() = default;
    explicit Assets(std::map<std::string, std::span<const unsigned char>> compressed);
    // Nothing to prepare: the bytes are constants of the program.
    void setup() const { }
    // Decompresses on every call; nothing for an unknown path or bytes that do not decode.
    std::optional<std::string> fetch(std::string_view path) const;
    const std::map<std::string, std::span<const unsigned char>>& entries() const { return m_entries; }
    // Script and style hashes for a content-security policy, for the whole set and per page.
    const std::vector<std::string>& global_csp_hashes() const { return m_global_hashes; }
    std::vector<std::string> csp_hashes(std::string_view path) const;

private:
    std::map<std::string, std::span<const unsigned char>> m_entries;
    std::vector<std::string> m_global_hashes;
    std::map<std::string, std::vector<std::string>, std::less<>> m_page_hashes;
};

struct Icon {
    uint32_t width = 0;
    uint32_t height = 0;
    std::span<const unsigned char> rgba; // rows top to bottom, 4 bytes per pixel
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string crate_name;
};

// ---------------------------------------------------------------------------
// Access control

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

struct Context {
    Config config;
    Assets assets;
    Icon default_window_icon;
    PackageInfo package_info;
    RuntimeAuthority authority;
    std::vector<std::string_view> page_api_scripts;
};

} // namespace ovrel::fw
