// The update commands' parsers of page input: the chunk base64 decoder, the
// installer name cleaning, the progress percentage and the signed-installer check.
//
// Input: the first byte chooses what the rest is given to (the low two bits); all of
// it goes to the decoder and the name cleaning.

#include <cstring>
#include <memory>

#include "app/signature.h"
#include "app/update.h"
#include "base/base64.h"
#include "check.h"

using ovrel::fuzz::shown;
namespace app = ovrel::app;

namespace {

// The decoding rules, one byte at a time: the reference for the table decoder.
std::optional<std::string> reference_decode(std::string_view data)
{
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (unsigned char c : data) {
        int value;
        if (c >= 'A' && c <= 'Z')
            value = c - 'A';
        else if (c >= 'a' && c <= 'z')
            value = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            value = c - '0' + 52;
        else if (c == '+')
            value = 62;
        else if (c == '/')
            value = 63;
        else if (c == '\t' || c == '\n' || c == '\r' || c == ' ')
            continue;
        else if (c == '=')
            break;
        else
            return std::nullopt;
        bits = (bits << 6 | uint32_t(value)) & 0xFFFFFF;
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += char((bits >> count) & 0xFF);
        }
    }
    return out;
}

void check_decoder(std::string_view data)
{
    std::string context = "data: " + shown(data);
    // An exactly sized heap buffer, so that AddressSanitizer sees any write past it.
    size_t capacity = ovrel::decoded_capacity(data.size());
    auto buffer = std::make_unique<unsigned char[]>(capacity);
    auto size = ovrel::decode_chunk_base64_into(data, buffer.get());
    auto expected = reference_decode(data);
    FUZZ_CHECK(size.has_value() == expected.has_value(), context);
    if (size) {
        FUZZ_CHECK(*size <= capacity, context);
        FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(buffer.get()), *size) == *expected,
            context + "\ndecoded:  " + shown(std::string_view(reinterpret_cast<const char*>(buffer.get()), *size))
                + "\nexpected: " + shown(*expected));
    }
    auto text = ovrel::decode_chunk_base64(data);
    FUZZ_CHECK(text == expected, context);
}

bool name_byte(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_';
}

void check_name(std::string_view filename)
{
    std::string name = app::sanitize_installer_name(filename);
    std::string context = "filename: " + shown(filename) + "\ncleaned:  " + shown(name);
    // Nothing that could leave the download directory or hide in a listing.
    for (char c : name)
        FUZZ_CHECK(name_byte(c), context);
    FUZZ_CHECK(name.empty() || (name.front() != '.' && name.back() != '.'), context);
    FUZZ_CHECK(name != "." && name != "..", context);
    // A subsequence of the last path part, and cleaning again changes nothing.
    size_t separator = filename.find_last_of("/\\");
    std::string_view last = separator == std::string_view::npos ? filename : filename.substr(separator + 1);
    size_t at = 0;
    for (char c : name) {
        at = last.find(c, at);
        FUZZ_CHECK(at != std::string_view::npos, context);
        ++at;
    }
    FUZZ_CHECK(app::sanitize_installer_name(name) == name, context);
}

uint64_t read_u64(std::string_view bytes, size_t offset)
{
    uint64_t value = 0;
    if (bytes.size() >= offset + 8)
        std::memcpy(&value, bytes.data() + offset, 8);
    return value;
}

void check_percent(std::string_view bytes)
{
    uint64_t received = read_u64(bytes, 0), total = read_u64(bytes, 8);
    int32_t percent = app::progress_percent(received, total);
    std::string context
        = "received " + std::to_string(received) + " total " + std::to_string(total) + ": " + std::to_string(percent);
    if (total == 0) {
        FUZZ_CHECK(percent == -1, context);
        return;
    }
    FUZZ_CHECK(percent >= 0 && percent <= 100, context);
    FUZZ_CHECK(received < total || percent == 100, context);
    if (received < UINT64_MAX)
        FUZZ_CHECK(app::progress_percent(received + 1, total) >= percent, context);
}

// RFC 8032's first test key: no fuzzed file carries a signature it verifies.
constexpr std::string_view test_key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

void check_verification(std::string_view file)
{
    std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(file.data()), file.size());
    auto verified = app::verify_signed_installer(bytes, test_key);
    FUZZ_CHECK(!verified && verified.error() == app::verification_failed, "file: " + shown(file));
    // Without a usable key nothing is ever accepted.
    auto without = app::verify_signed_installer(bytes, file.substr(0, 64));
    FUZZ_CHECK(!without, "file and key: " + shown(file));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view input = ovrel::fuzz::as_text(data, size);
    check_decoder(input);
    check_name(input);
    if (size == 0)
        return 0;
    std::string_view rest = input.substr(1);
    switch (data[0] & 3) {
    case 0:
        check_percent(rest);
        break;
    case 1:
        check_verification(rest);
        break;
    default:
        break;
    }
    return 0;
}
