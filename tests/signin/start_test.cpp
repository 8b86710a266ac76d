// The start-up hand-off against the stand-in and a real keyring: every outcome with
// its log line, what happens to the shared record, and the stamp seen at start.

#include "tests/signin/support.h"

#include <sys/stat.h>

namespace test {
namespace {

    // Runs the start-up decision and checks which page the shell would open and what becomes of
    // the shared record. The decision reads the stamp, looks for a record, takes the lock,
    // refreshes the stored token, saves the rotated one and then asks for a ticket. Success gives
    // a hand-off address carrying that ticket; otherwise the result is the unchanged panel address
    // with a reason. decide_start_page returns the structured result, while choose_start_page
    // returns just the address and is used where the log line is checked.
    const std::string panel_url = "https://app.ovrel.io/app/packaging?standalone=1&sv=1.0.0.12";
    using Kind = sg::SigninStart::Kind;
    using Reason = sg::StartReason;

    class StartUp : public SigninTest { };

    // The record's fate in a row. Absent means there was none to begin with, and Deleted that the
    // stored one is gone. Unchanged keeps the old token, while Rotated holds a new live token and
    // the old one is dead.
    enum class After { Absent, Unchanged, Deleted, Rotated };

    // A 401 or 403 at either step deletes the record, whereas a server error or an unusable reply
    // keeps it. The step that failed decides which token is kept. With "ticket 500" the refresh
    // has already succeeded and ended the old token, so the new one must be saved before the
    // ticket is requested, and the row expects Offline with Rotated.
    TEST_F(StartUp, OutcomeTable)
    {
        struct Row {
            const char* name;
            Json modes; // stand-in switches
            bool with_record;
            Kind kind;
            // Compared only for OwnSignin rows; in the hand-off row the value is a filler.
            Reason reason;
            After after;
        } rows[] = {
            { "no record", Json::object(), false, Kind::OwnSignin, Reason::NoRecord, After::Absent },
            { "shared session", Json::object(), true, Kind::HandOff, Reason::NoRecord, After::Rotated },
            { "refresh 401", { { "refresh", 401 } }, true, Kind::OwnSignin, Reason::Refused, After::Deleted },
            { "refresh 403", { { "refresh", 403 } }, true, Kind::OwnSignin, Reason::Refused, After::Deleted },
            { "refresh 500", { { "refresh", 500 } }, true, Kind::OwnSignin, Reason::Offline, After::Unchanged },
            { "refresh not JSON", { { "refresh", "garbage" } }, true, Kind::OwnSignin, Reason::Offline,
                After::Unchanged },
            { "refreshToken a number",
                { { "refresh", { { "body", { { "token", "at-x" }, { "refreshToken", 5 } } } } } }, true,
                Kind::OwnSignin, Reason::Offline, After::Unchanged },
            { "refreshToken of 15 bytes",
                { { "refresh", { { "body", { { "token", "at-x" }, { "refreshToken", token_of(15) } } } } } }, true,
                Kind::OwnSignin, Reason::NoVault, After::Unchanged },
            { "refreshToken with a quote",
                { { "refresh", { { "body", { { "token", "at-x" }, { "refreshToken", token_of(20) + "\"" } } } } } },
                true, Kind::OwnSignin, Reason::NoVault, After::Unchanged },
            { "ticket 403", { { "ticket", 403 } }, true, Kind::OwnSignin, Reason::Refused, After::Deleted },
            { "ticket 500", { { "ticket", 500 } }, true, Kind::OwnSignin, Reason::Offline, After::Rotated },
            { "ticket of 15 bytes", { { "ticket", { { "body", { { "ticket", token_of(15) } } } } } }, true,
                Kind::OwnSignin, Reason::Offline, After::Rotated },
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            standin().reset();
            (void)ss::delete_shared_record(identity);
            std::string old_token;
            if (row.with_record) {
                old_token = login("user-1")["refreshToken"];
                store_record("user-1", old_token);
            }
            standin().set_mode(row.modes);
            // The blank and the line feed around the number must be tolerated, so this text reads
            // as 42.
            write_file(stamp_path(), " 42\n");
            // Cleared for each row, so that the 42 expected below can come only from this row's
            // call and not from an earlier one.
            ss::LAST_SIGNED_OUT_AT.store(0);

            sg::SigninStart start = sg::decide_start_page(panel_url);

            EXPECT_EQ(start.kind, row.kind);
            if (row.kind == Kind::OwnSignin) {
                EXPECT_EQ(start.reason, row.reason);
                EXPECT_EQ(start.address, panel_url);
            }
            EXPECT_EQ(ss::LAST_SIGNED_OUT_AT.load(), 42);
            EXPECT_FALSE(read_file(lock_path())) << "the lock was not released";

            auto now = record();
            switch (row.after) {
            // Both cases end without a record; they differ only in whether the row stored one
            // first.
            case After::Absent:
            case After::Deleted:
                EXPECT_FALSE(now);
                break;
            case After::Unchanged:
                ASSERT_TRUE(now);
                EXPECT_EQ(now->refresh_token, old_token);
                break;
            case After::Rotated:
                ASSERT_TRUE(now);
                EXPECT_EQ(now->user_id, "user-1");
                EXPECT_NE(now->refresh_token, old_token);
                EXPECT_TRUE(is_live_refresh_token(now->refresh_token));
                EXPECT_FALSE(is_live_refresh_token(old_token));
                break;
            }
            if (!row.with_record) {
                EXPECT_TRUE(standin().requests().empty()) << "no record, yet a request was sent";
            }
        }
    }

    TEST_F(StartUp, SlowRefreshWithinItsTimeoutStillStoresTheRotatedToken)
    {
        // The store is reached once, before the lock, and used again after the refresh:
        // a refresh that takes longer than one store call may is no store failure.
        std::string old_token = login("user-5")["refreshToken"];
        store_record("user-5", old_token);
        standin().set_mode(Json { { "refresh", { { "delay_ms", 5500 } } } });

        sg::SigninStart start = sg::decide_start_page(panel_url);

        // The hand-off also shows that the refresh request is allowed more than 5.5 s.
        EXPECT_EQ(start.kind, Kind::HandOff) << sg::start_reason_code(start.reason);
        auto now = record();
        ASSERT_TRUE(now);
        EXPECT_NE(now->refresh_token, old_token);
        EXPECT_TRUE(is_live_refresh_token(now->refresh_token));
    }

    TEST_F(StartUp, HandOffAddressCarriesALiveTicketAndTheStartPath)
    {
        store_record("user-7", login("user-7")["refreshToken"]);
        std::string address = sg::choose_start_page(panel_url);

        const std::string head = "https://app.ovrel.io/api/sso/session?ticket=";
        // The start page's path and query, without its host, packed into one parameter. The
        // slashes become %2F, "?" becomes %3F, "=" becomes %3D and "&" becomes %26. Without that,
        // the "&" before sv would end the next value and make sv a parameter of the session
        // address.
        const std::string tail = "&next=%2Fapp%2Fpackaging%3Fstandalone%3D1%26sv%3D1.0.0.12";
        ASSERT_EQ(address.rfind(head, 0), 0u) << address;
        // Guards the unsigned subtractions below, which would wrap round on a shorter address.
        // Being strictly greater, it also rules out an empty ticket.
        ASSERT_GT(address.size(), head.size() + tail.size());
        ASSERT_EQ(address.substr(address.size() - tail.size()), tail);
        std::string ticket = address.substr(head.size(), address.size() - head.size() - tail.size());
        Json live = standin().call_json("GET", "/__standin/tokens")["tickets"];
        // The ticket must still be listed as live: the shell only passes it on, and the page load
        // is what redeems it.
        EXPECT_NE(std::find(live.begin(), live.end(), ticket), live.end()) << "the ticket is not one the server issued";

        auto lines = captured->signin_lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "start: shared session \u2192 ticket hand-off");
        // The size counts bytes, not characters. The arrow takes three bytes in UTF-8, so the 39
        // characters come to 41.
        EXPECT_EQ(lines[0].size(), 41u);
    }

    // The reason appears only for the shell's own sign-in; the Off row carries NoRecord too, and
    // its text leaves it out. The hand-off line is checked in the test above.
    TEST_F(StartUp, LogLines)
    {
        struct Row {
            sg::SigninStart start;
            const char* text;
        } rows[] = {
            { { Kind::Off, Reason::NoRecord, "" }, "start: off" },
            { { Kind::OwnSignin, Reason::NoRecord, "" }, "start: own sign-in (no-record)" },
            { { Kind::OwnSignin, Reason::Refused, "" }, "start: own sign-in (refused)" },
            { { Kind::OwnSignin, Reason::Offline, "" }, "start: own sign-in (offline)" },
            { { Kind::OwnSignin, Reason::Busy, "" }, "start: own sign-in (busy)" },
            { { Kind::OwnSignin, Reason::NoVault, "" }, "start: own sign-in (no-vault)" },
        };
        for (const auto& row : rows)
            EXPECT_EQ(sg::start_log_text(row.start), row.text);
    }

    TEST_F(StartUp, OffTouchesNothing)
    {
        // This path is never created by the test, so finding it afterwards would mean that the
        // shell had made it.
        std::string missing = dir / "not-yet";
        env.set("OVREL_SIGNIN_DIR", missing);
        env.set("OVREL_SHARED_SIGNIN", " 0 ");
        // A usable record and a live token are in place, so only the switch can be what prevents a
        // refresh.
        store_record("user-1", login("user-1")["refreshToken"]);
        ss::LAST_SIGNED_OUT_AT.store(0);

        EXPECT_EQ(sg::choose_start_page(panel_url), panel_url);

        EXPECT_EQ(ss::LAST_SIGNED_OUT_AT.load(), 0);
        struct stat info;
        EXPECT_NE(stat(missing.c_str(), &info), 0) << "the sign-in directory was created";
        EXPECT_TRUE(standin().requests().empty());
        EXPECT_EQ(captured->signin_lines(), std::vector<std::string> { "start: off" });
    }

    TEST_F(StartUp, ServerDownKeepsTheRecord)
    {
        std::string token = login("user-1")["refreshToken"];
        store_record("user-1", token);
        // Nothing listens on the discard port of loopback: the connection is refused.
        sg::set_signin_target(
            sg::SigninTarget { identity, ss::SigninServer { "https://127.0.0.1:9", standin().ca_file() } });

        EXPECT_EQ(sg::choose_start_page(panel_url), panel_url);

        // A failed connection counts as offline, not as refused. The difference matters, because a
        // refusal by the server deletes the record.
        EXPECT_EQ(captured->signin_lines(), std::vector<std::string> { "start: own sign-in (offline)" });
        auto now = record();
        ASSERT_TRUE(now);
        EXPECT_EQ(now->refresh_token, token);
    }

    TEST_F(StartUp, CorruptRecordIsNoRecordAndIsKept)
    {
        ASSERT_TRUE(ss::save_shared_record(identity, "{\"v\":1,\"user_id\":\"a.b\""));
        EXPECT_EQ(sg::decide_start_page(panel_url).reason, Reason::NoRecord);
        // Start-up leaves an item it cannot read in place, unlike the forget job, which removes
        // such an item.
        EXPECT_EQ(raw_record(), "{\"v\":1,\"user_id\":\"a.b\"");
        EXPECT_TRUE(standin().requests().empty());
    }

    TEST_F(StartUp, GarbageStampReadsZero)
    {
        write_file(stamp_path(), "12x\n");
        // Starts from a value other than zero, so the zero below must have been stored by this
        // call. The text "12x" is rejected as a whole and not read as 12.
        ss::LAST_SIGNED_OUT_AT.store(99);
        EXPECT_EQ(sg::decide_start_page(panel_url).reason, Reason::NoRecord);
        EXPECT_EQ(ss::LAST_SIGNED_OUT_AT.load(), 0);
    }

    TEST_F(StartUp, BusyWhileAnotherShellHoldsTheLock)
    {
        // The token is live and would lead to a hand-off, so the held lock is the only reason for
        // the shell's own sign-in.
        std::string token = login("user-1")["refreshToken"];
        store_record("user-1", token);
        // A fresh lock file: another shell at work (only its age counts, not its process id).
        write_file(lock_path(), "999999\n");
        write_file(stamp_path(), "7\n");

        auto started = std::chrono::steady_clock::now();
        sg::SigninStart start = sg::decide_start_page(panel_url);
        auto waited = std::chrono::steady_clock::now() - started;

        EXPECT_EQ(start.kind, Kind::OwnSignin);
        EXPECT_EQ(start.reason, Reason::Busy);
        EXPECT_GE(waited, std::chrono::seconds(3));
        EXPECT_LT(waited, std::chrono::seconds(4)) << "waited past the lock wait of 3 s";
        EXPECT_EQ(ss::LAST_SIGNED_OUT_AT.load(), 7) << "the stamp is read before the lock is tried";
        EXPECT_TRUE(read_file(lock_path())) << "another holder's lock was removed";
        EXPECT_TRUE(standin().requests().empty());
        EXPECT_EQ(stored_token(), token);
    }

    TEST_F(StartUp, LockLeftByADeadShellIsBroken)
    {
        store_record("user-1", login("user-1")["refreshToken"]);
        write_file(lock_path(), "999999\n");
        // The content is the same as in the busy test and only the age differs. At 25 s the lock
        // counts as abandoned and is taken over, where a fresh one makes the shell wait and give
        // up.
        set_mtime_offset(lock_path(), -std::chrono::seconds(25));
        EXPECT_EQ(sg::decide_start_page(panel_url).kind, Kind::HandOff);
        // A lock that was taken over is released at the end like any other.
        EXPECT_FALSE(read_file(lock_path()));
    }

} // namespace
} // namespace test
