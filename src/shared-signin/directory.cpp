// The sign-in directory, the sign-out stamp and the device lock.
//
// The directory may live in the shared temporary directory, where another user
// could have made it first or planted a symlink. Every use therefore opens the
// directory itself without following a symlink planted where others can write,
// checks that this user owns it, and opens the two files relative to that
// descriptor without following symlinks.

#include "base/os.h"
#include "base/result.h"
#include "base/unicode.h"
#include "shared-signin/shared_signin.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace ovrel::shared_signin {

namespace {

    constexpr const char* lock_name = "device.lock";
    constexpr const char* stamp_name = "signed-out-at";
    constexpr int64_t stale_after_ns = 20'000'000'000;
    constexpr auto retry_every = std::chrono::milliseconds(40);
    // A stamp is a few bytes; a bigger file is not a stamp and is not read whole.
    constexpr size_t stamp_read_limit = 64 * 1024;

    uint32_t home_hash()
    {
        // The low 32 bits of 64-bit FNV-1a: its offset basis and prime truncated.
        uint32_t h = 0x84222325u;
        if (auto home = env_get_utf8("HOME")) {
            for (unsigned char b : *home)
                h = (h ^ b) * 0x1B3u;
        }
        return h;
    }

    // Creates the directory and its parents (0777 before the umask).
    int make_directories(const std::string& directory)
    {
        std::error_code error;
        std::filesystem::create_directories(directory, error);
        return error ? error.value() : 0;
    }

    bool writable_by_others(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

    // The directory that holds `path`'s last component, when nobody but this user (or
    // root) can add, remove or replace entries in it.
    Result<UniqueFd> open_private_parent(const std::string& path)
    {
        auto slash = path.rfind('/');
        std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        UniqueFd fd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd)
            return fail(os_error_text(errno));
        struct stat st;
        if (fstat(fd.get(), &st) != 0)
            return fail(os_error_text(errno));
        if ((st.st_uid != geteuid() && st.st_uid != 0) || writable_by_others(st))
            return fail("the sign-in directory is a symlink in a directory that others can write");
        return fd;
    }

    // The sign-in directory opened for *at calls, when it is a directory of this user.
    // In the shared temporary directory (or anywhere another user can write) it must
    // be a real directory: a symlink there may be someone else's. Elsewhere, under
    // XDG_RUNTIME_DIR or a place of the user's own, only the user could have made the
    // symlink, and one to a directory that the user owns and no one else can write
    // is followed.
    Result<UniqueFd> open_private_directory(std::string directory)
    {
        // A trailing "/" would make the kernel follow a symlink despite O_NOFOLLOW.
        while (directory.size() > 1 && directory.back() == '/')
            directory.pop_back();
        UniqueFd fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        bool through_symlink = false;
        if (!fd && (errno == ELOOP || errno == ENOTDIR)) {
            int error = errno;
            struct stat link;
            if (lstat(directory.c_str(), &link) != 0 || !S_ISLNK(link.st_mode))
                return fail(os_error_text(error));
            auto parent = OVREL_TRY(open_private_parent(directory));
            auto slash = directory.rfind('/');
            std::string name = slash == std::string::npos ? directory : directory.substr(slash + 1);
            fd = UniqueFd(openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            through_symlink = true;
        }
        if (!fd)
            return fail(os_error_text(errno));
        struct stat st;
        if (fstat(fd.get(), &st) != 0)
            return fail(os_error_text(errno));
        if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())
            return fail("the sign-in directory belongs to another user");
        if (through_symlink && writable_by_others(st))
            return fail("the sign-in directory can be written by others");
        return fd;
    }

    // Serialises, among this library's processes, the steps that remove the lock
    // file (breaking a stale lock, releasing): without it, two breakers that both
    // judged the same stale file could remove a fresh lock the other just made.
    // Bounded: a process stopped while it holds the mutex costs the others half a
    // second each time, never their whole wait.
    class DirectoryMutex {
    public:
        explicit DirectoryMutex(int directory_fd)
            : fd_(directory_fd)
        {
            auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            while (!(held_ = flock(fd_, LOCK_EX | LOCK_NB) == 0)) {
                if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= give_up)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        ~DirectoryMutex()
        {
            if (held_)
                flock(fd_, LOCK_UN);
        }

    private:
        int fd_;
        bool held_ = false;
    };

    struct timespec wall_now()
    {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        return now;
    }

    std::optional<int64_t> parse_stamp(std::string_view text)
    {
        if (!is_valid_utf8(text))
            return std::nullopt;
        text = trim_white_space(text);
        bool negative = false;
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
            negative = text.front() == '-';
            text.remove_prefix(1);
        }
        if (text.empty())
            return std::nullopt;
        // Accumulate as a negative number so that INT64_MIN parses too.
        int64_t value = 0;
        for (char c : text) {
            if (c < '0' || c > '9')
                return std::nullopt;
            int digit = c - '0';
            if (value < (INT64_MIN + digit) / 10)
                return std::nullopt;
            value = value * 10 - digit;
        }
        if (!negative) {
            if (value == INT64_MIN)
                return std::nullopt;
            value = -value;
        }
        return value;
    }

    int64_t read_stamp_at(int directory_fd)
    {
        // O_NONBLOCK: a FIFO planted under the name must not block the reader.
        UniqueFd fd(openat(directory_fd, stamp_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd)
            return 0;
        struct stat st;
        if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            return 0;
        std::string text;
        char buffer[4096];
        for (;;) {
            ssize_t n = read(fd.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return 0;
            if (n == 0)
                break;
            text.append(buffer, static_cast<size_t>(n));
            if (text.size() > stamp_read_limit)
                return 0;
        }
        return parse_stamp(text).value_or(0);
    }

    bool write_all(int fd, std::string_view bytes)
    {
        while (!bytes.empty()) {
            ssize_t n = write(fd, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

} // namespace

std::string signin_dir()
{
    if (auto explicit_dir = env_get("OVREL_SIGNIN_DIR"); explicit_dir && !explicit_dir->empty())
        return *explicit_dir;
    std::string base;
    if (auto runtime = env_get("XDG_RUNTIME_DIR"); runtime && !runtime->empty())
        base = *runtime;
    else if (auto tmp = env_get("TMPDIR"))
        base = *tmp;
    else
        base = "/tmp";
    char name[32];
    snprintf(name, sizeof name, "ovrel-signin-%08x", home_hash());
    return join_path(base, name);
}

int64_t now_ms()
{
    struct timespec now = wall_now();
    if (now.tv_sec < 0)
        return 0;
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

int64_t read_signed_out_at(const std::string& directory)
{
    auto dir = open_private_directory(directory);
    if (!dir)
        return 0;
    return read_stamp_at(dir->get());
}

void raise_signed_out_at(const std::string& directory)
{
    make_directories(directory);
    auto dir = open_private_directory(directory);
    if (!dir)
        return;
    fchmod(dir->get(), 0700); // as the lock leaves it: only this user sees the stamp
    int64_t now = now_ms();
    int64_t old = read_stamp_at(dir->get());
    // At the largest value there is no "old + 1": the stamp stays where it is.
    int64_t next = old == INT64_MAX ? INT64_MAX : (old + 1 > now ? old + 1 : now);
    UniqueFd fd(
        openat(dir->get(), stamp_name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!fd)
        return;
    write_all(fd.get(), std::to_string(next) + "\n");
}

bool lock_is_stale(const struct timespec& mtime, const struct timespec& now)
{
    // In nanoseconds as 128-bit integers: no overflow whatever the file claims.
    __int128 then_ns = static_cast<__int128>(mtime.tv_sec) * 1'000'000'000 + mtime.tv_nsec;
    __int128 now_ns = static_cast<__int128>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    if (now_ns < then_ns)
        return false;
    return now_ns - then_ns > stale_after_ns;
}

DeviceLock::DeviceLock(DeviceLock&& other) noexcept
    : lock_path(std::move(other.lock_path))
    , held(std::exchange(other.held, false))
    , file_dev_(other.file_dev_)
    , file_ino_(other.file_ino_)
    , file_mtime_(other.file_mtime_)
{
}

DeviceLock& DeviceLock::operator=(DeviceLock&& other) noexcept
{
    if (this != &other) {
        release_device_lock(*this);
        lock_path = std::move(other.lock_path);
        held = std::exchange(other.held, false);
        file_dev_ = other.file_dev_;
        file_ino_ = other.file_ino_;
        file_mtime_ = other.file_mtime_;
    }
    return *this;
}

DeviceLock::~DeviceLock() { release_device_lock(*this); }

tl::expected<DeviceLock, LockFailure> acquire_device_lock(const std::string& directory, std::chrono::nanoseconds wait)
{
    if (int error = make_directories(directory))
        return tl::unexpected(LockFailure { LockFailure::Kind::Failed, os_error_text(error) });
    auto dir = open_private_directory(directory);
    if (!dir)
        return tl::unexpected(LockFailure { LockFailure::Kind::Failed, dir.error().message });
    fchmod(dir->get(), 0700);

    DeviceLock lock;
    lock.lock_path = join_path(directory, lock_name);
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        UniqueFd fd(openat(dir->get(), lock_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd) {
            write_all(fd.get(), std::to_string(getpid()) + "\n");
            struct stat st;
            if (fstat(fd.get(), &st) == 0) {
                lock.file_dev_ = st.st_dev;
                lock.file_ino_ = st.st_ino;
                lock.file_mtime_ = st.st_mtim;
            }
            lock.held = true;
            return lock;
        }
        if (errno != EEXIST)
            return tl::unexpected(LockFailure { LockFailure::Kind::Failed, os_error_text(errno) });

        bool broke = false;
        {
            DirectoryMutex mutex(dir->get());
            struct stat st;
            if (fstatat(dir->get(), lock_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && lock_is_stale(st.st_mtim, wall_now()))
                broke = unlinkat(dir->get(), lock_name, 0) == 0 || errno == ENOENT;
        }
        if (broke)
            continue; // a broken lock costs none of the wait
        // A stale lock that cannot be removed (a directory of that name, a read-only
        // directory, an immutable file) is a failed try like a fresh one: retrying
        // at once would spin for ever.
        if (std::chrono::steady_clock::now() - start >= wait)
            return tl::unexpected(LockFailure { LockFailure::Kind::TimedOut, {} });
        std::this_thread::sleep_for(retry_every);
    }
}

void release_device_lock(DeviceLock& lock)
{
    if (!lock.held)
        return;
    lock.held = false;
    auto slash = lock.lock_path.rfind('/');
    std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : lock.lock_path.substr(0, slash);
    std::string name = slash == std::string::npos ? lock.lock_path : lock.lock_path.substr(slash + 1);
    // The same directory the lock was taken in, also when it is reached through a symlink.
    auto dir = open_private_directory(directory);
    if (!dir)
        return;
    DirectoryMutex mutex(dir->get());
    // Only our own file: when this holder outlived the 20 s and its lock was broken,
    // the file now there is a newer holder's and must stay.
    struct stat st;
    if (fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (st.st_dev != lock.file_dev_ || st.st_ino != lock.file_ino_ || st.st_mtim.tv_sec != lock.file_mtime_.tv_sec
        || st.st_mtim.tv_nsec != lock.file_mtime_.tv_nsec)
        return;
    unlinkat(dir->get(), name.c_str(), 0);
}

} // namespace ovrel::shared_signin
