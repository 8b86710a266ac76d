// The configuration, package information, embedded page and window icon, and the
// assembly of the whole application context.

#include "context/context.h"

namespace ovrel::context {

// Generated at build time: the placeholder page compressed with Brotli, and the
// window icon's pixels decoded from icons/32x32.png.
extern const std::span<const unsigned char> index_html_br;
extern const std::span<const unsigned char> window_icon_rgba;

namespace {

    constexpr uint32_t icon_size = 32;

} // namespace

fw::Config app_config()
{
    fw::Config config;
    config.product_name = "Ovrel-packaging";
    config.version = ovrel::build::product_version;
    config.identifier = "io.ovrel.desktop.packaging";
    config.frontend_dist = "../dist-stub";
    config.bundle_icons = { "32x32.png", "128x128.png", "128x128@2x.png", "icon.png", "icon.ico" };
    config.global_page_api = true;
    // No windows, no toolkit application id, no content-security policy and no
    // isolation page are the framework's fixed settings (fw::Config).
    config.packaging = fw::PackagingDefaults {};
    return config;
}

fw::Assets embedded_assets() { return fw::Assets({ { "/index.html", index_html_br } }); }

fw::Icon default_window_icon() { return fw::Icon { icon_size, icon_size, window_icon_rgba }; }

Result<fw::PackageInfo> package_info(const fw::Config& config)
{
    fw::PackageInfo info;
    info.name = config.product_name;
    info.version = OVREL_TRY(fw::parse_semver(config.version));
    info.authors = "Ovrel";
    info.description = "Ovrel desktop standalone \xE2\x80\x94 packaging";
    info.program_name = "ovrel_packaging";
    return info;
}

Result<fw::Context> build_app_context(fw::Assets assets)
{
    auto failed = [](const Error& error) { return fail("application context: " + error.message); };

    fw::Config config = app_config();

    fw::Assets store = std::move(assets);

    auto info = package_info(config);
    if (!info)
        return failed(info.error());

    auto authority = resolve_authority(permission_manifests(), { app_capability() });
    if (!authority)
        return failed(authority.error());

    fw::Context context;
    context.config = std::move(config);
    context.assets = std::move(store);
    context.default_window_icon = default_window_icon();
    context.package_info = std::move(*info);
    context.authority = std::move(*authority);
    return context;
}

} // namespace ovrel::context
