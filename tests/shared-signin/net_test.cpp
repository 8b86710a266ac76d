// The sign-in endpoints against the stand-in server over real HTTPS on loopback.

#include "base/json.h"
#include "support.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test {
namespace {

    using namespace std::chrono_literals;

    class SigninNet : public testing::Test {
    protected:
        StandIn standin;
    };

    // A loopback port with nobody listening.
    int closed_port()
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The address still has port 0, which makes the kernel pick a free port; getsockname then
        // reads back which one it chose. The socket is bound but never put into the listening
        // state, and closing it releases the port.
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        close(fd);
        // The kernel stores the port in network byte order, while callers print it into a URL as
        // an ordinary number.
        return ntohs(address.sin_port);
    }

    // Checks what the sign-in calls have in common. Paths, bodies and the authorization header
    // differ between endpoints and stay with the caller. header() gives an optional, so an absent
    // header fails the comparison like a wrong value does.
    void expect_signin_headers(const Json& request)
    {
        EXPECT_EQ(request["method"], "POST");
        EXPECT_EQ(header(request, "content-type"), "application/json");
        EXPECT_EQ(header(request, "user-agent"), "OvrelDesktop-Signin/0.1.0");
        EXPECT_EQ(header(request, "accept"), "*/*");
    }

    TEST_F(SigninNet, WholeSessionWithExactRequests)
    {
        Json login = standin.login("user-7");
        std::string access = login["token"];
        auto client = standin.client();

        // The calls form a chain in which each needs the result before it: the access token buys a
        // ticket, the ticket buys a session, the session's refresh token buys a new pair, and the
        // newest refresh token is what logout sends.
        auto ticket = ss::mint_ticket(client, access);
        ASSERT_TRUE(ticket.has_value()) << testing::PrintToString(ticket.error());
        auto session = ss::redeem_ticket(client, *ticket);
        ASSERT_TRUE(session.has_value());
        EXPECT_EQ(session->user_id, "user-7");
        auto refreshed = ss::refresh_session(client, session->refresh_token);
        ASSERT_TRUE(refreshed.has_value());
        EXPECT_NE(refreshed->refresh_token, session->refresh_token);
        ss::logout_everywhere(client, refreshed->refresh_token);

        // The log is taken before the rejected calls at the end of the test, so those do not
        // disturb the count or the indexes.
        auto requests = standin.requests();
        // A fatal check, because the lines below index the log up to entry 3.
        ASSERT_EQ(requests.size(), 4u);
        EXPECT_EQ(requests[0]["path"], "/api/sso/ticket");
        // Bodies are compared as raw text rather than as parsed JSON, which pins the member order
        // and the absence of white space too.
        EXPECT_EQ(requests[0]["body"], R"({"panel":"tirv-desktop"})");
        EXPECT_EQ(header(requests[0], "authorization"), "Bearer " + access);
        EXPECT_EQ(requests[1]["path"], "/api/sso/client-session");
        EXPECT_EQ(requests[1]["body"], R"({"ticket":")" + *ticket + R"("})");
        EXPECT_EQ(requests[2]["path"], "/api/auth/refresh");
        EXPECT_EQ(requests[2]["body"], R"({"refreshToken":")" + session->refresh_token + R"("})");
        EXPECT_EQ(requests[3]["path"], "/api/auth/logout");
        EXPECT_EQ(requests[3]["body"], R"({"everywhere":true,"refreshToken":")" + refreshed->refresh_token + R"("})");
        for (const auto& request : requests) {
            SCOPED_TRACE(request["path"].get<std::string>());
            expect_signin_headers(request);
            // The ticket request is the one that shows the access token in a header; the other
            // three carry their credential in the body and must not send the token along.
            if (request["path"] != "/api/sso/ticket") {
                EXPECT_FALSE(header(request, "authorization").has_value());
            }
        }

        // The server's own rules, as the flows rely on them: a ticket redeems once, a
        // refresh token rotates, and logout everywhere revokes the user's tokens.
        EXPECT_EQ(ss::redeem_ticket(client, *ticket).error(), ss::SigninNetError::Rejected);
        // This token was spent by the refresh above. The next one was the current token until the
        // logout, and the access token in the last check came from the same refresh, so the three
        // fail for different reasons but give the same error.
        EXPECT_EQ(ss::refresh_session(client, session->refresh_token).error(), ss::SigninNetError::Rejected);
        EXPECT_EQ(ss::refresh_session(client, refreshed->refresh_token).error(), ss::SigninNetError::Rejected);
        EXPECT_EQ(ss::mint_ticket(client, refreshed->token).error(), ss::SigninNetError::Rejected);
    }

    TEST_F(SigninNet, BodiesEscapeAsJsonWithoutReordering)
    {
        auto client = standin.client();
        std::string odd = "q\"b\\s/\xC3\xA9\x01";
        EXPECT_EQ(ss::redeem_ticket(client, odd).error(), ss::SigninNetError::Rejected);
        auto requests = standin.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["body"], "{\"ticket\":\"q\\\"b\\\\s/\xC3\xA9\\u0001\"}");
    }

    TEST_F(SigninNet, RepliesAreJudgedByStatusThenBody)
    {
        const std::string t16 = "0123456789abcdef";
        struct Row {
            const char* name;
            const char* endpoint; // the stand-in's switch name
            Json mode;
            std::optional<ss::SigninNetError> expected; // nothing: success
        };
        // Wraps a text as a 200 reply, so that such a row tests the judgement of the body alone.
        auto body = [](std::string text) { return Json { { "status", 200 }, { "body", std::move(text) } }; };
        // The status decides first: 401 and 403 mean Rejected, and the other statuses outside 2xx
        // here mean Unreachable. Only with a 2xx status does the body count, and a body that does
        // not fit is a BadReply; that is why 204, a success without content, lands there. A ticket
        // needs at least 16 bytes, so 15 fail and 16 pass, while a reply of 2 MiB is refused
        // although its JSON is well formed. Tokens in a session or refresh reply may be empty, but
        // the user id may not.
        const std::vector<Row> rows = {
            { "401", "ticket", 401, ss::SigninNetError::Rejected },
            { "403", "refresh", 403, ss::SigninNetError::Rejected },
            { "400", "ticket", 400, ss::SigninNetError::Unreachable },
            { "404", "client-session", 404, ss::SigninNetError::Unreachable },
            { "500", "refresh", 500, ss::SigninNetError::Unreachable },
            { "304", "ticket", 304, ss::SigninNetError::Unreachable },
            { "204", "ticket", 204, ss::SigninNetError::BadReply },
            { "empty 200", "refresh", "empty", ss::SigninNetError::BadReply },
            { "garbage 200", "client-session", "garbage", ss::SigninNetError::BadReply },
            { "array", "ticket", body("[\"" + t16 + "\"]"), ss::SigninNetError::BadReply },
            { "no ticket member", "ticket", body(R"({"tickets":")" + t16 + R"("})"), ss::SigninNetError::BadReply },
            { "ticket of 15 bytes", "ticket", body(R"({"ticket":"0123456789abcde"})"), ss::SigninNetError::BadReply },
            { "ticket of 16 bytes", "ticket", body(R"({"ticket":")" + t16 + R"("})"), std::nullopt },
            { "ticket a number", "ticket", body(R"({"ticket":1234567890123456789})"), ss::SigninNetError::BadReply },
            { "trailing data", "ticket", body(R"({"ticket":")" + t16 + R"("} {})"), ss::SigninNetError::BadReply },
            { "white space around", "ticket", body(" \n{\"ticket\":\"" + t16 + "\"}\r\n"), std::nullopt },
            { "201 with JSON", "ticket", Json { { "status", 201 }, { "body", R"({"ticket":")" + t16 + R"("})" } },
                std::nullopt },
            { "2 MiB body", "ticket", body(R"({"ticket":")" + std::string(2 << 20, 'a') + R"("})"),
                ss::SigninNetError::BadReply },
            { "user id empty", "client-session", body(R"({"user":{"id":""},"token":"a","refreshToken":"b"})"),
                ss::SigninNetError::BadReply },
            { "user not an object", "client-session", body(R"({"user":"u","token":"a","refreshToken":"b"})"),
                ss::SigninNetError::BadReply },
            { "no refreshToken", "client-session", body(R"({"user":{"id":"u"},"token":"a"})"),
                ss::SigninNetError::BadReply },
            { "session accepted as is", "client-session", body(R"({"user":{"id":"u"},"token":"","refreshToken":""})"),
                std::nullopt },
            { "empty refresh tokens accepted", "refresh", body(R"({"token":"","refreshToken":""})"), std::nullopt },
            { "refreshToken a number", "refresh", body(R"({"token":"a","refreshToken":5})"),
                ss::SigninNetError::BadReply },
            { "redirect to plain http", "refresh",
                Json { { "status", 307 },
                    { "headers", { { "Location", "http://127.0.0.1:" + std::to_string(standin.port()) + "/x" } } } },
                ss::SigninNetError::Unreachable },
        };
        // One client serves all the rows, so a broken reply in one row must not spoil the request
        // of the next.
        auto client = standin.client();
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            // Empties the request log; without it the count at the end of the loop would add up
            // over the rows.
            standin.reset();
            standin.set_mode(Json { { row.endpoint, row.mode } });
            // Stays empty on success, so a single comparison with the expected value covers both
            // outcomes, including a success where an error was due.
            std::optional<ss::SigninNetError> got;
            std::string endpoint = row.endpoint;
            if (endpoint == "ticket") {
                auto r = ss::mint_ticket(client, "at-anything");
                if (!r)
                    got = r.error();
                else
                    EXPECT_GE(r->size(), 16u);
            } else if (endpoint == "client-session") {
                auto r = ss::redeem_ticket(client, "tk-anything");
                if (!r)
                    got = r.error();
            } else {
                auto r = ss::refresh_session(client, "rt-anything");
                if (!r)
                    got = r.error();
            }
            EXPECT_EQ(got, row.expected);
            // Holds for failed rows as well. A silent retry would matter here, since tickets and
            // refresh tokens are good for one use.
            EXPECT_EQ(standin.requests().size(), 1u) << "one request per call, no retries";
        }
    }

    // Calls the endpoint behind the stand-in's switch `endpoint`; nothing on success.
    std::optional<ss::SigninNetError> call_endpoint(ss::SigninHttpClient& client, const std::string& endpoint)
    {
        // A generic lambda, because the three calls return results with different value types but
        // the same error type.
        auto error = [](const auto& result) -> std::optional<ss::SigninNetError> {
            if (result)
                return std::nullopt;
            return result.error();
        };
        if (endpoint == "ticket")
            return error(ss::mint_ticket(client, "at-secret-token"));
        if (endpoint == "client-session")
            return error(ss::redeem_ticket(client, "tk-secret-ticket"));
        if (endpoint == "refresh")
            return error(ss::refresh_session(client, "rt-secret-refresh-token"));
        ss::logout_everywhere(client, "rt-secret-refresh-token");
        return std::nullopt;
    }

    TEST_F(SigninNet, RedirectsStayOnTheSigninHost)
    {
        const std::string port = std::to_string(standin.port());
        const std::string here = "127.0.0.1:" + port;
        auto client = standin.client();
        auto redirect = [](long status, const std::string& location) {
            return Json { { "status", status }, { "headers", { { "Location", location } } } };
        };

        // Within the sign-in server's origin a redirect is followed as curl would:
        // 307 and 308 repeat the POST with its body, 303 turns it into a bare GET.
        struct Followed {
            long status;
            const char* method;
            std::string body;
            bool authorization;
        };
        for (const auto& row : std::vector<Followed> {
                 { 307, "POST", R"({"panel":"tirv-desktop"})", true },
                 { 308, "POST", R"({"panel":"tirv-desktop"})", true },
                 { 303, "GET", "", true },
             }) {
            SCOPED_TRACE(row.status);
            standin.reset();
            // The Location is a bare path, which resolves against the address of the request and
            // so stays within the origin.
            standin.set_mode(Json { { "ticket", redirect(row.status, "/__standin/echo") } });
            auto ticket = ss::mint_ticket(client, "at-secret-token");
            ASSERT_TRUE(ticket.has_value()) << testing::PrintToString(ticket.error());
            // The echo path answers with this fixed ticket, so the value shows that the result
            // came from the second request and not from the first.
            EXPECT_EQ(*ticket, "echo-ticket-0123456789");
            auto requests = standin.requests();
            ASSERT_EQ(requests.size(), 2u);
            EXPECT_EQ(requests[1]["path"], "/__standin/echo");
            EXPECT_EQ(header(requests[1], "host"), here);
            EXPECT_EQ(requests[1]["method"], row.method);
            // For 303 the expected body is empty: the GET drops the payload but, staying on the
            // same origin, keeps the authorization header.
            EXPECT_EQ(requests[1]["body"], row.body);
            EXPECT_EQ(header(requests[1], "authorization").has_value(), row.authorization);
        }

        // Anywhere else, the request ends with the redirect: the other host (the same
        // stand-in by another name) receives nothing, neither a body nor a token.
        struct Elsewhere {
            const char* endpoint;
            long status;
            std::string location;
        };
        const std::string elsewhere = "https://localhost:" + port + "/__standin/echo";
        std::vector<Elsewhere> rows;
        // 307 and 308 ask for the POST to be repeated with its body, so following them would hand
        // the credential to the other host. Four endpoints with two statuses give eight rows, and
        // the 302 below makes nine.
        for (const char* endpoint : { "ticket", "client-session", "refresh", "logout" })
            for (long status : { 307L, 308L })
                rows.push_back({ endpoint, status, elsewhere });
        rows.push_back({ "ticket", 302, elsewhere });
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.endpoint) + " " + std::to_string(row.status) + " to " + row.location);
            standin.reset();
            standin.set_mode(Json { { row.endpoint, redirect(row.status, row.location) } });
            auto got = call_endpoint(client, row.endpoint);
            // Logout has no result to compare, so for it the log checks below carry the whole
            // test.
            if (std::string(row.endpoint) != "logout") {
                EXPECT_EQ(got, ss::SigninNetError::Unreachable);
            }
            auto requests = standin.requests();
            EXPECT_EQ(requests.size(), 1u) << "the redirect was followed";
            // If the count is wrong, this names the request that went to the other host and prints
            // the body it carried.
            for (const auto& request : requests)
                EXPECT_EQ(header(request, "host"), here) << request["body"];
        }
    }

    TEST_F(SigninNet, ControlBytesInTheTokenNeverReachTheNetwork)
    {
        standin.login("u"); // the stand-in has an access token; ours are not it
        auto client = standin.client();
        // The tokens hold a line feed, a carriage return, a NUL, a DEL and an escape byte. In a
        // header a line break would end the line and let the rest of the token pass as a header of
        // its own. The NUL case gives its length of 5 explicitly, because a string built from the
        // bare literal would stop at the NUL.
        for (const std::string& token :
            std::vector<std::string> { "at-a\nb", "at-a\rb", std::string("at-\0b", 5), "at-\x7f", "at-\x1b[0m" }) {
            SCOPED_TRACE(testing::PrintToString(token));
            EXPECT_EQ(ss::mint_ticket(client, token).error(), ss::SigninNetError::Unreachable);
        }
        // Unreachable is also what a network failure gives, so the empty log is what proves that
        // the tokens were stopped before sending.
        EXPECT_TRUE(standin.requests().empty());
        // A tab and a leading blank are allowed and go out exactly as given.
        EXPECT_EQ(ss::mint_ticket(client, " at-a\tb").error(), ss::SigninNetError::Rejected);
        auto requests = standin.requests();
        ASSERT_EQ(requests.size(), 1u);
        // Two blanks follow "Bearer": the separator and the token's own first character. Rejected
        // above means that the request arrived and the server refused the token.
        EXPECT_EQ(header(requests[0], "authorization"), "Bearer  at-a\tb");
    }

    TEST_F(SigninNet, UntrustedOrAbsentServerIsUnreachable)
    {
        // The system trust store does not know the stand-in's test CA.
        ss::SigninHttpClient system_trust(ss::SigninServer { standin.base(), {} });
        EXPECT_EQ(ss::refresh_session(system_trust, "rt-x").error(), ss::SigninNetError::Unreachable);
        // Plain http is never spoken.
        ss::SigninHttpClient plain(ss::SigninServer { "http://127.0.0.1:" + std::to_string(standin.port()), {} });
        EXPECT_EQ(ss::refresh_session(plain, "rt-x").error(), ss::SigninNetError::Unreachable);
        ss::SigninHttpClient nobody(ss::SigninServer { "https://127.0.0.1:" + std::to_string(closed_port()), {} });
        EXPECT_EQ(ss::redeem_ticket(nobody, "tk-x").error(), ss::SigninNetError::Unreachable);
        ss::logout_everywhere(nobody, "rt-x"); // never fails
        EXPECT_TRUE(standin.requests().empty());

        // Only the settings are inspected and no call is made, so the test sends nothing to the
        // real server. An empty CA file here means the system trust store.
        ss::SigninHttpClient production = ss::signin_http_client();
        EXPECT_EQ(production.server().base, "https://app.ovrel.io");
        EXPECT_TRUE(production.server().ca_file.empty());
    }

    TEST_F(SigninNet, TrustAnchorsReadAheadOrAtTheFirstRequest)
    {
        // The trust anchors decide alike whether the client read them ahead on a worker
        // (prepare_tls) or at its first request.
        std::string missing = testing::TempDir() + "/no-such-ca.pem";
        struct Row {
            const char* name;
            std::string ca_file;
            bool prepare;
            bool trusted;
        } rows[] = {
            { "stand-in CA, read at the first request", standin.ca_file(), false, true },
            { "stand-in CA, read ahead", standin.ca_file(), true, true },
            { "system trust store, read ahead", {}, true, false },
            { "missing CA file, read at the first request", missing, false, false },
            { "missing CA file, read ahead", missing, true, false },
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            standin.reset();
            std::string refresh = standin.login("user-4")["refreshToken"];
            // A new client for each row, since anchors that one client has read must not carry
            // over to a row with another CA file.
            ss::SigninHttpClient client(ss::SigninServer { standin.base(), row.ca_file });
            if (row.prepare) {
                client.prepare_tls();
                client.prepare_tls(); // a second call changes nothing
            }
            auto refreshed = ss::refresh_session(client, refresh);
            if (!row.trusted) {
                EXPECT_EQ(refreshed.error(), ss::SigninNetError::Unreachable);
                // Nothing reached the server, and the next request is refused too.
                EXPECT_EQ(ss::mint_ticket(client, "at-x").error(), ss::SigninNetError::Unreachable);
                EXPECT_TRUE(standin.requests().empty());
                continue;
            }
            ASSERT_TRUE(refreshed.has_value()) << ss::signin_net_error_name(refreshed.error());
            // The second request uses the same anchors (and the same connection).
            EXPECT_TRUE(ss::mint_ticket(client, refreshed->token).has_value());
            // Refresh and mint make two; the login and the prepare_tls calls add nothing to the
            // log.
            EXPECT_EQ(standin.requests().size(), 2u);
        }
        // Read ahead and never used: dropping the client waits for its worker.
        ss::SigninHttpClient unused(ss::SigninServer { standin.base(), standin.ca_file() });
        unused.prepare_tls();
    }

    // The slow cases, each its own test so that they run side by side.

    TEST_F(SigninNet, SilentServerTimesOutAsUnreachable)
    {
        standin.set_mode(Json { { "refresh", "silent" } });
        auto client = standin.client();
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ss::refresh_session(client, "rt-x").error(), ss::SigninNetError::Unreachable);
        auto waited = std::chrono::steady_clock::now() - start;
        // The time-out is 8 s. The lower bound leaves 100 ms for timer slack, and the upper bound
        // leaves 2 s for a busy machine.
        EXPECT_GE(waited, 7900ms) << "gave up before the whole-request time-out";
        EXPECT_LT(waited, 10s) << "waited past the whole-request time-out of 8 s";
        // Rules out a failure to connect: the time went by waiting for the reply.
        EXPECT_EQ(standin.requests().size(), 1u) << "the request did arrive";
    }

    TEST_F(SigninNet, BodyThatNeverEndsIsABadReply)
    {
        standin.set_mode(Json { { "ticket", "slow" } });
        auto client = standin.client();
        // Compare the silent server, which gives Unreachable: there no status came, while here the
        // reply has begun and it is the body that cannot be used.
        EXPECT_EQ(ss::mint_ticket(client, "at-x").error(), ss::SigninNetError::BadReply);
    }

    TEST_F(SigninNet, ServerThatNeverShakesHandsIsUnreachable)
    {
        ss::SigninHttpClient tarpit(
            ss::SigninServer { "https://127.0.0.1:" + std::to_string(standin.tarpit_port()), standin.ca_file() });
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ss::mint_ticket(tarpit, "at-x").error(), ss::SigninNetError::Unreachable);
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, 3900ms) << "gave up before the connect time-out";
        // The bound of 6 s also lies below the 8 s allowed for a whole request, so the test can
        // tell which of the two time-outs ended the call.
        EXPECT_LT(waited, 6s) << "waited past the connect time-out of 4 s";
    }

    TEST_F(SigninNet, SlowButTimelyReplyIsAccepted)
    {
        Json login = standin.login("u");
        // 1.5 s is far inside the 8 s limit, so a delay alone must not turn a good reply into an
        // error.
        standin.set_mode(Json { { "refresh", { { "delay_ms", 1500 } } } });
        auto client = standin.client();
        auto refreshed = ss::refresh_session(client, login["refreshToken"].get<std::string>());
        EXPECT_TRUE(refreshed.has_value());
    }

} // namespace
} // namespace test
