#pragma once
// The application context that the framework is built from: configuration,
// embedded assets, window icon, package information, the runtime authority
// (permission manifests and the table of allowed commands) and the page API
// scripts. The context layer fills it, except for the page API scripts, which are
// the framework's own and which its builder adds.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/acl.h"
#include "framework/assets.h"
#include "framework/semver.h"

namespace ovrel::fw {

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
    // Packaging only: the running shell serves its own page from the embedded assets.
    std::string frontend_dist;
    // The builder adds the framework's page API script to the context only when this is on.
    bool global_page_api = true;
    // Packaging only: the window icon is the context's default_window_icon.
    std::vector<std::string> bundle_icons;
    PackagingDefaults packaging;

    // Settings this framework supports in one form only, so they are constants, not values to set:
    // no toolkit application id, so every process runs its own event loop and never hands over;
    static constexpr bool toolkit_app_id = false;
    // no window from the configuration: the application's setup hook creates each window;
    static constexpr std::span<const std::string> windows {};
    // no content-security policy for the application's own pages;
    static constexpr std::optional<std::string_view> content_security_policy {};
    // no isolation page: pages reach the command channel directly.
    static constexpr bool isolation = false;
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
    std::string program_name;
};

struct Context {
    Config config;
    Assets assets;
    Icon default_window_icon;
    PackageInfo package_info;
    RuntimeAuthority authority;
    // Filled by the framework's builder (its page API script, when the configuration asks for it).
    std::vector<std::string_view> page_api_scripts;
};

} // namespace ovrel::fw
