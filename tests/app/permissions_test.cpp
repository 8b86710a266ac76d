// The main window's permission policy and media settings with real requests: pages
// ask for the location, the camera and microphone and for notifications, and the test
// reads what the page was told. The main window is built by the shell's own setup
// step; an emission hook on "permission-request" records which requests reached the
// web view, so a denial by the policy is told apart from the engine refusing on its
// own before any request.
//
// Facts of this machine the expectations rest on: there is no location service, so a
// granted location request ends in error 2 (position unavailable) and a denied one in
// error 1; the web view's mock capture devices (a test setting) stand in for a camera
// and a microphone, without which the engine refuses before asking.

#include <set>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/app.h"
#include "app/internal.h"
#include "tests/support/engine.h"
#include "tests/support/settled_loads.h"

namespace ovrel::app {
namespace {

    using namespace std::chrono_literals;

    constexpr const char* start_url = "https://app.ovrel.io/app/packaging?standalone=1";
    constexpr const char* page_html = "<!doctype html><title>panel</title><p>panel</p>";

    constexpr const char* ask_location = "return await new Promise(done => navigator.geolocation.getCurrentPosition("
                                         "() => done('position'), e => done('error ' + e.code), {timeout: 15000}));";
    constexpr const char* ask_media
        = "try { const s = await navigator.mediaDevices.getUserMedia({audio: true, video: true});"
          "  const kinds = s.getTracks().map(t => t.kind).sort(); s.getTracks().forEach(t => t.stop());"
          "  return 'stream ' + kinds.join(','); } catch (e) { return 'error ' + e.name; }";
    constexpr const char* ask_camera
        = "try { const s = await navigator.mediaDevices.getUserMedia({video: true});"
          "  s.getTracks().forEach(t => t.stop()); return 'stream'; } catch (e) { return 'error ' + e.name; }";
    constexpr const char* ask_notifications = "return await Notification.requestPermission();";

    const std::string location_granted = "\"error 2\"";
    const std::string location_denied = "\"error 1\"";

    // Request type names seen by the web views, in order.
    std::vector<std::string> requests;

    gboolean record_request(GSignalInvocationHint*, guint count, const GValue* values, gpointer)
    {
        if (count >= 2)
            requests.emplace_back(G_OBJECT_TYPE_NAME(g_value_get_object(&values[1])));
        return TRUE;
    }

    guint permission_signal()
    {
        // The class registers its signals when first used.
        static gpointer klass = g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);
        (void)klass;
        return g_signal_lookup("permission-request", WEBKIT_TYPE_WEB_VIEW);
    }

    class PermissionPolicy : public ::testing::Test {
    protected:
        void SetUp() override
        {
            if (!std::getenv("DISPLAY"))
                GTEST_SKIP() << "no X display: run the tests through scripts/test";
            engine.handler = invoke_handler;
            // The main window opens its real start address: keep the engine's traffic on a
            // closed loopback port so that no name is looked up.
            WebKitWebsiteDataManager* data
                = webkit_web_context_get_website_data_manager(webkit_web_context_get_default());
            WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new("http://127.0.0.1:9", nullptr);
            webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
            webkit_network_proxy_settings_free(proxy);
            requests.clear();
            hook = g_signal_add_emission_hook(permission_signal(), 0, record_request, nullptr, nullptr);
            settled.emplace();
        }
        void TearDown() override
        {
            if (!std::getenv("DISPLAY"))
                return;
            g_signal_remove_emission_hook(permission_signal(), hook);
            settled.reset();
            for (auto& window : engine.app->windows())
                engine.close(window);
        }

        // The main window as the shell's setup step builds it for `start`.
        fw::Window main_window(const std::string& start)
        {
            auto built = setup_main_window(*engine.app, "Packaging", start);
            EXPECT_TRUE(built) << built.error().message;
            auto window = engine.app->get_window("main");
            EXPECT_TRUE(window);
            with_mock_devices(*window);
            return *window;
        }

        static void with_mock_devices(fw::Window& window)
        {
            (void)window.with_webview([](WebKitWebView* view) {
                webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view), TRUE);
            });
        }

        // Asks in a fresh document under `url`: the engine keeps location decisions per document.
        std::string ask(fw::Window& window, const std::string& url, const char* body)
        {
            load(window, url);
            return engine.run(window, body, 30s);
        }

        // Loads a test page once the window's own first address has come to rest.
        void load(fw::Window& window, const std::string& url)
        {
            EXPECT_TRUE(settled->wait(window)) << window.label();
            engine.load(window, url, page_html);
        }

        test::Engine& engine = test::Engine::get();
        gulong hook = 0;
        std::optional<test::SettledLoads> settled;
    };

    TEST_F(PermissionPolicy, StartHostGetsLocationAndMediaAndNothingElse)
    {
        auto main = main_window(start_url);
        bool webrtc = false, media = false;
        (void)main.with_webview([&](WebKitWebView* view) {
            webrtc = webkit_settings_get_enable_webrtc(webkit_web_view_get_settings(view));
            media = webkit_settings_get_enable_media_stream(webkit_web_view_get_settings(view));
        });
        EXPECT_TRUE(webrtc);
        EXPECT_TRUE(media);

        EXPECT_EQ(ask(main, "https://app.ovrel.io/app/packaging?page=1", ask_location), location_granted);
        EXPECT_EQ(ask(main, "https://app.ovrel.io/app/packaging?page=2", ask_media), "\"stream audio,video\"");
        EXPECT_EQ(ask(main, "https://app.ovrel.io/app/packaging?page=3", ask_notifications), "\"denied\"");
        // Only the host counts: another port and path of it are granted too.
        EXPECT_EQ(ask(main, "https://app.ovrel.io:8443/elsewhere", ask_location), location_granted);
        EXPECT_EQ(ask(main, "https://app.ovrel.io:8443/elsewhere?cam", ask_camera), "\"stream\"");
        EXPECT_EQ(requests,
            (std::vector<std::string> { "WebKitGeolocationPermissionRequest", "WebKitUserMediaPermissionRequest",
                "WebKitNotificationPermissionRequest", "WebKitGeolocationPermissionRequest",
                "WebKitUserMediaPermissionRequest" }));
    }

    TEST_F(PermissionPolicy, OtherHostsAreDeniedEverything)
    {
        auto main = main_window(start_url);
        for (const char* url : { "https://accounts.example.com/signin", "https://x.app.ovrel.io/app/packaging",
                 "https://www.ovrel.io/app/packaging" }) {
            requests.clear();
            EXPECT_EQ(ask(main, url, ask_location), location_denied) << url;
            EXPECT_EQ(ask(main, std::string(url) + "?media", ask_media), "\"error NotAllowedError\"") << url;
            EXPECT_EQ(ask(main, std::string(url) + "?notify", ask_notifications), "\"denied\"") << url;
            // Each was asked of the policy, and refused by it.
            EXPECT_EQ(requests.size(), 3u) << url;
        }
        // Back on the start host, granted again: the page host is read for every request.
        EXPECT_EQ(ask(main, "https://app.ovrel.io/app/packaging?back", ask_location), location_granted);

        // Pages without a host get nothing (the engine refuses some of these on its own).
        for (const char* url : { "about:blank", "data:text/html,panel" }) {
            EXPECT_EQ(ask(main, url, ask_location), location_denied) << url;
            EXPECT_EQ(ask(main, url, ask_camera).rfind("\"error ", 0), 0u) << url;
        }
    }

    TEST_F(PermissionPolicy, StartHostInCapitalsStillMatches)
    {
        auto main = main_window("https://APP.OVREL.IO/app/packaging");
        EXPECT_EQ(ask(main, "https://app.ovrel.io/app/packaging", ask_location), location_granted);
        EXPECT_EQ(ask(main, "https://app.ovrel.io/app/packaging?cam", ask_camera), "\"stream\"");
    }

    // A start address that begins with "http" but gives no host: the policy has no allowed
    // host and refuses everything, also on the panel's host.
    TEST_F(PermissionPolicy, NoAllowedHostDeniesEverything)
    {
        fw::WindowSettings settings;
        settings.label = "main";
        settings.url = "about:blank";
        auto built = engine.app->build_window(settings);
        ASSERT_TRUE(built);
        fw::Window main = *built;
        // As the setup step does it: right after the build, before the first load goes on.
        (void)main.with_webview([](WebKitWebView* view) {
            enable_media_capture(view);
            install_permission_policy(std::nullopt, view);
        });
        with_mock_devices(main);
        EXPECT_EQ(ask(main, "https://app.ovrel.io/app/packaging", ask_location), location_denied);
        EXPECT_EQ(ask(main, "https://app.ovrel.io/app/packaging?cam", ask_camera), "\"error NotAllowedError\"");
        EXPECT_EQ(requests.size(), 2u);
    }

    TEST_F(PermissionPolicy, WindowsOfTheOpenWindowCommandGetNoPolicyNorMediaSettings)
    {
        auto main = main_window(start_url);
        load(main, "https://app.ovrel.io/app/packaging");
        ASSERT_EQ(engine.run(main,
                      "return await window.__OVREL_SHELL__.core.invoke('ovrel_open_window', "
                      "{url: 'https://app.ovrel.io/app/game', label: 'private-game'});"),
            "null");
        auto game = engine.app->get_window("private-game");
        ASSERT_TRUE(game);

        bool main_policy = false, game_policy = true, game_webrtc = true;
        (void)main.with_webview([&](WebKitWebView* view) {
            main_policy = g_signal_has_handler_pending(view, permission_signal(), 0, FALSE);
        });
        (void)game->with_webview([&](WebKitWebView* view) {
            game_policy = g_signal_has_handler_pending(view, permission_signal(), 0, FALSE);
            game_webrtc = webkit_settings_get_enable_webrtc(webkit_web_view_get_settings(view));
        });
        EXPECT_TRUE(main_policy);
        EXPECT_FALSE(game_policy);
        // The engine's own default leaves real-time communication off (media streams are on
        // by default in this engine, so that setting shows nothing).
        EXPECT_FALSE(game_webrtc);
        // The same page is granted the location in the main window only.
        EXPECT_EQ(ask(*game, "https://app.ovrel.io/app/packaging?in-game", ask_location), location_denied);
        EXPECT_EQ(ask(main, "https://app.ovrel.io/app/packaging?in-main", ask_location), location_granted);
    }

} // namespace
} // namespace ovrel::app
