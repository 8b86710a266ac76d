// The maintenance flags' outcomes, through the same step the shell runs first.

#include "tests/signin/support.h"

namespace test {
namespace {

    // Passes argument lists to signin_maintenance and checks the outcome's text, output stream and
    // exit code, together with its effect on the record, the stamp, the server and the log. An
    // empty outcome means that no argument was a maintenance flag. Asking for the state changes
    // nothing, while signing out removes the record, ends the server session and moves the stamp,
    // unless another holder has the lock.
    class Maintenance : public SigninTest { };

    using Args = std::vector<std::string>;

    // A flag has to match a whole argument exactly: an added "=1", capitals, a trailing blank or a
    // single dash all make it something else.
    TEST_F(Maintenance, NotAFlag)
    {
        // With a record in place, an argument wrongly taken for a sign-out would show as a missing
        // record or a new stamp.
        store_record("user-1", token_of(20));
        for (const Args& args : { Args { "ovrel_packaging" }, Args { "p", "--ovrel-signout=1" },
                 Args { "p", "--OVREL-SIGNOUT" }, Args { "p", "--ovrel-signout " }, Args { "p", "--ovrel-signin" },
                 Args { "p", "https://app.ovrel.io/", "-ovrel-signout" } }) {
            EXPECT_FALSE(sg::signin_maintenance(args)) << args.back();
        }
        EXPECT_TRUE(record());
        EXPECT_FALSE(read_file(stamp_path()));
    }

    // The state flag wins over the sign-out flag in either order and however often it is given.
    // "Signed in" needs an item that decodes and keeps the record's rules, so a refresh token as
    // short as "short" counts as signed out.
    TEST_F(Maintenance, StateFlag)
    {
        struct Row {
            const char* name;
            std::optional<std::string> stored; // text of the item
            Args args;
            const char* line;
        } rows[] = {
            { "no record", std::nullopt, { "p", "--ovrel-signin-state" }, "shared sign-in: signed out\n" },
            { "record", ss::encode_shared_record(*ss::make_shared_record("u-1", token_of(20))),
                { "p", "--ovrel-signin-state" }, "shared sign-in: signed in\n" },
            { "both flags, state last", ss::encode_shared_record(*ss::make_shared_record("u-1", token_of(20))),
                { "p", "--ovrel-signout", "--ovrel-signin-state" }, "shared sign-in: signed in\n" },
            { "both flags, state first, twice", ss::encode_shared_record(*ss::make_shared_record("u-1", token_of(20))),
                { "p", "--ovrel-signin-state", "--ovrel-signout", "--ovrel-signin-state" },
                "shared sign-in: signed in\n" },
            { "record breaking the rules", "{\"v\":1,\"user_id\":\"u-1\",\"refresh_token\":\"short\",\"updated_at\":1}",
                { "p", "--ovrel-signin-state" }, "shared sign-in: signed out\n" },
            { "not JSON", "garbage", { "--ovrel-signin-state" }, "shared sign-in: signed out\n" },
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            (void)ss::delete_shared_record(identity);
            // Clears the item left by the previous row. The result is ignored because there may be
            // nothing to delete.
            if (row.stored) {
                ASSERT_TRUE(ss::save_shared_record(identity, *row.stored));
            }
            auto outcome = sg::signin_maintenance(row.args);
            ASSERT_TRUE(outcome);
            EXPECT_FALSE(outcome->to_stderr);
            EXPECT_EQ(outcome->line, row.line);
            EXPECT_EQ(outcome->exit_code, 0);
            // The state flag reads only.
            EXPECT_EQ(raw_record(), row.stored);
        }
        // Checked once after the loop, so it covers every row, including those that also carry the
        // sign-out flag.
        EXPECT_FALSE(read_file(stamp_path()));
        EXPECT_TRUE(standin().requests().empty());
        EXPECT_TRUE(captured->signin_lines().empty()) << "the flags write no log line";
    }

    TEST_F(Maintenance, SignoutFlag)
    {
        // Switched off for the shell's normal run: the flag acts all the same.
        env.set("OVREL_SHARED_SIGNIN", "0");
        std::string refresh = login("user-1")["refreshToken"];
        store_record("user-1", refresh);

        // The flag is the only argument and stands where the program name normally does, so the
        // search must include the first element.
        auto outcome = sg::signin_maintenance({ "--ovrel-signout" }); // the program name itself
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->line, "shared sign-in: signed out (record removed)\n");
        EXPECT_FALSE(outcome->to_stderr);
        EXPECT_EQ(outcome->exit_code, 0);
        EXPECT_FALSE(record());
        EXPECT_FALSE(is_live_refresh_token(refresh));
        int64_t first = ss::read_signed_out_at(dir.path());
        EXPECT_GT(first, 0);

        // Giving the flag twice is still one sign-out. With the record already gone only the
        // wording changes: the exit code stays 0 and the stamp still moves on.
        outcome = sg::signin_maintenance({ "p", "--ovrel-signout", "--ovrel-signout" });
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->line, "shared sign-in: signed out (no record)\n");
        EXPECT_EQ(outcome->exit_code, 0);
        EXPECT_GT(ss::read_signed_out_at(dir.path()), first);
        EXPECT_TRUE(captured->signin_lines().empty());
    }

    TEST_F(Maintenance, SignoutBusy)
    {
        std::string refresh = login("user-1")["refreshToken"];
        store_record("user-1", refresh);
        // A known stamp is written first, so that the test can prove a failed sign-out left it
        // alone.
        write_file(stamp_path(), "5\n");
        write_file(lock_path(), "999999\n");

        auto outcome = sg::signin_maintenance({ "p", "--ovrel-signout" });
        ASSERT_TRUE(outcome);
        EXPECT_TRUE(outcome->to_stderr);
        EXPECT_EQ(outcome->line, "shared sign-in: sign-out failed (busy)\n");
        EXPECT_EQ(outcome->exit_code, 2);
        EXPECT_EQ(stored_token(), refresh);
        EXPECT_EQ(read_file(stamp_path()), "5\n");
        // The token is still live, so the server was not told to sign out either.
        EXPECT_TRUE(is_live_refresh_token(refresh));
    }

} // namespace
} // namespace test
