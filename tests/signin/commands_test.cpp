// The five sign-in commands, called by a page in a real web view through the
// shell's dispatcher, against the stand-in and a real keyring.

#include "tests/signin/engine_support.h"

#include "app/app.h"

namespace test {
namespace {

    // Fixture that routes page calls to the application's real invoke handler. Tests open the
    // windows they need, and the optionals record which ones must be closed again.
    class Commands : public SigninTest {
    protected:
        void SetUp() override
        {
            OVREL_REQUIRE_DISPLAY();
            SigninTest::SetUp();
            // A skip inside the base SetUp returns only from that function, so it has to be
            // checked here before the engine is touched.
            if (IsSkipped())
                return;
            Engine::get().handler = ovrel::app::invoke_handler;
        }
        void TearDown() override
        {
            // gtest runs TearDown after a skipped SetUp too, and many tests open only one window,
            // so either optional may be empty. Windows are closed before the base class takes down
            // what they were using.
            for (auto* window : { &main, &battle })
                if (*window)
                    Engine::get().close(**window);
            SigninTest::TearDown();
        }
        fw::Window& open_main(const std::string& url = own_url)
        {
            // The reference points into the member, so it is valid until the next open_main or
            // TearDown.
            main = Engine::get().open("main", url, page_html);
            return *main;
        }
        fw::Window& open_battle()
        {
            // Loads the same address as the main window. A "no" given to this window therefore
            // comes from which window is calling, not from its page.
            battle = Engine::get().open("ovrel-battle-1", own_url, page_html);
            return *battle;
        }

        std::optional<fw::Window> main;
        std::optional<fw::Window> battle;
    };

    // One call and its answer as text: a resolved value appears as JSON, a rejection as "throw:"
    // plus the message. `args` is JavaScript source, so unquoted keys and single quotes are fine.
    struct Row {
        const char* name;
        bool from_main; // else the battle window, which the access lists admit too
        const char* command;
        std::string args;
        std::string expected;
        bool prefix = false; // `expected` is the start of the answer
    };

    // Rows run in order against the same state, so an earlier row can affect a later one. A
    // mismatch is reported under the row's name and the remaining rows still run.
    void run_rows(fw::Window& own, fw::Window& other, const std::vector<Row>& rows)
    {
        for (const auto& row : rows) {
            std::string answer = invoke(row.from_main ? own : other, row.command, row.args);
            // substr cuts off at the end of a short answer, so an answer shorter than `expected`
            // fails the comparison instead of throwing.
            if (row.prefix)
                EXPECT_EQ(answer.substr(0, row.expected.size()), row.expected) << row.name << ": " << answer;
            else
                EXPECT_EQ(answer, row.expected) << row.name;
        }
    }

    TEST_F(Commands, ArgumentsComeFirstThenTheOwnPageTest)
    {
        // Both windows stay open for the whole table, so that each row differs only in caller and
        // arguments.
        fw::Window& own = open_main();
        fw::Window& other = open_battle();
        const std::string missing_access = "throw:invalid args `access` for command `ovrel_signin_mint`: "
                                           "command ovrel_signin_mint missing required key access";
        const std::string missing_ticket = "throw:invalid args `ticket` for command `ovrel_signin_share`: "
                                           "command ovrel_signin_share missing required key ticket";
        // The paired rows fix the order of checks. Without `access` even the battle window gets
        // the missing-key message; with 'at-x' it gets "no"; only the main window gets as far as
        // the check of the value, where blanks, U+3000 among them, give "bad-token". A misspelt
        // key counts as missing, while an extra one is ignored.
        run_rows(own, other,
            {
                { "state", true, "ovrel_signin_state", "{}", "{\"signed_in\":false}" },
                { "state, foreign", false, "ovrel_signin_state", "{}", "throw:no" },
                { "mint without access", true, "ovrel_signin_mint", "{}", missing_access },
                { "mint without access, foreign", false, "ovrel_signin_mint", "{}", missing_access },
                { "mint with a number", true, "ovrel_signin_mint", "{access: 5}",
                    "throw:invalid args `access` for command `ovrel_signin_mint`: invalid type", true },
                { "mint, foreign", false, "ovrel_signin_mint", "{access: 'at-x'}", "throw:no" },
                { "mint of blanks", true, "ovrel_signin_mint", "{access: ' \\t\\u3000'}", "throw:bad-token" },
                { "share without ticket, foreign", false, "ovrel_signin_share", "{tick: 'x'}", missing_ticket },
                { "share, foreign", false, "ovrel_signin_share", "{ticket: 'tk-x'}", "throw:no" },
                { "share of nothing", true, "ovrel_signin_share", "{ticket: '', extra: 1}", "throw:bad-ticket" },
                { "forget here, foreign", false, "ovrel_signin_forget_here", "{}", "throw:no" },
            });
        // Only the two calls that passed both the argument and the page test leave a log line;
        // share logs under "adopt".
        EXPECT_EQ(captured->signin_lines(), (std::vector<std::string> { "mint: bad-token", "adopt: bad-ticket" }));
        // The bad values too are turned down locally, before a request is made.
        EXPECT_TRUE(standin().requests().empty());
    }

    TEST_F(Commands, SwitchedOff)
    {
        fw::Window& own = open_main();
        fw::Window& other = open_battle();
        // Real tokens are made while the feature is still on. The stored record belongs to user-1
        // and the access token to user-2, so a mint that went through despite the switch could be
        // seen in the stored token.
        std::string refresh = login("user-1")["refreshToken"];
        store_record("user-1", refresh);
        std::string access = login("user-2")["token"];
        // The blank and the newline check that the value is trimmed before it is compared with 0.
        env.set("OVREL_SHARED_SIGNIN", " 0\n");
        // Being off does not hide the page test: the battle window still gets "no" for state and
        // mint. Calls that are let through answer false, and state says signed out although a
        // record exists.
        run_rows(own, other,
            {
                { "state reads nothing", true, "ovrel_signin_state", "{}", "{\"signed_in\":false}" },
                { "state, foreign", false, "ovrel_signin_state", "{}", "throw:no" },
                { "mint", true, "ovrel_signin_mint", "{access: " + js_string(access) + "}", "false" },
                { "mint, foreign", false, "ovrel_signin_mint", "{access: " + js_string(access) + "}", "throw:no" },
                { "share", true, "ovrel_signin_share", "{ticket: 'tk-x'}", "false" },
                { "forget", false, "ovrel_signin_forget", "{}", "false" },
            });
        EXPECT_EQ(stored_token(), refresh);
        EXPECT_FALSE(read_file(stamp_path()));
        EXPECT_TRUE(captured->signin_lines().empty());
        // The logins above are control calls, which this list leaves out, so empty means that no
        // command contacted the server.
        EXPECT_TRUE(standin().requests().empty());
    }

    TEST_F(Commands, OtherHostOfTheEcosystemIsNotTheOwnPage)
    {
        // The main window alone is not enough: on the www host it is refused as the battle window
        // is, so both the window and its address have to match.
        fw::Window& own = open_main("https://www.ovrel.io/app/packaging");
        for (const char* command : { "ovrel_signin_state", "ovrel_signin_forget_here" })
            EXPECT_EQ(invoke(own, command), "throw:no") << command;
        EXPECT_EQ(invoke(own, "ovrel_signin_mint", "{access: 'at-x'}"), "throw:no");
        // The refused forget must not have left a sign-out time behind.
        EXPECT_FALSE(read_file(stamp_path()));
    }

    TEST_F(Commands, MintStateAndForget)
    {
        fw::Window& own = open_main();
        fw::Window& other = open_battle();
        std::string access = login("user-1")["token"];

        EXPECT_EQ(invoke(own, "ovrel_signin_mint", "{access: " + js_string(access) + "}"), "true");
        // Kept as a copy because the record is gone after the forget, while its refresh token is
        // still needed to ask the server whether it was revoked.
        auto stored = record();
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->user_id, "user-1");
        EXPECT_TRUE(is_live_refresh_token(stored->refresh_token));
        EXPECT_EQ(invoke(own, "ovrel_signin_state"), "{\"signed_in\":true}");

        // Any admitted window may sign out everywhere.
        EXPECT_EQ(invoke(other, "ovrel_signin_forget"), "true");
        EXPECT_FALSE(record());
        EXPECT_FALSE(is_live_refresh_token(stored->refresh_token));
        // The sign-out time is also left on disk, where it can be read back after the record has
        // been removed.
        EXPECT_GT(ss::read_signed_out_at(dir.path()), 0);
        EXPECT_EQ(invoke(own, "ovrel_signin_state"), "{\"signed_in\":false}");
        // With no record left, the answer is false and not an error; the log tells the two cases
        // apart.
        EXPECT_EQ(invoke(other, "ovrel_signin_forget"), "false");
        EXPECT_EQ(captured->signin_lines(),
            (std::vector<std::string> {
                "mint: shared record written", "forget: record removed", "forget: no record" }));
    }

    TEST_F(Commands, ShareAdoptsATicket)
    {
        fw::Window& own = open_main();
        // The ticket comes from a control call, so user-9 has no earlier login here and the stored
        // record can only stem from the share.
        std::string ticket = standin().call_json("POST", "/__standin/ticket", Json { { "user", "user-9" } })["ticket"];
        EXPECT_EQ(invoke(own, "ovrel_signin_share", "{ticket: " + js_string(ticket) + "}"), "true");
        ASSERT_TRUE(record());
        EXPECT_EQ(record()->user_id, "user-9");
        // Used once: the server refuses it now, and the record stays.
        std::string token = stored_token();
        // A server refusal reaches the page as "refused", unlike the local "bad-ticket" for an
        // empty value.
        EXPECT_EQ(invoke(own, "ovrel_signin_share", "{ticket: " + js_string(ticket) + "}"), "throw:refused");
        EXPECT_EQ(stored_token(), token);
    }

    TEST_F(Commands, JobsRunWhileTheMainThreadServesOtherCalls)
    {
        fw::Window& own = open_main();
        std::string a = login("user-1")["token"];
        std::string b = login("user-2")["token"];
        // Each mint holds the device lock through a slowed ticket request.
        standin().set_mode({ { "ticket", { { "delay_ms", 1200 } } } });
        // The mints are sent first and state last, yet state must finish first. If a mint blocked
        // the main thread for its 1200 ms, "mint" would lead the list. signed_in is false because
        // neither mint has written yet, and two true answers show that the second waited for the
        // lock instead of giving up.
        std::string answer = Engine::get().run(own,
            R"(
            const invoke = window.__OVREL_SHELL__.core.invoke;
            const order = [];
            const mints = [)"
                + js_string(a) + ", " + js_string(b) + R"(].map(
                (access) => invoke('ovrel_signin_mint', { access }).then((r) => { order.push('mint'); return r; }));
            const state = await invoke('ovrel_signin_state', {});
            order.push('state');
            return { order, state, mints: await Promise.all(mints) };)");
        EXPECT_EQ(
            answer, "{\"order\":[\"state\",\"mint\",\"mint\"],\"state\":{\"signed_in\":false},\"mints\":[true,true]}");
        // Which mint wrote last is left open; the token that remains must be live either way.
        EXPECT_TRUE(is_live_refresh_token(stored_token()));
    }

    TEST_F(Commands, SigninCallsInFlightLeaveTheWorkersFree)
    {
        fw::Window& own = open_main();
        std::string access = login("user-1")["token"];
        // More calls than there are workers, each job slowed by the server and queued
        // behind the device lock: no worker may wait for one of them.
        standin().set_mode({ { "ticket", { { "delay_ms", 150 } } } });
        // Run one after another, 32 jobs of at least 150 ms take 4.8 s or more, so some may give
        // up with "busy". The 200 ms pause lets the calls pile up before the window-control call
        // is timed. Its limit of 100 ms is shorter than one slowed ticket request. Rejections
        // become strings so that Promise.all waits for all the answers.
        std::string answer = Engine::get().run(own,
            R"(
            const invoke = window.__OVREL_SHELL__.core.invoke;
            const mints = [];
            for (let i = 0; i < 32; ++i)
                mints.push(invoke('ovrel_signin_mint', { access: )"
                + js_string(access) + R"( }).then((r) => String(r), (e) => String(e)));
            await new Promise((resolve) => setTimeout(resolve, 200));
            const start = performance.now();
            const framed = await invoke('ovrel_window_ctl', { op: 'framed' });
            const ms = performance.now() - start;
            const answers = await Promise.all(mints);
            return { framed, fast: ms < 100, ms: Math.round(ms),
                     answered: answers.filter((a) => a === 'true' || a === 'busy').length,
                     written: answers.filter((a) => a === 'true').length > 0 };)",
            std::chrono::seconds(60));
        auto result = Json::parse(answer);
        EXPECT_EQ(result["framed"], nullptr) << answer;
        EXPECT_EQ(result["fast"], true) << "the window-control call waited " << result["ms"] << " ms";
        // "true" and "busy" both count; any other error would bring the sum below 32. The next
        // check rules out that all of them were busy.
        EXPECT_EQ(result["answered"], 32) << answer;
        EXPECT_EQ(result["written"], true) << answer;
    }

    TEST_F(Commands, ForgetHereClearsThisShellAndLoadsThePanel)
    {
        // Started on another address of the panel's host: the built-in address is loaded.
        fw::Window& own = open_main("https://app.ovrel.io/app/other?x=1");
        store_record("user-1", login("user-1")["refreshToken"]);
        add_panel_cookie(own);
        // Without a cookie at the start, the later count of 0 would prove nothing.
        ASSERT_EQ(cookie_count(own), 1);
        // Starts listening before the command, so that a quick navigation is not missed.
        NavigationLog navigations(own, { "https://app.ovrel.io/" });

        EXPECT_EQ(invoke(own, "ovrel_signin_forget_here"), "true");

        EXPECT_FALSE(record());
        // The time in memory and the one on disk must agree, and the next line rules out that both
        // are merely 0.
        EXPECT_EQ(ss::LAST_SIGNED_OUT_AT.load(), ss::read_signed_out_at(dir.path()));
        EXPECT_GT(ss::LAST_SIGNED_OUT_AT.load(), 0);
        EXPECT_EQ(captured->signin_lines(),
            (std::vector<std::string> { "forget: record removed", "forget: this app clears its cookies now" }));
        // The answer can arrive before the cookies are gone and the panel is loading, so both are
        // awaited for up to 5 s.
        EXPECT_TRUE(Engine::get().spin_until([&] { return cookie_count(own) == 0; }, std::chrono::seconds(5)));
        EXPECT_TRUE(Engine::get().spin_until([&] { return navigations.saw(panel_url); }, std::chrono::seconds(5)));
    }

    TEST_F(Commands, ForgetHereSwitchedOffStillClears)
    {
        fw::Window& own = open_main();
        std::string refresh = login("user-1")["refreshToken"];
        store_record("user-1", refresh);
        // A known old time shows whether the file is rewritten: it must still read 1000
        // afterwards, while the value in memory takes on that 1000.
        write_file(stamp_path(), "1000\n");
        env.set("OVREL_SHARED_SIGNIN", "0");
        add_panel_cookie(own);
        NavigationLog navigations(own, { "https://app.ovrel.io/" });

        // False refers to the shared record, which stays; this app's own cookies are cleared and
        // the panel is loaded all the same.
        EXPECT_EQ(invoke(own, "ovrel_signin_forget_here"), "false");

        EXPECT_EQ(stored_token(), refresh);
        EXPECT_EQ(read_file(stamp_path()), "1000\n");
        EXPECT_EQ(ss::LAST_SIGNED_OUT_AT.load(), 1000);
        EXPECT_EQ(captured->signin_lines(), (std::vector<std::string> { "forget: this app clears its cookies now" }));
        EXPECT_TRUE(Engine::get().spin_until([&] { return cookie_count(own) == 0; }, std::chrono::seconds(5)));
        EXPECT_TRUE(Engine::get().spin_until([&] { return navigations.saw(panel_url); }, std::chrono::seconds(5)));
    }

    TEST_F(Commands, ForgetHereBusyChangesNothing)
    {
        fw::Window& own = open_main();
        std::string refresh = login("user-1")["refreshToken"];
        store_record("user-1", refresh);
        // A lock file that is already there makes the command give up with "busy".
        write_file(lock_path(), "999999\n");
        // 5 is neither the empty value 0 nor a plausible current time, so either kind of overwrite
        // would be noticed.
        ss::LAST_SIGNED_OUT_AT.store(5);
        add_panel_cookie(own);
        NavigationLog navigations(own, { "https://app.ovrel.io/" });

        EXPECT_EQ(invoke(own, "ovrel_signin_forget_here"), "throw:busy");

        // Something that should not happen cannot be waited for, so the loop runs for 300 ms to
        // let a late cookie clearing or navigation show itself before the checks.
        Engine::get().spin_for(std::chrono::milliseconds(300));
        EXPECT_EQ(stored_token(), refresh);
        EXPECT_EQ(ss::LAST_SIGNED_OUT_AT.load(), 5);
        EXPECT_EQ(cookie_count(own), 1);
        EXPECT_TRUE(navigations.uris().empty());
        EXPECT_EQ(captured->signin_lines(), (std::vector<std::string> { "forget: busy" }));
    }

} // namespace
} // namespace test
