// The hand-off address and the safe next path.

#include "support.h"

namespace test {
namespace {

    // Checks the string functions that build the hand-off address, without any network.
    // safe_next_path reduces its input to a path with a single leading slash,
    // percent_encode_component escapes a value byte by byte, and session_handoff_url joins ticket
    // and path onto SIGNIN_BASE. The last test passes the first function's result to the URL
    // builder, as a caller would.
    TEST(SafeNextPath, KeepsOnlyAPathOnTheSameOrigin)
    {
        const std::vector<std::pair<std::string, std::string>> rows = {
            { "", "/" },
            { " \t\n\xE3\x80\x80", "/" },
            { "https://app.ovrel.io/app/packaging?standalone=1&sv=1.0.0.12",
                "/app/packaging?standalone=1&sv=1.0.0.12" },
            { "https://h", "/" },
            { "https://h?x=1", "/?x=1" },
            { "https://h#top", "/#top" },
            { "  /app/x \n", "/app/x" },
            { "app/x", "/x" },
            { "?a=1", "/?a=1" },
            { "//h/x", "/h/x" },
            { "///x", "/x" },
            { "//", "/" },
            { "/", "/" },
            { "/a?next=https://h/b", "/b" },
            { "abc", "/" },
            { "javascript://%0aalert(1)", "/" },
            { "https://h//evil.example/x", "/evil.example/x" },
            { "https://h/\xC3\xA9t\xC3\xA9", "/\xC3\xA9t\xC3\xA9" },
            // What a URL parser would still read as "//host".
            { "https://h/\\evil.example/x", "/evil.example/x" },
            { "https://h/\t/evil.example", "/evil.example" },
            { "https://h/\r\n\\/evil.example", "/evil.example" },
            { "?\\x", "/?\\x" },
            { "/a\\b", "/a\\b" },
        };
        for (const auto& [input, expected] : rows)
            EXPECT_EQ(ss::safe_next_path(input), expected) << testing::PrintToString(input);
    }

    TEST(PercentEncodeComponent, KeepsOnlyUnreservedBytes)
    {
        // Bytes are escaped, not characters: the two bytes C3 BC become %C3%BC, with upper-case
        // hex digits. The last row gives its length so that the NUL is kept and encoded.
        const std::vector<std::pair<std::string, std::string>> rows = {
            { "a b", "a%20b" },
            { "/app/packaging?standalone=1&sv=1.0.0.12", "%2Fapp%2Fpackaging%3Fstandalone%3D1%26sv%3D1.0.0.12" },
            { "\xC3\xBC", "%C3%BC" },
            { "A-z_0.9~", "A-z_0.9~" },
            { "", "" },
            { "+%#\n", "%2B%25%23%0A" },
            { std::string("\0\xff", 2), "%00%FF" },
        };
        for (const auto& [input, expected] : rows)
            EXPECT_EQ(ss::percent_encode_component(input), expected) << testing::PrintToString(input);
    }

    TEST(SessionHandoffUrl, CarriesTicketAndNextOnTheSigninBase)
    {
        // Pinned first, because the addresses expected below are written out in full.
        EXPECT_EQ(ss::SIGNIN_BASE, "https://app.ovrel.io");
        // An empty ticket is not refused: the key stays in the address with no value. The path's
        // slash is escaped as %2F.
        EXPECT_EQ(ss::session_handoff_url("", "/"), "https://app.ovrel.io/api/sso/session?ticket=&next=%2F");
        EXPECT_EQ(ss::session_handoff_url(
                      "tk-a+b/c", ss::safe_next_path("https://app.ovrel.io/app/packaging?standalone=1&sv=1.0.0.12")),
            "https://app.ovrel.io/api/sso/"
            "session?ticket=tk-a%2Bb%2Fc&next=%2Fapp%2Fpackaging%3Fstandalone%3D1%26sv%3D1.0.0.12");
        // A ticket cannot add query keys of its own.
        EXPECT_EQ(ss::session_handoff_url("x&next=//evil", "/"),
            "https://app.ovrel.io/api/sso/session?ticket=x%26next%3D%2F%2Fevil&next=%2F");
    }

} // namespace
} // namespace test
