#include "base/url.h"

#include <gtest/gtest.h>

namespace ovrel {
namespace {

    struct Href {
        const char* input;
        const char* href;
    };

    // Expected values are the WHATWG URL Standard's results for these inputs.
    const Href parsed_cases[] = {
        // Scheme and host case, default and explicit ports.
        { "HTTPS://APP.OVREL.IO/X", "https://app.ovrel.io/X" },
        { "https://app.ovrel.io:443/", "https://app.ovrel.io/" },
        { "https://app.ovrel.io:8443/", "https://app.ovrel.io:8443/" },
        { "http://app.ovrel.io:80/", "http://app.ovrel.io/" },
        { "http://h:0080/", "http://h/" },
        { "http://h:443/", "http://h:443/" },
        { "ws://h:80/", "ws://h/" },
        { "wss://h:443/", "wss://h/" },
        { "ftp://h:21/", "ftp://h/" },
        { "http://h:/", "http://h/" },
        { "foo://h:1/a", "foo://h:1/a" },
        { "http://app.ovrel.io", "http://app.ovrel.io/" },
        // Leading/trailing C0 controls and spaces; tab, LF and CR anywhere.
        { "  https://app.ovrel.io/  ", "https://app.ovrel.io/" },
        { "\x01\x1f https://h/x \x1f", "https://h/x" },
        { "ht\ntp://h/a\tb\r", "http://h/ab" },
        // User info.
        { "https://user:pa ss@app.ovrel.io/", "https://user:pa%20ss@app.ovrel.io/" },
        { "https://a@b@h/", "https://a%40b@h/" },
        { "https://u:p:q@h/", "https://u:p%3Aq@h/" },
        { "https://u@h/", "https://u@h/" },
        { "https://:@h/", "https://h/" },
        // Special schemes: missing or backslash slashes.
        { "http:app.ovrel.io/x", "http://app.ovrel.io/x" },
        { "http:\\\\h\\a\\b", "http://h/a/b" },
        // Hosts: percent-decoding and IDNA (nontransitional: "ß" stays).
        { "https://%41pp.ovrel.io", "https://app.ovrel.io/" },
        { "https://b\u00FCcher.example/", "https://xn--bcher-kva.example/" },
        { "https://B\u00DCCHER.example/", "https://xn--bcher-kva.example/" },
        { "https://xn--bcher-kva.example/", "https://xn--bcher-kva.example/" },
        { "https://fa\u00DF.de/", "https://xn--fa-hia.de/" },
        { "https://\uFF21\uFF30\uFF30.ovrel.io/", "https://app.ovrel.io/" },
        { "http://a..b/", "http://a..b/" },
        // CheckHyphens is off: hyphens at label ends survive IDNA.
        { "https://b\u00FCcher-.example/", "https://xn--bcher--3ya.example/" },
        { "https://-b\u00FCcher.example/", "https://xn---bcher-4ya.example/" },
        { "https://\u0645\u062B\u0627\u0644.\u0627\u06CC\u0631\u0627\u0646/", "https://xn--mgbh0fb.xn--mgba3a4f16a/" },
        // IPv4 number forms.
        { "http://0x7f.1/", "http://127.0.0.1/" },
        { "http://127.1/", "http://127.0.0.1/" },
        { "http://0177.0.0.1/", "http://127.0.0.1/" },
        { "http://2130706433/", "http://127.0.0.1/" },
        { "http://4294967295/", "http://255.255.255.255/" },
        { "http://1.2.3.4./", "http://1.2.3.4/" },
        { "http://0x/", "http://0.0.0.0/" },
        // IPv6 and its compression rule.
        { "http://[::1]:80/", "http://[::1]/" },
        { "http://[0:0:0:0:0:0:0:1]/", "http://[::1]/" },
        { "http://[1:0::]/", "http://[1::]/" },
        { "http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/" },
        { "http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/" },
        { "http://[1:2:3:4:5:6:0:8]/", "http://[1:2:3:4:5:6:0:8]/" },
        { "http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/" },
        { "foo://[::1]/", "foo://[::1]/" },
        // Paths: dot segments, backslashes, percent-encoding.
        { "https://h/a/./b/../c", "https://h/a/c" },
        { "https://h/a/%2e/b/%2E%2e/c", "https://h/a/c" },
        { "https://h/a/.%2E", "https://h/" },
        { "https://h/a/.", "https://h/a/" },
        { "https://h/../../x", "https://h/x" },
        { "https://h\\a\\b", "https://h/a/b" },
        { "foo://h/a\\b/../c", "foo://h/c" },
        { "https://h/a b\"<>`{}", "https://h/a%20b%22%3C%3E%60%7B%7D" },
        { "https://h/\u00FC", "https://h/%C3%BC" },
        { "https://h/%zz%41", "https://h/%zz%41" },
        // Query and fragment.
        { "https://h?x", "https://h/?x" },
        { "https://h#f", "https://h/#f" },
        { "https://h/?a b", "https://h/?a%20b" },
        { "https://h/?'\"", "https://h/?%27%22" },
        { "foo://h/?'", "foo://h/?'" },
        { "https://h/?\u00FC#\u00FC", "https://h/?%C3%BC#%C3%BC" },
        { "https://h/#a b`", "https://h/#a%20b%60" },
        { "https://h/#x#y?z", "https://h/#x#y?z" },
        { "https://h/?#", "https://h/?#" },
        // Non-special schemes: authority, empty host, paths and opaque paths.
        { "Foo+Bar-1.x://h/A", "foo+bar-1.x://h/A" },
        { "foo://", "foo://" },
        { "foo:/a/../b", "foo:/b" },
        { "foo:/.//p", "foo:/.//p" },
        { "mailto:x@y", "mailto:x@y" },
        { "about:blank", "about:blank" },
        { "data:text/html,hi", "data:text/html,hi" },
        { "data:text/html,a b", "data:text/html,a b" },
        { "javascript:alert(1)", "javascript:alert(1)" },
        // file.
        { "file:///tmp/a b", "file:///tmp/a%20b" },
        { "file://localhost/etc", "file:///etc" },
        { "file://host/x", "file://host/x" },
        { "file:/x", "file:///x" },
        { "file:x", "file:///x" },
        { "file://C:/x/../..", "file:///C:/" },
        { "file:///C|/x", "file:///C:/x" },
    };

    TEST(Url, ParsesAndSerialisesLikeTheStandard)
    {
        for (const auto& c : parsed_cases) {
            SCOPED_TRACE(c.input);
            auto url = parse_url(c.input);
            ASSERT_TRUE(url) << url.error().message;
            EXPECT_EQ(url->serialize(), c.href);
            // The href parses back to itself.
            auto again = parse_url(url->serialize());
            ASSERT_TRUE(again) << again.error().message;
            EXPECT_EQ(again->serialize(), c.href);
        }
    }

    TEST(Url, RejectsInvalidInput)
    {
        const char* cases[] = {
            "",
            "   ",
            "/app/x",
            "app/x",
            "1http://h/",
            "://h",
            "https://",
            "https:///",
            "https://u@/",
            "http://:80/",
            "foo://u@",
            "foo://:1/",
            // Forbidden host code points, also when percent-encoded.
            "https://a<b/",
            "https://a b/",
            "https://a^b/",
            "https://a|b/",
            "https://a%20b/",
            "https://a%25b/",
            "https://a%2Fb/",
            "https://\uFF05/",
            "foo://a<b/",
            "foo://a b/",
            // Ports.
            "https://h:65536/",
            "https://h:99999999999/",
            "https://h:8a/",
            "https://h:-1/",
            // IPv6.
            "http://[::1/",
            "http://[:1]/",
            "http://[1::2::3]/",
            "http://[1:2:3:4:5:6:7:8:9]/",
            "http://[1:2:3:4:5:6:7]/",
            "http://[::1.2.3]/",
            "http://[::1.2.3.04]/",
            "http://[12345::]/",
            "http://[g::]/",
            // IPv4.
            "http://1.2.3.4.5/",
            "http://256.1/",
            "http://1.2.3.256/",
            "http://4294967296/",
            "http://1.2.3.09/",
            "http://foo.0x/",
            // IDNA: joiners, bidi, invalid punycode, disallowed and empty results.
            "https://a\u200Db.example/",
            "https://\u05D0a.example/",
            "https://xn--pokxncvks/",
            "https://\uFFFD/",
            "https://a\xff"
            "b/",
            "https://\u00AD/",
        };
        for (const char* input : cases) {
            SCOPED_TRACE(input);
            auto url = parse_url(input);
            ASSERT_FALSE(url) << url->serialize();
            EXPECT_TRUE(url.error().message.starts_with("invalid URL: ")) << url.error().message;
        }
        EXPECT_EQ(parse_url("app/x").error().message, "invalid URL: missing scheme");
        EXPECT_EQ(parse_url("https://").error().message, "invalid URL: missing host");
    }

    TEST(Url, Components)
    {
        auto url = parse_url("HTTPS://u:p@App.Ovrel.IO:8443/a/../p?q=1#frag");
        ASSERT_TRUE(url);
        EXPECT_EQ(url->scheme, "https");
        EXPECT_TRUE(url->is_special());
        EXPECT_EQ(url->username, "u");
        EXPECT_EQ(url->password, "p");
        EXPECT_EQ(url->host, "app.ovrel.io");
        EXPECT_EQ(url->port, 8443);
        EXPECT_EQ(url->path, "/p");
        EXPECT_EQ(url->query, "q=1");
        EXPECT_EQ(url->fragment, "frag");

        auto bare = parse_url("https://h");
        ASSERT_TRUE(bare);
        EXPECT_EQ(bare->path, "/");
        EXPECT_FALSE(bare->port);
        EXPECT_FALSE(bare->query);
        EXPECT_FALSE(bare->fragment);

        auto empty_query = parse_url("https://h?");
        ASSERT_TRUE(empty_query);
        EXPECT_EQ(empty_query->query, "");

        auto mail = parse_url("mailto:x@y");
        ASSERT_TRUE(mail);
        EXPECT_FALSE(mail->is_special());
        EXPECT_FALSE(mail->host);
        EXPECT_EQ(mail->path, "x@y");

        auto data = parse_url("data:text/html,hi");
        ASSERT_TRUE(data);
        EXPECT_FALSE(data->host);
        EXPECT_EQ(data->path, "text/html,hi");

        // The path without the "/." that keeps the href from reading as an authority.
        auto dotted = parse_url("foo:/.//p");
        ASSERT_TRUE(dotted);
        EXPECT_EQ(dotted->path, "//p");

        auto file = parse_url("file:///tmp/x");
        ASSERT_TRUE(file);
        EXPECT_EQ(file->host, "");
    }

    TEST(Url, OriginAndHostPort)
    {
        struct Case {
            const char* input;
            const char* origin;
            const char* host_port;
        };
        const Case cases[] = {
            { "https://app.ovrel.io/x?y#z", "https://app.ovrel.io", "app.ovrel.io" },
            { "https://u:p@app.ovrel.io:8443/x", "https://app.ovrel.io:8443", "app.ovrel.io:8443" },
            { "HTTP://APP.OVREL.IO:80", "http://app.ovrel.io", "app.ovrel.io" },
            { "https://b\u00FCcher.example/", "https://xn--bcher-kva.example", "xn--bcher-kva.example" },
            { "http://[::1]:8080/", "http://[::1]:8080", "[::1]:8080" },
            { "wss://h:444/", "wss://h:444", "h:444" },
            { "ftp://h/", "ftp://h", "h" },
            { "blob:https://app.ovrel.io/uuid", "https://app.ovrel.io", "" },
            { "blob:foo://h/", "null", "" },
            { "file:///x", "null", "" },
            { "foo://h:1/", "null", "h:1" },
            { "mailto:x@y", "null", "" },
            { "about:blank", "null", "" },
            { "data:text/html,hi", "null", "" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.input);
            auto url = parse_url(c.input);
            ASSERT_TRUE(url) << url.error().message;
            EXPECT_EQ(url->origin(), c.origin);
            EXPECT_EQ(url->host_port(), c.host_port);
        }
    }

    TEST(Url, SameHost)
    {
        struct Case {
            const char* a;
            const char* b;
            bool same;
        };
        const Case cases[] = {
            { "https://app.ovrel.io/a", "http://APP.ovrel.io:8080/b", true },
            { "https://app.ovrel.io/", "https://%61pp.ovrel.io/", true },
            { "https://b\u00FCcher.example/", "https://xn--bcher-kva.example/", true },
            { "http://0x7f.1/", "http://127.0.0.1/", true },
            { "https://app.ovrel.io/", "https://app.ovrel.io.evil.example/", false },
            { "https://app.ovrel.io/", "https://ovrel.io/", false },
            { "mailto:x@y", "mailto:x@y", false },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
            auto a = parse_url(c.a);
            auto b = parse_url(c.b);
            ASSERT_TRUE(a && b);
            EXPECT_EQ(same_host(*a, *b), c.same);
            EXPECT_EQ(same_host(*b, *a), c.same);
        }
    }

} // namespace
} // namespace ovrel
