// The safe next path of the ticket hand-off, on any start address or path.
//
// The hand-off page sends the browser on to this path, resolved against its own
// https origin. So besides starting with one "/", the path must not read as a
// network-path reference ("//host", or "/\host" since URL parsers take "\" as "/"
// in https addresses, also with tab, line feed or carriage return between, which
// they remove), and it must come from the input.

#include "base/url.h"
#include "check.h"
#include "shared-signin/shared_signin.h"

using ovrel::fuzz::shown;
namespace ss = ovrel::shared_signin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view input = ovrel::fuzz::as_text(data, size);
    std::string path = ss::safe_next_path(input);
    std::string context = "input: " + shown(input) + "\npath:  " + shown(path);

    FUZZ_CHECK(!path.empty() && path[0] == '/', context);
    std::string as_parsed;
    for (char c : path) {
        if (c != '\t' && c != '\n' && c != '\r')
            as_parsed += c;
    }
    FUZZ_CHECK(!(as_parsed.size() >= 2 && (as_parsed[1] == '/' || as_parsed[1] == '\\')), context);

    // Resolved against the hand-off page, the path stays on the panel's origin.
    auto resolved = ovrel::parse_url(ss::SIGNIN_BASE + path);
    if (resolved)
        FUZZ_CHECK(resolved->origin() == ss::SIGNIN_BASE, context + "\norigin: " + resolved->origin());

    // Nothing is made up: after its first "/", the path is a part of the input.
    std::string_view rest = std::string_view(path).substr(1);
    FUZZ_CHECK(input.find(rest) != std::string_view::npos, context);

    // The hand-off address carries the path as one encoded query value.
    std::string encoded = ss::percent_encode_component(path);
    for (char c : encoded) {
        bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
            || c == '.' || c == '_' || c == '~' || c == '%';
        FUZZ_CHECK(allowed, context + "\nencoded: " + shown(encoded));
    }
    std::string url = ss::session_handoff_url("ticket", path);
    auto parsed = ovrel::parse_url(url);
    FUZZ_CHECK(parsed && parsed->origin() == ss::SIGNIN_BASE && parsed->path == "/api/sso/session"
            && parsed->query == "ticket=ticket&next=" + encoded && !parsed->fragment,
        context + "\nurl: " + shown(url));
    return 0;
}
