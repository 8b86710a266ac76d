#pragma once
// The application context of the packaging shell: configuration, package
// information, the embedded placeholder page, the window icon, the permission
// manifests and the capability that grants them, resolved into the framework's
// table of allowed commands. Built once at start-up on the context thread.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/build_config.h"
#include "base/result.h"
#include "framework/app_context.h"

namespace ovrel::context {

// Deployment values: the panel's host, the ecosystem's other site and its domain.
inline constexpr std::string_view panel_host = ovrel::build::panel_host;
inline constexpr std::string_view other_site_host = "www.ovrel.io";
inline constexpr std::string_view ecosystem_domain = "ovrel.io";

// The configuration values compiled into the shell.
fw::Config app_config();

// The embedded web content: "/index.html", the placeholder page, Brotli-compressed.
fw::Assets embedded_assets();

// The 32x32 RGBA default window icon.
fw::Icon default_window_icon();

Result<fw::PackageInfo> package_info(const fw::Config& config);

// The commands of one core plugin, under its manifest key ("core:window").
struct CoreCommands {
    std::string_view manifest_key;
    std::span<const std::string_view> defaults; // the default set, in its stored order
    std::span<const std::string_view> others; // commands outside the default set
};

// The command names the application's manifest lists, in byte order.
std::span<const std::string_view> app_commands();
// Every core plugin's commands, the tray's too (its permissions exist), in manifest-key order.
std::span<const CoreCommands> core_commands();

// "allow-" or "deny-" and the command with "_" replaced by "-".
std::string permission_identifier(std::string_view prefix, std::string_view command);

fw::Manifest app_manifest();
fw::Manifest core_manifest(); // "core": the default set that gathers the plugins' default sets
fw::Manifest plugin_manifest(const CoreCommands& plugin);
// Every manifest, keyed: "__app-acl__", "core", then one "core:<plugin>" per core plugin.
std::map<std::string, fw::Manifest> permission_manifests();

// A capability as written: which windows and pages get which permissions.
struct Capability {
    std::vector<std::string> windows; // label globs
    std::vector<std::string> webviews;
    bool local = false; // the application's own pages
    std::vector<std::string> remote_urls; // URL patterns
    std::vector<std::string> permissions; // identifiers: bare for the application's, "<manifest>:<name>" otherwise
};

// The shell's one capability.
Capability app_capability();

// Resolves the capability's permissions (sets recursively) against the manifests and
// builds the allowed and denied command tables: for each command, in byte order of
// its call name, one grant entry for the own pages and one per remote pattern, each
// with its own compiled window patterns. Fails on an unknown permission or a pattern
// that does not compile.
Result<fw::RuntimeAuthority> resolve_authority(
    std::map<std::string, fw::Manifest> manifests, const std::vector<Capability>& capabilities);

// The whole context, in the framework's order. Reads no file and no environment.
Result<fw::Context> build_app_context(fw::Assets assets);

} // namespace ovrel::context
