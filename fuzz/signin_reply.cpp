// The sign-in reply readers, on any reply of the sign-in server: the fuzzed input
// becomes the reply of a real HTTPS server on loopback (its own thread, a throwaway
// certificate), and mint_ticket, redeem_ticket or refresh_session reads it through
// the real client, curl and read_json_reply included.
//
// Input: byte 0 chooses the endpoint (low two bits), whether a non-2xx reply has a
// body (bit 3) and an oversized body (bits 2 and 4 to 7 all set);
// byte 1 the status; byte 2 the length of the request argument (the access token,
// ticket or refresh token) that follows; the rest is the reply body.
//
// Properties: the error kind follows the status and the body as the endpoint rules
// say (401/403 rejected, other non-2xx unreachable, a 2xx without the members the
// endpoint needs a bad reply), a success carries exactly the reply's members, and
// the request has the endpoint's path, headers and compact JSON body; an access
// token that cannot be a header value reaches nothing.

#include <arpa/inet.h>
#include <csignal>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/json.h"
#include "check.h"
#include "shared-signin/shared_signin.h"

using ovrel::Json;
using ovrel::fuzz::shown;
namespace ss = ovrel::shared_signin;

namespace {

struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;
};

// What the server answers next and what it saw; guarded by `mutex`.
std::mutex mutex;
std::string next_response;
std::vector<Request> seen;

SSL_CTX* server_context = nullptr;
int listener = -1;
std::string ca_file;
ss::SigninHttpClient* client = nullptr;

[[noreturn]] void setup_failed(const char* what)
{
    std::fprintf(stderr, "signin_reply set-up failed: %s\n", what);
    ERR_print_errors_fp(stderr);
    std::abort();
}

// A P-256 key and a self-signed certificate for 127.0.0.1, written as the client's CA file.
void make_certificate()
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (!key || !cert)
        setup_failed("key");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] :
        { std::pair { NID_subject_alt_name, "IP:127.0.0.1" }, std::pair { NID_basic_constraints, "critical,CA:TRUE" },
            std::pair { NID_key_usage, "critical,digitalSignature,keyCertSign" } }) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        if (!ext || !X509_add_ext(cert, ext, -1))
            setup_failed("extension");
        X509_EXTENSION_free(ext);
    }
    if (!X509_sign(cert, key, EVP_sha256()))
        setup_failed("sign");

    server_context = SSL_CTX_new(TLS_server_method());
    if (!server_context || SSL_CTX_use_certificate(server_context, cert) != 1
        || SSL_CTX_use_PrivateKey(server_context, key) != 1)
        setup_failed("server context");

    const char* base = getenv("XDG_RUNTIME_DIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/ovrel-fuzz-ca.XXXXXX";
    int fd = mkstemp(pattern.data());
    FILE* file = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!file || PEM_write_X509(file, cert) != 1)
        setup_failed("CA file");
    fclose(file);
    ca_file = pattern;
    X509_free(cert);
    EVP_PKEY_free(key);
}

uint16_t listen_on_loopback()
{
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        setup_failed("listen");
    return ntohs(address.sin_port);
}

std::string lower(std::string text)
{
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Reads one request from the connection; false when it closed or broke.
bool read_request(SSL* ssl, std::string& buffer, Request& request)
{
    char chunk[16384];
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        buffer.append(chunk, size_t(n));
    }
    std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t space = first.find(' ');
    size_t second = first.find(' ', space + 1);
    request.method = first.substr(0, space);
    request.path = first.substr(space + 1, second - space - 1);
    size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
    while (at < head.size()) {
        size_t next = head.find("\r\n", at);
        std::string line = head.substr(at, next == std::string::npos ? std::string::npos : next - at);
        at = next == std::string::npos ? head.size() : next + 2;
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string value = line.substr(colon + 1);
        // Optional white space around the value is not part of it.
        size_t first_char = value.find_first_not_of(" \t");
        size_t last_char = value.find_last_not_of(" \t");
        value = first_char == std::string::npos ? "" : value.substr(first_char, last_char - first_char + 1);
        request.headers[lower(line.substr(0, colon))] = value;
    }
    size_t content_length = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end())
        content_length = std::stoul(it->second);
    while (buffer.size() < content_length) {
        int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        buffer.append(chunk, size_t(n));
    }
    request.body = buffer.substr(0, content_length);
    buffer.erase(0, content_length);
    return true;
}

void serve()
{
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Small TLS records (session tickets, replies) go out at once, not after a delayed ACK.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SSL* ssl = SSL_new(server_context);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::string buffer;
            Request request;
            while (read_request(ssl, buffer, request)) {
                std::string response;
                {
                    std::lock_guard lock(mutex);
                    seen.push_back(request);
                    response = next_response;
                }
                if (SSL_write(ssl, response.data(), int(response.size())) <= 0)
                    break;
#ifdef OVREL_FUZZ_REPLY_HEAD
                // A fuzzed head may announce more than comes: the connection's end says so.
                break;
#endif
                request = Request();
            }
        }
        SSL_free(ssl);
        close(fd);
    }
}

#ifndef OVREL_FUZZ_REPLY_HEAD
const int statuses[] = { 200, 201, 204, 299, 302, 400, 401, 403, 404, 500, 503 };
constexpr size_t body_limit = 1024 * 1024;

std::string response_for(int status, const std::string& body)
{
    std::string head = "HTTP/1.1 " + std::to_string(status) + " Reply\r\n";
    if (status == 204)
        return head + "Content-Length: 0\r\n\r\n";
    return head + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"
        + body;
}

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
    return found && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

const char* kind(ss::SigninNetError error) { return ss::signin_net_error_name(error); }

#endif

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A client that gives up on a reply closes the connection under the server's write.
    std::signal(SIGPIPE, SIG_IGN);
    make_certificate();
    uint16_t port = listen_on_loopback();
    std::thread(serve).detach();
    client = new ss::SigninHttpClient(ss::SigninServer { "https://127.0.0.1:" + std::to_string(port), ca_file });
    return 0;
}

#ifdef OVREL_FUZZ_REPLY_HEAD
// The status line and headers of a reply, with a good body after them. Byte 0 chooses
// the endpoint (low two bits); the rest is the head, ended by an empty line if it has
// none. Properties: every call ends; a success carries exactly the body's members;
// `Rejected` only for a head that says 401 or 403; the request is sent (and a
// redirect to the same server followed) at most 11 times.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int endpoint = data[0] & 3;
    if (endpoint == 3)
        return 0;
    std::string head(ovrel::fuzz::as_text(data + 1, size - 1));
    if (head.find("\r\n\r\n") == std::string::npos)
        head += "\r\n\r\n";
    const std::string body = endpoint == 0 ? R"({"ticket":"tk-0123456789abcdef"})"
        : endpoint == 1                    ? R"({"user":{"id":"u1"},"token":"at-1","refreshToken":"rt-1"})"
                                           : R"({"token":"at-2","refreshToken":"rt-2"})";
    {
        std::lock_guard lock(mutex);
        next_response = head + body;
        seen.clear();
    }
    std::string context = "head " + shown(head.substr(0, 200));
    bool may_reject = head.find("401") != std::string::npos || head.find("403") != std::string::npos;
    std::optional<ss::SigninNetError> error;
    if (endpoint == 0) {
        auto ticket = ss::mint_ticket(*client, "at-fuzz");
        FUZZ_CHECK(!ticket || *ticket == "tk-0123456789abcdef", context);
        if (!ticket)
            error = ticket.error();
    } else if (endpoint == 1) {
        auto session = ss::redeem_ticket(*client, "tk-fuzz");
        FUZZ_CHECK(
            !session || (session->user_id == "u1" && session->token == "at-1" && session->refresh_token == "rt-1"),
            context);
        if (!session)
            error = session.error();
    } else {
        auto refreshed = ss::refresh_session(*client, "rt-fuzz");
        FUZZ_CHECK(!refreshed || (refreshed->token == "at-2" && refreshed->refresh_token == "rt-2"), context);
        if (!refreshed)
            error = refreshed.error();
    }
    FUZZ_CHECK(!error || *error != ss::SigninNetError::Rejected || may_reject, context + "\nrejected");
    std::lock_guard lock(mutex);
    // A redirect to the same server is followed (a few times at most).
    FUZZ_CHECK(!seen.empty() && seen.size() <= 11, context + "\nrequests seen: " + std::to_string(seen.size()));
    return 0;
}
#else
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const int endpoint = data[0] & 3;
    if (endpoint == 3)
        return 0;
    // Sending a body past the client's limit takes milliseconds: only a few inputs do.
    const bool oversized = (data[0] & 0xf4) == 0xf4;
    // A client drops the body of a non-2xx reply unread by closing the connection, and a
    // new TLS connection per input is slow: only some inputs send such a body.
    const bool body_on_failure = data[0] & 8;
    const int status = statuses[data[1] % std::size(statuses)];
    std::string_view rest = ovrel::fuzz::as_text(data + 3, size - 3);
    const std::string argument(rest.substr(0, std::min<size_t>(data[2], rest.size())));
    std::string body(rest.substr(argument.size()));
    if (!body_on_failure && (status < 200 || status > 299))
        body.clear();
    if (oversized && !body.empty()) {
        while (body.size() <= body_limit)
            body += body;
    }

    {
        std::lock_guard lock(mutex);
        next_response = response_for(status, body);
        seen.clear();
    }

    const char* path = endpoint == 0 ? "/api/sso/ticket"
        : endpoint == 1              ? "/api/sso/client-session"
                                     : "/api/auth/refresh";
    std::string context = std::string(path) + " argument " + shown(argument) + ", status " + std::to_string(status)
        + ", body of " + std::to_string(body.size()) + " bytes: " + shown(body.substr(0, 120));

    // What the answer must be, by the endpoint rules.
    std::optional<ss::SigninNetError> expected_error;
    std::optional<Json> reply;
    bool header_safe = true;
    for (unsigned char c : argument)
        header_safe = header_safe && !((c < 0x20 && c != '\t') || c == 0x7f);
    if (endpoint == 0 && !header_safe)
        expected_error = ss::SigninNetError::Unreachable;
    else if (status == 401 || status == 403)
        expected_error = ss::SigninNetError::Rejected;
    else if (status < 200 || status > 299)
        expected_error = ss::SigninNetError::Unreachable;
    else if (status == 204 || body.size() > body_limit)
        expected_error = ss::SigninNetError::BadReply;
    else if (auto parsed = ovrel::json_parse(body); !parsed)
        expected_error = ss::SigninNetError::BadReply;
    else
        reply = std::move(*parsed);

    Json request_body;
    if (endpoint == 0) {
        auto ticket = ss::mint_ticket(*client, argument);
        const std::string* expected = reply ? string_member(*reply, "ticket") : nullptr;
        if (reply && (!expected || expected->size() < 16))
            expected_error = ss::SigninNetError::BadReply;
        if (expected_error)
            FUZZ_CHECK(!ticket && ticket.error() == *expected_error,
                context + "\nexpected " + kind(*expected_error) + ", got "
                    + (ticket ? "a ticket" : kind(ticket.error())));
        else
            FUZZ_CHECK(
                ticket && *ticket == *expected, context + "\ngot " + (ticket ? shown(*ticket) : kind(ticket.error())));
        request_body = Json { { "panel", "tirv-desktop" } };
    } else if (endpoint == 1) {
        auto session = ss::redeem_ticket(*client, argument);
        const Json* user = reply ? member(*reply, "user") : nullptr;
        const std::string* id = user ? string_member(*user, "id") : nullptr;
        const std::string* token = reply ? string_member(*reply, "token") : nullptr;
        const std::string* refresh = reply ? string_member(*reply, "refreshToken") : nullptr;
        if (reply && (!id || id->empty() || !token || !refresh))
            expected_error = ss::SigninNetError::BadReply;
        if (expected_error)
            FUZZ_CHECK(!session && session.error() == *expected_error,
                context + "\nexpected " + kind(*expected_error) + ", got "
                    + (session ? "a session" : kind(session.error())));
        else
            FUZZ_CHECK(
                session && session->user_id == *id && session->token == *token && session->refresh_token == *refresh,
                context + "\ngot " + (session ? "another session" : kind(session.error())));
        request_body = Json { { "ticket", argument } };
    } else {
        auto refreshed = ss::refresh_session(*client, argument);
        const std::string* token = reply ? string_member(*reply, "token") : nullptr;
        const std::string* refresh = reply ? string_member(*reply, "refreshToken") : nullptr;
        if (reply && (!token || !refresh))
            expected_error = ss::SigninNetError::BadReply;
        if (expected_error)
            FUZZ_CHECK(!refreshed && refreshed.error() == *expected_error,
                context + "\nexpected " + kind(*expected_error) + ", got "
                    + (refreshed ? "a session" : kind(refreshed.error())));
        else
            FUZZ_CHECK(refreshed && refreshed->token == *token && refreshed->refresh_token == *refresh,
                context + "\ngot " + (refreshed ? "another session" : kind(refreshed.error())));
        request_body = Json { { "refreshToken", argument } };
    }

    // The request as the server saw it.
    std::vector<Request> requests;
    {
        std::lock_guard lock(mutex);
        requests = seen;
    }
    if (endpoint == 0 && !header_safe) {
        FUZZ_CHECK(requests.empty(), context + "\nan unsafe token reached the server");
        return 0;
    }
    FUZZ_CHECK(requests.size() == 1, context + "\nrequests seen: " + std::to_string(requests.size()));
    const Request& request = requests[0];
    FUZZ_CHECK(
        request.method == "POST" && request.path == path, context + "\nrequest " + request.method + " " + request.path);
    auto header = [&](const char* name) -> std::optional<std::string> {
        auto it = request.headers.find(name);
        return it == request.headers.end() ? std::nullopt : std::optional(it->second);
    };
    FUZZ_CHECK(header("content-type") == "application/json", context);
    FUZZ_CHECK(header("user-agent") == ss::SIGNIN_USER_AGENT, context);
    if (endpoint == 0) {
        // White space at the end of the token is not part of the header value.
        std::string bearer = "Bearer " + argument;
        while (!bearer.empty() && (bearer.back() == ' ' || bearer.back() == '\t'))
            bearer.pop_back();
        FUZZ_CHECK(header("authorization") == bearer,
            context + "\nauthorization: " + shown(header("authorization").value_or("<none>")));
    } else {
        FUZZ_CHECK(!header("authorization"), context);
    }
    FUZZ_CHECK(request.body == ovrel::json_compact(request_body), context + "\nrequest body: " + shown(request.body));
    return 0;
}
#endif
