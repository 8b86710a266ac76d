// The own-page test and the gate and ready handshakes in a real engine: only the main
// window showing a page on the panel's https host passes, judged by the window and
// its current address, never by what the page says.

#include <map>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/app.h"
#include "tests/support/engine.h"

namespace ovrel::app {
namespace {

    using namespace std::chrono_literals;

    constexpr const char* panel_page = "https://app.ovrel.io/app/packaging";
    // Given to the engine as the content for an address, so a page counts as being on that host
    // without anything being fetched from it.
    constexpr const char* page_html = "<!doctype html><title>panel</title><p>panel</p>";

    // Fixture for tests that drive real windows through the engine from test::Engine::get(). Each
    // test opens its own windows and TearDown closes what is left.
    class Gate : public ::testing::Test {
    protected:
        void SetUp() override
        {
            if (!std::getenv("DISPLAY"))
                GTEST_SKIP() << "no X display: run the tests through scripts/test";
            engine.handler = invoke_handler;
        }
        void TearDown() override
        {
            // GoogleTest runs TearDown even after SetUp has skipped the test, so the display check
            // is repeated here.
            if (!std::getenv("DISPLAY"))
                return;
            // Windows left open would disturb later tests: one of them expects exactly one window
            // in the application.
            for (auto& window : engine.app->windows())
                engine.close(window);
        }

        // Sends a command from inside the page, as the panel would, and gives the outcome as text:
        // "null" for a command that succeeds without a value, "throw:" and the message for a
        // refusal. The name is pasted between single quotes, so it must not contain one.
        std::string invoke(fw::Window& window, const std::string& command)
        {
            return engine.run(window, "return await window.__OVREL_SHELL__.core.invoke('" + command + "', {});");
        }

        // Shows the page under `url` in `window`; the engine may write the address
        // differently (a host in capitals comes back in lower case).
        void show(fw::Window& window, const std::string& url)
        {
            std::string before = window.url().value_or("");
            WebKitWebView* shown = nullptr;
            (void)window.with_webview([&](WebKitWebView* view) {
                shown = view;
                webkit_web_view_load_alternate_html(view, page_html, url.c_str(), url.c_str());
            });
            EXPECT_TRUE(engine.spin_until([&] {
                // The address is tested first: once it has changed, the callback has run and
                // `shown` is set.
                return window.url().value_or("") != before && !webkit_web_view_is_loading(shown);
            })) << url;
        }

        test::Engine& engine = test::Engine::get();
    };

    TEST_F(Gate, OwnPageTestByWindowAndAddress)
    {
        // The rows run in order and those labelled "main" share one window, so neighbours need
        // different addresses. The last "main" row returns to the panel page, which the check
        // after the loop relies on. Path, query, port and the case of the host do not matter; the
        // scheme, the exact host and the exact label do, so "Main" fails.
        struct Case {
            const char* label;
            const char* url;
            bool own;
        } cases[] = {
            { "main", "https://app.ovrel.io/app/packaging?standalone=1&sv=1.0.0.12", true },
            { "main", "https://app.ovrel.io/other/path?q=1#frag", true },
            { "main", "https://app.ovrel.io:8443/app/packaging", true },
            { "main", "https://APP.OVREL.IO/App", true },
            { "main", "https://app.ovrel.io/auth/handoff?ticket=abc&next=%2Fapp%2Fpackaging", true },
            { "main", "http://app.ovrel.io/app/packaging", false },
            { "main", "https://x.app.ovrel.io/app/packaging", false },
            { "main", "https://www.ovrel.io/app/packaging", false },
            { "main", "https://app.ovrel.io.example/", false },
            { "main", "about:blank", false },
            { "main", "data:text/html,<p>x</p>", false },
            { "main", "https://app.ovrel.io/app/packaging", true },
            { "ovrel-game", "https://app.ovrel.io/app/packaging", false },
            { "private-main", "https://app.ovrel.io/app/packaging", false },
            { "Main", "https://app.ovrel.io/app/packaging", false },
        };
        // One window per label: the fifteen rows need only four windows, each opened blank at its
        // first row.
        std::map<std::string, fw::Window> windows;
        for (auto& c : cases) {
            if (!windows.count(c.label))
                windows.emplace(c.label, engine.open(c.label, "about:blank", page_html));
            fw::Window& window = windows.at(c.label);
            show(window, c.url);
            EXPECT_EQ(is_own_page(window), c.own)
                << c.label << " " << c.url << " shown as " << window.url().value_or("?");
        }
        // A window whose address can no longer be read is never the own page.
        auto& main = windows.at("main");
        // Passing just before the close shows that the refusal afterwards comes from the closed
        // window and not from its address.
        ASSERT_TRUE(is_own_page(main));
        engine.close(main);
        EXPECT_FALSE(is_own_page(main));
    }

    TEST_F(Gate, GateShowsTheOwnPagesMainWindowAndReadyAccepts)
    {
        auto main = engine.open("main", panel_page, page_html);
        // Hidden first, so that being visible later can only be the command's work.
        ASSERT_TRUE(main.hide());
        ASSERT_FALSE(*main.is_visible());
        EXPECT_EQ(invoke(main, "ovrel_gate_open"), "null");
        EXPECT_TRUE(*main.is_visible());
        // Again: nothing changes.
        EXPECT_EQ(invoke(main, "ovrel_gate_open"), "null");
        EXPECT_TRUE(*main.is_visible());
        // Hidden again, because ovrel_gate_show has to bring the window back by itself.
        ASSERT_TRUE(main.hide());
        EXPECT_EQ(invoke(main, "ovrel_gate_show"), "null");
        EXPECT_TRUE(*main.is_visible());
        EXPECT_EQ(invoke(main, "ovrel_app_ready"), "null");
        // None of the commands opened a further window.
        EXPECT_EQ(engine.app->windows().size(), 1u);
    }

    // Both windows show the same address, so only the label can tell them apart. Both are hidden,
    // so that a refused command showing either of them would be noticed.
    TEST_F(Gate, SecondWindowOnThePanelPageIsRefusedAndNothingChanges)
    {
        auto main = engine.open("main", panel_page, page_html);
        auto second = engine.open("private-second", panel_page, page_html);
        ASSERT_TRUE(main.hide());
        ASSERT_TRUE(second.hide());
        for (const char* command : { "ovrel_gate_open", "ovrel_gate_show" })
            EXPECT_EQ(invoke(second, command), "throw:gate: not the application's own page") << command;
        EXPECT_EQ(invoke(second, "ovrel_app_ready"), "throw:ready: not the application's own page");
        // Lets the event loop run on, so that a show still under way would take effect before the
        // checks.
        engine.spin_for(100ms);
        EXPECT_FALSE(*main.is_visible());
        EXPECT_FALSE(*second.is_visible());
    }

    TEST_F(Gate, MainWindowOnAnotherHostIsRefused)
    {
        auto main = engine.open("main", panel_page, page_html);
        // Accepted on the panel page first: the refusals that follow in the same window are then
        // due to its address alone.
        EXPECT_EQ(invoke(main, "ovrel_app_ready"), "null");
        // Other hosts that the capability admits, so that the command itself decides.
        for (const char* url : { "https://www.ovrel.io/app/packaging", "https://x.app.ovrel.io/app/packaging" }) {
            engine.load(main, url, page_html);
            ASSERT_TRUE(main.hide());
            EXPECT_EQ(invoke(main, "ovrel_app_ready"), "throw:ready: not the application's own page") << url;
            EXPECT_EQ(invoke(main, "ovrel_gate_open"), "throw:gate: not the application's own page") << url;
            EXPECT_FALSE(*main.is_visible()) << url;
        }
        // What the page passes changes nothing.
        EXPECT_EQ(engine.run(main,
                      "return await window.__OVREL_SHELL__.core.invoke('ovrel_gate_open', "
                      "{url: 'https://app.ovrel.io/app/packaging', label: 'main', window: 'main'});"),
            "throw:gate: not the application's own page");
        // A refusal leaves no mark: back on the panel page, the window hidden in the loop is shown
        // by the same command that was refused before.
        engine.load(main, panel_page, page_html);
        EXPECT_EQ(invoke(main, "ovrel_gate_open"), "null");
        EXPECT_TRUE(*main.is_visible());
    }

} // namespace
} // namespace ovrel::app
