// The shared sign-in switch, the log line, and where this process's sign-in
// operations go.

#include "base/os.h"
#include "base/unicode.h"
#include "signin/signin.h"

#include <cerrno>
#include <mutex>
#include <unistd.h>

namespace ovrel::signin {

bool shared_signin_enabled()
{
    // Not cached: tests and users may change it between calls.
    auto value = env_get("OVREL_SHARED_SIGNIN");
    if (!value || !is_valid_utf8(*value))
        return true;
    return trim_white_space(*value) != "0";
}

void log_line(std::string_view message)
{
    // One write, so that lines of concurrent jobs never interleave.
    std::string line = "[ovrel-signin] ";
    line += message;
    line += '\n';
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        left -= static_cast<size_t>(n);
    }
}

namespace {

    std::mutex target_mutex;

    SigninTarget& current_target()
    {
        static SigninTarget target = production_signin_target();
        return target;
    }

} // namespace

SigninTarget production_signin_target()
{
    return SigninTarget { ss::signin_store_identity(), ss::signin_http_client().server() };
}

void set_signin_target(SigninTarget target)
{
    std::lock_guard lock(target_mutex);
    current_target() = std::move(target);
}

SigninTarget signin_target()
{
    std::lock_guard lock(target_mutex);
    return current_target();
}

ss::SigninContext signin_context(std::string directory)
{
    SigninTarget target = signin_target();
    return ss::SigninContext { std::move(target.store), std::move(directory), ss::SIGNIN_LOCK_WAIT,
        ss::SigninHttpClient(std::move(target.server)) };
}

} // namespace ovrel::signin
