// The URL layer on any bytes. Every access decision of the shell compares what the
// parser writes out, so an href must parse back to the same URL, and origin() and
// host_port() must answer for every URL that parsed.

#include "base/url.h"
#include "check.h"

using ovrel::fuzz::shown;

namespace {

std::string describe(const ovrel::Url& url)
{
    return "scheme=" + shown(url.scheme) + " user=" + shown(url.username) + " pass=" + shown(url.password) + " host="
        + (url.host ? shown(*url.host) : "<none>") + " port=" + (url.port ? std::to_string(*url.port) : "<none>")
        + " path=" + shown(url.path) + " query=" + (url.query ? shown(*url.query) : "<none>")
        + " fragment=" + (url.fragment ? shown(*url.fragment) : "<none>");
}

bool same_parts(const ovrel::Url& a, const ovrel::Url& b)
{
    return a.scheme == b.scheme && a.username == b.username && a.password == b.password && a.host == b.host
        && a.port == b.port && a.path == b.path && a.query == b.query && a.fragment == b.fragment;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view input = ovrel::fuzz::as_text(data, size);
    auto url = ovrel::parse_url(input);
    if (!url) {
        FUZZ_CHECK(url.error().message.starts_with("invalid URL: "), shown(url.error().message));
        return 0;
    }

    const std::string href = url->serialize();
    std::string context = "input: " + shown(input) + "\nhref:  " + shown(href) + "\nparts: " + describe(*url);

    // The serialiser percent-encodes everything outside printable ASCII, and writes no
    // tab or line break that a second parse would strip.
    for (unsigned char c : href)
        FUZZ_CHECK(c >= 0x20 && c < 0x7f, context);
    FUZZ_CHECK(!href.empty() && href.front() != ' ' && href.back() != ' ', context);

    FUZZ_CHECK(!url->scheme.empty(), context);
    for (char c : url->scheme)
        FUZZ_CHECK(c >= 'a' && c <= 'z' || c >= '0' && c <= '9' || c == '+' || c == '-' || c == '.', context);
    FUZZ_CHECK(href.starts_with(url->scheme + ":"), context);
    if (url->is_special())
        FUZZ_CHECK(url->host.has_value() && (url->scheme == "file" || !url->host->empty()), context);

    // Idempotence: the href parses back to the same parts and the same href.
    auto again = ovrel::parse_url(href);
    FUZZ_CHECK(again.has_value(), context + "\nreparse failed: " + (again ? "" : again.error().message));
    FUZZ_CHECK(again->serialize() == href, context + "\nsecond href: " + shown(again->serialize()));
    FUZZ_CHECK(same_parts(*url, *again), context + "\nsecond parts: " + describe(*again));

    // Origin: "null" or scheme://host[:port] of a special non-file URL (or of a blob's
    // inner URL), which itself parses to the same origin.
    const std::string origin = url->origin();
    FUZZ_CHECK(again->origin() == origin, context + "\norigin: " + shown(origin));
    if (origin != "null") {
        FUZZ_CHECK(url->scheme == "blob" || (url->is_special() && url->scheme != "file"), context);
        auto parsed_origin = ovrel::parse_url(origin);
        FUZZ_CHECK(parsed_origin.has_value(), context + "\norigin does not parse: " + shown(origin));
        FUZZ_CHECK(parsed_origin->origin() == origin && parsed_origin->path == "/" && !parsed_origin->query
                && !parsed_origin->fragment && parsed_origin->username.empty() && parsed_origin->password.empty(),
            context + "\norigin: " + shown(origin));
        if (url->scheme != "blob")
            FUZZ_CHECK(origin == url->scheme + "://" + url->host_port(), context + "\norigin: " + shown(origin));
    }

    const std::string host_port = url->host_port();
    FUZZ_CHECK(url->host.has_value() || host_port.empty(), context);
    if (url->host && !url->host->empty())
        FUZZ_CHECK(ovrel::same_host(*url, *again), context);
    return 0;
}
