/*
 * Runs a child process with pipes at its standard input and output and cuts the output into lines.
 * Bytes go from the pipe through fill into buffer_; poll_line takes whole lines from there, and
 * read_line repeats that until a deadline. The exit status is collected once, by running or wait,
 * and reaped_ records it so that the destructor knows whether a child is left to kill.
 */
#include "tests/support/child.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace ovrel::test {

Child::Child(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env)
    : Child(argv, std::string(), env)
{
}

Child::Child(const std::vector<std::string>& argv, const std::string& stderr_path,
    const std::optional<std::vector<std::string>>& env)
{
    int in[2], out[2];
    // Close-on-exec keeps this process's pipe ends out of the child. If the child held the write
    // end of its own input, close_stdin would never give it an end of file. The copies made on 0
    // and 1 below do not carry the flag.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (!stderr_path.empty())
        posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    if (env) {
        for (const auto& e : *env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // While this process kept a write end open, reading would never report the end of the output.
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) {
        pid_ = -1;
        // posix_spawnp returns the error number instead of setting errno, hence rc here.
        throw std::runtime_error("spawn of " + argv[0] + " failed: " + strerror(rc));
    }
}

Child::~Child()
{
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0)
        close(in_);
    if (out_ >= 0)
        close(out_);
}

bool Child::fill(int timeout_ms)
{
    if (out_ < 0)
        return false;
    struct pollfd p = { out_, POLLIN, 0 };
    // A quiet pipe also gives true, so callers must compare the buffer size to learn whether
    // anything came.
    if (poll(&p, 1, timeout_ms) <= 0)
        return true;
    char chunk[4096];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) {
        close(out_);
        out_ = -1;
        return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
}

bool Child::poll_line(std::string& line)
{
    for (;;) {
        // With "a\nb" buffered, the line is "a", and "b" stays until its line feed or the end of
        // the output.
        auto newline = buffer_.find('\n');
        if (newline != std::string::npos) {
            line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            lines_.push_back(line);
            return true;
        }
        size_t before = buffer_.size();
        // Goes round again as long as bytes arrive, since a line longer than one 4096-byte chunk
        // takes several reads.
        if (!fill(0) || buffer_.size() == before)
            return false;
    }
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::string line;
        if (poll_line(line))
            return line;
        if (out_ < 0) {
            // The output has ended: an unterminated last line is still output.
            if (buffer_.empty())
                return std::nullopt;
            line = std::exchange(buffer_, {});
            lines_.push_back(line);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        fill(static_cast<int>(std::min<long>(left.count(), 100)));
    }
}

std::string Child::read_all(std::chrono::milliseconds timeout)
{
    std::string all;
    // The timeout starts anew for each line, so the whole call may take longer. Lines taken
    // earlier are not repeated, and an unterminated last line gains a line feed.
    while (auto line = read_line(timeout))
        all += *line + "\n";
    return all;
}

void Child::write(std::string_view bytes)
{
    if (in_ >= 0)
        (void)!::write(in_, bytes.data(), bytes.size());
}

void Child::close_stdin()
{
    if (in_ >= 0)
        close(in_);
    // Turns later writes into no-ops and keeps the destructor from closing the descriptor a second
    // time.
    in_ = -1;
}

bool Child::running()
{
    // Once reaped, the process id may be given to another process, so it must not be waited for
    // again.
    if (reaped_)
        return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

int Child::wait(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Nothing reads the output during this loop: a child that fills the pipe blocks until the
    // deadline, so read large output first.
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            reaped_ = true;
            status_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

void Child::kill(int signal) { ::kill(pid_, signal); }

std::string self_exe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool changed = std::any_of(changes.begin(), changes.end(), [&](const auto& c) { return c.first == name; });
        // Changed names are dropped here and added below if they have a value, so the old entry
        // does not stay beside the new one.
        if (!changed)
            env.push_back(entry);
    }
    for (const auto& [name, value] : changes)
        if (value)
            env.push_back(name + "=" + *value);
    return env;
}

} // namespace ovrel::test
