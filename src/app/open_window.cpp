// The open-window command: a page opens a further window on an address of the
// panel's host, or brings back the window it opened before under the same label.
// It runs as a task; lookups, window steps and the build are carried out on the main
// thread by the framework and awaited here.

#include <algorithm>

#include "app/commands.h"
#include "app/internal.h"
#include "base/url.h"

namespace ovrel::app {

namespace {

    constexpr std::string_view command_name = "ovrel_open_window";
    constexpr std::string_view fallback_label = "ovrel-game";
    constexpr size_t max_label = 48;

    // The product word in Persian script: the title of these windows whatever the locale.
    constexpr std::string_view product_word_fa = "\u0627\u0648\u0631\u0644";

    constexpr double default_width = 1280, default_height = 800;
    constexpr double min_width = 480, min_height = 360;
    constexpr double max_width = 7680, max_height = 4320;

    bool label_char(char c)
    {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    }

    // Only ASCII letters, digits, "_" and "-", at most 48 of them. Bytes of other UTF-8
    // characters are never ASCII, so dropping byte by byte drops whole characters.
    std::string window_label(const std::optional<std::string>& requested)
    {
        std::string label;
        for (char c : requested.value_or(std::string(fallback_label))) {
            if (label.size() == max_label)
                break;
            if (label_char(c))
                label += c;
        }
        return label.empty() ? std::string(fallback_label) : label;
    }

    CommandAnswer refuse(std::string_view reason)
    {
        return tl::unexpected(std::string(command_name) + ": " + std::string(reason));
    }

} // namespace

CommandAnswer ovrel_open_window(const fw::Invoke& call)
{
    auto url = arg_required_string(call, "url");
    if (!url)
        return tl::unexpected(url.error());
    auto width = arg_optional_number(call, "width");
    if (!width)
        return tl::unexpected(width.error());
    auto height = arg_optional_number(call, "height");
    if (!height)
        return tl::unexpected(height.error());
    auto label = arg_optional_string(call, "label");
    if (!label)
        return tl::unexpected(label.error());
    auto title = arg_optional_string(call, "title");
    if (!title)
        return tl::unexpected(title.error());

    auto panel = parse_url(PANEL_URL);
    if (!panel)
        return refuse("no panel address");
    auto address = parse_url(*url);
    if (!address)
        return refuse("bad address");
    // The address is checked before any lookup: a foreign one is refused even when
    // the label names a window that exists.
    if (address->scheme != "https" || !address->host || !panel->host || *address->host != *panel->host)
        return refuse("foreign host refused");

    std::string name = window_label(*label);
    if (auto existing = call.app->get_window(name)) {
        // Brought back as it is: not navigated, resized or retitled.
        (void)existing->show();
        (void)existing->set_focus();
        return Json(nullptr);
    }

    fw::WindowSettings settings;
    settings.label = name;
    settings.url = address->serialize();
    settings.title = title->value_or(std::string(product_word_fa));
    settings.inner_size = { std::clamp(width->value_or(default_width), min_width, max_width),
        std::clamp(height->value_or(default_height), min_height, max_height) };
    settings.focus = true;
    // These windows hold the panel address, whatever they open; no boot language.
    settings.init_scripts.push_back(
        "window.__OV_PANEL_URL=" + quote_script_text(panel->serialize()) + ";\n" + std::string(page_scripts));

    // Two calls with one new label can both miss the lookup; the framework then builds
    // only the first, and the second answers its error.
    auto window = call.app->build_window(std::move(settings));
    if (!window)
        return tl::unexpected(window.error().message);
    (void)window->set_focus();
    return Json(nullptr);
}

} // namespace ovrel::app
