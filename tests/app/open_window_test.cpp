// The open-window command from a real page: address checks, the label rule, bringing
// back a window by label, the size and title of a new window, the globals its pages
// see, and which commands its pages may call by label.
//
// New windows open real https addresses on the panel's host. The test engine's
// network traffic goes through a proxy on a closed loopback port, so those loads fail
// at once and no name is looked up; the tests then load a document under the panel's
// address into the new window to see what its pages get.

#include <set>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/app.h"
#include "tests/support/engine.h"
#include "tests/support/settled_loads.h"

namespace ovrel::app {
namespace {

    using namespace std::chrono_literals;

    // The opener's page sits on the panel's own host, so its calls reach the dispatcher from the
    // origin that the refusal text in the label test names.
    constexpr const char* opener_url = "https://app.ovrel.io/app/packaging";
    constexpr const char* page_html = "<!doctype html><title>panel</title><p>panel</p>";
    // The title a new window gets when the call gives none or null. An empty string counts as
    // given and stays empty, as the size table shows.
    const std::string fa_title = "\u0627\u0648\u0631\u0644";

    // Climbs from the web view to its GTK window, for checks that need GTK itself. The callback
    // writes a local by reference, so this relies on it running before with_webview returns; if it
    // does not run, the result is null.
    GtkWindow* toplevel(fw::Window& window)
    {
        GtkWindow* result = nullptr;
        (void)window.with_webview(
            [&](WebKitWebView* view) { result = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))); });
        return result;
    }

    // A JSON string is also a JavaScript string literal, so this serves both ways: to put text
    // with quotes or backslashes into a script, and to spell the text expected back from
    // engine.run.
    std::string js_string(const std::string& text) { return json_compact(Json(text)); }

    // The engine is shared between tests, while several tests compare the complete list of labels.
    // So each test must begin with the opener as the one window and leave none behind.
    class OpenWindow : public ::testing::Test {
    protected:
        void SetUp() override
        {
            if (!std::getenv("DISPLAY"))
                GTEST_SKIP() << "no X display: run the tests through scripts/test";
            engine.handler = invoke_handler;
            settled.emplace();
            // The "private-" prefix matters: a page under the default label may not call
            // ovrel_open_window, so an opener named that way could start nothing.
            opener = engine.open("private-opener", opener_url, page_html);
            (void)opener->with_webview([](WebKitWebView* view) {
                // The proxy is set on the data manager of the opener's web context, not on the one
                // view, and it has to be in place before a test opens its first window.
                WebKitWebsiteDataManager* data
                    = webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view));
                WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new("http://127.0.0.1:9", nullptr);
                webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
                // WebKit keeps its own copy of the settings, so the local ones are freed here.
                webkit_network_proxy_settings_free(proxy);
            });
        }
        void TearDown() override
        {
            // GoogleTest runs TearDown even when SetUp skipped the test; nothing was opened in
            // that case.
            if (!std::getenv("DISPLAY"))
                return;
            settled.reset();
            for (auto& window : engine.app->windows())
                engine.close(window);
        }

        // Loads a test page once the window's own first address has come to rest.
        void load(fw::Window& window, const std::string& url, const std::string& html)
        {
            // A failed wait is recorded with the label, and the load is still tried, so later
            // checks can add to the picture.
            EXPECT_TRUE(settled->wait(window)) << window.label();
            engine.load(window, url, html);
        }

        // `args` is pasted in as JavaScript source, so keys need no quotes and any expression will
        // do. The answer comes back as JSON text, "null" on success; a rejected call comes back as
        // "throw:" and its message.
        std::string open_window(const std::string& args)
        {
            return engine.run(
                *opener, "return await window.__OVREL_SHELL__.core.invoke('ovrel_open_window', " + args + ");");
        }

        // The same call made from a window of the test's choice, so that the permission check sees
        // that window's label and origin.
        std::string invoke(fw::Window& window, const std::string& command, const std::string& args = "{}")
        {
            return engine.run(
                window, "return await window.__OVREL_SHELL__.core.invoke('" + command + "', " + args + ");");
        }

        // Keeps the order windows() gives. The expected lists are written in label order, not in
        // order of creation: "ovrel-game" stands before "private-opener" though it is opened
        // later.
        std::vector<std::string> labels()
        {
            std::vector<std::string> result;
            for (auto& window : engine.app->windows())
                result.push_back(window.label());
            return result;
        }

        // A missing label is recorded as a failure and the opener is returned in its place, so the
        // caller never reads an empty optional. Checks that follow such a failure describe the
        // opener.
        fw::Window window(const std::string& label)
        {
            auto found = engine.app->get_window(label);
            EXPECT_TRUE(found) << label;
            return found ? *found : *opener;
        }

        test::Engine& engine = test::Engine::get();
        // Both optionals stay empty until SetUp has found a display.
        std::optional<fw::Window> opener;
        std::optional<test::SettledLoads> settled;
    };

    TEST_F(OpenWindow, OpensOnlyHttpsAddressesOfThePanelHost)
    {
        // Scheme and host are compared after normalising: they become lower case, while the path
        // keeps its case. Outer blanks go and an inner one becomes %20. A port or a user name does
        // not make the host foreign, but a subdomain does.
        struct Case {
            std::string url;
            std::string answer;
            std::string opened; // the address the new window opens
        } cases[] = {
            { "https://app.ovrel.io/app/game?level=2#start", "null", "https://app.ovrel.io/app/game?level=2#start" },
            { "HTTPS://APP.OVREL.IO:8443/App", "null", "https://app.ovrel.io:8443/App" },
            { "  https://user@app.ovrel.io/a b", "null", "https://user@app.ovrel.io/a%20b" },
            { "http://app.ovrel.io/app/game", "throw:ovrel_open_window: foreign host refused", "" },
            { "https://www.ovrel.io/app/game", "throw:ovrel_open_window: foreign host refused", "" },
            { "https://x.app.ovrel.io/", "throw:ovrel_open_window: foreign host refused", "" },
            { "https://app.ovrel.io.example/", "throw:ovrel_open_window: foreign host refused", "" },
            { "mailto:someone@app.ovrel.io", "throw:ovrel_open_window: foreign host refused", "" },
            { "/app/game", "throw:ovrel_open_window: bad address", "" },
            { "not an address", "throw:ovrel_open_window: bad address", "" },
            { "https://app.ovrel.io:99999/", "throw:ovrel_open_window: bad address", "" },
        };
        int row = 0;
        for (auto& c : cases) {
            // Each row needs a label of its own. With a shared one, the second accepted row would
            // only bring back the first window, which would still hold the first address.
            std::string label = "private-row" + std::to_string(row++);
            EXPECT_EQ(open_window("{url: " + js_string(c.url) + ", label: '" + label + "'}"), c.answer) << c.url;
            auto opened = engine.app->get_window(label);
            EXPECT_EQ(bool(opened), !c.opened.empty()) << c.url;
            if (opened) {
                EXPECT_EQ(opened->url().value_or(""), c.opened);
            }
        }
        // The opener and the three accepted rows; the refused rows left no window.
        EXPECT_EQ(labels().size(), 4u);

        // The address is checked first: a foreign one is refused even for a label that exists.
        ASSERT_TRUE(opener->hide());
        // The opener was hidden first because a label that is found gets shown. If the lookup came
        // before the address check, the window would be visible again.
        EXPECT_EQ(open_window("{url: 'https://www.ovrel.io/', label: 'private-opener'}"),
            "throw:ovrel_open_window: foreign host refused");
        EXPECT_FALSE(*opener->is_visible());
    }

    // These errors arise while the arguments are read, so they lack the "ovrel_open_window:"
    // prefix that address refusals carry. Null is an error for the url only; for label and title
    // it counts as not given.
    TEST_F(OpenWindow, ArgumentErrorsOpenNothing)
    {
        const std::string prefix = "throw:invalid args ";
        struct Case {
            const char* args;
            std::string answer;
        } cases[] = {
            { "{}",
                prefix + "`url` for command `ovrel_open_window`: command ovrel_open_window missing required key url" },
            { "{url: null}", prefix + "`url` for command `ovrel_open_window`: invalid type: null, expected a string" },
            { "{url: 'https://app.ovrel.io/', width: '640'}",
                prefix + "`width` for command `ovrel_open_window`: invalid type: a string, expected f64" },
            { "{url: 'https://app.ovrel.io/', height: {}}",
                prefix + "`height` for command `ovrel_open_window`: invalid type: an object, expected f64" },
            { "{url: 'https://app.ovrel.io/', label: 7}",
                prefix + "`label` for command `ovrel_open_window`: invalid type: an integer, expected a string" },
            { "{url: 'https://app.ovrel.io/', title: false}",
                prefix + "`title` for command `ovrel_open_window`: invalid type: a boolean, expected a string" },
            // Arguments are taken before the address is looked at.
            { "{url: 'ftp://elsewhere/', title: 1.5}",
                prefix
                    + "`title` for command `ovrel_open_window`: invalid type: a floating-point number, expected a "
                      "string" },
        };
        for (auto& c : cases)
            EXPECT_EQ(open_window(c.args), c.answer) << c.args;
        EXPECT_EQ(labels(), std::vector<std::string> { "private-opener" });
    }

    TEST_F(OpenWindow, LabelRule)
    {
        struct Case {
            std::string args; // after the url
            std::string label;
        } cases[] = {
            { "", "ovrel-game" },
            { ", label: null", "ovrel-game" },
            { ", label: 'Game 1!'", "Game1" },
            { ", label: '" + std::string(60, 'a') + "'", std::string(48, 'a') },
            { ", label: '!!!'", "ovrel-game" },
            { ", label: ''", "ovrel-game" },
            { ", label: 'private-\u00e7a_va-\u0628\u0627\u0632\u06cc-2'", "private-a_va--2" },
            { ", label: '" + std::string(47, 'b') + "\u00e9cd'", std::string(47, 'b') + "c" },
            { ", label: 'MiXed'", "MiXed" },
            { ", label: 'mixed'", "mixed" },
        };
        for (auto& c : cases) {
            EXPECT_EQ(open_window("{url: 'https://app.ovrel.io/app/game'" + c.args + "}"), "null") << c.args;
            EXPECT_TRUE(engine.app->get_window(c.label)) << c.args << " should open " << c.label;
            // Letter case matters: the two last rows are two windows.
            if (c.label != "MiXed") {
                // Rows that share the default label must each build a window anew, so the previous
                // one is closed. "MiXed" stays open through the last row, where a lookup that
                // ignored case would find it and never create "mixed".
                auto opened = engine.app->get_window(c.label);
                if (opened)
                    engine.close(*opened);
            }
        }
        EXPECT_EQ(labels(), (std::vector<std::string> { "MiXed", "private-opener" }));
    }

    TEST_F(OpenWindow, AnExistingLabelIsShownAndFocusedNotNavigated)
    {
        // Address, title and size all differ from those in the second call, so a change to any of
        // them would show.
        ASSERT_EQ(
            open_window("{url: 'https://app.ovrel.io/app/first', title: 'First', width: 700, height: 500}"), "null");
        auto game = window("ovrel-game");
        ASSERT_TRUE(engine.spin_until([&] { return game.inner_size()->width == 700; }, 5s));
        ASSERT_TRUE(game.hide());
        // The window manager's unmap must be over before the window is shown again, or its
        // late unmap notice would hide the window once more.
        engine.spin_for(300ms);
        // Focus goes to the opener first; otherwise the game window might hold it already and the
        // later check would prove nothing.
        ASSERT_TRUE(opener->set_focus());
        ASSERT_TRUE(engine.spin_until([&] { return *opener->is_focused(); }, 5s));

        EXPECT_EQ(
            open_window("{url: 'https://app.ovrel.io/app/second', title: 'Second', width: 900, height: 900}"), "null");
        EXPECT_TRUE(*game.is_visible());
        EXPECT_TRUE(engine.spin_until([&] { return *game.is_focused(); }, 5s));
        // Gives a mistaken navigation or resize time to show before the old values are compared.
        engine.spin_for(200ms);
        EXPECT_EQ(game.url().value_or(""), "https://app.ovrel.io/app/first");
        EXPECT_EQ(*game.title(), "First");
        EXPECT_EQ(game.inner_size()->width, 700);
        EXPECT_EQ(labels(), (std::vector<std::string> { "ovrel-game", "private-opener" }));

        // "main" finds the main window: raised, nothing created.
        auto main = engine.open("main", "https://app.ovrel.io/app/packaging?standalone=1", page_html);
        ASSERT_TRUE(main.hide());
        engine.spin_for(300ms);
        EXPECT_EQ(open_window("{url: 'https://app.ovrel.io/other', label: 'main'}"), "null");
        EXPECT_TRUE(*main.is_visible());
        EXPECT_TRUE(engine.spin_until([&] { return *main.is_focused(); }, 5s));
        EXPECT_EQ(main.url().value_or(""), "https://app.ovrel.io/app/packaging?standalone=1");
        EXPECT_EQ(labels().size(), 3u);

        // Once closed, the label opens a fresh window.
        engine.close(game);
        EXPECT_EQ(open_window("{url: 'https://app.ovrel.io/app/third'}"), "null");
        EXPECT_EQ(window("ovrel-game").url().value_or(""), "https://app.ovrel.io/app/third");
    }

    TEST_F(OpenWindow, SizeAndTitleOfANewWindow)
    {
        // Width is held to 480..7680 and height to 360..4320, after which 100 by 10000 becomes 480
        // by 4320. Fractions are rounded, so 1000.5 gives 1001.
        struct Case {
            std::string args;
            int width, height; // as asked of the window manager
            std::string title;
        } cases[] = {
            { "", 1280, 800, fa_title },
            { ", width: 100, height: 10000, title: null", 480, 4320, fa_title },
            { ", width: 1e9, height: 100", 7680, 360, fa_title },
            { ", width: 1000.5, height: 700, title: ''", 1001, 700, "" },
            { ", width: 480, height: 360, title: 'Battle \u0646\u0628\u0631\u062f'", 480, 360,
                "Battle \u0646\u0628\u0631\u062f" },
        };
        int row = 0;
        for (auto& c : cases) {
            std::string label = "private-size" + std::to_string(row++);
            ASSERT_EQ(
                open_window("{url: 'https://app.ovrel.io/app/game', label: '" + label + "'" + c.args + "}"), "null");
            auto opened = window(label);
            int width = 0, height = 0;
            // The default size is the size asked for, not the one granted, so 7680 can be checked
            // on a much smaller screen.
            gtk_window_get_default_size(toplevel(opened), &width, &height);
            EXPECT_EQ(width, c.width) << c.args;
            EXPECT_EQ(height, c.height) << c.args;
            EXPECT_EQ(*opened.title(), c.title) << c.args;
            EXPECT_TRUE(*opened.is_visible());
            EXPECT_TRUE(*opened.is_decorated());
            // Sizes that fit the test screen are what the window gets.
            if (c.width <= 1100 && c.height <= 900) {
                // Only the 1001 by 700 and 480 by 360 rows get here. The size is polled because
                // the window manager applies it later.
                EXPECT_TRUE(engine.spin_until(
                    [&] { return opened.inner_size()->width == c.width && opened.inner_size()->height == c.height; },
                    5s))
                    << c.args;
            }
            EXPECT_TRUE(engine.spin_until([&] { return *opened.is_focused(); }, 5s)) << c.args;
            engine.close(opened);
        }
    }

    TEST_F(OpenWindow, PagesOfANewWindowSeeThePanelAddressAndNoBootLanguage)
    {
        ASSERT_EQ(open_window("{url: 'https://app.ovrel.io/app/game?x=1', label: 'private-globals'}"), "null");
        auto opened = window("private-globals");
        // Whatever the window opened, its pages hold the panel address, ahead of their own scripts.
        load(opened, "https://app.ovrel.io/app/packaging?page=2",
            "<!doctype html><script>window.seen = [typeof window.__OV_PANEL_URL, window.__OV_PANEL_URL, "
            "typeof window.__OV_BOOT_LANG, typeof window.__OVREL_SHELL__, window.__OV_SCOPE_GUARD__ === true];"
            "window.frameSeen = null; window.addEventListener('message', e => window.frameSeen = e.data);</script>"
            "<iframe srcdoc=\"<script>parent.postMessage([typeof window.__OV_PANEL_URL, "
            "typeof window.__OV_SCOPE_GUARD__], '*')</script>\"></iframe>");
        // The expected guard value follows from the block itself, so this test holds whether or
        // not the block contains the guard.
        bool block_has_guard = page_scripts.find("__OV_SCOPE_GUARD__") != std::string_view::npos;
        EXPECT_EQ(engine.run(opened, "return window.seen;"),
            "[\"string\"," + js_string(PANEL_URL) + ",\"undefined\",\"object\"," + (block_has_guard ? "true" : "false")
                + "]");
        // The frame reports through a posted message, which may arrive after the load has ended.
        // Both of its values are "undefined": the scripts reach the top document only.
        ASSERT_TRUE(
            engine.spin_until([&] { return engine.run(opened, "return window.frameSeen !== null;") == "true"; }));
        EXPECT_EQ(engine.run(opened, "return window.frameSeen;"), R"(["undefined","undefined"])");
    }

    TEST_F(OpenWindow, TheDefaultLabelMayCallNothingAndPrivateLabelsMay)
    {
        ASSERT_EQ(open_window("{url: 'https://app.ovrel.io/app/game'}"), "null");
        ASSERT_EQ(open_window("{url: 'https://app.ovrel.io/app/game', label: 'private-x'}"), "null");
        auto game = window("ovrel-game");
        auto secret = window("private-x");
        // Both windows get the same address, which leaves the label as the only difference between
        // them.
        load(game, "https://app.ovrel.io/app/game/page", page_html);
        load(secret, "https://app.ovrel.io/app/game/page", page_html);

        const std::string refused
            = "throw:Command {} not allowed for window `ovrel-game` on origin https://app.ovrel.io";
        auto refusal = [&](const std::string& command) {
            std::string text = refused;
            return text.replace(text.find("{}"), 2, command);
        };
        // No arguments are passed, yet ovrel_open_window answers with the refusal and not with a
        // missing url: permission is decided before the arguments are read.
        for (const char* command : { "tts_available", "ovrel_window_ctl", "ovrel_open_window", "ovrel_app_ready",
                 "ovrel_open_app_window", "plugin:event|listen" })
            EXPECT_EQ(invoke(game, command), refusal(command));

        EXPECT_EQ(invoke(secret, "ovrel_window_ctl", "{op: 'frameless'}"), "null");
        EXPECT_FALSE(*secret.is_decorated());
        // This error is the command's own, so the label was let through and the command then
        // turned the page away by itself.
        EXPECT_EQ(invoke(secret, "ovrel_app_ready"), "throw:ready: not the application's own page");
        EXPECT_EQ(
            invoke(secret, "ovrel_open_window", "{url: 'https://app.ovrel.io/app/next', label: 'private-y'}"), "null");
        EXPECT_TRUE(engine.app->get_window("private-y"));
    }

    // Two calls for one new label at once: the framework builds one window; the other call
    // finds it, or fails to build it and answers the framework's text.
    TEST_F(OpenWindow, ConcurrentCallsForOneLabelBuildOneWindow)
    {
        // All three calls are sent before any answer is awaited. Rejections are turned into text,
        // since Promise.all would otherwise give up at the first one and hide the other answers.
        std::string answers = engine.run(*opener,
            "const call = () => window.__OVREL_SHELL__.core.invoke('ovrel_open_window', "
            "{url: 'https://app.ovrel.io/app/race', label: 'private-race'}).then(v => v, e => 'error:' + e);"
            "return await Promise.all([call(), call(), call()]);");
        auto parsed = json_parse(answers);
        ASSERT_TRUE(parsed && parsed->is_array()) << answers;
        int built = 0;
        for (auto& answer : *parsed) {
            if (answer.is_null())
                ++built;
            else
                EXPECT_EQ(answer, "error:a window with the label `private-race` already exists");
        }
        // Null means either that the call built the window or that it found it, so one to three
        // nulls are right. That a single window exists is shown by the label list.
        EXPECT_GE(built, 1) << answers;
        EXPECT_EQ(labels(), (std::vector<std::string> { "private-opener", "private-race" }));
    }

} // namespace
} // namespace ovrel::app
