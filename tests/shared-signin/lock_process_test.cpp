// The device lock across processes: this test binary re-executed in its child
// modes (main.cpp) does read-modify-write rounds on a counter file under the lock.

#include "support.h"

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace test {
namespace {

    using namespace std::chrono_literals;

    std::unique_ptr<Child> counter_worker(const std::string& dir, int rounds, int abandon_every)
    {
        return std::make_unique<Child>(std::vector<std::string> {
            self_exe(), "--lock-counter", dir, std::to_string(rounds), std::to_string(abandon_every) });
    }

    void expect_workers_done(std::vector<std::unique_ptr<Child>>& workers)
    {
        for (auto& worker : workers) {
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
        EXPECT_EQ(read_file(dir / "counter"), std::to_string(workers_count * rounds));
    }

    TEST(DeviceLockAcrossProcesses, KilledHolderIsBrokenAfterTwentySeconds)
    {
        TempDir dir;
        Child holder({ self_exe(), "--lock-hold", dir.path() });
        ASSERT_EQ(holder.read_line(), "held");
        holder.kill(SIGKILL);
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
            std::string go = base / ("go-" + std::to_string(attempt));
            std::vector<std::unique_ptr<Child>> racers;
            for (int i = 0; i < 8; ++i)
                racers.push_back(
                    std::make_unique<Child>(std::vector<std::string> { self_exe(), "--lock-race", dir, go }));
            for (auto& racer : racers)
                ASSERT_EQ(racer->read_line(), "ready");
            write_file(go, "");
            for (auto& racer : racers) {
                std::string output = racer->read_all(30s);
                EXPECT_EQ(racer->wait(30s), 0) << output;
                EXPECT_EQ(output, "held\n");
            }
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
        long value = 0;
        if (auto text = read_file(counter))
            value = std::stol(*text);
        usleep(200 + (getpid() % 5) * 100);
        std::string next = std::to_string(value + 1);
        std::string temp = counter + "." + std::to_string(getpid());
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || write(fd, next.data(), next.size()) != static_cast<ssize_t>(next.size())) {
            printf("error: counter not written\n");
            return 1;
        }
        close(fd);
        rename(temp.c_str(), counter.c_str());
        unlink(marker.c_str());

        if (abandon_every > 0 && round % abandon_every == abandon_every - 1) {
            // Like a holder that died: the file stays, and it is already past 20 s.
            struct timespec times[2];
            clock_gettime(CLOCK_REALTIME, &times[0]);
            times[0].tv_sec -= 25;
            times[1] = times[0];
            utimensat(AT_FDCWD, lock->lock_path.c_str(), times, AT_SYMLINK_NOFOLLOW);
            lock->held = false;
        } else {
            ss::release_device_lock(*lock);
        }
        usleep((getpid() + round) % 3 * 300);
    }
    printf("done\n");
    return 0;
}

int lock_race_child(const std::string& dir, const std::string& go)
{
    printf("ready\n");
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
    usleep(20'000);
    unlink((dir + "/holder").c_str());
    ss::release_device_lock(*lock);
    printf("held\n");
    return 0;
}

int lock_hold_child(const std::string& dir)
{
    auto lock = ss::acquire_device_lock(dir, 5s);
    if (!lock)
        return 1;
    printf("held\n");
    fflush(stdout);
    for (;;)
        pause();
}

} // namespace test
