// The permission manifests (the application's commands and the core plugins'),
// the shell's capability, and its resolution into the framework's command tables.

#include "context/context.h"

#include <array>
#include <set>

namespace ovrel::context {

namespace {

    using namespace std::string_view_literals;

    // Turns constant tables of command names into permission manifests and resolves the shell's
    // capability against them into tables of allowed and denied commands. The manifest builders
    // give each command an allow and a deny permission, and the capability refers to these by
    // identifiers made with the same permission_identifier(), so the two sides match by spelling.
    // resolve_authority() passes each identifier to collect(), which expands sets down to call
    // names, and then add_grants() attaches the window and page patterns to each name. The tables
    // are constant and the first error ends the resolution, so no partial authority is returned.
    constexpr std::array app_command_names = {
        "ovrel_app_ready"sv,
        "ovrel_gate_open"sv,
        "ovrel_gate_show"sv,
        "ovrel_open_app_window"sv,
        "ovrel_open_window"sv,
        "ovrel_signin_forget"sv,
        "ovrel_signin_forget_here"sv,
        "ovrel_signin_mint"sv,
        "ovrel_signin_share"sv,
        "ovrel_signin_state"sv,
        "ovrel_update_begin"sv,
        "ovrel_update_chunk"sv,
        "ovrel_update_install"sv,
        "ovrel_window_ctl"sv,
        "tirv_devtools"sv,
        "tirv_private_window"sv,
        "tirv_set_options"sv,
        "tts_available"sv,
        "tts_speak"sv,
        "tts_stop"sv,
    };

    // The core plugins' commands. Default sets keep the framework's own order.
    constexpr std::array app_defaults = {
        "version"sv,
        "name"sv,
        "framework_version"sv,
        "identifier"sv,
        "bundle_type"sv,
        "register_listener"sv,
        "remove_listener"sv,
        "supports_multiple_windows"sv,
    };
    // These commands get allow and deny permissions but stay out of the plugin's default set, so
    // "core:default" does not grant them. Moving a name into the defaults grants it to every
    // window and page pattern of the shell's capability.
    constexpr std::array app_others = {
        "app_hide"sv,
        "app_show"sv,
        "default_window_icon"sv,
        "fetch_data_store_identifiers"sv,
        "remove_data_store"sv,
        "set_app_theme"sv,
        "set_dock_visibility"sv,
    };

    constexpr std::array event_defaults = { "listen"sv, "unlisten"sv, "emit"sv, "emit_to"sv };

    constexpr std::array image_defaults = { "new"sv, "from_bytes"sv, "from_path"sv, "rgba"sv, "size"sv };

    constexpr std::array menu_defaults = {
        "new"sv,
        "append"sv,
        "prepend"sv,
        "insert"sv,
        "remove"sv,
        "remove_at"sv,
        "items"sv,
        "get"sv,
        "popup"sv,
        "create_default"sv,
        "set_as_app_menu"sv,
        "set_as_window_menu"sv,
        "text"sv,
        "set_text"sv,
        "is_enabled"sv,
        "set_enabled"sv,
        "set_accelerator"sv,
        "set_as_windows_menu_for_nsapp"sv,
        "set_as_help_menu_for_nsapp"sv,
        "is_checked"sv,
        "set_checked"sv,
        "set_icon"sv,
    };

    constexpr std::array path_defaults = {
        "resolve_directory"sv,
        "resolve"sv,
        "normalize"sv,
        "join"sv,
        "dirname"sv,
        "extname"sv,
        "basename"sv,
        "is_absolute"sv,
    };

    constexpr std::array resources_defaults = { "close"sv };

    constexpr std::array tray_defaults = {
        "new"sv,
        "get_by_id"sv,
        "remove_by_id"sv,
        "set_icon"sv,
        "set_menu"sv,
        "set_tooltip"sv,
        "set_title"sv,
        "set_visible"sv,
        "set_temp_dir_path"sv,
        "set_icon_as_template"sv,
        "set_icon_with_as_template"sv,
        "set_show_menu_on_left_click"sv,
    };

    constexpr std::array webview_defaults = {
        "get_all_webviews"sv,
        "webview_position"sv,
        "webview_size"sv,
        "internal_toggle_devtools"sv,
    };
    constexpr std::array webview_others = {
        "clear_all_browsing_data"sv,
        "create_webview"sv,
        "create_webview_window"sv,
        "print"sv,
        "reparent"sv,
        "set_webview_auto_resize"sv,
        "set_webview_background_color"sv,
        "set_webview_focus"sv,
        "set_webview_position"sv,
        "set_webview_size"sv,
        "set_webview_zoom"sv,
        "webview_close"sv,
        "webview_hide"sv,
        "webview_show"sv,
    };

    constexpr std::array window_defaults = {
        "get_all_windows"sv,
        "scale_factor"sv,
        "inner_position"sv,
        "outer_position"sv,
        "inner_size"sv,
        "outer_size"sv,
        "is_fullscreen"sv,
        "is_minimized"sv,
        "is_maximized"sv,
        "is_focused"sv,
        "is_decorated"sv,
        "is_resizable"sv,
        "is_maximizable"sv,
        "is_minimizable"sv,
        "is_closable"sv,
        "is_visible"sv,
        "is_enabled"sv,
        "title"sv,
        "current_monitor"sv,
        "primary_monitor"sv,
        "monitor_from_point"sv,
        "available_monitors"sv,
        "cursor_position"sv,
        "theme"sv,
        "is_always_on_top"sv,
        "activity_name"sv,
        "scene_identifier"sv,
        "internal_toggle_maximize"sv,
    };
    // A command name is only unique within its manifest. "set_icon" is also in the menu and tray
    // defaults, so "core:default" reaches "core:menu:allow-set-icon" and
    // "core:tray:allow-set-icon" but not "core:window:allow-set-icon".
    constexpr std::array window_others = {
        "center"sv,
        "close"sv,
        "create"sv,
        "destroy"sv,
        "hide"sv,
        "maximize"sv,
        "minimize"sv,
        "request_user_attention"sv,
        "set_always_on_bottom"sv,
        "set_always_on_top"sv,
        "set_background_color"sv,
        "set_badge_count"sv,
        "set_badge_label"sv,
        "set_closable"sv,
        "set_content_protected"sv,
        "set_cursor_grab"sv,
        "set_cursor_icon"sv,
        "set_cursor_position"sv,
        "set_cursor_visible"sv,
        "set_decorations"sv,
        "set_effects"sv,
        "set_enabled"sv,
        "set_focus"sv,
        "set_focusable"sv,
        "set_fullscreen"sv,
        "set_icon"sv,
        "set_ignore_cursor_events"sv,
        "set_max_size"sv,
        "set_maximizable"sv,
        "set_min_size"sv,
        "set_minimizable"sv,
        "set_overlay_icon"sv,
        "set_position"sv,
        "set_progress_bar"sv,
        "set_resizable"sv,
        "set_shadow"sv,
        "set_simple_fullscreen"sv,
        "set_size"sv,
        "set_size_constraints"sv,
        "set_skip_taskbar"sv,
        "set_theme"sv,
        "set_title"sv,
        "set_title_bar_style"sv,
        "set_visible_on_all_workspaces"sv,
        "show"sv,
        "start_dragging"sv,
        "start_resize_dragging"sv,
        "toggle_maximize"sv,
        "unmaximize"sv,
        "unminimize"sv,
    };

    // The spans point into the arrays above, which live as long as the program. An empty second
    // list means that the default set covers all the plugin's commands. A new plugin here gets a
    // manifest, but "core:default" reaches it only if core_default_members names it too.
    const std::array<CoreCommands, 9> core_plugin_commands = { {
        { "core:app", app_defaults, app_others },
        { "core:event", event_defaults, {} },
        { "core:image", image_defaults, {} },
        { "core:menu", menu_defaults, {} },
        { "core:path", path_defaults, {} },
        { "core:resources", resources_defaults, {} },
        { "core:tray", tray_defaults, {} },
        { "core:webview", webview_defaults, webview_others },
        { "core:window", window_defaults, window_others },
    } };

    // The order in which the "core" default set names the plugins' default sets.
    constexpr std::array core_default_members = {
        "core:path:default"sv,
        "core:event:default"sv,
        "core:window:default"sv,
        "core:webview:default"sv,
        "core:app:default"sv,
        "core:image:default"sv,
        "core:resources:default"sv,
        "core:menu:default"sv,
        "core:tray:default"sv,
    };

    // Only the identifier is rewritten with hyphens; the command keeps its underscores. "set_icon"
    // gives "allow-set-icon" and "deny-set-icon", both holding the command "set_icon".
    void add_command_permissions(fw::Manifest& manifest, std::string_view command)
    {
        fw::Permission allow;
        allow.identifier = permission_identifier("allow-", command);
        allow.commands_allow.emplace_back(command);
        fw::Permission deny;
        deny.identifier = permission_identifier("deny-", command);
        deny.commands_deny.emplace_back(command);
        // The keys are copied first because each permission is moved into the map and has to keep
        // its own identifier as well.
        std::string allow_id = allow.identifier;
        std::string deny_id = deny.identifier;
        manifest.permissions.emplace(std::move(allow_id), std::move(allow));
        manifest.permissions.emplace(std::move(deny_id), std::move(deny));
    }

    // Call names gathered for one capability. As sets, they keep a command reached along several
    // paths once, so it gets a single batch of grant entries per capability.
    struct Collected {
        std::set<std::string> allow;
        std::set<std::string> deny;
    };

    // Permission sets may name sets of other manifests; a cycle or a runaway chain is a
    // fault of the manifests, reported instead of recursing without end.
    constexpr int max_set_depth = 8;

    // Walks depth first from an identifier to its commands. "core:default" at depth 0 leads to
    // "core:event:default" at depth 1 and "allow-listen" at depth 2, where the permission's
    // commands are added to the output. On failure the output may already hold earlier members, so
    // the caller must drop it.
    Result<> collect(const std::map<std::string, fw::Manifest>& manifests, std::string_view identifier,
        std::string_view current_key, Collected& out, int depth)
    {
        // Depths 0 to 8 are accepted and 9 fails. Visited sets are not tracked, so this check is
        // what ends a cycle.
        if (depth > max_set_depth)
            return fail("permission \"" + std::string(identifier) + "\": permission sets nest too deeply");
        std::string_view key = current_key;
        std::string_view name = identifier;
        // The last colon is the separator because plugin keys contain one themselves:
        // "core:window:default" splits into "core:window" and "default". A name without a colon
        // stays in the manifest given by current_key.
        if (size_t colon = identifier.rfind(':'); colon != std::string_view::npos) {
            key = identifier.substr(0, colon);
            name = identifier.substr(colon + 1);
        }
        auto manifest = manifests.find(std::string(key));
        if (manifest == manifests.end())
            return fail(
                "unknown permission \"" + std::string(identifier) + "\": no manifest \"" + std::string(key) + "\"");

        const fw::PermissionSet* set = nullptr;
        // Sets are looked up before permissions, so a set hides a permission of the same name.
        // Without a default set, "default" is looked up like any other name.
        if (name == "default" && manifest->second.default_set)
            set = &*manifest->second.default_set;
        else if (auto it = manifest->second.permission_sets.find(std::string(name));
                 it != manifest->second.permission_sets.end())
            set = &it->second;
        if (set) {
            // Members are resolved relative to the manifest that owns the set, not the one the
            // caller came from. That is how a bare "allow-listen" inside "core:event" is found
            // there.
            for (const auto& member : set->permissions) {
                if (auto ok = collect(manifests, member, manifest->first, out, depth + 1); !ok)
                    return ok;
            }
            return {};
        }

        auto permission = manifest->second.permissions.find(std::string(name));
        if (permission == manifest->second.permissions.end())
            return fail("unknown permission \"" + std::string(identifier) + "\"");
        // Allowed and denied commands are gathered separately, and neither cancels the other here.
        // The manifest key goes into the call name because names repeat: "new" exists in the
        // image, menu and tray plugins.
        for (const auto& command : permission->second.commands_allow)
            out.allow.insert(fw::command_call_name(manifest->first, command));
        for (const auto& command : permission->second.commands_deny)
            out.deny.insert(fw::command_call_name(manifest->first, command));
        return {};
    }

    // Keeps the order of the patterns; an empty list gives an empty result. The first pattern that
    // does not compile ends the work with its error.
    Result<std::vector<fw::GlobPattern>> compile_globs(const std::vector<std::string>& patterns)
    {
        std::vector<fw::GlobPattern> out;
        out.reserve(patterns.size());
        for (const auto& pattern : patterns)
            out.push_back(OVREL_TRY(fw::GlobPattern::compile(pattern)));
        return out;
    }

    // One entry for the own pages, then one per remote pattern; nothing is shared.
    Result<std::vector<fw::GrantEntry>> grant_entries(const Capability& capability)
    {
        std::vector<fw::GrantEntry> entries;
        // The exact number of entries: the shell's capability, with its own pages and three remote
        // patterns, gives 1 + 3 = 4.
        entries.reserve((capability.local ? 1 : 0) + capability.remote_urls.size());
        if (capability.local) {
            fw::GrantEntry entry;
            entry.windows = OVREL_TRY(compile_globs(capability.windows));
            entry.webviews = OVREL_TRY(compile_globs(capability.webviews));
            entry.local = true;
            entries.push_back(std::move(entry));
        }
        for (const auto& url : capability.remote_urls) {
            fw::GrantEntry entry;
            entry.windows = OVREL_TRY(compile_globs(capability.windows));
            entry.webviews = OVREL_TRY(compile_globs(capability.webviews));
            entry.remote = OVREL_TRY(fw::UrlPattern::compile(url));
            entries.push_back(std::move(entry));
        }
        return entries;
    }

    // Appends to whatever the table already holds, so a command granted by two capabilities ends
    // up with the entries of both, in capability order.
    Result<> add_grants(std::map<std::string, std::vector<fw::GrantEntry>, std::less<>>& table,
        const std::set<std::string>& commands, const Capability& capability)
    {
        for (const auto& command : commands) {
            // Built anew for each command because the entries are moved into its list. Doing it
            // before the table lookup means a pattern error does not leave an empty list under
            // this command.
            auto entries = OVREL_TRY(grant_entries(capability));
            auto& list = table[command];
            for (auto& entry : entries)
                list.push_back(std::move(entry));
        }
        return {};
    }

} // namespace

std::span<const std::string_view> app_commands() { return app_command_names; }

std::span<const CoreCommands> core_commands() { return core_plugin_commands; }

// The prefix is copied unchanged, hyphen included, and only the command is rewritten: "allow-" and
// "tts_speak" give "allow-tts-speak". Manifests and capability must both use this function, or
// lookups in collect() fail.
std::string permission_identifier(std::string_view prefix, std::string_view command)
{
    std::string id;
    id.reserve(prefix.size() + command.size());
    id.append(prefix);
    for (char c : command)
        id.push_back(c == '_' ? '-' : c);
    return id;
}

// No default set is filled in here, so the capability has to name the application's permissions
// one by one.
fw::Manifest app_manifest()
{
    fw::Manifest manifest;
    for (auto command : app_command_names)
        add_command_permissions(manifest, command);
    return manifest;
}

// Holds no permissions itself, only qualified references such as "core:path:default". They resolve
// only when the plugin manifests are in the same map.
fw::Manifest core_manifest()
{
    fw::Manifest manifest;
    fw::PermissionSet set;
    set.identifier = "default";
    for (auto member : core_default_members)
        set.permissions.emplace_back(member);
    manifest.default_set = std::move(set);
    return manifest;
}

// Every command gets both permissions, but only the allow identifiers of the defaults enter the
// default set. They are stored bare, since collect() looks them up in this same manifest.
fw::Manifest plugin_manifest(const CoreCommands& plugin)
{
    fw::Manifest manifest;
    fw::PermissionSet set;
    set.identifier = "default";
    for (auto command : plugin.defaults) {
        set.permissions.push_back(permission_identifier("allow-", command));
        add_command_permissions(manifest, command);
    }
    for (auto command : plugin.others)
        add_command_permissions(manifest, command);
    manifest.default_set = std::move(set);
    return manifest;
}

// The keys must equal the part of an identifier before its last colon, because collect() finds
// manifests by it.
std::map<std::string, fw::Manifest> permission_manifests()
{
    std::map<std::string, fw::Manifest> manifests;
    manifests.emplace(std::string(fw::app_manifest_key), app_manifest());
    manifests.emplace("core", core_manifest());
    for (const auto& plugin : core_plugin_commands)
        manifests.emplace(std::string(plugin.manifest_key), plugin_manifest(plugin));
    return manifests;
}

// Names no deny permission, directly or through the default sets, so it adds nothing to the denied
// table. A command added to app_command_names is granted here automatically, to the remote
// patterns as well as the own pages.
Capability app_capability()
{
    Capability capability;
    capability.windows = { "main", "ovrel-battle-*", "private-*" };
    capability.local = true;
    capability.remote_urls = {
        "https://" + std::string(panel_host),
        "https://" + std::string(other_site_host),
        "https://*." + std::string(ecosystem_domain),
    };
    for (auto command : app_command_names)
        capability.permissions.push_back(permission_identifier("allow-", command));
    capability.permissions.emplace_back("core:default");
    return capability;
}

// Takes the manifests by value because they become part of the returned authority.
Result<fw::RuntimeAuthority> resolve_authority(
    std::map<std::string, fw::Manifest> manifests, const std::vector<Capability>& capabilities)
{
    fw::RuntimeAuthority authority;
    for (const auto& capability : capabilities) {
        // Starts empty for each capability; otherwise a later capability's windows and pages would
        // also receive the commands of the earlier ones.
        Collected commands;
        for (const auto& permission : capability.permissions) {
            // Bare identifiers at this level belong to the application's manifest, so
            // "allow-tts-stop" needs no key while core permissions do.
            if (auto ok = collect(manifests, permission, fw::app_manifest_key, commands, 0); !ok)
                return tl::unexpected(ok.error());
        }
        // std::set iterates in byte order of the call names, the order the table is built in.
        if (auto ok = add_grants(authority.allowed_commands, commands.allow, capability); !ok)
            return tl::unexpected(ok.error());
        if (auto ok = add_grants(authority.denied_commands, commands.deny, capability); !ok)
            return tl::unexpected(ok.error());
    }
    // Moved only after the loop, since collect() reads the manifests for every capability.
    authority.manifests = std::move(manifests);
    return authority;
}

} // namespace ovrel::context
