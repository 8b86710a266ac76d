#pragma once
// The operating system's side: its error text, owned file descriptors, paths and
// the environment.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ovrel {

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

// The variable's value when it is set (possibly empty).
std::optional<std::string> env_get(const char* name);
// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_get_utf8(const char* name);

} // namespace ovrel
