#pragma once
// The URL layer (WHATWG URL Standard, absolute parsing with no base URL).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ovrel {

struct Url {
    std::string scheme; // lower-case, without ":"
    std::string username; // percent-encoded as serialised
    std::string password;
    std::optional<std::string> host; // serialised host: ASCII lower-case domain, dotted IPv4, "[v6]"
    std::optional<uint16_t> port; // absent for the scheme's default port
    std::string path; // serialised path; an opaque path for non-special schemes without "//"
    std::optional<std::string> query; // without "?"
    std::optional<std::string> fragment; // without "#"

    bool is_special() const;
    // The href: the whole address as the URL Standard serialises it.
    std::string serialize() const;
    // The ASCII serialisation of the origin ("https://host[:port]"), or "null" for opaque origins.
    std::string origin() const;
    // Host with port as the href writes it ("host" or "host:port"); empty without host.
    std::string host_port() const;
};

// Parses `input` as an absolute URL. Leading and trailing C0 controls and spaces are
// stripped and tab/line feed/carriage return removed, as the standard does.
Result<Url> parse_url(std::string_view input);

// True when both parse and the serialised hosts are equal byte for byte.
bool same_host(const Url& a, const Url& b);

} // namespace ovrel
