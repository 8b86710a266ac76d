// The sign-in HTTP client (libcurl with OpenSSL) and the sign-in endpoints.
//
// Replies are untrusted: a reply is judged by its status first, a body is read
// only for 2xx and only up to a bound, and it must be exactly one JSON value with
// the members the endpoint needs. Nothing of a request or a reply is logged, and
// curl's verbose output is never switched on, so the bearer token stays inside
// the request.

#include "base/json.h"
#include "base/url.h"
#include "shared-signin/shared_signin.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace ovrel::shared_signin {

namespace {

    struct StoreFree {
        void operator()(X509_STORE* store) const { X509_STORE_free(store); }
    };
    using TrustStore = std::unique_ptr<X509_STORE, StoreFree>;

    // The trust anchors read off the calling thread: the worker owns `store` until it
    // is joined, the client's thread afterwards.
    struct TrustJob {
        std::thread worker;
        TrustStore store;
    };

} // namespace

struct SigninHttpClient::Impl {
    SigninServer server;
    CURL* curl = nullptr; // null when not even a default handle could be made: every request is Unreachable
    bool made = false;
    // The trust anchors of every request; null when they could not be read, and then
    // no request is sent. Read once, at the first request or by prepare_tls.
    TrustStore trust;
    bool trust_read = false;
    std::unique_ptr<TrustJob> trust_job;

    // The handle, made at the first request: an operation that sends nothing (no shared
    // record at start-up) pays for no TLS library set-up.
    CURL* handle();
    // The trust anchors, waiting for prepare_tls's worker when it runs.
    X509_STORE* trust_store();

    ~Impl()
    {
        // A prepared store nobody asked for: its worker still owns it until it ends.
        if (trust_job && trust_job->worker.joinable())
            trust_job->worker.join();
        if (curl)
            curl_easy_cleanup(curl);
    }
};

SigninHttpClient::Impl& client_impl(SigninHttpClient& client) { return *client.impl_; }

namespace {

    constexpr long connect_timeout_ms = 4000;
    constexpr long request_timeout_ms = 8000;
    constexpr long max_redirects = 10;
    // A sign-in reply is a few hundred bytes; a bigger body is not one.
    constexpr size_t body_limit = 1024 * 1024;
    constexpr const char* cipher_list = "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";
    constexpr const char* ticket_panel = "tirv-desktop";

    void global_init()
    {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    }

    // The CA file and directory libcurl would load for this server: its built-in
    // defaults, the file replaced by the server's own when it names one.
    struct TrustLocations {
        std::string file;
        std::string directory;
    };

    TrustLocations trust_locations(const SigninServer& server)
    {
        TrustLocations locations;
        global_init();
        if (CURL* probe = curl_easy_init()) {
            char* file = nullptr;
            char* directory = nullptr;
            if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &file) == CURLE_OK && file)
                locations.file = file;
            if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &directory) == CURLE_OK && directory)
                locations.directory = directory;
            curl_easy_cleanup(probe);
        }
        if (!server.ca_file.empty())
            locations.file = server.ca_file;
        return locations;
    }

    // Reading the system CA bundle is the costliest step of the first request (tens of
    // milliseconds), so the client reads it itself, where it can be done ahead of time
    // on another thread, and hands the result to each TLS context. The store is what
    // libcurl would build: the same file and directory, issuers from the store first,
    // and any certificate in it a trust anchor.
    TrustStore read_trust_store(const TrustLocations& locations)
    {
        TrustStore store(X509_STORE_new());
        if (!store)
            return nullptr;
        const char* file = locations.file.empty() ? nullptr : locations.file.c_str();
        const char* directory = locations.directory.empty() ? nullptr : locations.directory.c_str();
        // Nothing to trust verifies nobody: no request is sent.
        if ((!file && !directory) || !X509_STORE_load_locations(store.get(), file, directory))
            return nullptr;
        X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
        return store;
    }

    CURLcode install_trust_store(CURL*, void* ssl_ctx, void* store)
    {
        // The context takes its own reference.
        SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
        return CURLE_OK;
    }

    // What came back for one request.
    struct HttpReply {
        bool headers_complete = false; // a whole status line and header block arrived
        long status = 0; // of the last response (after redirects)
        bool transfer_ok = false; // curl finished without an error
        bool body_too_large = false;
        bool read_body = true;
        std::string body;
    };

    bool is_success(long status) { return status >= 200 && status <= 299; }
    bool is_redirect(long status) { return status >= 300 && status <= 399; }

    size_t on_header(char* data, size_t size, size_t count, void* user)
    {
        auto* reply = static_cast<HttpReply*>(user);
        std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
            // A new response (after a redirect or a 1xx): its own status and headers.
            reply->headers_complete = false;
            reply->status = 0;
            auto space = line.find(' ');
            if (space != std::string_view::npos) {
                long status = 0;
                size_t i = space + 1;
                for (int digits = 0; digits < 3 && i < line.size() && line[i] >= '0' && line[i] <= '9'; ++digits, ++i)
                    status = status * 10 + (line[i] - '0');
                reply->status = status;
            }
        } else if (line == "\r\n" || line == "\n") {
            reply->headers_complete = true;
        }
        return size * count;
    }

    size_t on_body(char* data, size_t size, size_t count, void* user)
    {
        auto* reply = static_cast<HttpReply*>(user);
        size_t n = size * count;
        if (is_redirect(reply->status))
            return n; // the body of a redirect being followed
        // Only a 2xx body is read; anything else is dropped unread.
        if (!reply->read_body || !is_success(reply->status))
            return 0;
        if (reply->body.size() + n > body_limit) {
            reply->body_too_large = true;
            return 0;
        }
        reply->body.append(data, n);
        return n;
    }

    // Whether `target` lies within the origin (scheme, host and port) of `base`.
    bool is_same_origin(std::string_view target, std::string_view base)
    {
        auto a = parse_url(target);
        auto b = parse_url(base);
        return a && b && a->origin() != "null" && a->origin() == b->origin();
    }

    // A header value with a control byte (other than tab) could split the request:
    // such a request is never built.
    bool is_header_safe(std::string_view value)
    {
        for (unsigned char c : value) {
            if ((c < 0x20 && c != '\t') || c == 0x7F)
                return false;
        }
        return true;
    }

    class HeaderList {
    public:
        ~HeaderList() { curl_slist_free_all(list_); }
        void add(const std::string& line) { list_ = curl_slist_append(list_, line.c_str()); }
        curl_slist* get() const { return list_; }

    private:
        curl_slist* list_ = nullptr;
    };

    void set_client_options(CURL* curl)
    {
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request_timeout_ms);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, SIGNIN_USER_AGENT);
        // Redirects are followed by post_json, which looks at each target first.
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(curl, CURLOPT_SSL_CIPHER_LIST, cipher_list);
    }

    HttpReply post_json(SigninHttpClient& client, std::string_view path, const Json& body,
        std::optional<std::string_view> bearer, bool read_body = true)
    {
        HttpReply reply;
        reply.read_body = read_body;
        auto& impl = client_impl(client);
        if (!impl.handle())
            return reply;
        if (bearer && !is_header_safe(*bearer))
            return reply; // nothing reaches the network
        X509_STORE* trust = impl.trust_store();
        if (!trust)
            return reply; // the trust anchors could not be read: nothing is sent

        CURL* curl = impl.curl;
        // Reset per request, keeping the handle's connections and TLS sessions.
        curl_easy_reset(curl);
        set_client_options(curl);
        // The client's own store replaces libcurl's reading of the same locations.
        curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, install_trust_store);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, trust);

        std::string url = impl.server.base + std::string(path);
        std::string text = json_compact(body);
        HeaderList headers;
        headers.add("content-type: application/json");
        headers.add("Expect:"); // no 100-continue round trip
        std::string authorization;
        if (bearer) {
            authorization = "authorization: Bearer " + std::string(*bearer);
            headers.add(authorization);
        }
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);

        // The body and the bearer token may go only to the sign-in server itself: a
        // 307 or 308 repeats the body wherever it points. A redirect is therefore
        // followed only within the server's origin; one anywhere else ends the
        // request with the 3xx itself, a reply that is not followed. The whole
        // request, redirects included, keeps one time-out.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(request_timeout_ms);
        for (long redirects = 0;; ++redirects) {
            auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break; // the last reply stays as it is: a redirect not followed
            reply = HttpReply {};
            reply.read_body = read_body;
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
            reply.transfer_ok = curl_easy_perform(curl) == CURLE_OK;
            if (!reply.transfer_ok || !reply.headers_complete || !is_redirect(reply.status)
                || redirects == max_redirects)
                break;
            char* target = nullptr;
            if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || !target
                || !is_same_origin(target, impl.server.base))
                break;
            url = target;
            // As curl does on its own: after a 301, 302 or 303 the POST becomes a GET
            // without a body; 307 and 308 repeat it.
            if (reply.status == 301 || reply.status == 302 || reply.status == 303)
                curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        }
        // Nothing of this request may stay in the handle once it returns.
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
        std::fill(authorization.begin(), authorization.end(), '\0');
        return reply;
    }

    NetResult<Json> read_json_reply(const HttpReply& reply)
    {
        if (!reply.headers_complete)
            return tl::unexpected(SigninNetError::Unreachable);
        if (reply.status == 401 || reply.status == 403)
            return tl::unexpected(SigninNetError::Rejected);
        if (!is_success(reply.status))
            return tl::unexpected(SigninNetError::Unreachable);
        // A 2xx whose body did not arrive whole (time-out, reset, too large) is a bad reply.
        if (!reply.transfer_ok || reply.body_too_large)
            return tl::unexpected(SigninNetError::BadReply);
        auto value = json_parse(reply.body);
        if (!value)
            return tl::unexpected(SigninNetError::BadReply);
        return std::move(*value);
    }

    // A member of an object; nothing for any other value.
    const Json* member(const Json& value, const char* name)
    {
        if (!value.is_object())
            return nullptr;
        auto it = value.find(name);
        return it == value.end() ? nullptr : &*it;
    }

    const std::string* string_member(const Json& value, const char* name)
    {
        const Json* found = member(value, name);
        if (!found || !found->is_string())
            return nullptr;
        return &found->get_ref<const std::string&>();
    }

} // namespace

const char* signin_net_error_name(SigninNetError error)
{
    switch (error) {
    case SigninNetError::Rejected:
        return "rejected";
    case SigninNetError::Unreachable:
        return "unreachable";
    case SigninNetError::BadReply:
        return "bad-reply";
    }
    return "unknown";
}

CURL* SigninHttpClient::Impl::handle()
{
    if (!made) {
        made = true;
        global_init();
        curl = curl_easy_init();
    }
    return curl;
}

X509_STORE* SigninHttpClient::Impl::trust_store()
{
    if (trust_job) {
        trust_job->worker.join();
        trust = std::move(trust_job->store);
        trust_job.reset();
        trust_read = true;
    }
    if (!trust_read) {
        trust_read = true;
        trust = read_trust_store(trust_locations(server));
    }
    return trust.get();
}

void SigninHttpClient::prepare_tls()
{
    if (impl_->trust_read || impl_->trust_job)
        return;
    auto job = std::make_unique<TrustJob>();
    TrustJob* raw = job.get();
    try {
        job->worker
            = std::thread([raw, server = impl_->server] { raw->store = read_trust_store(trust_locations(server)); });
    } catch (const std::system_error&) {
        return; // no thread: the first request reads the store itself
    }
    impl_->trust_job = std::move(job);
}

SigninHttpClient::SigninHttpClient(SigninServer server)
    : impl_(std::make_unique<Impl>())
{
    impl_->server = std::move(server);
}

SigninHttpClient::SigninHttpClient(SigninHttpClient&&) noexcept = default;
SigninHttpClient& SigninHttpClient::operator=(SigninHttpClient&&) noexcept = default;

SigninHttpClient::~SigninHttpClient() = default;

const SigninServer& SigninHttpClient::server() const { return impl_->server; }

SigninHttpClient signin_http_client() { return SigninHttpClient(SigninServer { SIGNIN_BASE, {} }); }

NetResult<std::string> mint_ticket(SigninHttpClient& client, std::string_view access_token)
{
    auto reply = post_json(client, "/api/sso/ticket", Json { { "panel", ticket_panel } }, access_token);
    auto value = read_json_reply(reply);
    if (!value)
        return tl::unexpected(value.error());
    const std::string* ticket = string_member(*value, "ticket");
    if (!ticket || ticket->size() < 16)
        return tl::unexpected(SigninNetError::BadReply);
    return *ticket;
}

NetResult<ClientSession> redeem_ticket(SigninHttpClient& client, std::string_view ticket)
{
    auto reply = post_json(client, "/api/sso/client-session", Json { { "ticket", std::string(ticket) } }, {});
    auto value = read_json_reply(reply);
    if (!value)
        return tl::unexpected(value.error());
    const Json* user = member(*value, "user");
    const std::string* id = user ? string_member(*user, "id") : nullptr;
    const std::string* token = string_member(*value, "token");
    const std::string* refresh = string_member(*value, "refreshToken");
    if (!id || id->empty() || !token || !refresh)
        return tl::unexpected(SigninNetError::BadReply);
    return ClientSession { *id, *token, *refresh };
}

NetResult<RefreshedSession> refresh_session(SigninHttpClient& client, std::string_view refresh_token)
{
    auto reply = post_json(client, "/api/auth/refresh", Json { { "refreshToken", std::string(refresh_token) } }, {});
    auto value = read_json_reply(reply);
    if (!value)
        return tl::unexpected(value.error());
    const std::string* token = string_member(*value, "token");
    const std::string* refresh = string_member(*value, "refreshToken");
    if (!token || !refresh)
        return tl::unexpected(SigninNetError::BadReply);
    return RefreshedSession { *token, *refresh };
}

void logout_everywhere(SigninHttpClient& client, std::string_view refresh_token)
{
    // The outcome does not matter: the local sign-out goes on whatever the server says.
    post_json(client, "/api/auth/logout",
        Json { { "everywhere", true }, { "refreshToken", std::string(refresh_token) } }, {}, false);
}

SigninContext make_signin_context(std::string directory)
{
    return SigninContext { signin_store_identity(), std::move(directory), SIGNIN_LOCK_WAIT, signin_http_client() };
}

SigninContext make_signin_context() { return make_signin_context(signin_dir()); }

} // namespace ovrel::shared_signin
