#pragma once
// The fixture of the fault tests: a private sign-in directory and store item on the
// session's keyring, the log lines captured, and every output scanned for the tokens
// the stand-ins issued (they log each one to this test's token log as they make it).

#include <algorithm>

#include "tests/reliability/support.h"
#include "tests/signin/support.h"

namespace reliability {

namespace ss = ovrel::shared_signin;
namespace sg = ovrel::signin;

inline const std::string panel_url = "https://app.ovrel.io/app/packaging?standalone=1&sv=1.0.0.12";

class FaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs a session bus with an unlocked gnome-keyring: run the tests through scripts/test";
        name = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + std::string("-")
            + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        token_log = use_token_log(name);
        env.set("OVREL_SIGNIN_DIR", dir.path());
        env.unset("OVREL_SHARED_SIGNIN");
        identity = test::unique_identity();
        ss::LAST_SIGNED_OUT_AT.store(0);
        captured = std::make_unique<test::StderrCapture>();
    }

    void TearDown() override
    {
        if (captured) {
            std::string text = captured->text();
            captured.reset();
            save_output(name, text);
            EXPECT_EQ(leaked(text, issued_tokens(token_log)), std::vector<std::string>())
                << "a secret reached the output";
        }
        if (getenv("DBUS_SESSION_BUS_ADDRESS"))
            (void)ss::delete_shared_record(identity);
        sg::set_signin_target(sg::production_signin_target());
    }

    void target(const test::StandIn& standin)
    {
        sg::set_signin_target(sg::SigninTarget { identity, ss::SigninServer { standin.base(), standin.ca_file() } });
    }

    void store_record(const std::string& user, const std::string& refresh_token)
    {
        auto made = ss::make_shared_record(user, refresh_token);
        ASSERT_TRUE(made);
        ASSERT_TRUE(ss::save_shared_record(identity, ss::encode_shared_record(*made)));
    }

    // The stored record; a store error fails the test.
    std::optional<ss::SharedRecord> record()
    {
        auto loaded = ss::load_shared_record(identity);
        EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().message);
        return loaded ? *loaded : std::nullopt;
    }

    bool issued(const std::string& token)
    {
        auto all = issued_tokens(token_log);
        return std::find(all.begin(), all.end(), token) != all.end();
    }

    std::string name;
    std::string token_log;
    test::TempDir dir;
    test::ScopedEnv env;
    ss::StoreIdentity identity;
    std::unique_ptr<test::StderrCapture> captured;
};

} // namespace reliability
