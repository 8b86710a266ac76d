// The signed-out-elsewhere watcher: when the sign-out stamp rises above the last
// value this shell has seen, the main window's browsing data goes and the wall
// address is loaded. Two triggers run the same check: a thread every 1.5 s, and
// the main window gaining the focus.

#include "signin/signin.h"

#include <system_error>
#include <thread>

#include <webkit2/webkit2.h>

namespace ovrel::signin {

void clear_browsing_data(fw::Window& window)
{
    // Posted to the main thread from other threads. The engine clears in the
    // background; whoever navigates next does not wait for it.
    (void)window.with_webview([](WebKitWebView* view) {
        WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(view);
        if (manager)
            webkit_website_data_manager_clear(manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, nullptr, nullptr);
    });
}

bool signed_out_check(fw::Window window, const std::string& wall_url)
{
    int64_t stamp = ss::read_signed_out_at(ss::signin_dir());
    if (stamp > ss::LAST_SIGNED_OUT_AT.load()) {
        // Raised before acting, so that a failed clearing or navigation is not retried.
        ss::LAST_SIGNED_OUT_AT.store(stamp);
        log_line("signed out elsewhere: clearing this app's cookies and showing the sign-in wall");
        clear_browsing_data(window);
        if (auto url = parse_url(wall_url))
            return window.navigate(url->serialize()).has_value();
    }
    // The query fails once the window or the event loop is gone, which ends the watcher.
    auto current = window.url();
    return current && parse_url(*current).has_value();
}

void signin_watch_thread(fw::Window window, std::string wall_url)
{
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        if (!signed_out_check(window, wall_url))
            return;
    }
}

bool start_signin_watch_thread(fw::Window window, std::string wall_url)
{
    try {
        // Never joined: it ends by itself once the main window is gone.
        std::thread(signin_watch_thread, std::move(window), std::move(wall_url)).detach();
        return true;
    } catch (const std::system_error&) {
        // The focus re-check still works without it.
        log_line("watcher: could not start its thread; checking on focus only");
        return false;
    }
}

void focus_signin_recheck(const fw::Window& window, const std::string& wall_url, const fw::WindowEvent& event)
{
    // Only gaining the focus counts; the listener stays whatever the check gives.
    if (event.kind == fw::WindowEventKind::Focused)
        (void)signed_out_check(window, wall_url);
}

void install_focus_signin_recheck(fw::Window window, std::string wall_url)
{
    // The listener holds a handle of its own window; the framework drops its
    // listeners when the window is destroyed, which ends that cycle.
    fw::Window target = window;
    (void)target.listen([window = std::move(window), wall_url = std::move(wall_url)](
                            const fw::WindowEvent& event) { focus_signin_recheck(window, wall_url, event); });
}

void start_signin_triggers(const fw::Window& main_window, const std::string& wall_url)
{
    if (!shared_signin_enabled())
        return;
    install_focus_signin_recheck(main_window, wall_url);
    start_signin_watch_thread(main_window, wall_url);
}

} // namespace ovrel::signin
