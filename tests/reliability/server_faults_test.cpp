// The sign-in server failing in the middle of each flow that talks to it: killed
// while it holds the request, resetting the connection, cutting its reply short,
// answering past the time-outs. Each flow must end in its Part's outcome, and the
// shared record must stay as it was unless the flow itself rewrites or deletes it.

#include "tests/reliability/faults.h"

namespace reliability {
namespace {

    // Start goes through decide_start_page(); the other three call a job on the test's own folder.
    enum class Flow { Start, Mint, Adopt, Forget };
    enum class After {
        Kept, // the record that was stored before
        Rotated, // the start-up stored the refreshed token before the fault
        Removed, // a sign-out deletes it; the stamp is raised
    };

    // One case: with `mode` set on `endpoint`, `flow` must end in `outcome` and leave the stored
    // record as `after` says.
    struct Row {
        const char* name;
        Flow flow;
        const char* endpoint; // the stand-in's name for the switch
        // Either the name of a fault, such as "kill", or an object that scripts the reply with its
        // delay, status and body.
        Json mode;
        // For Start, "hand-off" or a reason code; for the jobs, "true", "false" or the error text.
        std::string outcome;
        After after;
    };

    // GoogleTest finds this through Row's namespace and prints the case's name in failures instead
    // of the raw bytes of the struct.
    void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

    class ServerFaults : public FaultTest, public ::testing::WithParamInterface<Row> {
    protected:
        // Runs `row` against a stand-in of its own; gives the flow's outcome.
        std::string run(const Row& row)
        {
            // Lives only as long as run(), so the recovery check afterwards talks to a different
            // server.
            test::StandIn standin;
            target(standin);
            // The stored record always belongs to user-1, while mint and adopt bring in user-2 and
            // user-3. If a failed sign-in replaced the record, the user id would give it away.
            std::string old_token = standin.login("user-1")["refreshToken"];
            store_record("user-1", old_token);
            std::string input;
            if (row.flow == Flow::Mint)
                input = standin.login("user-2")["token"];
            if (row.flow == Flow::Adopt)
                input = standin.call_json("POST", "/__standin/ticket", Json { { "user", "user-3" } })["ticket"];
            // Switched on only now: the logins and the ticket above need a server that still
            // answers properly, and the fault should hit the flow alone.
            standin.set_mode(Json { { row.endpoint, row.mode } });

            std::string outcome;
            switch (row.flow) {
            case Flow::Start: {
                auto start = sg::decide_start_page(panel_url);
                outcome
                    = start.kind == sg::SigninStart::Kind::HandOff ? "hand-off" : sg::start_reason_code(start.reason);
                break;
            }
            case Flow::Mint:
            case Flow::Adopt:
            case Flow::Forget: {
                // A job's result holds either a bool or an error text. A sign-out that succeeds
                // gives "true"; a mint whose connection is reset gives "unavailable".
                auto result = row.flow == Flow::Mint ? sg::signin_mint_job(dir.path(), input)
                    : row.flow == Flow::Adopt        ? sg::signin_adopt_job(dir.path(), input)
                                                     : sg::signin_forget_job(dir.path());
                outcome = result ? (*result ? "true" : "false") : result.error();
                break;
            }
            }

            auto now = record();
            switch (row.after) {
            case After::Kept:
                // `now` is tested first because it is empty when no record is left, which counts
                // as lost too.
                lost = !(now && now->user_id == "user-1" && now->refresh_token == old_token);
                EXPECT_FALSE(lost) << "the record was lost";
                break;
            case After::Rotated:
                // Refresh comes before the ticket, so a fault at the ticket finds the new token
                // already stored. It must differ from the old one and be one that was really
                // issued; finding the old token again counts as lost.
                lost = !(
                    now && now->user_id == "user-1" && now->refresh_token != old_token && issued(now->refresh_token));
                EXPECT_FALSE(lost) << "the refreshed token was not kept";
                break;
            case After::Removed:
                // `lost` stays false here, since the record is meant to go.
                EXPECT_FALSE(now);
                EXPECT_GT(ss::read_signed_out_at(dir.path()), 0) << "the other shells were not told";
                break;
            }
            // Only a sign-out may raise the stamp; a sign-in or start-up that fails must leave it
            // at 0.
            if (row.after != After::Removed) {
                EXPECT_EQ(ss::read_signed_out_at(dir.path()), 0);
            }
            // Looked at before expect_recovered() runs another job in the same folder, so a
            // leftover can only come from the faulted flow.
            EXPECT_FALSE(test::read_file(dir / "device.lock")) << "the lock was left behind";
            return outcome;
        }

        // The process goes on: a sign-in against a healthy server works.
        void expect_recovered()
        {
            // Only the server is new. The folder is the one the fault was met in, so whatever the
            // flow left there is still in the way of this sign-in.
            test::StandIn healthy;
            target(healthy);
            EXPECT_EQ(sg::signin_mint_job(dir.path(), healthy.login("user-4")["token"]), sg::JobResult(true));
        }

        // Set by run(), whose return value is already taken by the outcome, and read when the
        // figures are saved.
        bool lost = false;
    };

    TEST_P(ServerFaults, EndsInThePartsOutcome)
    {
        const Row& row = GetParam();
        // EXPECT lets the test go on after a wrong outcome, so recovery is still tried and the
        // figures are still saved.
        EXPECT_EQ(run(row), row.outcome);
        expect_recovered();
        // Two executions: the faulted flow and the sign-in that shows recovery.
        save_figures(name,
            { { "part", "faults" }, { "test", std::string("server: ") + row.name }, { "cases", 1 }, { "faults", 1 },
                { "executions", 2 }, { "lost", lost ? 1 : 0 } });
    }

    const Json killed = "kill";
    const Json reset = "reset";
    const Json truncated = "truncate";

    // The outcomes follow a pattern. For mint and adopt, a reply that never begins gives
    // "unavailable", and one that arrives broken gives "bad-reply". Start gives "offline" for
    // either, with the record kept if refresh failed and rotated if the ticket did. Forget gives
    // "true" whatever the server does, because the local sign-out does not wait on its success.
    INSTANTIATE_TEST_SUITE_P(Quick, ServerFaults,
        ::testing::Values(
            // name, flow, endpoint, switch, outcome, record afterwards
            Row { "start, killed during refresh", Flow::Start, "refresh", killed, "offline", After::Kept },
            Row { "start, reset during refresh", Flow::Start, "refresh", reset, "offline", After::Kept },
            Row { "start, refresh cut short", Flow::Start, "refresh", truncated, "offline", After::Kept },
            Row { "start, killed during ticket", Flow::Start, "ticket", killed, "offline", After::Rotated },
            Row { "start, reset during ticket", Flow::Start, "ticket", reset, "offline", After::Rotated },
            Row { "start, ticket cut short", Flow::Start, "ticket", truncated, "offline", After::Rotated },
            Row { "mint, killed during ticket", Flow::Mint, "ticket", killed, "unavailable", After::Kept },
            Row { "mint, reset during ticket", Flow::Mint, "ticket", reset, "unavailable", After::Kept },
            Row { "mint, ticket cut short", Flow::Mint, "ticket", truncated, "bad-reply", After::Kept },
            Row { "mint, killed during redeem", Flow::Mint, "client-session", killed, "unavailable", After::Kept },
            Row { "mint, reset during redeem", Flow::Mint, "client-session", reset, "unavailable", After::Kept },
            Row { "mint, redeem cut short", Flow::Mint, "client-session", truncated, "bad-reply", After::Kept },
            Row { "adopt, killed during redeem", Flow::Adopt, "client-session", killed, "unavailable", After::Kept },
            Row { "adopt, reset during redeem", Flow::Adopt, "client-session", reset, "unavailable", After::Kept },
            Row { "adopt, redeem cut short", Flow::Adopt, "client-session", truncated, "bad-reply", After::Kept },
            Row { "forget, killed during logout", Flow::Forget, "logout", killed, "true", After::Removed },
            Row { "forget, reset during logout", Flow::Forget, "logout", reset, "true", After::Removed },
            Row { "forget, logout cut short", Flow::Forget, "logout", truncated, "true", After::Removed },
            // Garbage where the sign-in tests have none yet.
            Row { "start, ticket not JSON", Flow::Start, "ticket", "garbage", "offline", After::Rotated },
            Row { "adopt, redeem not JSON", Flow::Adopt, "client-session", "garbage", "bad-reply", After::Kept },
            Row { "forget, logout not JSON", Flow::Forget, "logout", "garbage", "true", After::Removed }),
        [](const auto& info) {
            // Test names may not hold spaces or commas, so each such character becomes an
            // underscore: "start, killed during refresh" turns into
            // "start__killed_during_refresh". Two rows whose names differ only in punctuation
            // would collide, and GoogleTest rejects duplicates.
            std::string name;
            // The cast below is needed because isalnum() is undefined for negative values, which a
            // plain char can hold.
            for (char c : std::string(info.param.name))
                name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
            return name;
        });

    // Past the 8 s whole-request time-out: one test each, so that they run side by side.
    INSTANTIATE_TEST_SUITE_P(PastTheTimeOuts, ServerFaults,
        ::testing::Values(
            Row { "start, refresh never answered", Flow::Start, "refresh", "silent", "offline", After::Kept },
            Row { "start, ticket body trickles", Flow::Start, "ticket", "slow", "offline", After::Rotated },
            Row { "mint, ticket headers after 9 s", Flow::Mint, "ticket",
                Json { { "delay_ms", 9000 }, { "status", 200 }, { "body", R"({"ticket":"tk-0123456789abcdef"})" } },
                "unavailable", After::Kept },
            Row { "adopt, redeem body trickles", Flow::Adopt, "client-session", "slow", "bad-reply", After::Kept },
            Row { "forget, logout never answered", Flow::Forget, "logout", "silent", "true", After::Removed }),
        [](const auto& info) {
            // Same mapping as in the Quick suite: "mint, ticket headers after 9 s" becomes
            // "mint__ticket_headers_after_9_s". Names need to be unique only within one suite, as
            // the prefix keeps the two apart.
            std::string name;
            for (char c : std::string(info.param.name))
                name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
            return name;
        });

} // namespace
} // namespace reliability
