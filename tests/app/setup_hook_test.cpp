// The setup hook in a real engine, against the sign-in stand-in and a real keyring:
// the address the main window opens, where the permission policy goes, the start
// address the page and the sign-out wall keep during a hand-off, the sign-in
// triggers, and the minimum size.

#include <webkit2/webkit2.h>

#include "app/app.h"
#include "tests/signin/engine_support.h"

namespace test {
namespace {

    namespace app = ovrel::app;
    using namespace std::chrono_literals;

    const std::string own_page = std::string(fw::app_page_origin) + "/index.html";

    class SetupHook : public SigninTest {
    protected:
        void SetUp() override
        {
            OVREL_REQUIRE_DISPLAY();
            SigninTest::SetUp();
            if (IsSkipped())
                return;
            // The main window opens real addresses of the panel's host: keep the engine's
            // traffic on a closed loopback port, so that no name is looked up.
            WebKitWebsiteDataManager* data
                = webkit_web_context_get_website_data_manager(webkit_web_context_get_default());
            WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new("http://127.0.0.1:9", nullptr);
            webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
            webkit_network_proxy_settings_free(proxy);
            Engine::get().handler = app::invoke_handler;
        }
        void TearDown() override
        {
            if (std::getenv("DISPLAY"))
                close_main();
            SigninTest::TearDown();
        }

        // Closes the windows and lets the watcher thread of this main window end: it
        // notices the closed window only when it next wakes, and until then it would
        // act on the next case's sign-out stamp (the last stamp seen is process-wide).
        void close_main()
        {
            navigations.reset();
            for (auto& window : Engine::get().app->windows())
                Engine::get().close(window);
            if (watcher_may_run)
                Engine::get().spin_for(1600ms);
            watcher_may_run = false;
        }

        // The main window as the hook builds it for `start`.
        fw::Window setup(const std::string& start)
        {
            watcher_may_run = sg::shared_signin_enabled();
            auto built = app::setup_main_window(*Engine::get().app, "Packaging", start);
            EXPECT_TRUE(built) << (built ? "" : built.error().message);
            auto window = Engine::get().app->get_window("main");
            EXPECT_TRUE(window);
            return *window;
        }

        static bool has_permission_policy(fw::Window& window)
        {
            bool pending = false;
            (void)window.with_webview([&](WebKitWebView* view) {
                pending = g_signal_has_handler_pending(
                    view, g_signal_lookup("permission-request", WEBKIT_TYPE_WEB_VIEW), 0, FALSE);
            });
            return pending;
        }

        // Shows a panel page in the window, then records (and refuses) every further
        // navigation to the panel's host.
        void show_panel_page(fw::Window& window)
        {
            Engine::get().load(window, own_url, page_html);
            navigations = std::make_unique<NavigationLog>(window, std::vector<std::string> { "https://app.ovrel.io/" });
        }

        // Another shell signs out; gives true when this window is sent to `wall` within
        // `limit`, with the focus given to it once after a moment.
        bool sent_to_wall_after_sign_out(fw::Window& window, const std::string& wall, std::chrono::milliseconds limit)
        {
            write_file(stamp_path(), std::to_string(ss::LAST_SIGNED_OUT_AT.load() + 1000) + "\n");
            (void)window.set_focus();
            return Engine::get().spin_until([&] { return navigations->saw(wall); }, limit);
        }

        std::unique_ptr<NavigationLog> navigations;
        bool watcher_may_run = false;
    };

    TEST_F(SetupHook, FirstAddressThatIsNotHttpOpensTheOwnPageWithoutAPolicy)
    {
        env.set("OVREL_SHARED_SIGNIN", "0");
        struct Case {
            std::string start;
            std::string opened;
            bool policy;
        } cases[] = {
            { panel_url, panel_url, true },
            // Accepted by the start-up with its leading space; not "http" at its first byte.
            { " " + panel_url, own_page, false },
            { "HTTPS://APP.OVREL.IO/app/packaging", own_page, false },
        };
        for (auto& c : cases) {
            SCOPED_TRACE(c.start);
            fw::Window main = setup(c.start);
            EXPECT_EQ(main.url(), c.opened);
            EXPECT_EQ(has_permission_policy(main), c.policy);
            Engine::get().close(main);
        }
    }

    TEST_F(SetupHook, HandOffKeepsTheStartAddressForThePageAndTheWall)
    {
        store_record("user-1", login("user-1")["refreshToken"]);
        fw::Window main = setup(panel_url);
        ASSERT_EQ(
            captured->signin_lines(), std::vector<std::string> { "start: shared session \u2192 ticket hand-off" });
        std::string opened = main.url().value_or("");
        EXPECT_TRUE(opened.starts_with("https://app.ovrel.io/api/sso/session?ticket=")) << opened;

        show_panel_page(main);
        EXPECT_EQ(Engine::get().run(main, "return window.__OV_PANEL_URL;"), js_string(panel_url));
        EXPECT_TRUE(sent_to_wall_after_sign_out(main, panel_url, 5s));
        EXPECT_FALSE(navigations->saw(opened)) << "the wall is the hand-off address";
    }

    TEST_F(SetupHook, SigninTriggersOnlyWhenSharedSigninIsOn)
    {
        for (bool on : { true, false }) {
            SCOPED_TRACE(on ? "on" : "off");
            if (on)
                env.unset("OVREL_SHARED_SIGNIN");
            else
                env.set("OVREL_SHARED_SIGNIN", " 0 ");
            fw::Window main = setup(panel_url);
            show_panel_page(main);
            int64_t seen = ss::LAST_SIGNED_OUT_AT.load();
            // Longer than the watcher's period, with a focus change in it.
            EXPECT_EQ(sent_to_wall_after_sign_out(main, panel_url, on ? 5000ms : 1800ms), on);
            EXPECT_EQ(ss::LAST_SIGNED_OUT_AT.load() != seen, on);
            close_main();
        }
    }

    TEST_F(SetupHook, MainWindowCannotBeMadeSmallerThanItsMinimum)
    {
        env.set("OVREL_SHARED_SIGNIN", "0");
        fw::Window main = setup(panel_url);
        (void)main.unmaximize();
        ASSERT_TRUE(main.set_inner_size({ 200, 100 }));
        fw::Size size;
        Engine::get().spin_until(
            [&] {
                size = main.inner_size().value_or(fw::Size {});
                return size.width > 0 && size.width <= 480 && size.height <= 360;
            },
            2s);
        EXPECT_EQ(size.width, 480);
        EXPECT_EQ(size.height, 360);
        // A size above the minimum is taken as it is.
        ASSERT_TRUE(main.set_inner_size({ 700, 500 }));
        EXPECT_TRUE(Engine::get().spin_until(
            [&] {
                size = main.inner_size().value_or(fw::Size {});
                return size.width == 700 && size.height == 500;
            },
            5s))
            << size.width << "x" << size.height;
    }

} // namespace
} // namespace test
