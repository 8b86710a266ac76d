#pragma once
// What the shell-side sign-in tests share: a fixture that points this process's
// sign-in operations at the local stand-in and a private keyring item, with its own
// sign-in directory, and a capture of standard error for the log lines.

#include <string>

#include "shared-signin/shared_signin.h"
#include "signin/signin.h"
#include "tests/shared-signin/support.h"

namespace test {

namespace sg = ovrel::signin;
namespace fw = ovrel::fw;

// Standard error redirected into a file for one scope; the text can be read at any time.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    std::string text() const;
    // The "[ovrel-signin] " lines, without prefix and line feed.
    std::vector<std::string> signin_lines() const;

private:
    int saved_ = -1;
    std::string path_;
};

// The stand-in of this test process, started on first use and left to end with it.
StandIn& standin();

class SigninTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // {"token","refreshToken"} of a freshly signed-in user at the stand-in.
    Json login(const std::string& user) { return standin().login(user); }
    // Stores a valid record for `user` with `refresh_token`.
    void store_record(const std::string& user, const std::string& refresh_token);
    // The stored record, nothing when absent; a store error fails the test.
    std::optional<ss::SharedRecord> record();
    // The stored record's refresh token; empty when there is none.
    std::string stored_token()
    {
        auto now = record();
        return now ? now->refresh_token : std::string();
    }
    // The stored text itself, whatever it is.
    std::optional<std::string> raw_record();
    bool is_live_refresh_token(const std::string& token);
    std::string stamp_path() const { return dir / "signed-out-at"; }
    std::string lock_path() const { return dir / "device.lock"; }
    // Starts reading standard error afresh (after checking what was captured so far).
    void restart_capture();
    // Fails when a token, ticket or session id that the stand-in issued appears in `text`.
    void expect_no_secrets(const std::string& text);

    TempDir dir;
    ScopedEnv env;
    ss::StoreIdentity identity;
    std::unique_ptr<StderrCapture> captured;
};

} // namespace test
