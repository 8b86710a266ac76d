#pragma once
// Engine helpers of the sign-in tests: cookies of the web view's data manager, and
// a log of the navigations that the shell asks for. Navigations to the panel's
// host are recorded and refused, so that these tests never leave loopback.

#include <algorithm>

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "base/gref.h"
#include "tests/signin/support.h"
#include "tests/support/engine.h"

namespace test {

using ovrel::test::Engine;

inline const std::string panel_url = "https://app.ovrel.io/app/packaging?standalone=1&sv=1.0.0.12";
inline const std::string own_url = "https://app.ovrel.io/app/packaging";
inline const std::string page_html = "<!doctype html><title>panel</title><p>panel</p>";

inline WebKitCookieManager* cookie_manager(WebKitWebView* view)
{
    return webkit_website_data_manager_get_cookie_manager(webkit_web_view_get_website_data_manager(view));
}

// Adds a session cookie for the panel's host and waits until the engine has it.
inline void add_panel_cookie(fw::Window& window)
{
    bool done = false;
    (void)window.with_webview([&](WebKitWebView* view) {
        ovrel::Ref<SoupCookie, soup_cookie_free> cookie(
            soup_cookie_new("session", "sid-test", "app.ovrel.io", "/", -1));
        webkit_cookie_manager_add_cookie(
            cookie_manager(view), cookie.get(), nullptr,
            [](GObject* object, GAsyncResult* result, gpointer data) {
                webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(object), result, nullptr);
                *static_cast<bool*>(data) = true;
            },
            &done);
    });
    ASSERT_TRUE(Engine::get().spin_until([&] { return done; }));
}

// The number of cookies the engine keeps, for every site.
inline int cookie_count(fw::Window& window)
{
    struct Wait {
        bool done = false;
        int count = -1;
    } wait;
    (void)window.with_webview([&](WebKitWebView* view) {
        webkit_cookie_manager_get_all_cookies(
            cookie_manager(view), nullptr,
            [](GObject* object, GAsyncResult* result, gpointer data) {
                auto* w = static_cast<Wait*>(data);
                GList* cookies
                    = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(object), result, nullptr);
                w->count = static_cast<int>(g_list_length(cookies));
                g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
                w->done = true;
            },
            &wait);
    });
    EXPECT_TRUE(Engine::get().spin_until([&] { return wait.done; }));
    return wait.count;
}

// Records every navigation the web view is asked for, and refuses those that start
// with a blocked prefix (the shell's own loads of the panel's addresses).
class NavigationLog {
public:
    NavigationLog(fw::Window& window, std::vector<std::string> blocked)
        : window_(window)
        , blocked_(std::move(blocked))
    {
        (void)window_.with_webview([&](WebKitWebView* view) {
            view_ = view;
            id_ = g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide), this);
        });
    }
    ~NavigationLog()
    {
        if (window_.is_alive() && view_)
            g_signal_handler_disconnect(view_, id_);
    }
    NavigationLog(const NavigationLog&) = delete;
    NavigationLog& operator=(const NavigationLog&) = delete;

    const std::vector<std::string>& uris() const { return uris_; }
    bool saw(const std::string& uri) const { return std::find(uris_.begin(), uris_.end(), uri) != uris_.end(); }

private:
    static gboolean on_decide(
        WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
    {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            return FALSE;
        auto* self = static_cast<NavigationLog*>(data);
        WebKitNavigationAction* action
            = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string text = uri ? uri : "";
        self->uris_.push_back(text);
        for (const auto& prefix : self->blocked_) {
            if (text.rfind(prefix, 0) == 0) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
        return FALSE;
    }

    fw::Window window_;
    std::vector<std::string> blocked_;
    WebKitWebView* view_ = nullptr;
    gulong id_ = 0;
    std::vector<std::string> uris_;
};

// A page call of `command` with `args` (a JS object literal); the JSON text of the
// answer, or "throw:" and the error text.
inline std::string invoke(fw::Window& window, const std::string& command, const std::string& args = "{}")
{
    return Engine::get().run(
        window, "return await window.__OVREL_SHELL__.core.invoke('" + command + "', " + args + ");");
}

inline std::string js_string(const std::string& text) { return Json(text).dump(); }

} // namespace test
