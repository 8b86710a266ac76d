// The sign-in jobs against the stand-in and a real keyring: results, codes, log
// lines, and that a failed job leaves the shared record as it was.

#include "tests/signin/support.h"

#include <future>
#include <thread>

namespace test {
namespace {

    class Jobs : public SigninTest { };

    // A job's completion, waited for on the test's own thread (never an async worker).
    class Completion {
    public:
        // The callback owns a share of the promise, so an answer that comes after wait() has given
        // up and this object is gone still has a live promise to set. Call the callback once at
        // most: a promise takes a single value and throws on a second one.
        sg::JobDone done()
        {
            return [promise = promise_](sg::JobResult result) { promise->set_value(std::move(result)); };
        }
        // Good for one call only, since get() leaves the future without a state. The time limit
        // turns a callback that never comes into an error text that fails the comparison, instead
        // of a test that hangs.
        sg::JobResult wait()
        {
            if (future_.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
                return tl::unexpected(std::string("no answer within 30 s"));
            return future_.get();
        }

    private:
        // Must stay declared before future_: members are initialised in declaration order, and
        // future_ is taken from this promise.
        std::shared_ptr<std::promise<sg::JobResult>> promise_ = std::make_shared<std::promise<sg::JobResult>>();
        std::future<sg::JobResult> future_ = promise_->get_future();
    };

    sg::JobResult signout_worker()
    {
        Completion completion;
        sg::run_signout_worker(completion.done());
        return completion.wait();
    }

    // The older record belongs to another user, so finding user-1 afterwards proves that the whole
    // record was replaced, not just its token.
    TEST_F(Jobs, MintWritesTheRecordAndReplacesAnOlderOne)
    {
        store_record("old-user", token_of(20, 'o'));
        std::string access = login("user-1")["token"];

        EXPECT_EQ(sg::signin_mint_job(dir.path(), access), sg::JobResult(true));

        auto now = record();
        ASSERT_TRUE(now);
        EXPECT_EQ(now->user_id, "user-1");
        EXPECT_TRUE(is_live_refresh_token(now->refresh_token));
        EXPECT_EQ(captured->signin_lines(), std::vector<std::string> { "mint: shared record written" });
        EXPECT_FALSE(read_file(lock_path()));
    }

    // The rows fail at successive stages, and the request count shows how far the job got. Blank
    // tokens stop before any request, ticket failures after one, and redeem failures after two.
    // For "redeem 401" the ticket is issued, the client-session call is refused, and the result is
    // "refused" with 2 requests. The "no-vault" rows get a complete reply whose values break the
    // record's rules, such as a 15-byte refresh token or a dot in the user id.
    TEST_F(Jobs, MintFailuresLeaveTheRecord)
    {
        const std::string kept = token_of(20, 'k');
        struct Row {
            const char* name;
            Json modes;
            std::string access; // "@" stands for a live access token
            std::string code;
            size_t requests; // requests that reached the server
        } rows[] = {
            { "blank", Json::object(), "", "bad-token", 0 },
            { "blanks and tabs", Json::object(), " \t\n ", "bad-token", 0 },
            { "ideographic space", Json::object(), "\u3000\u00a0", "bad-token", 0 },
            { "unknown token", Json::object(), "at-unknown", "refused", 1 },
            { "ticket 403", { { "ticket", 403 } }, "@", "refused", 1 },
            { "ticket 500", { { "ticket", 500 } }, "@", "unavailable", 1 },
            { "ticket not JSON", { { "ticket", "garbage" } }, "@", "bad-reply", 1 },
            { "ticket empty 200", { { "ticket", "empty" } }, "@", "bad-reply", 1 },
            { "ticket of 15 bytes", { { "ticket", { { "body", { { "ticket", token_of(15) } } } } } }, "@", "bad-reply",
                1 },
            { "redeem 401", { { "client-session", 401 } }, "@", "refused", 2 },
            { "redeem without refreshToken",
                { { "client-session", { { "body", { { "user", { { "id", "u" } } }, { "token", "t" } } } } } }, "@",
                "bad-reply", 2 },
            { "redeem refresh token of 15 bytes",
                { { "client-session",
                    { { "body",
                        { { "user", { { "id", "u" } } }, { "token", "t" }, { "refreshToken", token_of(15) } } } } } },
                "@", "no-vault", 2 },
            { "redeem user id with a dot",
                { { "client-session",
                    { { "body",
                        { { "user", { { "id", "u.x" } } }, { "token", "t" }, { "refreshToken", token_of(20) } } } } } },
                "@", "no-vault", 2 },
            { "access token with a line feed", Json::object(), "at-\nx", "unavailable", 0 },
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            store_record("kept-user", kept);
            std::string access = row.access == "@" ? login("user-2")["token"].get<std::string>() : row.access;
            // Each row starts with an empty request list and a fresh capture, so both counts
            // belong to this job alone. The access token issued just above has to outlive the
            // reset, because the redeem rows need the server to accept it. The modes are set last
            // so that the reset cannot undo them.
            standin().reset();
            standin().set_mode(row.modes);
            restart_capture();

            EXPECT_EQ(sg::signin_mint_job(dir.path(), access), tl::unexpected(row.code));

            EXPECT_EQ(standin().requests().size(), row.requests);
            EXPECT_EQ(stored_token(), kept);
            EXPECT_EQ(captured->signin_lines(), std::vector<std::string> { "mint: " + row.code });
            EXPECT_FALSE(read_file(lock_path()));
        }
    }

    // Blanks count only when the token consists of nothing else. One leading blank passes the
    // local check and goes out untrimmed in the bearer header, so the refusal comes from the
    // server.
    TEST_F(Jobs, MintSendsTheTokenExactlyAsPassed)
    {
        std::string access = " " + login("user-1")["token"].get<std::string>();
        // The server knows no token with a leading blank.
        EXPECT_EQ(sg::signin_mint_job(dir.path(), access), tl::unexpected(std::string("refused")));
        auto requests = standin().requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(header(requests[0], "authorization"), "Bearer " + access);
    }

    TEST_F(Jobs, AdoptRedeemsATicketOnce)
    {
        std::string ticket = standin().call_json("POST", "/__standin/ticket", Json { { "user", "user-3" } })["ticket"];

        EXPECT_EQ(sg::signin_adopt_job(dir.path(), ticket), sg::JobResult(true));
        ASSERT_TRUE(record());
        EXPECT_EQ(record()->user_id, "user-3");
        std::string first = stored_token();

        // The same ticket again reaches the server and is refused there, while a blank one is
        // turned down as "bad-ticket". Neither may touch the record written by the first call.
        EXPECT_EQ(sg::signin_adopt_job(dir.path(), ticket), tl::unexpected(std::string("refused")));
        EXPECT_EQ(sg::signin_adopt_job(dir.path(), " \n"), tl::unexpected(std::string("bad-ticket")));
        EXPECT_EQ(stored_token(), first);
        EXPECT_EQ(captured->signin_lines(),
            (std::vector<std::string> { "adopt: shared record written", "adopt: refused", "adopt: bad-ticket" }));
    }

    TEST_F(Jobs, ServerDownIsUnavailable)
    {
        store_record("kept-user", token_of(20, 'k'));
        // Only the server address changes. The identity stays the same, so the jobs still work on
        // the record stored above.
        sg::set_signin_target(
            sg::SigninTarget { identity, ss::SigninServer { "https://127.0.0.1:9", standin().ca_file() } });
        EXPECT_EQ(sg::signin_mint_job(dir.path(), "at-something"), tl::unexpected(std::string("unavailable")));
        EXPECT_EQ(sg::signin_adopt_job(dir.path(), "tk-something"), tl::unexpected(std::string("unavailable")));
        EXPECT_EQ(stored_token(), token_of(20, 'k'));
    }

    TEST_F(Jobs, BusyWhileTheLockIsHeldElsewhere)
    {
        write_file(lock_path(), "999999\n");
        std::string access = login("user-1")["token"];
        standin().reset();
        // Each job waits out the 3 s lock wait, and no longer.
        auto timed = [](auto job) {
            // A steady clock keeps the bounds valid if the system time is changed during the wait.
            auto start = std::chrono::steady_clock::now();
            sg::JobResult result = job();
            auto waited = std::chrono::steady_clock::now() - start;
            EXPECT_GE(waited, std::chrono::seconds(3));
            EXPECT_LT(waited, std::chrono::seconds(4));
            return result;
        };
        EXPECT_EQ(timed([&] { return sg::signin_mint_job(dir.path(), access); }), tl::unexpected(std::string("busy")));
        EXPECT_EQ(timed([&] { return sg::signin_forget_job(dir.path()); }), tl::unexpected(std::string("busy")));
        // The access token is live, so an empty list shows that the mint takes the lock before it
        // sends anything.
        EXPECT_TRUE(standin().requests().empty());
        EXPECT_TRUE(read_file(lock_path())) << "another holder's lock was removed";
        EXPECT_FALSE(read_file(stamp_path()));
        EXPECT_EQ(captured->signin_lines(), (std::vector<std::string> { "mint: busy", "forget: busy" }));
    }

    TEST_F(Jobs, ForgetSignsOutEverywhere)
    {
        Json session = login("user-1");
        std::string refresh = session["refreshToken"];
        store_record("user-1", refresh);

        // True means a record was removed and false that there was none; both are successes, and
        // both move the stamp.
        EXPECT_EQ(sg::signin_forget_job(dir.path()), sg::JobResult(true));
        EXPECT_FALSE(record());
        EXPECT_FALSE(is_live_refresh_token(refresh)) << "the server was not asked to sign out";
        int64_t first = ss::read_signed_out_at(dir.path());
        EXPECT_GT(first, 0);

        // No record: still a sign-out that the other shells must see.
        EXPECT_EQ(sg::signin_forget_job(dir.path()), sg::JobResult(false));
        EXPECT_GT(ss::read_signed_out_at(dir.path()), first);

        // An item that is no valid record goes too.
        ASSERT_TRUE(ss::save_shared_record(identity, "not a record"));
        EXPECT_EQ(sg::signin_forget_job(dir.path()), sg::JobResult(false));
        // The raw item is read here, so the check covers the item itself and not merely whether it
        // decodes.
        EXPECT_FALSE(raw_record());

        EXPECT_EQ(captured->signin_lines(),
            (std::vector<std::string> { "forget: record removed", "forget: no record", "forget: no record" }));
    }

    TEST_F(Jobs, SignoutWorkerFollowsTheSwitch)
    {
        store_record("user-1", token_of(20));
        env.set("OVREL_SHARED_SIGNIN", "\t0\n");
        // False is also the answer for a sign-out that finds no record. The checks on the record,
        // the stamp and the log are what show that nothing ran.
        EXPECT_EQ(signout_worker(), sg::JobResult(false));
        EXPECT_TRUE(record()) << "a sign-out ran while shared sign-in is off";
        EXPECT_FALSE(read_file(stamp_path()));
        EXPECT_TRUE(captured->signin_lines().empty());

        // Only a lone zero switches sharing off, so "00" leaves it on and the worker signs out.
        env.set("OVREL_SHARED_SIGNIN", "00");
        EXPECT_EQ(signout_worker(), sg::JobResult(true));
        EXPECT_FALSE(record());
        EXPECT_GT(ss::read_signed_out_at(dir.path()), 0);
    }

    // An exception inside a job must still reach the callback, as the code "worker". If it were
    // swallowed, wait() would return its own time-out text and the comparison would fail.
    TEST_F(Jobs, LostResultIsWorker)
    {
        Completion lost;
        sg::start_job([]() -> sg::JobResult { throw std::runtime_error("the job died"); }, lost.done());
        EXPECT_EQ(lost.wait(), sg::JobResult(tl::unexpected(std::string("worker"))));
        EXPECT_TRUE(captured->signin_lines().empty());
    }

    // Three delays of 300 ms add up to about 0.9 s, well under the 3 s lock wait, so even the last
    // job in line gets the lock and none reports busy. More jobs or a longer delay could break
    // that.
    TEST_F(Jobs, ConcurrentJobsExcludeEachOtherThroughTheLock)
    {
        // Each mint holds the lock through a slowed ticket request; together they stay within one wait.
        standin().set_mode({ { "ticket", { { "delay_ms", 300 } } } });
        std::vector<std::string> tokens;
        for (int i = 0; i < 3; ++i)
            tokens.push_back(login("user-" + std::to_string(i))["token"]);
        std::vector<Completion> completions(tokens.size());
        for (size_t i = 0; i < tokens.size(); ++i)
            sg::start_job(
                [d = dir.path(), token = tokens[i]] { return sg::signin_mint_job(d, token); }, completions[i].done());
        for (auto& completion : completions)
            EXPECT_EQ(completion.wait(), sg::JobResult(true));
        // Any of the three users may be the last to write, so the test asks only for a live token
        // and not for a certain user.
        ASSERT_TRUE(record());
        EXPECT_TRUE(is_live_refresh_token(stored_token()));
        EXPECT_EQ(captured->signin_lines().size(), 3u);
    }

    // Surrounding blanks are trimmed, Unicode ones included, and the rest must be exactly "0" to
    // switch off. So " 0\n" is off, while "0 0" keeps its inner blank and is on. Unset, empty and
    // even invalid UTF-8 count as on.
    TEST(SharedSigninSwitch, OffOnlyForZero)
    {
        ScopedEnv env;
        struct Row {
            std::optional<std::string> value;
            bool enabled;
        } rows[] = {
            { std::nullopt, true },
            { "0", false },
            { " 0\n", false },
            { "\u30000\u2029", false },
            { "00", true },
            { "", true },
            { "false", true },
            { "off", true },
            { "0 0", true },
            { "\xff", true },
        };
        for (const auto& row : rows) {
            if (row.value)
                env.set("OVREL_SHARED_SIGNIN", *row.value);
            else
                env.unset("OVREL_SHARED_SIGNIN");
            EXPECT_EQ(sg::shared_signin_enabled(), row.enabled) << (row.value ? *row.value : "(unset)");
        }
    }

} // namespace
} // namespace test
