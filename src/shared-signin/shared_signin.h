#pragma once
// The shared sign-in library: what the ecosystem's desktop shells on one
// machine share to keep one signed-in session.
//
// - the sign-in directory with the device lock ("device.lock") and the
//   sign-out stamp ("signed-out-at");
// - the shared record, kept as the secret of one item in the Secret Service;
// - the blocking HTTPS client and the sign-in endpoints;
// - the ticket hand-off address and sign-out everywhere.
//
// No GTK and no WebKit: the maintenance flags use this without a display.
// Every operation blocks its thread. Nothing here logs: no token, ticket,
// reply body or store error text ever leaves these functions except as the
// values they return.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/build_config.h"
#include "base/result.h"

namespace ovrel::shared_signin {

// ---------------------------------------------------------------------------
// Constants

// The origin of every sign-in endpoint and of the hand-off page.
inline const std::string SIGNIN_BASE = std::string("https://") + ovrel::build::panel_host;
// The sign-in client's version, the one place it is set: it ends the user agent and
// the label of the shared record's item.
inline constexpr const char* SIGNIN_CLIENT_VERSION = "0.1.0";
namespace detail {
    inline constexpr auto user_agent = [] {
        constexpr std::string_view product = "OvrelDesktop-Signin/";
        constexpr std::string_view version = SIGNIN_CLIENT_VERSION;
        std::array<char, product.size() + version.size() + 1> text {};
        std::copy(version.begin(), version.end(), std::copy(product.begin(), product.end(), text.begin()));
        return text;
    }();
} // namespace detail
inline constexpr const char* SIGNIN_USER_AGENT = detail::user_agent.data();
// The Secret Service name every shell of the ecosystem files the shared record under.
inline constexpr const char* SIGNIN_SERVICE = "io.ovrel.desktop.signin";
inline constexpr const char* SIGNIN_STORE_USER = "shared";
inline constexpr std::chrono::nanoseconds SIGNIN_LOCK_WAIT = std::chrono::seconds(3);

// The last sign-out stamp this process has seen; 0 at start. Set by the start-up
// hand-off, replaced by forget-here, raised by the signed-out-elsewhere check.
// Plain sequentially consistent loads and stores, never a compare-and-swap.
inline std::atomic<int64_t> LAST_SIGNED_OUT_AT { 0 };

// ---------------------------------------------------------------------------
// Sign-in directory, sign-out stamp and device lock

// OVREL_SIGNIN_DIR when set and not empty; else XDG_RUNTIME_DIR (or TMPDIR, or
// /tmp) joined with "ovrel-signin-" and eight hex digits of a hash of HOME.
// Computed afresh at every call. Raw bytes, not necessarily UTF-8.
std::string signin_dir();

// Milliseconds since the Unix epoch on the wall clock; 0 before the epoch.
int64_t now_ms();

// The stamp in "signed-out-at"; 0 when it is missing, unreadable, not UTF-8 or not
// one signed 64-bit decimal number (white space around it allowed). A directory
// that this user cannot trust (see acquire_device_lock) reads as 0 too.
int64_t read_signed_out_at(const std::string& directory);

// Writes max(now, old + 1) to "signed-out-at", creating the directory and making it
// 0700. Errors are ignored. Call it only while holding the device lock.
void raise_signed_out_at(const std::string& directory);

struct LockFailure {
    enum class Kind {
        TimedOut, // the lock file stayed present and fresh for the whole wait
        Failed, // the directory or the lock file could not be made; `message` says why
    };
    Kind kind;
    std::string message; // never shown to anyone; callers answer "busy"
};

// The guard of a held device lock. Move-only; destroying it while held releases it.
class DeviceLock {
public:
    std::string lock_path;
    bool held = false;

    DeviceLock() = default;
    DeviceLock(DeviceLock&& other) noexcept;
    DeviceLock& operator=(DeviceLock&& other) noexcept;
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;
    ~DeviceLock();

private:
    friend tl::expected<DeviceLock, LockFailure> acquire_device_lock(const std::string&, std::chrono::nanoseconds);
    friend void release_device_lock(DeviceLock&);
    // Identity of the file this holder created, so that a late release never
    // removes a newer holder's lock after this one was broken as stale.
    uint64_t file_dev_ = 0;
    uint64_t file_ino_ = 0;
    struct timespec file_mtime_ = {};
};

// Takes the device lock: creates "device.lock" exclusively, breaking a lock file
// whose modification time is more than 20 s old, retrying every 40 ms until `wait`
// has passed (at least one attempt); a stale lock that cannot be removed counts as a
// failed attempt. The directory must be owned by this user: a real directory, or,
// where no one else can write the directory that holds it, a symlink to one that
// no one else can write. It is made 0700.
tl::expected<DeviceLock, LockFailure> acquire_device_lock(const std::string& directory, std::chrono::nanoseconds wait);

// Removes the lock file when `lock` holds it, then marks it released. A second call does nothing.
void release_device_lock(DeviceLock& lock);

// Whether a lock file modified at `mtime` is stale at wall time `now`: strictly more
// than 20 s old, and never when it lies in the future.
bool lock_is_stale(const struct timespec& mtime, const struct timespec& now);

// ---------------------------------------------------------------------------
// Shared record and its store

// The name of the record's item in the secret store.
struct StoreIdentity {
    std::string service;
    std::string username;
};

StoreIdentity signin_store_identity();

struct SharedRecord {
    uint8_t v = 1;
    std::string user_id; // 1..64 bytes of [A-Za-z0-9_-]
    std::string refresh_token; // 16..4096 bytes of the token alphabet
    int64_t updated_at = 0; // ms since the epoch; never checked

    bool operator==(const SharedRecord&) const = default;
};

// True when every byte is an ASCII letter or digit or one of "+-./=_~" (true for "").
bool is_token_charset(std::string_view text);

// A valid record with `v` 1 and `updated_at` now, or nothing when an input breaks a rule.
std::optional<SharedRecord> make_shared_record(std::string_view user_id, std::string_view refresh_token);

// The record text: compact JSON {"v":1,"user_id":..,"refresh_token":..,"updated_at":..}.
std::string encode_shared_record(const SharedRecord& record);

// Decodes stored text (object in any member order, or a 3- or 4-element array) and
// checks the record rules; nothing when the text does not decode or breaks a rule.
std::optional<SharedRecord> decode_shared_record(std::string_view text);

// A valid record, nothing (no item, or an item whose text is not a valid record),
// or a store error. Store errors are texts for the record only: never show them.
Result<std::optional<SharedRecord>> load_shared_record(const StoreIdentity& identity);
// Replaces the secret of the matching item, or creates the item in the default collection.
Result<> save_shared_record(const StoreIdentity& identity, std::string_view text);
// Removes every matching item; no item is a success.
Result<> delete_shared_record(const StoreIdentity& identity);

// A handle on the record's item, present or not, for the several store operations of
// one flow: they share one connection and one store session, and keys are exchanged
// only once a secret is sent or received. Opening reads nothing of the record, so it
// may come before the device lock. Each operation has its own deadline and behaves as
// the one above that takes the identity. Open, use and drop it on one thread, within
// one function: the store's calls run on a main context pushed for that thread.
class StoreEntry {
public:
    StoreEntry(StoreEntry&&) noexcept;
    StoreEntry& operator=(StoreEntry&&) noexcept;
    StoreEntry(const StoreEntry&) = delete;
    StoreEntry& operator=(const StoreEntry&) = delete;
    ~StoreEntry();

    struct Impl;

private:
    explicit StoreEntry(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    friend Result<StoreEntry> open_store_entry(const StoreIdentity&);
    friend Result<std::optional<SharedRecord>> load_shared_record(StoreEntry&, const std::function<void()>&);
    friend Result<> save_shared_record(StoreEntry&, std::string_view);
    friend Result<> delete_shared_record(StoreEntry&);
};

// Connects to the store and checks that its default collection exists and is unlocked.
Result<StoreEntry> open_store_entry(const StoreIdentity& identity);
// `on_candidate`, when given, runs once the store is found to hold an item under the
// record's service and username, before any item's secret is fetched: what the caller
// starts there overlaps the rest of the load. Not called when there is no such item.
Result<std::optional<SharedRecord>> load_shared_record(
    StoreEntry& entry, const std::function<void()>& on_candidate = {});
Result<> save_shared_record(StoreEntry& entry, std::string_view text);
Result<> delete_shared_record(StoreEntry& entry);

// ---------------------------------------------------------------------------
// Sign-in HTTP client and endpoints

enum class SigninNetError {
    Rejected, // 401 or 403
    Unreachable, // not built or sent, no reply in time, or any other status
    BadReply, // a 2xx whose body was unreadable, not JSON, or lacked what was needed
};

// Short name of the kind, for test output and codes ("rejected", "unreachable", "bad-reply").
const char* signin_net_error_name(SigninNetError error);

template <class T> using NetResult = tl::expected<T, SigninNetError>;

// Where a client sends its requests. Production: SIGNIN_BASE and the system trust
// store; tests point a client at the local stand-in with its own CA.
struct SigninServer {
    std::string base; // scheme, host and port; no trailing "/"
    std::string ca_file; // empty: the system trust store
};

// A blocking HTTPS client: connect time-out 4 s, whole request 8 s (redirects
// included), the sign-in User-Agent. Redirects are followed only within the
// server's origin: a request's body and token never go anywhere else, and a
// redirect elsewhere ends the request as a reply not followed (Unreachable).
// Requests of one client run one after another on the calling thread; a client is
// used by one operation and then dropped.
class SigninHttpClient {
public:
    explicit SigninHttpClient(SigninServer server);
    SigninHttpClient(SigninHttpClient&&) noexcept;
    SigninHttpClient& operator=(SigninHttpClient&&) noexcept;
    ~SigninHttpClient();

    const SigninServer& server() const;

    // Starts reading the trust anchors (the CA bundle, the costliest part of the first
    // request) on a worker thread, so that a request made later finds them ready. It
    // sends nothing; without it the first request reads them itself. Once per client.
    void prepare_tls();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    friend Impl& client_impl(SigninHttpClient&);
};

// The production client: SIGNIN_BASE with the system trust store.
SigninHttpClient signin_http_client();

// What redeeming a ticket gives. Not checked beyond a non-empty `user_id`: it must
// still pass make_shared_record before it is stored.
struct ClientSession {
    std::string user_id;
    std::string token;
    std::string refresh_token;
};

struct RefreshedSession {
    std::string token;
    std::string refresh_token;
};

// POST /api/sso/ticket with "authorization: Bearer {access_token}"; a ticket of at least 16 bytes.
NetResult<std::string> mint_ticket(SigninHttpClient& client, std::string_view access_token);
// POST /api/sso/client-session {"ticket":..}.
NetResult<ClientSession> redeem_ticket(SigninHttpClient& client, std::string_view ticket);
// POST /api/auth/refresh {"refreshToken":..}.
NetResult<RefreshedSession> refresh_session(SigninHttpClient& client, std::string_view refresh_token);
// POST /api/auth/logout {"everywhere":true,"refreshToken":..}; the outcome is ignored.
void logout_everywhere(SigninHttpClient& client, std::string_view refresh_token);

// ---------------------------------------------------------------------------
// Context

// What every shared sign-in operation is handed; built per operation, never shared
// between threads, dropped afterwards (which drops its client).
struct SigninContext {
    StoreIdentity store;
    std::string directory;
    std::chrono::nanoseconds lock_wait;
    SigninHttpClient client;
};

// The production context: signin_store_identity, `directory` (signin_dir when not
// given), a 3 s lock wait and signin_http_client.
SigninContext make_signin_context();
SigninContext make_signin_context(std::string directory);

// ---------------------------------------------------------------------------
// Hand-off address and safe next path

// A path on the same origin: scheme and host dropped, always starting with exactly one "/".
std::string safe_next_path(std::string_view text);
// Keeps the RFC 3986 unreserved bytes, writes every other byte as %XX (upper-case hex).
std::string percent_encode_component(std::string_view text);
// SIGNIN_BASE + "/api/sso/session?ticket=" + encoded ticket + "&next=" + encoded path.
std::string session_handoff_url(std::string_view ticket, std::string_view next);

// ---------------------------------------------------------------------------
// Sign-out everywhere

struct SignOutResult {
    enum class Kind {
        Done, // record gone, stamp raised
        Busy, // device lock not taken; nothing done
        NoVault, // the store could not be read, or the record could not be removed
    };
    Kind kind;
    bool had_record = false; // with Done: a valid record was there
};

// Under the device lock: logout_everywhere with the record's refresh token (when a
// valid record exists), delete the record's item, raise the sign-out stamp.
SignOutResult sign_out_everywhere(SigninContext& context);

} // namespace ovrel::shared_signin
