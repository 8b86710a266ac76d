// Sign-out everywhere against the real keyring and the stand-in server. The
// unusable-vault rows (NoVault) run on private buses in store_test.cpp.

#include "base/json.h"
#include "support.h"

#include <sys/stat.h>

namespace test {
namespace {

    using namespace std::chrono_literals;

    class SignOutEverywhere : public testing::Test {
    protected:
        void SetUp() override { REQUIRE_SESSION_BUS(); }
        // TearDown also runs when SetUp stopped the test, so the bus variable is checked again
        // before the store is touched. The result is dropped because the item is often gone by
        // then.
        void TearDown() override
        {
            if (getenv("DBUS_SESSION_BUS_ADDRESS"))
                (void)ss::delete_shared_record(identity);
        }
        ss::SigninContext context(const std::string& directory, std::chrono::nanoseconds wait = 3s)
        {
            return ss::SigninContext { identity, directory, wait, standin.client() };
        }
        size_t items() { return items_for_service(identity.service).size(); }

        StandIn standin;
        TempDir dir;
        ss::StoreIdentity identity = unique_identity();
    };

    // A sign-out ends as Done whatever the server does: the item goes, the stamp rises and the
    // lock is released in every row. Only had_record and the number of logged requests vary.
    TEST_F(SignOutEverywhere, OutcomeTable)
    {
        enum class Stored { Nothing, NotARecord, Record };
        enum class Server { Accepts, Refuses, Unreachable };
        struct Row {
            const char* name;
            Stored stored;
            Server server;
            bool had_record;
            size_t requests;
        };
        const std::vector<Row> rows = {
            { "no item", Stored::Nothing, Server::Accepts, false, 0 },
            { "item that is no record", Stored::NotARecord, Server::Accepts, false, 0 },
            { "record, server accepts", Stored::Record, Server::Accepts, true, 1 },
            { "record, server answers 401", Stored::Record, Server::Refuses, true, 1 },
            { "record, server unreachable", Stored::Record, Server::Unreachable, true, 0 },
        };
        int n = 0;
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            standin.reset();
            // A directory per row, row-0 to row-4, means a stamp from an earlier row cannot
            // satisfy the check below.
            std::string directory = dir / ("row-" + std::to_string(n++));
            std::string refresh;
            if (row.stored == Stored::Record) {
                refresh = standin.login("user-1")["refreshToken"];
                ASSERT_TRUE(ss::save_shared_record(
                    identity, ss::encode_shared_record(*ss::make_shared_record("user-1", refresh))));
            } else if (row.stored == Stored::NotARecord) {
                // This parses as JSON but does not count as a record. The sign-out has no token to
                // send, yet it must still remove the item.
                ASSERT_TRUE(ss::save_shared_record(identity, R"({"v":1,"user_id":"a.b","refresh_token":"x"})"));
            }
            if (row.server == Server::Refuses)
                standin.set_mode(Json { { "logout", 401 } });

            auto ctx = context(directory);
            if (row.server == Server::Unreachable)
                ctx.client = ss::SigninHttpClient(ss::SigninServer { "https://127.0.0.1:1", standin.ca_file() });
            int64_t before = ss::now_ms();
            auto result = ss::sign_out_everywhere(ctx);

            EXPECT_EQ(result.kind, ss::SignOutResult::Kind::Done);
            EXPECT_EQ(result.had_record, row.had_record);
            EXPECT_EQ(items(), 0u) << "the item is gone";
            EXPECT_GE(ss::read_signed_out_at(directory), before) << "the stamp is raised";
            EXPECT_FALSE(read_file(directory + "/device.lock").has_value()) << "the lock is released";
            auto requests = standin.requests();
            ASSERT_EQ(requests.size(), row.requests);
            if (!requests.empty()) {
                EXPECT_EQ(requests[0]["path"], "/api/auth/logout");
                // The body is compared as exact text, so key order and spacing count. Only rows
                // with a stored record get here, so refresh holds this row's login token.
                EXPECT_EQ(requests[0]["body"], R"({"everywhere":true,"refreshToken":")" + refresh + R"("})");
            }
        }
        // The accepted logout revoked the token on the server.
        auto login = standin.login("user-2");
        auto client = standin.client();
        ss::logout_everywhere(client, login["refreshToken"].get<std::string>());
        // Rejected, rather than just any error, shows that the server refused the token and that
        // the request did not merely fail on the way.
        EXPECT_EQ(ss::refresh_session(client, login["refreshToken"].get<std::string>()).error(),
            ss::SigninNetError::Rejected);
    }

    // Bytes that are not text make the load fail, unlike text that is no record, which the table
    // above expects to be deleted. The sign-out must then stop before it sends, deletes or stamps
    // anything.
    TEST_F(SignOutEverywhere, SecretThatIsNotTextCannotBeReadAndStays)
    {
        // The byte E9 followed by a quote is not valid UTF-8. The rest has the shape of a record,
        // so the encoding alone makes the difference.
        const std::string latin1_record
            = "{\"v\":1,\"user_id\":\"user-\xe9\",\"refresh_token\":\"rt-abcdefghijklmnop\"}";
        // The explicit length 3 keeps the zero byte; without it the string would end after the
        // first byte. The second round's save replaces the first secret, so the item count stays
        // at 1.
        for (const std::string& secret : { std::string("\xff\x00\x01", 3), latin1_record }) {
            SCOPED_TRACE(testing::PrintToString(secret));
            standin.reset();
            ASSERT_TRUE(ss::save_shared_record(identity, secret).has_value());
            auto loaded = ss::load_shared_record(identity);
            EXPECT_FALSE(loaded.has_value()) << "loads as absent";

            auto ctx = context(dir.path());
            EXPECT_EQ(ss::sign_out_everywhere(ctx).kind, ss::SignOutResult::Kind::NoVault);
            auto items = items_for_service(identity.service);
            ASSERT_EQ(items.size(), 1u) << "the sign-out deleted what it could not read";
            EXPECT_EQ(items[0].secret, secret);
            EXPECT_FALSE(read_file(dir / "signed-out-at").has_value());
            EXPECT_FALSE(read_file(dir / "device.lock").has_value());
            EXPECT_TRUE(standin.requests().empty());
        }
    }

    TEST_F(SignOutEverywhere, BusyWhileAnotherShellHoldsTheLock)
    {
        std::string record = ss::encode_shared_record(*ss::make_shared_record("user-1", "rt-abcdefghijklmnop"));
        ASSERT_TRUE(ss::save_shared_record(identity, record));
        auto held = ss::acquire_device_lock(dir.path(), 0s);
        ASSERT_TRUE(held.has_value());

        // The short wait replaces the 3 s default, because this test has to sit through all of it
        // before Busy comes back.
        auto ctx = context(dir.path(), 300ms);
        auto result = ss::sign_out_everywhere(ctx);
        EXPECT_EQ(result.kind, ss::SignOutResult::Kind::Busy);
        EXPECT_EQ(items(), 1u);
        EXPECT_EQ(items_for_service(identity.service)[0].secret, record);
        EXPECT_FALSE(read_file(dir / "signed-out-at").has_value());
        EXPECT_TRUE(standin.requests().empty());
        // The attempt that timed out must not have taken the lock away from its holder.
        EXPECT_TRUE(held->held);
    }

    TEST_F(SignOutEverywhere, CreatesAMissingDirectoryPrivately)
    {
        std::string directory = dir / "not/yet/there";
        auto ctx = context(directory);
        int64_t before = ss::now_ms();
        auto result = ss::sign_out_everywhere(ctx);
        EXPECT_EQ(result.kind, ss::SignOutResult::Kind::Done);
        EXPECT_FALSE(result.had_record);
        struct stat st;
        ASSERT_EQ(stat(directory.c_str(), &st), 0);
        // The mask drops the file type bits that st_mode also carries. Three levels are created
        // here, and the mode of the innermost is checked.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_GE(ss::read_signed_out_at(directory), before);

        // A second sign-out stamps a larger value, even within the same millisecond.
        int64_t first = ss::read_signed_out_at(directory);
        // Neither run finds a record, so the stamp has to rise even when there is nothing to sign
        // out.
        ss::sign_out_everywhere(ctx);
        EXPECT_GT(ss::read_signed_out_at(directory), first);
    }

} // namespace
} // namespace test
