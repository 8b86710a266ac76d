#pragma once
// Small pieces that every layer of the shell uses: errors as values, the URL
// layer, Unicode helpers, the operating system's error text and JSON helpers.
// Nothing here knows GTK or WebKit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "base/build_config.h"

namespace ovrel {

// ---------------------------------------------------------------------------
// Errors as values

struct Error {
    std::string message;
};

template <class T = void>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(std::string message) { return tl::unexpected<Error>(Error { std::move(message) }); }

// Early return of the error of a Result expression; evaluates to its value.
#define OVREL_TRY(expr)                                                                                                \
    ({                                                                                                                 \
        auto _ovrel_try = (expr);                                                                                      \
        if (!_ovrel_try)                                                                                               \
            return tl::unexpected(std::move(_ovrel_try.error()));                                                      \
        std::move(*_ovrel_try);                                                                                        \
    })

// "{description} (os error {errno})", the system error text of the commands.
std::string os_error_text(int errnum);

// An owned file descriptor, closed when the holder goes.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1)
        : m_fd(fd)
    {
    }
    UniqueFd(UniqueFd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    void reset(int fd = -1);

private:
    int m_fd;
};

// `dir` and `name` joined by one "/" (none added when `dir` ends with one); the bare
// name when `dir` is empty.
std::string join_path(std::string_view dir, std::string_view name);

// ---------------------------------------------------------------------------
// URL layer (WHATWG URL Standard, absolute parsing with no base URL)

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

// ---------------------------------------------------------------------------
// Unicode helpers (UTF-8 in, UTF-8 out)

bool is_valid_utf8(std::string_view text);
// Decodes the next scalar value at `pos` and advances it; invalid bytes give U+FFFD and advance one byte.
char32_t next_code_point(std::string_view text, size_t& pos);
void append_utf8(std::string& out, char32_t c);
// Invalid sequences replaced with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// Removes leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);
// Full Unicode lower-case mapping (root locale).
std::string to_lower_full(std::string_view text);
// ASCII-only lower-casing; other bytes unchanged.
std::string ascii_lower(std::string_view text);
// The Grapheme_Extend property.
bool is_grapheme_extend(char32_t c);
// Not printable: control, format, line/paragraph separators, spaces other than U+0020,
// private use, surrogates and unassigned code points.
bool is_printable(char32_t c);
// Number of Unicode scalar values.
size_t count_code_points(std::string_view text);
// The first `n` scalar values of `text` (the whole text when shorter).
std::string_view first_code_points(std::string_view text, size_t n);

// ---------------------------------------------------------------------------
// Environment

// The variable's value when it is set (possibly empty).
std::optional<std::string> env_get(const char* name);
// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_get_utf8(const char* name);

// ---------------------------------------------------------------------------
// JSON helpers

using Json = nlohmann::json;

// Compact JSON text; object members come out in ascending byte order of their names.
std::string json_compact(const Json& value);
// The name of a JSON value's type as the argument error texts write it ("a string", "null", ...).
std::string json_type_name(const Json& value);
// Parses exactly one JSON value, white space allowed around it; any other trailing byte fails.
// Large texts are parsed with simdjson.
Result<Json> json_parse(std::string_view text);

} // namespace ovrel
