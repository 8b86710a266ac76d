// Program entry and start-up, the window title by locale, and the main window.

#include <cstdio>
#include <cstdlib>
#include <pthread.h>

#include "app/app.h"
#include "app/internal.h"
#include "base/build_config.h"
#include "base/os.h"
#include "base/unicode.h"
#include "base/url.h"
#include "context/context.h"

namespace ovrel::app {

const std::string PANEL_URL = std::string("https://") + build::panel_host + "/app/packaging?standalone=1&sv=1.0.0.12";

// ---------------------------------------------------------------------------
// Start address and environment switches

std::string choose_start_url(const std::vector<std::string>& args)
{
    if (args.size() < 2)
        return PANEL_URL;
    auto candidate = parse_url(args[1]);
    auto panel = parse_url(PANEL_URL);
    if (!candidate || !panel)
        return PANEL_URL;
    if (candidate->scheme != "https" || !candidate->host || !panel->host || *candidate->host != *panel->host)
        return PANEL_URL;
    // The argument's own text, not the parser's serialisation.
    return args[1];
}

void set_engine_switches()
{
    // Only when unset: an empty or "0" value is the user's choice.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
}

// ---------------------------------------------------------------------------
// Window title by locale

bool is_persian_locale(std::string_view tag)
{
    std::string_view trimmed = trim_white_space(tag);
    if (trimmed.empty())
        return false;
    std::string_view language = trimmed.substr(0, trimmed.find_first_of("-.@_"));
    std::string lower = ascii_lower(language);
    return lower == "fa" || lower == "fas" || lower == "per" || lower == "pes" || lower == "prs";
}

std::string window_title_for_locale()
{
    std::optional<std::string> governing;
    for (const char* name : { "LC_ALL", "LC_MESSAGES", "LANG" }) {
        auto value = env_get_utf8(name);
        if (!value)
            continue;
        std::string_view trimmed = trim_white_space(*value);
        if (!trimmed.empty()) {
            governing = std::string(trimmed);
            break;
        }
    }
    if (!governing)
        return std::string(default_title);
    if (*governing == "C" || *governing == "POSIX" || governing->starts_with("C."))
        return std::string(default_title);

    if (auto language = env_get_utf8("LANGUAGE")) {
        std::string_view rest = *language;
        while (true) {
            size_t colon = rest.find(':');
            std::string_view item = trim_white_space(rest.substr(0, colon));
            if (!item.empty())
                return std::string(is_persian_locale(item) ? persian_title : default_title);
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
    }
    return std::string(is_persian_locale(*governing) ? persian_title : default_title);
}

// ---------------------------------------------------------------------------
// Page globals

std::string boot_language()
{
    for (const char* name : { "LC_ALL", "LC_MESSAGES", "LANG" }) {
        auto value = env_get_utf8(name);
        if (!value)
            continue;
        std::string_view part = std::string_view(*value).substr(0, value->find_first_of("_.-@"));
        std::string lower = to_lower_full(part);
        if (lower.size() == 2)
            return lower;
    }
    return {};
}

std::string quote_script_text(std::string_view text)
{
    std::string out = "\"";
    size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = next_code_point(text, pos);
        switch (c) {
        case '\\':
            out += "\\\\";
            continue;
        case '"':
            out += "\\\"";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case 0:
            // "\0" followed by a digit would read as a legacy octal escape ("\01" is U+0001).
            out += pos < text.size() && text[pos] >= '0' && text[pos] <= '9' ? "\\u{0}" : "\\0";
            continue;
        default:
            break;
        }
        if (is_grapheme_extend(c) || !is_printable(c)) {
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "\\u{%x}", unsigned(c));
            out += buffer;
        } else {
            append_utf8(out, c);
        }
    }
    out += '"';
    return out;
}

std::string main_init_script(std::string_view start_url, std::string_view language)
{
    std::string script = "window.__OV_PANEL_URL=" + quote_script_text(start_url) + ";\n";
    script += "window.__OV_BOOT_LANG=" + quote_script_text(language) + ";\n";
    script += page_scripts;
    return script;
}

// ---------------------------------------------------------------------------
// Setup hook

Result<> setup_main_window(const fw::App& app, std::string title, const std::string& start_url)
{
    // 1. The update slot, before anything else.
    app.manage(std::make_shared<UpdateSlot>());

    // 2. The first page: the sign-in hand-off address, or the start address.
    std::string first_page = choose_start_page(start_url);

    // 3. Address of the main window.
    fw::WindowSettings settings;
    if (first_page.size() >= 4 && first_page.compare(0, 4, "http") == 0) {
        auto parsed = parse_url(first_page);
        if (!parsed)
            return fail("invalid start address: " + parsed.error().message);
        settings.url = parsed->serialize();
    } else {
        settings.url = "index.html";
        settings.app_page = true;
    }

    // 4.-5. Boot language and the initialization script.
    settings.init_scripts.push_back(main_init_script(start_url, boot_language()));

    // 6. The main window.
    settings.label = "main";
    settings.title = std::move(title);
    settings.inner_size = { 1280, 800 };
    settings.min_inner_size = fw::Size { 480, 360 };
    settings.maximized = true;
    settings.visible = true;
    settings.drag_drop = false;
    auto window = app.build_window(std::move(settings));
    if (!window)
        return tl::unexpected(window.error());

    // 7. Media settings and the permission policy (run at once: this is the main thread).
    (void)window->with_webview(enable_media_capture);
    if (start_url.size() >= 4 && start_url.compare(0, 4, "http") == 0) {
        std::optional<std::string> allowed_host;
        if (auto parsed = parse_url(start_url); parsed && parsed->host)
            allowed_host = *parsed->host;
        (void)window->with_webview(
            [allowed_host](WebKitWebView* view) { install_permission_policy(allowed_host, view); });
    }

    // 8. Sign-in triggers.
    start_signin_triggers(*window, start_url);
    return {};
}

// ---------------------------------------------------------------------------
// Entry

namespace {

    struct ContextJob {
        std::optional<fw::Context> context;
        std::string error;
    };

    void* context_thread(void* data)
    {
        auto* job = static_cast<ContextJob*>(data);
        auto context = context::build_app_context(context::embedded_assets());
        if (context)
            job->context = std::move(*context);
        else
            job->error = context.error().message;
        return nullptr;
    }

} // namespace

void app_main(int argc, char** argv)
{
    std::vector<std::string> args(argv, argv + argc);
    run_signin_maintenance(args);

    set_engine_switches();
    std::string start_url = choose_start_url(args);
    std::string title = window_title_for_locale();

    fw::Builder builder;
    builder.invoke_handler(invoke_handler);
    builder.setup([title = std::move(title), start_url](
                      const fw::App& app) mutable { return setup_main_window(app, std::move(title), start_url); });

    ContextJob job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, context_thread, &job) != 0) {
        std::fprintf(stderr, "failed to start the application context thread with an 8 MiB stack\n");
        std::exit(101);
    }
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fprintf(stderr, "the generated application context failed during its creation: %s\n", job.error.c_str());
        std::exit(101);
    }

    auto app = builder.build(std::move(*job.context));
    if (!app) {
        std::fprintf(stderr, "error while running ovrel desktop shell: %s\n", app.error().message.c_str());
        std::exit(1);
    }
    fw::run(std::move(*app));
}

} // namespace ovrel::app
