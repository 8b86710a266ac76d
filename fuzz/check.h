#pragma once
// What the fuzz targets share: a failed property aborts, so libFuzzer keeps the
// input as a crash and the sanitizers print where it happened.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace ovrel::fuzz {

// The input as text (any bytes, not necessarily UTF-8).
inline std::string_view as_text(const uint8_t* data, size_t size)
{
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Printable form of bytes for failure messages: ASCII as is, the rest as \xHH.
inline std::string shown(std::string_view bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += char(c);
        } else {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
            out += buffer;
        }
    }
    return out;
}

[[noreturn]] inline void property_failed(const char* property, const char* file, int line, const std::string& detail)
{
    std::fprintf(stderr, "%s:%d: property failed: %s\n%s\n", file, line, property, detail.c_str());
    std::abort();
}

} // namespace ovrel::fuzz

// FUZZ_CHECK(condition, detail): `detail` is a std::string built only on failure.
#define FUZZ_CHECK(condition, detail)                                                                                  \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            ::ovrel::fuzz::property_failed(#condition, __FILE__, __LINE__, (detail));                                  \
    } while (0)
