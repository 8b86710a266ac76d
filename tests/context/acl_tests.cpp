// The building blocks of the access check and of the context: label globs, URL
// patterns, semantic versions and the Brotli asset store.

#include <random>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "framework/app_context.h"

namespace ovrel::fw {
namespace {

    // ---------------------------------------------------------------------------
    // Label globs

    struct GlobCase {
        const char* pattern;
        const char* label;
        bool matches;
    };

    TEST(GlobPattern, MatchesWholeLabelCaseSensitively)
    {
        const GlobCase cases[] = {
            { "main", "main", true },
            { "main", "Main", false },
            { "main", "main2", false },
            { "main", "xmain", false },
            { "main", "", false },
            { "ovrel-battle-*", "ovrel-battle-", true },
            { "ovrel-battle-*", "ovrel-battle-x", true },
            { "ovrel-battle-*", "ovrel-battle-a-b/c", true },
            { "ovrel-battle-*", "ovrel-battle", false },
            { "ovrel-battle-*", "Ovrel-battle-1", false },
            { "ovrel-battle-*", "x-ovrel-battle-1", false },
            { "private-*", "private-", true },
            { "private-*", "private", false },
            { "*", "", true },
            { "*", "anything at all", true },
            { "", "", true },
            { "", "a", false },
            // Backtracking across several stars.
            { "a*b*c", "aXbYc", true },
            { "a*b*c", "abc", true },
            { "a*b*c", "aXbYcZ", false },
            { "*ab", "aab", true },
            { "a*a*a", "aaaa", true },
            { "a*a*a", "aa", false },
            { "*-x", "a-x-x", true },
            // "?" is one character, also a multi-byte one.
            { "a?c", "abc", true },
            { "a?c", "ac", false },
            { "?", "\xC3\xA9", true },
            { "??", "\xC3\xA9", false },
            { "*\xC3\xA9", "x\xC3\xA9", true },
        };
        for (const auto& c : cases) {
            auto glob = GlobPattern::compile(c.pattern);
            ASSERT_TRUE(glob) << c.pattern;
            EXPECT_EQ(glob->matches(c.label), c.matches) << c.pattern << " vs " << c.label;
            EXPECT_EQ(glob->text(), c.pattern);
        }
    }

    TEST(GlobPattern, RefusesSyntaxItDoesNotImplement)
    {
        for (const char* pattern : { "[abc]", "main]", "a\\*", "{a,b}", "\xFF" }) {
            auto glob = GlobPattern::compile(pattern);
            ASSERT_FALSE(glob) << pattern;
            EXPECT_FALSE(glob.error().message.empty());
        }
    }

    // ---------------------------------------------------------------------------
    // URL patterns

    struct UrlCase {
        const char* pattern;
        const char* address;
        bool matches;
    };

    TEST(UrlPattern, SchemeHostPortAndWrittenParts)
    {
        const UrlCase cases[] = {
            // Scheme and host alone: any path, query, fragment and port.
            { "https://app.ovrel.io", "https://app.ovrel.io", true },
            { "https://app.ovrel.io", "https://app.ovrel.io/app/packaging?standalone=1&sv=1.0.0.12", true },
            { "https://app.ovrel.io", "https://app.ovrel.io/a/b?c=d#e", true },
            { "https://app.ovrel.io", "https://APP.Ovrel.IO/x", true },
            { "https://app.ovrel.io", "https://app.ovrel.io:8443/", true },
            { "https://app.ovrel.io", "http://app.ovrel.io/", false },
            { "https://app.ovrel.io", "wss://app.ovrel.io/", false },
            { "https://app.ovrel.io", "https://x.app.ovrel.io/", false },
            { "https://app.ovrel.io", "https://app.ovrel.io./", false },
            { "https://app.ovrel.io", "https://app.ovrel.io.evil.example/", false },
            { "https://app.ovrel.io", "https://app.ovrel.io@evil.example/", false },
            { "https://app.ovrel.io/", "https://app.ovrel.io/deep/path", true },
            { "https://app.ovrel.io/?#", "https://app.ovrel.io/deep?q#f", true },
            { "HTTPS://App.Ovrel.IO", "https://app.ovrel.io/", true },
            // "*." + domain: one or more whole leading labels, never the bare domain.
            { "https://*.ovrel.io", "https://x.ovrel.io/", true },
            { "https://*.ovrel.io", "https://a.b.ovrel.io/p?q#f", true },
            { "https://*.ovrel.io", "https://ovrel.io/", false },
            { "https://*.ovrel.io", "https://xovrel.io/", false },
            { "https://*.ovrel.io", "https://x.ovrel.io.evil.example/", false },
            { "https://*.ovrel.io", "https://x.ovrel.io./", false },
            { "https://*.ovrel.io", "http://x.ovrel.io/", false },
            // A written port is the only port; the default port written out is the default port.
            { "https://app.ovrel.io:8443", "https://app.ovrel.io:8443/", true },
            { "https://app.ovrel.io:8443", "https://app.ovrel.io/", false },
            { "https://app.ovrel.io:443", "https://app.ovrel.io/", true },
            { "https://app.ovrel.io:443", "https://app.ovrel.io:8443/", false },
            // Written path, query and fragment are globs.
            { "https://app.ovrel.io/app/*", "https://app.ovrel.io/app/packaging", true },
            { "https://app.ovrel.io/app/*", "https://app.ovrel.io/other", false },
            { "https://app.ovrel.io/?a=*", "https://app.ovrel.io/x?a=1", true },
            { "https://app.ovrel.io/?a=*", "https://app.ovrel.io/x", false },
            { "https://app.ovrel.io#top", "https://app.ovrel.io/#top", true },
            { "https://app.ovrel.io#top", "https://app.ovrel.io/", false },
            { "https://[::1]", "https://[0:0::1]/", true },
        };
        for (const auto& c : cases) {
            auto pattern = UrlPattern::compile(c.pattern);
            ASSERT_TRUE(pattern) << c.pattern << ": " << pattern.error().message;
            auto url = parse_url(c.address);
            ASSERT_TRUE(url) << c.address;
            EXPECT_EQ(pattern->matches(*url), c.matches) << c.pattern << " vs " << c.address;
        }
    }

    TEST(UrlPattern, RefusesMalformedPatterns)
    {
        for (const char* pattern :
            { "app.ovrel.io", "https://", "://app.ovrel.io", "1https://app.ovrel.io", "https://a..b",
                "https://.ovrel.io", "https://ovrel.io.", "https://*", "https://a.*.io", "https://*ovrel.io",
                "https://user@app.ovrel.io", "https://app.ovrel.io:", "https://app.ovrel.io:99999",
                "https://app.ovrel.io:8x", "https://ho_st", "https://[::1", "https://app.ovrel.io/[x]" }) {
            auto compiled = UrlPattern::compile(pattern);
            ASSERT_FALSE(compiled) << pattern;
            EXPECT_NE(compiled.error().message.find(pattern), std::string::npos) << compiled.error().message;
        }
    }

    // ---------------------------------------------------------------------------
    // Semantic versions

    struct VersionCase {
        const char* text;
        uint64_t major, minor, patch;
        const char* pre;
        const char* build;
    };

    TEST(SemVer, ParsesTheWholeGrammar)
    {
        const VersionCase cases[] = {
            { "1.0.0", 1, 0, 0, "", "" },
            { "0.0.0", 0, 0, 0, "", "" },
            { "10.20.30", 10, 20, 30, "", "" },
            { "1.0.0-alpha", 1, 0, 0, "alpha", "" },
            { "1.0.0-alpha.1", 1, 0, 0, "alpha.1", "" },
            { "1.0.0-0.3.7", 1, 0, 0, "0.3.7", "" },
            { "1.0.0-x.7.z.92", 1, 0, 0, "x.7.z.92", "" },
            { "1.0.0-0A.is.legal", 1, 0, 0, "0A.is.legal", "" },
            { "1.0.0--", 1, 0, 0, "-", "" },
            { "1.0.0-alpha-a.b-c", 1, 0, 0, "alpha-a.b-c", "" },
            { "1.0.0-alpha+001", 1, 0, 0, "alpha", "001" },
            { "1.0.0+20130313144700", 1, 0, 0, "", "20130313144700" },
            { "1.0.0-beta+exp.sha.5114f85", 1, 0, 0, "beta", "exp.sha.5114f85" },
            { "1.0.0+21AF26D3----117B344092BD", 1, 0, 0, "", "21AF26D3----117B344092BD" },
            { "18446744073709551615.0.0", UINT64_MAX, 0, 0, "", "" },
        };
        for (const auto& c : cases) {
            auto v = parse_semver(c.text);
            ASSERT_TRUE(v) << c.text << ": " << v.error().message;
            EXPECT_EQ(v->major, c.major) << c.text;
            EXPECT_EQ(v->minor, c.minor) << c.text;
            EXPECT_EQ(v->patch, c.patch) << c.text;
            EXPECT_EQ(v->pre, c.pre) << c.text;
            EXPECT_EQ(v->build, c.build) << c.text;
            EXPECT_EQ(v->to_string(), c.text);
        }
    }

    TEST(SemVer, RefusesWhatTheGrammarDoesNot)
    {
        for (const char* text : { "", "1", "1.0", "1.0.0.0", "1..0", "1.0.", "01.0.0", "1.01.0", "1.0.01", "v1.0.0",
                 " 1.0.0", "1.0.0 ", "-1.0.0", "1.-1.0", "1.0.0-", "1.0.0+", "1.0.0-01", "1.0.0-alpha..1",
                 "1.0.0-alpha.", "1.0.0-alpha_beta", "1.0.0+build+meta", "1.0.0+a..b", "1.0.0-\xC3\xA9",
                 "18446744073709551616.0.0", "1.0.0x" }) {
            auto v = parse_semver(text);
            ASSERT_FALSE(v) << text;
            EXPECT_EQ(v.error().message.rfind("invalid semantic version \"" + std::string(text) + "\": ", 0), 0u)
                << v.error().message;
        }
    }

    // ---------------------------------------------------------------------------
    // Brotli assets

    std::vector<unsigned char> compress(std::string_view text)
    {
        std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()));
        size_t size = out.size();
        EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
            reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
        out.resize(size);
        return out;
    }

    TEST(Assets, DecompressesEveryFetchAndServesNothingDamaged)
    {
        // A random block repeated: it compresses well, so the output buffer has to grow several times.
        std::string block(64 << 10, '\0');
        std::mt19937 random(7);
        for (auto& c : block)
            c = static_cast<char>('a' + random() % 26);
        std::string big;
        for (int i = 0; i < 48; ++i)
            big += block;
        auto big_br = compress(big);
        ASSERT_LT(big_br.size() * 16, big.size());
        auto small_br = compress("<p>hi</p>");
        std::vector<unsigned char> truncated(small_br.begin(), small_br.end() - 1);
        std::vector<unsigned char> trailing = small_br;
        trailing.push_back(0);
        std::vector<unsigned char> garbage = { 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01 };

        Assets assets({
            { "/big", big_br },
            { "/small", small_br },
            { "/truncated", truncated },
            { "/trailing", trailing },
            { "/garbage", garbage },
            { "/empty", {} },
        });
        EXPECT_EQ(assets.fetch("/big"), big);
        EXPECT_EQ(assets.fetch("/small"), "<p>hi</p>");
        EXPECT_EQ(assets.fetch("/small"), "<p>hi</p>");
        for (const char* path : { "/truncated", "/trailing", "/garbage", "/empty", "/missing", "small", "" })
            EXPECT_FALSE(assets.fetch(path)) << path;
        EXPECT_EQ(assets.entries().size(), 6u);
        EXPECT_TRUE(assets.csp_hashes("/small").empty());
    }

} // namespace
} // namespace ovrel::fw
