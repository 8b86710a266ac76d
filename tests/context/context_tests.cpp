// The assembled application context: configuration and package information, the
// placeholder page and the icon, the eleven manifests, the table of allowed
// commands and what the access check decides with it.

#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "base/url.h"
#include "context/context.h"
#include "framework/framework.h"

namespace ovrel::context {
namespace {

    using fw::AccessDecision;

    const char* const panel_url = "https://app.ovrel.io/app/packaging?standalone=1&sv=1.0.0.12";

    std::vector<std::string> words(std::string_view text)
    {
        std::vector<std::string> out;
        std::istringstream in { std::string(text) };
        for (std::string word; in >> word;)
            out.push_back(word);
        return out;
    }

    std::string kebab(std::string_view command)
    {
        std::string out(command);
        for (auto& c : out)
            c = c == '_' ? '-' : c;
        return out;
    }

    class ContextTest : public testing::Test {
    protected:
        static void SetUpTestSuite()
        {
            auto built = build_app_context(embedded_assets());
            ASSERT_TRUE(built) << built.error().message;
            context = new fw::Context(std::move(*built));
        }
        static void TearDownTestSuite()
        {
            delete context;
            context = nullptr;
        }

        static AccessDecision decide(std::string_view command, std::string_view label, std::string_view address)
        {
            auto url = parse_url(address);
            bool app_page = address.starts_with(std::string(fw::app_page_origin) + "/");
            fw::CallOrigin origin { label, app_page, url ? &*url : nullptr };
            return context->authority.check(command, origin);
        }

        static const fw::Manifest& manifest(const std::string& key) { return context->authority.manifests.at(key); }

        static fw::Context* context;
    };

    fw::Context* ContextTest::context = nullptr;

    // ---------------------------------------------------------------------------
    // Configuration, package information, scripts

    TEST_F(ContextTest, ConfigurationAndPackageInformation)
    {
        const auto& config = context->config;
        EXPECT_EQ(config.product_name, "Ovrel-packaging");
        EXPECT_EQ(config.version, "1.0.0");
        EXPECT_EQ(config.identifier, "io.ovrel.desktop.packaging");
        EXPECT_EQ(config.frontend_dist, "../dist-stub");
        EXPECT_TRUE(config.windows.empty());
        EXPECT_TRUE(config.global_page_api);
        EXPECT_FALSE(config.toolkit_app_id);
        EXPECT_FALSE(config.content_security_policy);
        EXPECT_FALSE(config.isolation);
        EXPECT_EQ(config.bundle_icons,
            (std::vector<std::string> { "32x32.png", "128x128.png", "128x128@2x.png", "icon.png", "icon.ico" }));

        const auto& info = context->package_info;
        EXPECT_EQ(info.name, "Ovrel-packaging");
        EXPECT_EQ(info.version.major, 1u);
        EXPECT_EQ(info.version.minor, 0u);
        EXPECT_EQ(info.version.patch, 0u);
        EXPECT_EQ(info.version.pre, "");
        EXPECT_EQ(info.version.build, "");
        EXPECT_EQ(info.authors, "Ovrel");
        EXPECT_EQ(info.description, "Ovrel desktop standalone \xE2\x80\x94 packaging");
        EXPECT_EQ(info.description.size(), 38u);
        EXPECT_EQ(count_code_points(info.description), 36u);
        EXPECT_EQ(info.program_name, "ovrel_packaging");

        // The framework's builder brings the page API script; the context only asks for it.
        EXPECT_TRUE(context->config.global_page_api);
        EXPECT_TRUE(context->page_api_scripts.empty());
    }

    // ---------------------------------------------------------------------------
    // Placeholder page and icon

    TEST_F(ContextTest, PlaceholderPageIsTheOnlyAsset)
    {
        const auto& entries = context->assets.entries();
        ASSERT_EQ(entries.size(), 1u);
        ASSERT_EQ(entries.begin()->first, "/index.html");

        auto page = context->assets.fetch("/index.html");
        ASSERT_TRUE(page);
        EXPECT_EQ(page->size(), 472u);
        std::ifstream source(OVREL_PLACEHOLDER_PAGE, std::ios::binary);
        std::string expected((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
        EXPECT_EQ(*page, expected);
        EXPECT_TRUE(page->starts_with("<!DOCTYPE html>\n<!--"));
        EXPECT_LT(page->find("-->"), page->find("<html"));
        EXPECT_NE(page->find("<body></body>"), std::string::npos);
        // Stored compressed, not as the page itself.
        EXPECT_LT(entries.begin()->second.size(), page->size());

        for (const char* path : { "", "/", "index.html", "/INDEX.HTML", "/index.html ", "/index.html/", "/index.htm",
                 "/index.html?x=1", "../dist-stub/index.html", "/favicon.ico" })
            EXPECT_FALSE(context->assets.fetch(path)) << path;
        EXPECT_TRUE(context->assets.global_csp_hashes().empty());
        EXPECT_TRUE(context->assets.csp_hashes("/index.html").empty());
    }

    TEST_F(ContextTest, WindowIconPixels)
    {
        const auto& icon = context->default_window_icon;
        ASSERT_EQ(icon.width, 32u);
        ASSERT_EQ(icon.height, 32u);
        ASSERT_EQ(icon.rgba.size(), 4096u);
        auto pixel = [&](int x, int y) { return icon.rgba.subspan(size_t(y * 32 + x) * 4, 4); };
        // Rounded corners: the corner pixels are transparent, the middle of each edge is opaque.
        for (auto [x, y] : { std::pair { 0, 0 }, { 31, 0 }, { 0, 31 }, { 31, 31 } })
            EXPECT_EQ(pixel(x, y)[3], 0) << x << "," << y;
        for (auto [x, y] : { std::pair { 16, 0 }, { 0, 16 }, { 31, 16 }, { 16, 31 } })
            EXPECT_EQ(pixel(x, y)[3], 255) << x << "," << y;
        // Pale lilac ground, purple parcel on the left, green badge at the lower right (rows from the top).
        auto ground = pixel(1, 16);
        EXPECT_GT(ground[0], 200);
        EXPECT_GT(ground[2], ground[1]);
        auto parcel = pixel(5, 18);
        EXPECT_GT(parcel[2], parcel[1] + 60);
        EXPECT_GT(parcel[0], parcel[1]);
        auto badge = pixel(24, 28);
        EXPECT_GT(badge[1], badge[0] + 60);
        EXPECT_GT(badge[1], badge[2] + 40);
        auto top_right = pixel(27, 4);
        EXPECT_GT(top_right[0], 200); // no badge in the upper corner
    }

    // ---------------------------------------------------------------------------
    // Manifests

    TEST_F(ContextTest, ElevenManifestsInKeyOrder)
    {
        std::vector<std::string> keys;
        for (const auto& [key, manifest] : context->authority.manifests)
            keys.push_back(key);
        EXPECT_EQ(keys,
            (std::vector<std::string> { "__app-acl__", "core", "core:app", "core:event", "core:image", "core:menu",
                "core:path", "core:resources", "core:tray", "core:webview", "core:window" }));
    }

    TEST_F(ContextTest, ApplicationManifestHasFortyPermissionsInByteOrder)
    {
        // The twenty commands with their allowing permission, as the command table lists them.
        const std::pair<const char*, const char*> commands[] = {
            { "ovrel_app_ready", "allow-ovrel-app-ready" },
            { "ovrel_gate_open", "allow-ovrel-gate-open" },
            { "ovrel_gate_show", "allow-ovrel-gate-show" },
            { "ovrel_open_app_window", "allow-ovrel-open-app-window" },
            { "ovrel_open_window", "allow-ovrel-open-window" },
            { "ovrel_signin_forget", "allow-ovrel-signin-forget" },
            { "ovrel_signin_forget_here", "allow-ovrel-signin-forget-here" },
            { "ovrel_signin_mint", "allow-ovrel-signin-mint" },
            { "ovrel_signin_share", "allow-ovrel-signin-share" },
            { "ovrel_signin_state", "allow-ovrel-signin-state" },
            { "ovrel_update_begin", "allow-ovrel-update-begin" },
            { "ovrel_update_chunk", "allow-ovrel-update-chunk" },
            { "ovrel_update_install", "allow-ovrel-update-install" },
            { "ovrel_window_ctl", "allow-ovrel-window-ctl" },
            { "tirv_devtools", "allow-tirv-devtools" },
            { "tirv_private_window", "allow-tirv-private-window" },
            { "tirv_set_options", "allow-tirv-set-options" },
            { "tts_available", "allow-tts-available" },
            { "tts_speak", "allow-tts-speak" },
            { "tts_stop", "allow-tts-stop" },
        };
        std::vector<std::string> expected;
        for (const auto& [command, allow] : commands)
            expected.push_back(allow);
        for (const auto& [command, allow] : commands)
            expected.push_back("deny-" + std::string(allow).substr(6));

        const auto& app = manifest("__app-acl__");
        EXPECT_FALSE(app.default_set);
        EXPECT_TRUE(app.permission_sets.empty());
        EXPECT_FALSE(app.global_scope_schema);
        std::vector<std::string> ids;
        for (const auto& [id, permission] : app.permissions) {
            ids.push_back(id);
            EXPECT_EQ(permission.identifier, id);
            EXPECT_FALSE(permission.version) << id;
            EXPECT_FALSE(permission.description) << id;
            EXPECT_FALSE(permission.scope_allow) << id;
            EXPECT_FALSE(permission.scope_deny) << id;
            EXPECT_FALSE(permission.platforms) << id;
        }
        EXPECT_EQ(ids, expected);

        for (const auto& [command, allow] : commands) {
            const auto& a = app.permissions.at(allow);
            EXPECT_EQ(a.commands_allow, std::vector<std::string> { command });
            EXPECT_TRUE(a.commands_deny.empty());
            const auto& d = app.permissions.at("deny-" + std::string(allow).substr(6));
            EXPECT_TRUE(d.commands_allow.empty());
            EXPECT_EQ(d.commands_deny, std::vector<std::string> { command });
        }
    }

    struct PluginRow {
        const char* key;
        size_t commands;
        const char* defaults; // the default set's commands, in stored order
    };

    const PluginRow plugin_rows[] = {
        { "core:app", 15,
            "version name framework_version identifier bundle_type register_listener remove_listener "
            "supports_multiple_windows" },
        { "core:event", 4, "listen unlisten emit emit_to" },
        { "core:image", 5, "new from_bytes from_path rgba size" },
        { "core:menu", 22,
            "new append prepend insert remove remove_at items get popup create_default set_as_app_menu "
            "set_as_window_menu text set_text is_enabled set_enabled set_accelerator set_as_windows_menu_for_nsapp "
            "set_as_help_menu_for_nsapp is_checked set_checked set_icon" },
        { "core:path", 8, "resolve_directory resolve normalize join dirname extname basename is_absolute" },
        { "core:resources", 1, "close" },
        { "core:tray", 12,
            "new get_by_id remove_by_id set_icon set_menu set_tooltip set_title set_visible set_temp_dir_path "
            "set_icon_as_template set_icon_with_as_template set_show_menu_on_left_click" },
        { "core:webview", 18, "get_all_webviews webview_position webview_size internal_toggle_devtools" },
        { "core:window", 78,
            "get_all_windows scale_factor inner_position outer_position inner_size outer_size is_fullscreen "
            "is_minimized is_maximized is_focused is_decorated is_resizable is_maximizable is_minimizable is_closable "
            "is_visible is_enabled title current_monitor primary_monitor monitor_from_point available_monitors "
            "cursor_position theme is_always_on_top activity_name scene_identifier internal_toggle_maximize" },
    };

    TEST_F(ContextTest, CoreManifestGathersThePluginDefaults)
    {
        const auto& core = manifest("core");
        EXPECT_TRUE(core.permissions.empty());
        EXPECT_TRUE(core.permission_sets.empty());
        ASSERT_TRUE(core.default_set);
        EXPECT_EQ(core.default_set->identifier, "default");
        EXPECT_EQ(core.default_set->description, "");
        EXPECT_EQ(core.default_set->permissions,
            words("core:path:default core:event:default core:window:default core:webview:default core:app:default "
                  "core:image:default core:resources:default core:menu:default core:tray:default"));
    }

    TEST_F(ContextTest, PluginManifestsDefaultSetsAndCounts)
    {
        size_t commands = 0, permissions = 0, defaults = 0;
        for (const auto& row : plugin_rows) {
            SCOPED_TRACE(row.key);
            const auto& m = manifest(row.key);
            ASSERT_TRUE(m.default_set);
            EXPECT_EQ(m.default_set->identifier, "default");
            EXPECT_EQ(m.default_set->description, "");
            EXPECT_TRUE(m.permission_sets.empty());
            EXPECT_FALSE(m.global_scope_schema);

            std::vector<std::string> members;
            for (const auto& command : words(row.defaults))
                members.push_back("allow-" + kebab(command));
            EXPECT_EQ(m.default_set->permissions, members);
            for (const auto& member : members)
                EXPECT_TRUE(m.permissions.contains(member)) << member;

            // One "allow-" and one "deny-" per command, each naming its one command.
            std::set<std::string> allowed, denied;
            for (const auto& [id, p] : m.permissions) {
                EXPECT_FALSE(p.scope_allow || p.scope_deny || p.platforms) << id;
                EXPECT_EQ(p.commands_allow.size() + p.commands_deny.size(), 1u) << id;
                if (id.starts_with("allow-") && p.commands_allow.size() == 1) {
                    EXPECT_EQ(id, "allow-" + kebab(p.commands_allow[0]));
                    allowed.insert(p.commands_allow[0]);
                } else if (id.starts_with("deny-") && p.commands_deny.size() == 1) {
                    EXPECT_EQ(id, "deny-" + kebab(p.commands_deny[0]));
                    denied.insert(p.commands_deny[0]);
                } else {
                    ADD_FAILURE() << "malformed permission " << id;
                }
            }
            EXPECT_EQ(allowed.size(), row.commands);
            EXPECT_EQ(allowed, denied);
            commands += allowed.size();
            permissions += m.permissions.size();
            defaults += members.size();
        }
        EXPECT_EQ(commands, 163u);
        EXPECT_EQ(permissions, 326u);
        EXPECT_EQ(defaults, 92u);

        // Commands outside the default sets keep their permissions.
        for (auto [key, id] : { std::pair { "core:app", "allow-default-window-icon" },
                 { "core:webview", "allow-clear-all-browsing-data" }, { "core:window", "allow-set-title" },
                 { "core:window", "deny-start-resize-dragging" },
                 { "core:window", "allow-set-visible-on-all-workspaces" } })
            EXPECT_TRUE(manifest(key).permissions.contains(id)) << key << " " << id;
    }

    // ---------------------------------------------------------------------------
    // The table of allowed commands

    std::set<std::string> expected_allowed_keys()
    {
        std::set<std::string> keys;
        for (const auto& command : words(
                 "ovrel_app_ready ovrel_gate_open ovrel_gate_show ovrel_open_app_window ovrel_open_window "
                 "ovrel_signin_forget ovrel_signin_forget_here ovrel_signin_mint ovrel_signin_share ovrel_signin_state "
                 "ovrel_update_begin ovrel_update_chunk ovrel_update_install ovrel_window_ctl tirv_devtools "
                 "tirv_private_window tirv_set_options tts_available tts_speak tts_stop"))
            keys.insert(command);
        for (const auto& row : plugin_rows) {
            std::string plugin = std::string(row.key).substr(5);
            for (const auto& command : words(row.defaults))
                keys.insert("plugin:" + plugin + "|" + command);
        }
        return keys;
    }

    TEST_F(ContextTest, AllowedTableHas112KeysOfFourOwnEntries)
    {
        const auto& table = context->authority.allowed_commands;
        std::set<std::string> keys;
        for (const auto& [key, entries] : table)
            keys.insert(key);
        EXPECT_EQ(keys.size(), 112u);
        EXPECT_EQ(keys, expected_allowed_keys());
        EXPECT_TRUE(context->authority.denied_commands.empty());

        const std::vector<std::string> windows = { "main", "ovrel-battle-*", "private-*" };
        const char* const remotes[] = { "https://app.ovrel.io", "https://www.ovrel.io", "https://*.ovrel.io" };
        size_t window_patterns = 0, url_patterns = 0;
        for (const auto& [key, entries] : table) {
            SCOPED_TRACE(key);
            ASSERT_EQ(entries.size(), 4u);
            for (size_t i = 0; i < entries.size(); ++i) {
                const auto& entry = entries[i];
                std::vector<std::string> labels;
                for (const auto& glob : entry.windows)
                    labels.push_back(glob.text());
                EXPECT_EQ(labels, windows);
                EXPECT_TRUE(entry.webviews.empty());
                EXPECT_EQ(entry.local, i == 0);
                if (i == 0) {
                    EXPECT_FALSE(entry.remote);
                } else {
                    ASSERT_TRUE(entry.remote);
                    EXPECT_EQ(entry.remote->text(), remotes[i - 1]);
                    ++url_patterns;
                }
                window_patterns += entry.windows.size();
            }
        }
        EXPECT_EQ(window_patterns, 1344u);
        EXPECT_EQ(url_patterns, 336u);
    }

    // ---------------------------------------------------------------------------
    // The access check with the shell's table

    TEST_F(ContextTest, EveryGrantedCommandPassesFromMainOnThePanelAndNoneFromOvrelGame)
    {
        for (const auto& [command, entries] : context->authority.allowed_commands) {
            EXPECT_EQ(decide(command, "main", panel_url), AccessDecision::Allowed) << command;
            EXPECT_EQ(decide(command, "ovrel-game", panel_url), AccessDecision::Refused) << command;
            EXPECT_EQ(decide(command, "ovrel-game", "ovrel-app://localhost/index.html"), AccessDecision::Refused)
                << command;
        }
    }

    struct AccessCase {
        const char* command;
        const char* label;
        const char* address; // "" for a view whose address does not parse
        AccessDecision decision;
    };

    TEST_F(ContextTest, AccessDecisionsByLabelAndOrigin)
    {
        using enum AccessDecision;
        const AccessCase cases[] = {
            // Battle and private windows on any subdomain of the domain; the empty run after the fixed part counts.
            { "ovrel_window_ctl", "ovrel-battle-x", "https://x.ovrel.io/", Allowed },
            { "ovrel_window_ctl", "ovrel-battle-", "https://x.ovrel.io/", Allowed },
            { "ovrel_window_ctl", "private-", "https://x.ovrel.io/", Allowed },
            { "plugin:window|title", "private-abc", "https://a.b.ovrel.io/p?q#f", Allowed },
            { "tts_speak", "private-1", "https://www.ovrel.io/", Allowed },
            // Labels that only look like the patterns.
            { "tts_speak", "Main", panel_url, Refused },
            { "tts_speak", "MAIN", panel_url, Refused },
            { "tts_speak", "main ", panel_url, Refused },
            { "tts_speak", "ovrel-battle", "https://x.ovrel.io/", Refused },
            { "tts_speak", "private", "https://x.ovrel.io/", Refused },
            { "tts_speak", "Private-1", "https://x.ovrel.io/", Refused },
            // Pages that are not https on the ecosystem's hosts, whatever the label.
            { "tts_speak", "main", "http://app.ovrel.io/app/packaging", Refused },
            { "tts_speak", "ovrel-battle-1", "http://x.ovrel.io/", Refused },
            { "tts_speak", "main", "https://ovrel.io/", Refused },
            { "tts_speak", "private-1", "https://ovrel.io/", Refused },
            { "tts_speak", "main", "https://example.com/", Refused },
            { "tts_speak", "main", "https://app.ovrel.io.example.com/", Refused },
            { "tts_speak", "main", "https://evilovrel.io/", Refused },
            { "tts_speak", "main", "https://app.ovrel.io@example.com/", Refused },
            { "tts_speak", "main", "https://app.ovrel.io./", Refused },
            { "tts_speak", "main", "file:///index.html", Refused },
            { "tts_speak", "main", "", Refused },
            // Any path, query and fragment on the panel's host; any port too (host and scheme are what is granted).
            { "tts_speak", "main", "https://app.ovrel.io", Allowed },
            { "tts_speak", "main", "https://app.ovrel.io/elsewhere/deep?x=1&y=2#frag", Allowed },
            { "tts_speak", "main", "https://app.ovrel.io:8443/app/packaging", Allowed },
            { "tts_speak", "main", "https://www.ovrel.io/any?thing#at-all", Allowed },
            // The application's own page, by entry 1.
            { "tts_speak", "main", "ovrel-app://localhost/index.html", Allowed },
            { "plugin:app|version", "private-x", "ovrel-app://localhost/index.html", Allowed },
            // Core commands outside the default sets: refused everywhere.
            { "plugin:window|set_title", "main", panel_url, Refused },
            { "plugin:window|set_title", "main", "ovrel-app://localhost/index.html", Refused },
            { "plugin:window|set_title", "private-x", "https://x.ovrel.io/", Refused },
            { "plugin:window|close", "main", panel_url, Refused },
            { "plugin:webview|clear_all_browsing_data", "main", panel_url, Refused },
            { "plugin:app|default_window_icon", "main", panel_url, Refused },
            // Granted without a handler: the access check admits them, the dispatcher or plugin table answers later.
            { "tirv_devtools", "main", panel_url, Allowed },
            { "tirv_private_window", "main", panel_url, Allowed },
            { "plugin:tray|new", "main", panel_url, Allowed },
            { "plugin:window|title", "main", panel_url, Allowed },
            { "plugin:app|version", "main", panel_url, Allowed },
            { "plugin:app|framework_version", "main", panel_url, Allowed },
            // Names no permission knows.
            { "TTS_STOP", "main", panel_url, Unknown },
            { "tts_stop ", "main", panel_url, Unknown },
            { "", "main", panel_url, Unknown },
            { "plugin:window|no_such_command", "main", panel_url, Unknown },
            { "plugin:nothing|title", "main", panel_url, Unknown },
            { "plugin:window", "main", panel_url, Unknown },
            { "plugin:__app-acl__|tts_stop", "main", panel_url, Unknown },
            { "window|title", "main", panel_url, Unknown },
        };
        for (const auto& c : cases)
            EXPECT_EQ(decide(c.command, c.label, c.address), c.decision)
                << c.command << " from " << c.label << " on " << c.address;
    }

    // ---------------------------------------------------------------------------
    // Resolution of other capabilities

    Capability small_capability(std::vector<std::string> permissions)
    {
        Capability capability;
        capability.windows = { "main" };
        capability.local = false;
        capability.remote_urls = { "https://app.ovrel.io" };
        capability.permissions = std::move(permissions);
        return capability;
    }

    TEST(ResolveAuthority, DenialWinsOverAGrant)
    {
        auto authority = resolve_authority(permission_manifests(),
            { small_capability({ "allow-tts-stop", "allow-tts-speak", "deny-tts-stop", "core:window:deny-title",
                "core:window:allow-title" }) });
        ASSERT_TRUE(authority) << authority.error().message;
        EXPECT_EQ(authority->allowed_commands.size(), 3u);
        ASSERT_EQ(authority->denied_commands.size(), 2u);
        EXPECT_TRUE(authority->denied_commands.contains("plugin:window|title"));
        ASSERT_EQ(authority->denied_commands.at("tts_stop").size(), 1u);

        auto url = parse_url(panel_url);
        ASSERT_TRUE(url);
        fw::CallOrigin main { "main", false, &*url };
        fw::CallOrigin other { "other", false, &*url };
        EXPECT_EQ(authority->check("tts_stop", main), AccessDecision::Refused);
        EXPECT_EQ(authority->check("plugin:window|title", main), AccessDecision::Refused);
        EXPECT_EQ(authority->check("tts_speak", main), AccessDecision::Allowed);
        EXPECT_EQ(authority->check("tts_speak", other), AccessDecision::Refused);
        // Granted to no page here, but named by a permission.
        EXPECT_EQ(authority->check("tts_available", main), AccessDecision::Refused);
    }

    TEST(ResolveAuthority, ResolvesNestedSetsAndReportsBadInput)
    {
        auto manifests = permission_manifests();
        fw::PermissionSet speech { "speech", "", { "allow-tts-speak", "allow-tts-stop", "core:event:default" } };
        manifests.at("__app-acl__").permission_sets.emplace("speech", speech);
        auto authority = resolve_authority(manifests, { small_capability({ "speech" }) });
        ASSERT_TRUE(authority) << authority.error().message;
        std::vector<std::string> keys;
        for (const auto& [key, entries] : authority->allowed_commands)
            keys.push_back(key);
        EXPECT_EQ(keys,
            words(
                "plugin:event|emit plugin:event|emit_to plugin:event|listen plugin:event|unlisten tts_speak tts_stop"));

        // A set that names itself must not recurse without end.
        fw::PermissionSet loop { "loop", "", { "loop" } };
        manifests.at("__app-acl__").permission_sets.emplace("loop", loop);

        struct BadCase {
            std::vector<std::string> permissions;
            std::vector<std::string> windows;
            std::vector<std::string> remotes;
            const char* message_part;
        };
        const BadCase cases[] = {
            { { "allow-no-such-command" }, { "main" }, { "https://app.ovrel.io" }, "allow-no-such-command" },
            { { "core:nothing:default" }, { "main" }, { "https://app.ovrel.io" }, "core:nothing" },
            { { "default" }, { "main" }, { "https://app.ovrel.io" }, "default" },
            { { "loop" }, { "main" }, { "https://app.ovrel.io" }, "nest too deeply" },
            { { "allow-tts-stop" }, { "main[" }, { "https://app.ovrel.io" }, "main[" },
            { { "allow-tts-stop" }, { "main" }, { "app.ovrel.io" }, "app.ovrel.io" },
        };
        for (const auto& c : cases) {
            Capability capability = small_capability(c.permissions);
            capability.windows = c.windows;
            capability.remote_urls = c.remotes;
            auto result = resolve_authority(manifests, { capability });
            ASSERT_FALSE(result) << c.message_part;
            EXPECT_NE(result.error().message.find(c.message_part), std::string::npos) << result.error().message;
        }
    }

} // namespace
} // namespace ovrel::context
