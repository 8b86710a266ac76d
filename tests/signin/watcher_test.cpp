// The signed-out-elsewhere check and its two triggers, on a real web view.

#include "tests/signin/engine_support.h"

#include <atomic>
#include <thread>

namespace test {
namespace {

    const std::string wall_url = "https://app.ovrel.io/app/wall?ovb=1";
    const std::string signed_out_line
        = "signed out elsewhere: clearing this app's cookies and showing the sign-in wall";

    // Opens a window that holds one cookie, with 100 as the last sign-out already handled. A test
    // then writes a number to the stamp file and looks for the effects: the wall address in the
    // navigation log, no cookies left, and LAST_SIGNED_OUT_AT raised to the new stamp.
    class Watcher : public ::testing::Test {
    protected:
        void SetUp() override
        {
            OVREL_REQUIRE_DISPLAY();
            env.set("OVREL_SIGNIN_DIR", dir.path());
            env.unset("OVREL_SHARED_SIGNIN");
            ss::LAST_SIGNED_OUT_AT.store(100);
            main = Engine::get().open("main", own_url, page_html);
            add_panel_cookie(*main);
            navigations = std::make_unique<NavigationLog>(*main, std::vector<std::string> { "https://app.ovrel.io/" });
            captured = std::make_unique<StderrCapture>();
        }
        void TearDown() override
        {
            // The log was built on the main window, so it goes before that window is closed.
            navigations.reset();
            captured.reset();
            // Either window may be missing here: a skipped SetUp opens none, few tests open the
            // second, and one closes the main window itself.
            for (auto* window : { &main, &other })
                if (*window && (*window)->is_alive())
                    Engine::get().close(**window);
        }
        void stamp(int64_t value) { write_file(dir / "signed-out-at", std::to_string(value) + "\n"); }
        bool acted() { return navigations->saw(wall_url); }

        TempDir dir;
        ScopedEnv env;
        std::optional<fw::Window> main;
        std::optional<fw::Window> other;
        std::unique_ptr<NavigationLog> navigations;
        std::unique_ptr<StderrCapture> captured;
    };

    // The result of the check does not tell whether it acted: it is true for a missing file, an
    // old stamp, garbage and a new stamp alike. That is why the test looks at the navigation and
    // the cookies.
    TEST_F(Watcher, ActsOnlyOnANewerStamp)
    {
        EXPECT_TRUE(sg::signed_out_check(*main, wall_url)) << "no stamp file";
        // 100 is the boundary: it equals the handled value, and only a greater stamp counts as
        // new.
        for (int64_t same_or_older : { 100, 99, -5 }) {
            stamp(same_or_older);
            EXPECT_TRUE(sg::signed_out_check(*main, wall_url));
        }
        write_file(dir / "signed-out-at", "garbage\n");
        EXPECT_TRUE(sg::signed_out_check(*main, wall_url));
        // Effects would show up through the main loop, so it runs for a moment before their
        // absence means anything.
        Engine::get().spin_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(acted());
        EXPECT_EQ(cookie_count(*main), 1);

        stamp(150);
        EXPECT_TRUE(sg::signed_out_check(*main, wall_url));
        // Read without spinning first: the new value must be stored by the time the check returns,
        // while navigation and clearing may follow later.
        EXPECT_EQ(ss::LAST_SIGNED_OUT_AT.load(), 150);
        EXPECT_TRUE(Engine::get().spin_until([&] { return acted(); }, std::chrono::seconds(5)));
        EXPECT_TRUE(Engine::get().spin_until([&] { return cookie_count(*main) == 0; }, std::chrono::seconds(5)));

        // The same sign-out is handled once.
        EXPECT_TRUE(sg::signed_out_check(*main, wall_url));
        // The last call found 150 against a stored 150, so the two calls after the stamp leave one
        // line.
        EXPECT_EQ(captured->signin_lines(), std::vector<std::string> { signed_out_line });
    }

    TEST_F(Watcher, AWallAddressThatDoesNotParseOnlyClears)
    {
        stamp(200);
        EXPECT_TRUE(sg::signed_out_check(*main, "not an address"));
        EXPECT_EQ(ss::LAST_SIGNED_OUT_AT.load(), 200);
        EXPECT_TRUE(Engine::get().spin_until([&] { return cookie_count(*main) == 0; }, std::chrono::seconds(5)));
        // By now the cookies are gone, so the check has acted and still gone nowhere.
        EXPECT_TRUE(navigations->uris().empty());
    }

    TEST_F(Watcher, FromAnotherThreadAndAfterTheWindowCloses)
    {
        stamp(300);
        // -1 stands for no answer yet; the thread stores 1 or 0, which ends the spin below.
        std::atomic<int> result { -1 };
        std::thread checker([&] { result = sg::signed_out_check(*main, wall_url) ? 1 : 0; });
        // The check waits for the main thread's answers: serve them.
        EXPECT_TRUE(Engine::get().spin_until([&] { return result.load() >= 0; }));
        checker.join();
        EXPECT_EQ(result.load(), 1);
        EXPECT_TRUE(Engine::get().spin_until([&] { return acted(); }, std::chrono::seconds(5)));

        navigations.reset();
        Engine::get().close(*main);
        EXPECT_FALSE(sg::signed_out_check(*main, wall_url)) << "a closed window must end the watcher";
        // 400 is newer than the handled 300, yet the closed window still decides the result.
        stamp(400);
        EXPECT_FALSE(sg::signed_out_check(*main, wall_url));
    }

    TEST_F(Watcher, ThreadSeesASignOutElsewhere)
    {
        ASSERT_TRUE(sg::start_signin_watch_thread(*main, wall_url));
        // Gives the thread time to start, so that the stamp appears while it is already watching.
        Engine::get().spin_for(std::chrono::milliseconds(200));
        stamp(500);
        EXPECT_TRUE(Engine::get().spin_until([&] { return acted(); }, std::chrono::seconds(5)));
        EXPECT_EQ(ss::LAST_SIGNED_OUT_AT.load(), 500);
        EXPECT_EQ(captured->signin_lines(), std::vector<std::string> { signed_out_line });
    }

    TEST_F(Watcher, FocusOfTheMainWindowRechecks)
    {
        other = Engine::get().open("private-1", own_url, page_html);
        // The main window has the focus before the recheck is installed, so the first change
        // afterwards is a loss of focus.
        ASSERT_TRUE(main->set_focus());
        ASSERT_TRUE(Engine::get().spin_until([&] { return main->is_focused().value_or(false); }));
        sg::install_focus_signin_recheck(*main, wall_url);
        // Focus events left from the setup are served while the stamp is still absent, so they
        // cannot set off the check for 600.
        Engine::get().spin_for(std::chrono::milliseconds(100));
        stamp(600);

        // The main window losing the focus, and another window gaining it, are no trigger.
        ASSERT_TRUE(other->set_focus());
        ASSERT_TRUE(Engine::get().spin_until([&] { return other->is_focused().value_or(false); }));
        // Time for a wrong trigger to show its effect before the test concludes that there was
        // none.
        Engine::get().spin_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(acted());

        ASSERT_TRUE(main->set_focus());
        EXPECT_TRUE(Engine::get().spin_until([&] { return acted(); }, std::chrono::seconds(5)));
        EXPECT_EQ(ss::LAST_SIGNED_OUT_AT.load(), 600);
    }

    TEST_F(Watcher, NoTriggersWhenSwitchedOff)
    {
        env.set("OVREL_SHARED_SIGNIN", "0");
        sg::start_signin_triggers(*main, wall_url);
        stamp(700);
        other = Engine::get().open("private-1", own_url, page_html);
        // Focusing the main window after the second one opened gives the focus trigger its
        // occasion too, not just the thread.
        ASSERT_TRUE(main->set_focus());
        // Longer than the thread's period.
        Engine::get().spin_for(std::chrono::milliseconds(1800));
        EXPECT_FALSE(acted());
        EXPECT_EQ(ss::LAST_SIGNED_OUT_AT.load(), 100);
    }

} // namespace
} // namespace test
