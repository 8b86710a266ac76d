// Child processes: what a started child is given (descriptors, streams, signals),
// its wait status, the failures to start, and that a child that is not waited for
// is still collected. The child is this test binary again, in a reporting mode.

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/os.h"
#include "base/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// When set, this variable holds the path of the report file, and main takes it as the order to act
// as the reporting child.
constexpr const char* report_variable = "OVREL_PROCESS_TEST_REPORT";

// Device and inode name an open file across processes, so an inherited stream gives the same
// string in parent and child. A descriptor that is not open gives "closed".
std::string identity(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return "closed";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// The reporting child: its descriptors, its standard streams, its blocked and
// ignored signals, and its arguments, as JSON in the file the parent named.
int report_child(const char* path, int argc, char** argv)
{
    ovrel::Json report;
    std::vector<int> fds;
    // Listing the directory opens one more descriptor, which shows up in its own listing; the
    // dirfd comparison leaves it out. The dot test skips "." and "..".
    if (DIR* listing = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(listing)) {
            if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != ::dirfd(listing))
                fds.push_back(std::atoi(entry->d_name));
        }
        ::closedir(listing);
    }
    // Directory order is not guaranteed, and the parent compares with the ordered list 0, 1, 2.
    std::sort(fds.begin(), fds.end());
    report["fds"] = fds;
    report["streams"] = { identity(0), identity(1), identity(2) };
    // With a null new set the call changes nothing and only reads the current mask.
    sigset_t blocked;
    ::sigprocmask(SIG_SETMASK, nullptr, &blocked);
    report["usr1_blocked"] = sigismember(&blocked, SIGUSR1) == 1;
    struct sigaction action { };
    ::sigaction(SIGPIPE, nullptr, &action);
    report["pipe_ignored"] = action.sa_handler == SIG_IGN;
    report["argv"] = std::vector<std::string>(argv + 1, argv + argc);
    // The temporary stream is flushed and closed at the end of this statement, so the report is
    // complete before the process exits.
    std::ofstream(path) << ovrel::json_compact(report);
    return argc > 1 && std::string_view(argv[1]) == "exit-7" ? 7 : 0;
}

// The link leads to the running binary, so the child enters the same main and is diverted there by
// the report variable.
std::string self() { return fs::read_symlink("/proc/self/exe"); }

class Process : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this must be a writable array, and dir is
        // set only afterwards.
        char pattern[] = "/tmp/ovrel-process-test.XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        dir = pattern;
        ::setenv(report_variable, (dir / "report.json").c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv(report_variable);
        fs::remove_all(dir);
    }
    // Text that does not parse, including that of an absent report, fails the test here and gives
    // a default Json, so the caller can go on.
    ovrel::Json report()
    {
        std::ifstream in(dir / "report.json");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        auto parsed = ovrel::json_parse(text);
        EXPECT_TRUE(parsed) << text;
        return parsed ? *parsed : ovrel::Json();
    }
    fs::path dir;
};

TEST_F(Process, ChildGetsTheStandardStreamsAndNothingElse)
{
    // Descriptors with and without close-on-exec, the mask and an ignored signal that
    // a child would otherwise inherit.
    int plain = ::open("/dev/null", O_RDONLY);
    // F_DUPFD takes the lowest free number from 200 up and leaves close-on-exec off, so a
    // descriptor far beyond the streams would also survive exec unless it is closed on the way.
    int high = ::fcntl(plain, F_DUPFD, 200);
    int cloexec = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(plain, 3);
    ASSERT_GE(high, 200);
    sigset_t usr1, saved_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &saved_mask);
    auto saved_pipe = ::signal(SIGPIPE, SIG_IGN);

    // The word "null" stands for the identity of /dev/null, filled in by the loop below. A quiet
    // child keeps its input and loses both outputs.
    struct Row {
        bool quiet;
        std::vector<std::string> streams;
    } rows[] = {
        { false, { identity(0), identity(1), identity(2) } },
        { true, { identity(0), "null", "null" } },
    };
    std::string null = [] {
        int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        std::string id = identity(fd);
        ::close(fd);
        return id;
    }();
    for (auto& row : rows) {
        SCOPED_TRACE(row.quiet ? "quiet" : "inherited");
        for (auto& stream : row.streams)
            if (stream == "null")
                stream = null;
        auto status = ovrel::run_child({ { self(), "one arg", "" }, false, row.quiet });
        ASSERT_TRUE(status) << ovrel::os_error_text(status.error());
        // The value is a raw wait status, so the exit code has to be taken out with the W macros.
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        ovrel::Json r = report();
        EXPECT_EQ(r["fds"], ovrel::Json({ 0, 1, 2 })) << "descriptors of this process leaked into the child";
        EXPECT_EQ(r["streams"], ovrel::Json(row.streams));
        EXPECT_EQ(r["usr1_blocked"], false);
        EXPECT_EQ(r["pipe_ignored"], false);
        // The report leaves out argv[0]. The space and the empty string show that arguments arrive
        // unsplit and that none is dropped.
        EXPECT_EQ(r["argv"], ovrel::Json({ "one arg", "" }));
    }

    ::signal(SIGPIPE, saved_pipe);
    ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    for (int fd : { plain, high, cloexec })
        ::close(fd);
}

TEST_F(Process, WaitStatusAndStartFailures)
{
    auto status = ovrel::run_child({ { self(), "exit-7" } });
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 7);
    // The run above wrote a report. Without this removal the last check would find it and blame a
    // refused start.
    fs::remove(dir / "report.json");

    fs::path plain_file = dir / "not-executable";
    std::ofstream(plain_file) << "#!/bin/sh\nexit 0\n";
    fs::permissions(plain_file, fs::perms(0644));
    // Each row must fail with this errno value from both run_child and start_child. The explicit
    // length 3 keeps the NUL inside the argument; as a C string it would end after "a".
    struct Row {
        const char* label;
        ovrel::ChildSpec spec;
        int error;
    } rows[] = {
        { "missing program", { { (dir / "missing").string() } }, ENOENT },
        { "missing on PATH", { { "ovrel-no-such-program" }, true }, ENOENT },
        { "not executable", { { plain_file.string() } }, EACCES },
        { "no vector", { {} }, EINVAL },
        { "NUL in an argument", { { self(), std::string("a\0b", 3) } }, EINVAL },
    };
    for (auto& row : rows) {
        auto ran = ovrel::run_child(row.spec);
        EXPECT_TRUE(!ran && ran.error() == row.error) << row.label;
        auto started = ovrel::start_child(row.spec);
        EXPECT_TRUE(!started && started.error() == row.error) << row.label;
    }
    EXPECT_FALSE(fs::exists(dir / "report.json")) << "a refused start ran something";
}

// Nothing here waits or runs a main loop: the helper alone must collect the child.
TEST_F(Process, ChildThatIsNotWaitedForIsCollected)
{
    // An exited child that has not been waited for keeps its /proc entry as a zombie, so a stat
    // file that cannot be opened means collected, not merely finished.
    auto gone = [](pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        return !stat;
    };
    std::vector<pid_t> pids;
    for (int i = 0; i < 5; ++i) {
        auto pid = ovrel::start_child({ { self() }, false, true });
        ASSERT_TRUE(pid) << ovrel::os_error_text(pid.error());
        pids.push_back(*pid);
    }
    // One deadline covers all five children, so a failure costs about ten seconds in total rather
    // than ten for each.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (pid_t pid : pids) {
        while (!gone(pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(gone(pid)) << "child " << pid << " stayed behind";
    }
    // The five children share one report path, so this shows only that at least one of them really
    // ran.
    EXPECT_TRUE(fs::exists(dir / "report.json"));
}

} // namespace

int main(int argc, char** argv)
{
    // This comes before InitGoogleTest so that the child reports its arguments untouched. With the
    // variable set, "exit-7" or no argument leads to the report, while a first argument starting
    // with --gtest still runs the tests.
    if (const char* path = std::getenv(report_variable);
        path && !(argc > 1 && std::string_view(argv[1]).starts_with("--gtest")))
        return report_child(path, argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
