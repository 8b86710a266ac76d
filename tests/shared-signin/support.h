#pragma once
// Helpers of the shared sign-in tests: temporary directories, environment
// overrides, child processes, the stand-in server and direct keyring access.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/types.h>

#include "base/json.h"
#include "shared-signin/shared_signin.h"
#include "tests/support/child.h"

namespace ovrel::shared_signin {
// Readable failures; a refresh token is a test value here.
inline void PrintTo(const SharedRecord& r, std::ostream* os)
{
    *os << "{v:" << int(r.v) << " user_id:" << r.user_id << " refresh_token:" << r.refresh_token
        << " updated_at:" << r.updated_at << "}";
}
inline void PrintTo(SigninNetError e, std::ostream* os) { *os << signin_net_error_name(e); }
}

namespace test {

namespace ss = ovrel::shared_signin;
using ovrel::Json;

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

// Sets or unsets environment variables for one scope and restores them after.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    void set(const char* name, const std::string& value);
    void unset(const char* name);

private:
    void remember(const char* name);
    std::map<std::string, std::optional<std::string>> saved_;
};

void write_file(const std::string& path, std::string_view bytes, mode_t mode = 0644);
std::optional<std::string> read_file(const std::string& path);
// Sets a file's modification time to now + offset (negative: in the past), without following a symlink.
void set_mtime_offset(const std::string& path, std::chrono::nanoseconds offset);

// Child processes, shared with the other test folders.
using Child = ovrel::test::Child;
using ovrel::test::environment_with;
using ovrel::test::self_exe;

// ---------------------------------------------------------------------------
// The stand-in server (tests/standin/standin.py), one per test process.

struct HttpAnswer {
    long status = 0;
    std::string body;
};

class StandIn {
public:
    StandIn();
    ~StandIn(); // closes its input, which ends it and removes its certificates
    int port() const { return port_; }
    int tarpit_port() const { return tarpit_; }
    const std::string& ca_file() const { return ca_; }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
    ss::SigninHttpClient client() const { return ss::SigninHttpClient(ss::SigninServer { base(), ca_ }); }

    HttpAnswer call(const std::string& method, const std::string& path, const std::string& body = {});
    Json call_json(const std::string& method, const std::string& path, const Json& body = nullptr);
    // {"token","refreshToken"} of a freshly signed-in user.
    Json login(const std::string& user);
    void set_mode(const Json& modes);
    void reset();
    // Requests the stand-in received (controls excluded), oldest first.
    std::vector<Json> requests();

private:
    std::unique_ptr<Child> child_;
    int port_ = 0;
    int tarpit_ = 0;
    std::string ca_;
};

// The header's value in a logged request (names are lower-case); nothing when absent.
std::optional<std::string> header(const Json& request, const std::string& name);

// ---------------------------------------------------------------------------
// Keyring

// Skips the test when there is no session bus at all; with a bus, a missing
// Secret Service is a failure of the test, not a skip.
#define REQUIRE_SESSION_BUS()                                                                                          \
    do {                                                                                                               \
        if (!getenv("DBUS_SESSION_BUS_ADDRESS"))                                                                       \
            GTEST_SKIP() << "needs a session bus with an unlocked gnome-keyring: run the tests through scripts/test";  \
    } while (0)

// An identity no other test process uses, so that tests can run in parallel on one keyring.
ss::StoreIdentity unique_identity();

struct StoredItem {
    std::map<std::string, std::string> attributes;
    std::string label;
    std::string secret;
    std::string collection_path;
};
// Every item whose `service` attribute is `service`, read straight through libsecret.
std::vector<StoredItem> items_for_service(const std::string& service);
void remove_items_for_service(const std::string& service);
// Creates an item in the default collection with exactly these attributes.
void create_raw_item(const std::map<std::string, std::string>& attributes, const std::string& secret);

// A valid refresh token of `n` bytes.
std::string token_of(size_t n, char fill = 'a');

} // namespace test
