/*
 * Gives each sign-in test a private setting: its own sign-in directory, a keyring identity of its
 * own, a sign-in target at the local server, and standard error sent to a temporary file. SetUp
 * starts the capture last, and TearDown searches its text for issued secrets before ending it. The
 * server is one per process and is reset before each test.
 */
#include "tests/signin/support.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <libsecret/secret.h>

namespace test {

StderrCapture::StderrCapture()
{
    char pattern[] = "/tmp/ovrel-signin-stderr-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    path_ = pattern;
    // What is still buffered belongs to the real standard error, so it goes out before the
    // descriptor changes.
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
}

StderrCapture::~StderrCapture()
{
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    unlink(path_.c_str());
}

std::string StderrCapture::text() const
{
    std::fflush(stderr);
    return read_file(path_).value_or("");
}

std::vector<std::string> StderrCapture::signin_lines() const
{
    const std::string prefix = "[ovrel-signin] ";
    std::vector<std::string> lines;
    std::string all = text();
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos)
            end = all.size();
        std::string line = all.substr(start, end - start);
        // Searching backwards from position 0 can match only at the start, so a line with the
        // prefix further in is left out.
        if (line.rfind(prefix, 0) == 0)
            lines.push_back(line.substr(prefix.size()));
        // For "a\nb" the ends are 1 and 3, so start goes 0, 2, 4 and the unterminated "b" is still
        // looked at.
        start = end + 1;
    }
    return lines;
}

StandIn& standin()
{
    // Never destroyed: it ends when this process closes its standard input.
    static StandIn* server = new StandIn();
    return *server;
}

void SigninTest::SetUp()
{
    if (!getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs a session bus with an unlocked gnome-keyring: run the tests through scripts/test";
    env.set("OVREL_SIGNIN_DIR", dir.path());
    env.unset("OVREL_SHARED_SIGNIN");
    identity = unique_identity();
    standin().reset();
    sg::set_signin_target(sg::SigninTarget { identity, ss::SigninServer { standin().base(), standin().ca_file() } });
    // This value belongs to the process, not the fixture, so one left by an earlier test would
    // carry over.
    ss::LAST_SIGNED_OUT_AT.store(0);
    captured = std::make_unique<StderrCapture>();
}

void SigninTest::TearDown()
{
    // GoogleTest runs TearDown after a skipped SetUp too, and then there is no capture.
    if (captured) {
        expect_no_secrets(captured->text());
        captured.reset();
    }
    (void)ss::delete_shared_record(identity);
    sg::set_signin_target(sg::production_signin_target());
}

void SigninTest::restart_capture()
{
    expect_no_secrets(captured->text());
    captured.reset(); // puts the real standard error back before the next capture saves it
    captured = std::make_unique<StderrCapture>();
}

void SigninTest::store_record(const std::string& user, const std::string& refresh_token)
{
    auto made = ss::make_shared_record(user, refresh_token);
    ASSERT_TRUE(made) << "not a valid record";
    ASSERT_TRUE(ss::save_shared_record(identity, ss::encode_shared_record(*made)));
}

std::optional<ss::SharedRecord> SigninTest::record()
{
    auto loaded = ss::load_shared_record(identity);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().message);
    return loaded ? *loaded : std::nullopt;
}

std::optional<std::string> SigninTest::raw_record()
{
    auto items = items_for_service(identity.service);
    if (items.empty())
        return std::nullopt;
    return items.front().secret;
}

bool SigninTest::is_live_refresh_token(const std::string& token)
{
    Json live = standin().call_json("GET", "/__standin/tokens")["refresh"];
    return std::find(live.begin(), live.end(), token) != live.end();
}

void SigninTest::expect_no_secrets(const std::string& text)
{
    Json tokens = standin().call_json("GET", "/__standin/tokens");
    for (const auto& issued : tokens["issued"]) {
        std::string value = issued.get<std::string>();
        // The message shows three characters only, so that a failure does not itself print the
        // secret.
        EXPECT_EQ(text.find(value), std::string::npos)
            << "a secret reached the output: " << value.substr(0, 3) << "...";
    }
}

} // namespace test
