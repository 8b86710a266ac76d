// The new-process command starts this process's own executable. Here that executable
// is this test binary, so the real code path runs unchanged: the command reads
// /proc/self/exe and starts it with the address. This binary's main() recognises the
// started copy by a directory passed in the environment (which the command must hand
// on): the copy writes what it received (arguments, standard streams, open
// descriptors, environment) into that directory, waits until the test releases it,
// and ends. So the test sees the exact argument vector, that the command did not wait
// for the process, and that the process is reaped once it has ended.

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <glib.h>

#include "app/app.h"
#include "app/commands.h"
#include "tests/support/engine.h"

namespace {

constexpr const char* report_variable = "OVREL_TEST_STARTED_COPY_DIR";
constexpr const char* marker_variable = "OVREL_TEST_STARTED_COPY_MARKER";

ovrel::Json stdio_identity()
{
    ovrel::Json streams = ovrel::Json::array();
    for (int fd = 0; fd < 3; ++fd) {
        struct stat info { };
        if (fstat(fd, &info) == 0)
            streams.push_back({ uint64_t(info.st_dev), uint64_t(info.st_ino) });
        else
            streams.push_back(nullptr);
    }
    return streams;
}

// The started copy: reports and waits for the test's release.
int run_started_copy(const std::filesystem::path& dir, int argc, char** argv)
{
    ovrel::Json report;
    report["argv"] = std::vector<std::string>(argv, argv + argc);
    report["stdio"] = stdio_identity();
    const char* marker = std::getenv(marker_variable);
    report["marker"] = marker ? marker : "";
    std::vector<int> fds;
    if (DIR* listing = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(listing)) {
            if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != dirfd(listing))
                fds.push_back(std::atoi(entry->d_name));
        }
        closedir(listing);
    }
    report["fds"] = fds;
    std::string name = std::to_string(getpid());
    {
        std::ofstream out(dir / (name + ".tmp"));
        out << ovrel::json_compact(report);
    }
    std::filesystem::rename(dir / (name + ".tmp"), dir / (name + ".json"));
    for (int i = 0; i < 400 && !std::filesystem::exists(dir / "release"); ++i)
        usleep(50 * 1000);
    std::ofstream(dir / (name + ".done")) << "done";
    return 0;
}

} // namespace

namespace ovrel::app {
namespace {

    using namespace std::chrono_literals;

    class NewProcess : public ::testing::Test {
    protected:
        void SetUp() override
        {
            char pattern[] = "/tmp/ovrel-new-process.XXXXXX";
            ASSERT_TRUE(mkdtemp(pattern));
            dir = pattern;
            setenv(report_variable, dir.c_str(), 1);
            marker = "marker-" + std::to_string(getpid());
            setenv(marker_variable, marker.c_str(), 1);
        }
        void TearDown() override
        {
            std::ofstream(dir / "release") << "go";
            // Let every copy end and be reaped before the next test.
            for (auto& [pid, report] : reports())
                EXPECT_TRUE(spin_until([&] { return gone(pid); })) << "copy " << pid << " was not reaped";
            unsetenv(report_variable);
            unsetenv(marker_variable);
            std::filesystem::remove_all(dir);
        }

        static bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s)
        {
            auto deadline = std::chrono::steady_clock::now() + limit;
            while (!done()) {
                if (std::chrono::steady_clock::now() > deadline)
                    return false;
                if (!g_main_context_iteration(nullptr, FALSE))
                    g_usleep(1000);
            }
            return true;
        }

        // A process that has ended but was not reaped stays listed as a zombie.
        static bool gone(int pid)
        {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            if (!stat)
                return true;
            std::string line;
            std::getline(stat, line);
            auto close = line.rfind(')');
            return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'X';
        }

        std::map<int, Json> reports() const
        {
            std::map<int, Json> result;
            for (auto& entry : std::filesystem::directory_iterator(dir)) {
                if (entry.path().extension() != ".json")
                    continue;
                std::ifstream in(entry.path());
                std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                auto parsed = json_parse(text);
                if (parsed)
                    result.emplace(std::stoi(entry.path().stem()), *parsed);
            }
            return result;
        }

        std::filesystem::path dir;
        std::string marker;
    };

    std::string own_executable() { return std::filesystem::read_symlink("/proc/self/exe"); }

    TEST_F(NewProcess, StartsThisExecutableWithTheNormalisedAddressAndDoesNotWait)
    {
        // A descriptor that is not close-on-exec: the copy must still not get it.
        int stray = open("/dev/null", O_RDONLY);
        ASSERT_GE(stray, 3);
        struct Case {
            const char* url;
            const char* argument;
        } cases[] = {
            { "https://app.ovrel.io/app/other?tab=2", "https://app.ovrel.io/app/other?tab=2" },
            { "HTTPS://APP.OVREL.IO/App/Other?Q=1", "https://app.ovrel.io/App/Other?Q=1" },
            { "  https://app.ovrel.io:8443/x y#top", "https://app.ovrel.io:8443/x%20y#top" },
            { "https://app.ovrel.io:443", "https://app.ovrel.io/" },
        };
        std::set<std::string> expected;
        for (auto& c : cases) {
            EXPECT_EQ(ovrel_open_app_window(c.url), CommandAnswer(Json(nullptr))) << c.url;
            expected.insert(c.argument);
        }
        close(stray);
        ASSERT_TRUE(spin_until([&] { return reports().size() == std::size(cases); })) << reports().size();

        std::set<std::string> received;
        Json parent_stdio = stdio_identity();
        for (auto& [pid, report] : reports()) {
            ASSERT_EQ(report["argv"].size(), 2u) << report.dump();
            EXPECT_EQ(report["argv"][0], own_executable());
            received.insert(report["argv"][1].get<std::string>());
            EXPECT_EQ(report["stdio"], parent_stdio) << "standard streams not inherited";
            EXPECT_EQ(report["fds"], Json({ 0, 1, 2 })) << "descriptors leaked into the new process";
            EXPECT_EQ(report["marker"], marker) << "environment not inherited";
            // The command answered while every copy still waits for its release.
            EXPECT_FALSE(std::filesystem::exists(dir / (std::to_string(pid) + ".done")));
            EXPECT_FALSE(gone(pid));
        }
        EXPECT_EQ(received, expected);
    }

    TEST_F(NewProcess, RefusesOtherAddressesAndStartsNothing)
    {
        struct Case {
            const char* url;
            const char* answer;
        } cases[] = {
            { "http://app.ovrel.io/app/packaging", "foreign host refused" },
            { "https://x.app.ovrel.io/app/packaging", "foreign host refused" },
            { "https://www.ovrel.io/", "foreign host refused" },
            { "https://app.ovrel.io.example/", "foreign host refused" },
            { "mailto:team@app.ovrel.io", "foreign host refused" },
            { "file:///app/packaging", "foreign host refused" },
            { "/app/packaging", "bad address" },
            { "", "bad address" },
            { "https://app.ovrel.io:70000/", "bad address" },
        };
        for (auto& c : cases)
            EXPECT_EQ(ovrel_open_app_window(c.url), CommandAnswer(tl::unexpected(std::string(c.answer)))) << c.url;
        // A copy started by any refused call would have reported before this one.
        ASSERT_EQ(ovrel_open_app_window("https://app.ovrel.io/last"), CommandAnswer(Json(nullptr)));
        ASSERT_TRUE(spin_until([&] { return !reports().empty(); }));
        std::this_thread::sleep_for(300ms);
        auto started = reports();
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started.begin()->second["argv"][1], "https://app.ovrel.io/last");
    }

    // Through the dispatcher, as the page calls it.
    TEST_F(NewProcess, FromThePage)
    {
        OVREL_REQUIRE_DISPLAY();
        auto& engine = test::Engine::get();
        engine.handler = invoke_handler;
        auto main = engine.open("main", "https://app.ovrel.io/app/packaging", "<p>panel</p>");
        auto invoke = [&](const std::string& args) {
            return engine.run(
                main, "return await window.__OVREL_SHELL__.core.invoke('ovrel_open_app_window', " + args + ");");
        };
        EXPECT_EQ(invoke("{}"),
            "throw:invalid args `url` for command `ovrel_open_app_window`: command ovrel_open_app_window missing "
            "required key url");
        EXPECT_EQ(invoke("{url: 'https://www.ovrel.io/'}"), "throw:foreign host refused");
        EXPECT_EQ(invoke("{url: 'https://App.Ovrel.IO/app/second'}"), "null");
        ASSERT_TRUE(engine.spin_until([&] { return !reports().empty(); }, 10s));
        auto started = reports();
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started.begin()->second["argv"], Json({ own_executable(), "https://app.ovrel.io/app/second" }));
        EXPECT_EQ(started.begin()->second["fds"], Json({ 0, 1, 2 }));
        engine.close(main);
    }

} // namespace
} // namespace ovrel::app

// The test binary's entry, which also serves as the started copy.
int main(int argc, char** argv)
{
    const char* dir = std::getenv(report_variable);
    if (dir && !(argc > 1 && std::string_view(argv[1]).starts_with("--gtest")))
        return run_started_copy(dir, argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    int status = RUN_ALL_TESTS();
    std::fflush(nullptr);
    // GTK and WebKit are not built to be torn down.
    _exit(status);
}
