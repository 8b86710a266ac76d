#pragma once
// Child processes for tests: standard input and output are pipes, standard error goes
// to a file or is shared with the test, and a child still running when its holder goes
// is killed and reaped, so that no test leaves one behind.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace ovrel::test {

class Child {
public:
    // argv[0] is looked up in PATH when it has no "/". `env` replaces the environment
    // when given; standard error goes to `stderr_path` (appended) unless that is empty.
    explicit Child(
        const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env = std::nullopt);
    Child(const std::vector<std::string>& argv, const std::string& stderr_path,
        const std::optional<std::vector<std::string>>& env = std::nullopt);
    ~Child(); // kills (SIGKILL) and reaps a child that still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // One line of standard output without its line feed (at the end of the output, what
    // is left of an unterminated one); nothing at the end or after `timeout`.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Whether a whole line is ready without waiting (reads what the pipe holds).
    bool poll_line(std::string& line);
    // Every line read so far.
    const std::vector<std::string>& lines() const { return lines_; }
    // The rest of the output, until the child closes it.
    std::string read_all(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    void write(std::string_view bytes);
    void close_stdin();
    // The exit status, or 128 + signal; -1 when it had to be killed after `timeout`.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    bool running();
    void kill(int signal);

private:
    // Reads what arrives within `timeout_ms`; false once the output has ended.
    bool fill(int timeout_ms);

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::vector<std::string> lines_;
    bool reaped_ = false;
    int status_ = -1;
};

// The path of this test binary, for child modes.
std::string self_exe();
// The current environment with these changes (nullopt removes a variable).
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes);

} // namespace ovrel::test
