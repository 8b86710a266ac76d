// The sign-out stamp reader, on any content of the file "signed-out-at" (every
// shell of the ecosystem, and anything else running as the user, can write it).
//
// The input is written to the stamp file of a private directory and read back with
// read_signed_out_at. Property: the value is the one signed 64-bit decimal number
// of a UTF-8 text with Unicode white space around it, with an optional "+" or "-",
// and 0 for every other content.

#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "base/unicode.h"
#include "check.h"
#include "shared-signin/shared_signin.h"

using ovrel::fuzz::shown;
namespace ss = ovrel::shared_signin;

namespace {

std::string directory;

int64_t reference_stamp(std::string_view text)
{
    if (text.size() > 64 * 1024 || !ovrel::is_valid_utf8(text))
        return 0;
    text = ovrel::trim_white_space(text);
    std::string digits;
    if (!text.empty() && text[0] == '+')
        text.remove_prefix(1);
    else if (!text.empty() && text[0] == '-')
        digits = "-", text.remove_prefix(1);
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return 0;
    digits += text;
    int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size())
        return 0;
    return value;
}

void remove_directory()
{
    unlink((directory + "/signed-out-at").c_str());
    rmdir(directory.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* base = getenv("XDG_RUNTIME_DIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/ovrel-fuzz-stamp.XXXXXX";
    if (!mkdtemp(pattern.data()))
        std::abort();
    directory = pattern;
    std::atexit(remove_directory);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string path = directory + "/signed-out-at";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        std::abort();
    for (size_t done = 0; done < size;) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            std::abort();
        done += size_t(n);
    }
    close(fd);

    std::string_view text = ovrel::fuzz::as_text(data, size);
    int64_t stamp = ss::read_signed_out_at(directory);
    int64_t expected = reference_stamp(text);
    FUZZ_CHECK(stamp == expected,
        "content: " + shown(text) + "\nread: " + std::to_string(stamp) + ", expected " + std::to_string(expected));
    return 0;
}
