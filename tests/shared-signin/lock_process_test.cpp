// The device lock across processes: this test binary re-executed in its child
// modes (main.cpp) does read-modify-write rounds on a counter file under the lock.

#include "support.h"

#include <csignal>
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace test {
namespace {

    using namespace std::chrono_literals;

    // Puts the device lock under contention between real processes by starting this same binary in
    // its child modes. The parent prepares the directory, plants or ages the lock file, and judges
    // the children by the line they print and their exit code. Counter and race children create a
    // marker file with O_EXCL while they hold the lock, so two holders at once are noticed by the
    // second. The counter adds a second proof, since an overlapping read-modify-write would lose
    // an update.
    std::unique_ptr<Child> counter_worker(const std::string& dir, int rounds, int abandon_every)
    {
        return std::make_unique<Child>(std::vector<std::string> {
            self_exe(), "--lock-counter", dir, std::to_string(rounds), std::to_string(abandon_every) });
    }

    void expect_workers_done(std::vector<std::unique_ptr<Child>>& workers)
    {
        for (auto& worker : workers) {
            // Output is read to its end before the wait, because a child blocked on a full pipe
            // would never exit. The worker's error text then also appears in the failure message.
            std::string output = worker->read_all(60s);
            EXPECT_EQ(worker->wait(60s), 0) << output;
            EXPECT_EQ(output, "done\n");
        }
    }

    TEST(DeviceLockAcrossProcesses, NoLostUpdateAndNeverTwoHolders)
    {
        TempDir dir;
        constexpr int workers_count = 5, rounds = 40;
        std::vector<std::unique_ptr<Child>> workers;
        // Two of the workers now and then leave their lock behind like a dead holder,
        // back-dated past 20 s, so that the others race to break it.
        for (int i = 0; i < workers_count; ++i)
            workers.push_back(counter_worker(dir.path(), rounds, i < 2 ? 7 : 0));
        expect_workers_done(workers);
        // 5 workers times 40 rounds is 200, and a lost update would leave the number lower.
        EXPECT_EQ(read_file(dir / "counter"), std::to_string(workers_count * rounds));
    }

    TEST(DeviceLockAcrossProcesses, KilledHolderIsBrokenAfterTwentySeconds)
    {
        TempDir dir;
        Child holder({ self_exe(), "--lock-hold", dir.path() });
        // Reading "held" first makes sure the lock file exists before the kill.
        ASSERT_EQ(holder.read_line(), "held");
        holder.kill(SIGKILL);
        // SIGKILL cannot be caught, so the holder gets no chance to remove its lock file.
        EXPECT_EQ(holder.wait(), 128 + SIGKILL);

        // The dead holder's file stays, and while it is fresh nobody breaks it.
        std::string lock_file = dir / "device.lock";
        EXPECT_EQ(read_file(lock_file), std::to_string(holder.pid()) + "\n");
        auto early = ss::acquire_device_lock(dir.path(), 0s);
        ASSERT_FALSE(early.has_value());
        EXPECT_EQ(early.error().kind, ss::LockFailure::Kind::TimedOut);

        // Older than 20 s: the waiting processes break it and then take turns.
        set_mtime_offset(lock_file, -20500ms);
        std::vector<std::unique_ptr<Child>> workers;
        for (int i = 0; i < 3; ++i)
            workers.push_back(counter_worker(dir.path(), 5, 0));
        expect_workers_done(workers);
        // 3 workers times 5 rounds, counted from a file that did not exist before.
        EXPECT_EQ(read_file(dir / "counter"), "15");
        EXPECT_FALSE(read_file(lock_file).has_value());
    }

    TEST(DeviceLockAcrossProcesses, ManyBreakOneStaleLockAndStillTakeTurns)
    {
        // All of them find the same stale lock at the same moment; breaking it must
        // not let one of them remove the fresh lock another has just made.
        TempDir base;
        std::string dir = base / "signin";
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        for (int attempt = 0; attempt < 5; ++attempt) {
            SCOPED_TRACE(attempt);
            write_file(dir + "/device.lock", "1\n");
            set_mtime_offset(dir + "/device.lock", -30s);
            // The start file lies outside the sign-in directory and has a new name per attempt;
            // with a reused name, the racers of the next attempt would start at once.
            std::string go = base / ("go-" + std::to_string(attempt));
            std::vector<std::unique_ptr<Child>> racers;
            for (int i = 0; i < 8; ++i)
                racers.push_back(
                    std::make_unique<Child>(std::vector<std::string> { self_exe(), "--lock-race", dir, go }));
            for (auto& racer : racers)
                ASSERT_EQ(racer->read_line(), "ready");
            // Created after all eight have reported ready, so that they meet the stale lock
            // together and not one by one as they start up.
            write_file(go, "");
            // The holders take turns of about 20 ms, some 160 ms for eight. That is far below both
            // their 10 s wait and the 20 s after which a lock counts as stale.
            for (auto& racer : racers) {
                std::string output = racer->read_all(30s);
                EXPECT_EQ(racer->wait(30s), 0) << output;
                EXPECT_EQ(output, "held\n");
            }
        }
    }

    // Sets or clears the immutable flag; false when the file system or the user cannot.
    bool set_immutable(const std::string& path, bool on)
    {
        int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        // The current flags are read first so that the file's other flags survive the change.
        bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
            ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        close(fd);
        return ok;
    }

    // A stale lock that cannot be removed must act like one that is held: the caller sleeps
    // through its wait and then gets TimedOut.
    TEST(DeviceLockAcrossProcesses, StaleLockThatCannotBeRemovedIsAFailedTry)
    {
        // Each try runs in a child: a lock that spins would never give its answer.
        enum class Case { DirectoryOfThatName, ImmutableFile, ReadOnlyDirectory };
        struct Row {
            const char* name;
            Case kind;
        };
        const std::vector<Row> rows = {
            { "a directory named device.lock", Case::DirectoryOfThatName },
            { "an immutable lock file", Case::ImmutableFile },
            { "a read-only sign-in directory", Case::ReadOnlyDirectory },
        };
        constexpr int wait_ms = 500;
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            TempDir base;
            std::string dir = base / "signin";
            std::string lock_file = dir + "/device.lock";
            ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
            std::string read_only = "0";
            if (row.kind == Case::DirectoryOfThatName) {
                ASSERT_EQ(mkdir(lock_file.c_str(), 0700), 0);
            } else {
                write_file(lock_file, "1\n");
            }
            // Back-dating comes before the obstacle is set up, because an immutable file no longer
            // accepts new timestamps.
            set_mtime_offset(lock_file, -30s);
            // Where the flag cannot be set, the row is reported as a failure instead of being
            // passed over silently.
            if (row.kind == Case::ImmutableFile && !set_immutable(lock_file, true)) {
                ADD_FAILURE() << "cannot make a file immutable here";
                continue;
            }
            if (row.kind == Case::ReadOnlyDirectory) {
                // Root writes through permission bits: the child mounts the directory read-only instead.
                if (geteuid() == 0)
                    read_only = "1";
                else
                    ASSERT_EQ(chmod(dir.c_str(), 0500), 0);
            }

            Child child({ self_exe(), "--lock-try", dir, std::to_string(wait_ms), read_only });
            // Allows 5 s beyond the lock's own wait. A child that never gives up yields no line,
            // which is reported below.
            auto line = child.read_line(std::chrono::milliseconds(wait_ms) + 5s);
            // The flag and the mode are undone before any check can leave this round, or the
            // temporary directory could not be cleaned up.
            if (row.kind == Case::ImmutableFile)
                set_immutable(lock_file, false);
            chmod(dir.c_str(), 0700);
            if (!line) {
                ADD_FAILURE() << "the lock never gave up";
                continue;
            }
            long wall_ms = -1, cpu_ms = -1;
            char kind[32] = {};
            // %31s leaves room for the terminating NUL in the 32 bytes of kind.
            ASSERT_EQ(sscanf(line->c_str(), "%31s %ld %ld", kind, &wall_ms, &cpu_ms), 3) << *line;
            EXPECT_STREQ(kind, "timed-out");
            EXPECT_GE(wall_ms, wait_ms);
            EXPECT_LT(wall_ms, wait_ms + 100);
            // For a wait of 500 ms this allows less than 50 ms of processor time, so trying again
            // in a tight loop fails here.
            EXPECT_LT(cpu_ms * 10, wall_ms) << "the wait was spent on the CPU";
            EXPECT_EQ(child.wait(10s), 0);
            struct stat st;
            EXPECT_EQ(lstat(lock_file.c_str(), &st), 0) << "the stale lock is still there";
        }
    }

} // namespace

// ---------------------------------------------------------------------------
// Child modes

int lock_counter_child(const std::string& dir, int rounds, int abandon_every)
{
    std::string marker = dir + "/holder";
    std::string counter = dir + "/counter";
    for (int round = 0; round < rounds; ++round) {
        // The wait is longer than the 20 s after which a lock may be broken.
        auto lock = ss::acquire_device_lock(dir, 30s);
        if (!lock) {
            printf("error: lock not taken (%s)\n", lock.error().message.c_str());
            return 1;
        }
        // A second holder at the same time would find the marker.
        int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            printf("error: two holders\n");
            return 1;
        }
        close(fd);
        // A missing counter file counts as 0, so the first holder creates it.
        long value = 0;
        if (auto text = read_file(counter))
            value = std::stol(*text);
        // Sleeps 200 to 600 microseconds, depending on the process id, between reading and
        // writing. That widens the gap in which a second holder would read the same value.
        usleep(200 + (getpid() % 5) * 100);
        std::string next = std::to_string(value + 1);
        // The new number goes to a file of this process's own and is then renamed over the
        // counter, so a reader finds the old or the new number and never part of one.
        std::string temp = counter + "." + std::to_string(getpid());
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || write(fd, next.data(), next.size()) != static_cast<ssize_t>(next.size())) {
            printf("error: counter not written\n");
            return 1;
        }
        close(fd);
        rename(temp.c_str(), counter.c_str());
        // The marker has to go before the lock does, or the next holder would find it and report
        // two holders.
        unlink(marker.c_str());

        // With abandon_every 7 and 40 rounds this happens in rounds 6, 13, 20, 27 and 34; with 0
        // it never does.
        if (abandon_every > 0 && round % abandon_every == abandon_every - 1) {
            // Like a holder that died: the file stays, and it is already past 20 s.
            struct timespec times[2];
            clock_gettime(CLOCK_REALTIME, &times[0]);
            times[0].tv_sec -= 25;
            times[1] = times[0];
            utimensat(AT_FDCWD, lock->lock_path.c_str(), times, AT_SYMLINK_NOFOLLOW);
            // Without this, destroying the lock object at the end of the round would release it
            // and remove the abandoned file.
            lock->held = false;
        } else {
            ss::release_device_lock(*lock);
        }
        // A pause of 0, 300 or 600 microseconds that changes with process and round, so the
        // workers do not fall into a fixed order.
        usleep((getpid() + round) % 3 * 300);
    }
    printf("done\n");
    return 0;
}

int lock_race_child(const std::string& dir, const std::string& go)
{
    printf("ready\n");
    // Output to a pipe is buffered, so without the flush the parent would wait for "ready" while
    // this child waits for the start file.
    fflush(stdout);
    while (access(go.c_str(), F_OK) != 0)
        usleep(100);
    auto lock = ss::acquire_device_lock(dir, 10s);
    if (!lock) {
        printf("error: lock not taken\n");
        return 1;
    }
    int fd = open((dir + "/holder").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        printf("error: two holders\n");
        return 1;
    }
    close(fd);
    // Holds on for 20 ms so that a racer wrongly let in would run into the marker.
    usleep(20'000);
    unlink((dir + "/holder").c_str());
    ss::release_device_lock(*lock);
    printf("held\n");
    return 0;
}

int lock_try_child(const std::string& dir, int wait_ms, bool read_only)
{
    // The order matters: a mount namespace of its own, then private propagation so that nothing
    // reaches the parent's mounts, then a bind of the directory onto itself, which makes it a
    // mount point that can be made read-only alone. These calls need privileges, so the parent
    // asks for them when it runs as root.
    if (read_only
        && (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0
            || mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)) {
        // Keeps the three fields the parent scans for, so the failure shows up as a wrong kind and
        // not as an unreadable line.
        printf("no-read-only-mount 0 0\n");
        return 1;
    }
    auto cpu_ms = [] {
        struct timespec t;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<long>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
    };
    // Processor time and wall time are both taken around the lock call alone, which leaves out
    // start-up and mounting.
    long cpu_before = cpu_ms();
    auto start = std::chrono::steady_clock::now();
    auto lock = ss::acquire_device_lock(dir, std::chrono::milliseconds(wait_ms));
    long wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    const char* kind = lock ? "held" : lock.error().kind == ss::LockFailure::Kind::TimedOut ? "timed-out" : "failed";
    printf("%s %ld %ld\n", kind, wall, cpu_ms() - cpu_before);
    return 0;
}

int lock_hold_child(const std::string& dir)
{
    auto lock = ss::acquire_device_lock(dir, 5s);
    if (!lock)
        return 1;
    // Printed once the lock is taken, and flushed because this process never reaches a normal
    // exit.
    printf("held\n");
    fflush(stdout);
    // Never returns, so the lock is not released: the process stays until a signal ends it.
    for (;;)
        pause();
}

} // namespace test
