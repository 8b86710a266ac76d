/*
 * Thin wrappers over errno texts, descriptors, paths and the environment that hand back owned
 * strings, so no result depends on a buffer of the C library.
 */
#include "base/os.h"
#include "base/unicode.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace ovrel {

std::string os_error_text(int errnum)
{
    // strerror_r (GNU form) may return a static text instead of filling the buffer.
    char buffer[256];
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

void UniqueFd::reset(int fd)
{
    // A negative number means nothing is held, so there is nothing to close; the destructor comes
    // through here too.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

std::string join_path(std::string_view dir, std::string_view name)
{
    if (dir.empty())
        return std::string(name);
    std::string path(dir);
    if (path.back() != '/')
        path += '/';
    path += name;
    return path;
}

std::optional<std::string> env_get(const char* name)
{
    const char* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

std::optional<std::string> env_get_utf8(const char* name)
{
    auto value = env_get(name);
    // A value that is not UTF-8 reads the same as an unset variable.
    if (value && !is_valid_utf8(*value))
        return std::nullopt;
    return value;
}

} // namespace ovrel
