// The window-control command from real pages: each operation on the calling window as
// the window manager of the test session (openbox) carries it out, the clamps of
// "size", and the refusals that leave the window untouched. Also the framework's
// label uniqueness that the further windows rely on.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/app.h"
#include "tests/support/engine.h"

namespace ovrel::app {
namespace {

    using namespace std::chrono_literals;

    // `open` gives this address and markup to each window it creates, so what sets one test's
    // window apart from another's is its label and the operations run on it.
    constexpr const char* page_url = "https://app.ovrel.io/app/packaging";
    constexpr const char* page_html = "<!doctype html><title>panel</title><p>panel</p>";

    struct Frame {
        int x = 0, y = 0, width = 0, height = 0;
    };

    // The window must be alive: the result stays null unless the callback has run by the time
    // `with_webview` returns, and the helpers below use the pointer unchecked.
    GtkWindow* toplevel(fw::Window& window)
    {
        GtkWindow* result = nullptr;
        (void)window.with_webview(
            [&](WebKitWebView* view) { result = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))); });
        return result;
    }

    // Where the window manager placed the window's frame.
    Frame frame_of(fw::Window& window)
    {
        Frame frame;
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(toplevel(window)));
        GdkRectangle extents;
        // The extents are in root window coordinates and include the title bar and borders, unlike
        // `inner_size`, which is what lets the tests tell a framed window from a bare one.
        gdk_window_get_frame_extents(gdk, &extents);
        return { extents.x, extents.y, extents.width, extents.height };
    }

    // The work area leaves out space reserved by panels and docks, so it can be smaller than the
    // monitor. The monitor is looked up from the window's present position, so call this once the
    // window has been placed.
    GdkRectangle workarea_of(fw::Window& window)
    {
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* monitor
            = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(GTK_WIDGET(toplevel(window))));
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        return area;
    }

    class WindowCtl : public ::testing::Test {
    protected:
        void SetUp() override
        {
            // The skip returns from here before the handler is installed, and googletest then
            // leaves out the test body but still calls `TearDown`.
            if (!std::getenv("DISPLAY"))
                GTEST_SKIP() << "no X display: run the tests through scripts/test";
            engine.handler = invoke_handler;
        }
        void TearDown() override
        {
            if (!std::getenv("DISPLAY"))
                return;
            // Closing here rather than at the end of each test also covers a body that a failed
            // ASSERT left early. A window left open would keep its label taken.
            for (auto& window : engine.app->windows())
                engine.close(window);
        }

        fw::Window open(const std::string& label) { return engine.open(label, page_url, page_html); }

        // The page's own call; "throw:<text>" when it was refused.
        std::string ctl(fw::Window& window, const std::string& args)
        {
            // `args` is pasted into the script as JavaScript source, not JSON, hence the unquoted
            // keys and single quotes in the tests. An operation that succeeds answers null, which
            // arrives as the text "null".
            return engine.run(
                window, "return await window.__OVREL_SHELL__.core.invoke('ovrel_window_ctl', " + args + ");");
        }

        // The window manager acts on requests asynchronously, so a command may have answered
        // before its effect can be seen. State that depends on it is polled through here, not read
        // once.
        bool settles(const std::function<bool()>& done) { return engine.spin_until(done, 5s); }

        bool has_inner_size(fw::Window& window, double width, double height)
        {
            // An error from `inner_size` counts as "not yet" and polling goes on. Exact comparison
            // of the doubles works because the expected sizes are whole pixels.
            return settles([&] {
                auto size = window.inner_size();
                return size && size->width == width && size->height == height;
            });
        }

        test::Engine& engine = test::Engine::get();
    };

    TEST_F(WindowCtl, SizeLeavesFullscreenAndMaximizedThenSizesAndCentres)
    {
        auto window = open("private-size");
        // Each state is awaited before the next request, so that "size" meets a window that really
        // is both maximized and fullscreen and has to undo the two.
        ASSERT_EQ(ctl(window, "{op: 'maximize'}"), "null");
        ASSERT_TRUE(settles([&] { return *window.is_maximized(); }));
        ASSERT_EQ(ctl(window, "{op: 'fullscreen'}"), "null");
        ASSERT_TRUE(settles([&] { return *window.is_fullscreen(); }));

        // The half pixel tells the rounding rules apart: half away from zero gives 1001, half to
        // even would give 1000.
        EXPECT_EQ(ctl(window, "{op: 'size', width: 1000.5, height: 700}"), "null");
        // The framework rounds logical sizes to whole pixels, half away from zero.
        EXPECT_TRUE(has_inner_size(window, 1001, 700))
            << window.inner_size()->width << "x" << window.inner_size()->height;
        EXPECT_TRUE(settles([&] { return !*window.is_fullscreen() && !*window.is_maximized(); }));
        // Centred on the work area, up to the frame that the window manager adds.
        engine.spin_for(200ms);
        Frame frame = frame_of(window);
        GdkRectangle area = workarea_of(window);
        // Midpoints are compared, with 2.0 keeping the half pixel of an odd width (1001 / 2.0 =
        // 500.5). If the content is centred and a title bar of 24 pixels sits above it, the
        // frame's midpoint is 12 pixels higher, well within the 30 allowed.
        EXPECT_NEAR(frame.x + frame.width / 2.0, area.x + area.width / 2.0, 30) << frame.x;
        EXPECT_NEAR(frame.y + frame.height / 2.0, area.y + area.height / 2.0, 30) << frame.y;
    }

    TEST_F(WindowCtl, SizeClampsAndDefaults)
    {
        // Width is held to 320..7680 and height to 240..4320, each on its own; a missing or null
        // value takes the default of 1280 or 800. So `width: null, height: 5e2` gives 1280x500,
        // and 7681 comes down by one to 7680. Unknown keys are ignored.
        struct Case {
            const char* args;
            double width, height;
        } cases[] = {
            { "{op: 'size'}", 1280, 800 },
            { "{op: 'size', width: 100, height: 100000}", 320, 4320 },
            { "{op: 'size', width: 7681, height: 239.5}", 7680, 240 },
            { "{op: 'size', width: null, height: 5e2}", 1280, 500 },
            { "{op: 'size', width: 640, height: null, other: 'ignored'}", 640, 800 },
            { "{op: 'size', width: 320, height: 240}", 320, 240 },
        };
        // One window serves all cases, so each expected size must differ from the one before it;
        // otherwise the check would pass on the size left by the previous case.
        auto window = open("private-clamps");
        for (auto& c : cases) {
            EXPECT_EQ(ctl(window, c.args), "null") << c.args;
            EXPECT_TRUE(has_inner_size(window, c.width, c.height))
                << c.args << " gave " << window.inner_size()->width << "x" << window.inner_size()->height;
        }
    }

    TEST_F(WindowCtl, RefusalsTouchNoWindow)
    {
        // This prefix marks arguments that could not be decoded. An `op` that is a string but
        // matches no operation gets the command's own message without it, and matching is exact: a
        // capital letter or a trailing space is enough to be refused.
        const std::string prefix = "throw:invalid args ";
        // Width and height are checked even for operations that have no use for them, and before
        // anything is done: 'close' with a width of '1' must leave the window open, and a valid
        // width of 100 must not be applied when the height is an array.
        struct Case {
            const char* args;
            std::string answer;
        } cases[] = {
            { "{op: 'Size'}", "throw:ovrel_window_ctl: unknown op" },
            { "{op: 'size '}", "throw:ovrel_window_ctl: unknown op" },
            { "{op: 'restore'}", "throw:ovrel_window_ctl: unknown op" },
            { "{op: ''}", "throw:ovrel_window_ctl: unknown op" },
            { "{}", prefix + "`op` for command `ovrel_window_ctl`: command ovrel_window_ctl missing required key op" },
            { "{op: null}", prefix + "`op` for command `ovrel_window_ctl`: invalid type: null, expected a string" },
            { "[]", prefix + "`op` for command `ovrel_window_ctl`: command ovrel_window_ctl missing required key op" },
            { "{op: 'close', width: '1'}",
                prefix + "`width` for command `ovrel_window_ctl`: invalid type: a string, expected f64" },
            { "{op: 'maximize', height: true}",
                prefix + "`height` for command `ovrel_window_ctl`: invalid type: a boolean, expected f64" },
            { "{op: 'size', width: 100, height: [1]}",
                prefix + "`height` for command `ovrel_window_ctl`: invalid type: an array, expected f64" },
        };
        auto window = open("private-refusals");
        for (auto& c : cases)
            EXPECT_EQ(ctl(window, c.args), c.answer) << c.args;
        // The size expected below is the one the window already has, so that check would pass at
        // once. The pause gives a change started by mistake time to show.
        engine.spin_for(300ms);
        EXPECT_TRUE(window.is_alive());
        EXPECT_FALSE(*window.is_maximized());
        EXPECT_TRUE(has_inner_size(window, 800, 600));
    }

    TEST_F(WindowCtl, FrameMaximizeAndFullscreen)
    {
        auto window = open("private-frame");
        EXPECT_EQ(ctl(window, "{op: 'framed'}"), "null");
        // The decoration flag is read without waiting, so it must already be set when the command
        // answers; only the frame drawn by the window manager is polled for.
        EXPECT_TRUE(*window.is_decorated());
        EXPECT_EQ(ctl(window, "{op: 'frameless'}"), "null");
        EXPECT_FALSE(*window.is_decorated());
        // Without a frame the window manager draws no title bar: the frame is the window.
        EXPECT_TRUE(settles([&] { return frame_of(window).height == int(window.inner_size()->height); }));
        EXPECT_EQ(ctl(window, "{op: 'framed'}"), "null");
        EXPECT_TRUE(*window.is_decorated());
        EXPECT_TRUE(settles([&] { return frame_of(window).height > int(window.inner_size()->height); }));

        EXPECT_EQ(ctl(window, "{op: 'maximize'}"), "null");
        EXPECT_TRUE(settles([&] { return *window.is_maximized(); }));
        EXPECT_EQ(ctl(window, "{op: 'fullscreen'}"), "null");
        EXPECT_TRUE(settles([&] { return *window.is_fullscreen(); }));
        GdkRectangle area;
        gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &area);
        if (area.width == 0)
            gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
        // Fullscreen covers the monitor's whole geometry, not just its work area. The size is
        // polled separately because the fullscreen state can be reported before the new size
        // arrives.
        EXPECT_TRUE(has_inner_size(window, area.width, area.height));
    }

    TEST_F(WindowCtl, FrontShowsAndFocusesAHiddenWindow)
    {
        auto first = open("private-front-1");
        auto second = open("private-front-2");
        ASSERT_TRUE(first.hide());
        // Focus is moved to the second window first, so that the first is both hidden and
        // unfocused and "front" has to change both.
        ASSERT_TRUE(second.set_focus());
        ASSERT_TRUE(settles([&] { return *second.is_focused(); }));
        EXPECT_FALSE(*first.is_visible());

        // A hidden window's page still runs and may call.
        EXPECT_EQ(ctl(first, "{op: 'front'}"), "null");
        EXPECT_TRUE(*first.is_visible());
        EXPECT_TRUE(settles([&] { return *first.is_focused() && !*second.is_focused(); }));
    }

    TEST_F(WindowCtl, ActsOnTheCallingWindowOnly)
    {
        auto first = open("private-own-1");
        auto second = open("main");
        EXPECT_EQ(ctl(second, "{op: 'maximize'}"), "null");
        EXPECT_TRUE(settles([&] { return *second.is_maximized(); }));
        // "size" also ends the maximized state of its window, so if it reached the wrong one,
        // `second` would lose the state checked below. "frameless" is paired with the decoration
        // check in the same way.
        EXPECT_EQ(ctl(first, "{op: 'size', width: 700, height: 500}"), "null");
        EXPECT_TRUE(has_inner_size(first, 700, 500));
        EXPECT_EQ(ctl(first, "{op: 'frameless'}"), "null");
        engine.spin_for(200ms);
        EXPECT_FALSE(*first.is_maximized());
        EXPECT_TRUE(*second.is_maximized());
        EXPECT_TRUE(*second.is_decorated());

        // The page cannot await the answer of a close that ends it; the window goes.
        engine.run(second, "window.__OVREL_SHELL__.core.invoke('ovrel_window_ctl', {op: 'close'}); return true;");
        EXPECT_TRUE(settles([&] { return !second.is_alive(); }));
        EXPECT_TRUE(first.is_alive());
        // The label must be gone from the app's lookup as well, not just the window from the
        // screen.
        EXPECT_FALSE(engine.app->get_window("main"));
    }

    // Every operation on a window that has gone answers the framework's error instead
    // of touching a window; and one live window per label.
    TEST_F(WindowCtl, FrameworkOperationsAnswerAnErrorOnceTheWindowIsGone)
    {
        auto window = open("private-gone");
        fw::WindowSettings again;
        again.label = "private-gone";
        again.url = "about:blank";
        // The same settings are used again at the end, so the label alone decides: refused while a
        // live window holds it, accepted afterwards.
        auto duplicate = engine.app->build_window(again);
        ASSERT_FALSE(duplicate);
        EXPECT_EQ(duplicate.error().message, "a window with the label `private-gone` already exists");

        engine.close(window);
        ASSERT_FALSE(window.is_alive());
        const std::string gone = "window `private-gone` no longer exists";
        // The handle outlives its window and can still be called. All ten calls run while the list
        // is built, before the first answer is checked.
        std::vector<Result<>> results = { window.show(), window.hide(), window.set_focus(), window.close(),
            window.set_fullscreen(true), window.maximize(), window.unmaximize(), window.set_inner_size({ 500, 400 }),
            window.center(), window.set_decorations(false) };
        for (auto& result : results) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, gone);
        }
        // Without the `*` used elsewhere, this tests whether the query itself failed, not whether
        // the window is hidden.
        EXPECT_FALSE(window.is_visible());
        EXPECT_FALSE(engine.app->get_window("private-gone"));

        // The label is free again.
        auto fresh = engine.app->build_window(again);
        ASSERT_TRUE(fresh) << fresh.error().message;
        EXPECT_TRUE(engine.app->get_window("private-gone"));
    }

} // namespace
} // namespace ovrel::app
