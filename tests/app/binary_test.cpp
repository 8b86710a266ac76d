// The shell binary started as a user starts it: its main window appears maximized
// with the title of the locale, and a failing context build or bad arguments never
// crash it.

#include <chrono>
#include <cstdlib>
#include <thread>

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>

#include "app/app.h"
#include "tests/support/engine.h"

namespace ovrel::app {
namespace {

    // Gives the standard output of a command that has run to its end, or an empty string when it
    // could not be started. The exit status is not looked at and standard error is discarded, so a
    // command that fails without printing gives the same empty string.
    std::string run_capture(std::vector<std::string> argv)
    {
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        // GLib finds the end of the argument list by this null pointer. The pointers before it
        // lead into `argv`, which is a copy of its own and outlives the call.
        args.push_back(nullptr);
        g_autofree char* out = nullptr;
        gint status = 0;
        if (!g_spawn_sync(nullptr, args.data(), nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                nullptr, nullptr, &out, nullptr, &status, nullptr))
            return {};
        return out ? out : "";
    }

    // The X window ids of the clients the window manager knows.
    std::vector<std::string> client_windows()
    {
        std::string list = run_capture({ "xprop", "-root", "_NET_CLIENT_LIST" });
        std::vector<std::string> ids;
        size_t pos = 0;
        while ((pos = list.find("0x", pos)) != std::string::npos) {
            // The set holds "x" so that the "0x" prefix counts as part of the id: from "0x1400003,
            // 0x1600007" the first pass takes "0x1400003" and stops at the comma. When an id ends
            // the text, `end` is npos, the rest is taken and the next find ends the loop.
            size_t end = list.find_first_not_of("0123456789abcdefx", pos);
            ids.push_back(list.substr(pos, end - pos));
            pos = end;
        }
        return ids;
    }

    // Owns one running process for the length of a scope. Leaving the scope ends it, also when a
    // failed ASSERT returns from the test early.
    struct Shell {
        // Zero means nothing was started. The destructor has to test for it, because kill() with
        // pid 0 would signal the test's own process group.
        GPid pid = 0;
        explicit Shell(std::vector<std::string> argv, std::vector<std::string> env = {})
        {
            std::vector<char*> args;
            for (auto& a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            gchar** envp = g_get_environ();
            for (auto& e : env) {
                // Entries are "NAME=value", cut at the first "=": "LC_ALL=C.UTF-8" sets LC_ALL to
                // "C.UTF-8", and any later "=" would stay in the value.
                auto eq = e.find('=');
                envp = g_environ_setenv(envp, e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), TRUE);
            }
            GError* error = nullptr;
            bool ok = g_spawn_async(nullptr, args.data(), envp,
                GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                nullptr, &pid, &error);
            g_strfreev(envp);
            // EXPECT rather than ASSERT, since a fatal assertion returns from its function in a
            // way a constructor does not allow.
            EXPECT_TRUE(ok) << (error ? error->message : "");
            g_clear_error(&error);
        }
        ~Shell()
        {
            if (pid) {
                // The wait needs G_SPAWN_DO_NOT_REAP_CHILD above, which leaves the reaping to the
                // caller. It blocks until the process is gone, so the shell of one locale has
                // ended before the next starts.
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        }
    };

    std::string shell_binary()
    {
        // The test binary lives in <build>/tests/app; the shell in <build>.
        g_autofree char* self = g_file_read_link("/proc/self/exe", nullptr);
        g_autofree char* dir = g_path_get_dirname(self);
        // From /b/tests/app the two steps up lead to /b/ovrel_packaging, whatever the working
        // directory of the test run.
        return std::string(dir) + "/../../ovrel_packaging";
    }

    TEST(ShellBinary, MainWindowOpensMaximizedWithItsTitle)
    {
        OVREL_REQUIRE_DISPLAY();
        if (run_capture({ "unshare", "-n", "true" }).empty() && system("unshare -n true") != 0)
            GTEST_SKIP() << "cannot make a network namespace here (needs root)";
        for (auto [lang, title] : { std::pair<std::string, std::string> { "C.UTF-8", "Packaging" },
                 { "fa_IR.UTF-8", std::string(persian_title) } }) {
            // In a network namespace of its own: the panel's address must not reach any network.
            // (unshare execs the shell, so the window carries the spawned pid.)
            Shell shell({ "unshare", "-n", shell_binary() }, { "OVREL_SHARED_SIGNIN=0", "LC_ALL=" + lang });
            std::string window;
            std::string pid_line = "_NET_WM_PID(CARDINAL) = " + std::to_string(shell.pid);
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            // Other tests may open windows on the same display: find the shell's by its pid.
            while (window.empty() && std::chrono::steady_clock::now() < deadline) {
                // A window may be listed before its pid property is set, or vanish between the two
                // xprop calls. Its output then lacks the pid line and the next round looks again.
                for (auto& id : client_windows()) {
                    if (run_capture({ "xprop", "-id", id, "_NET_WM_PID" }).find(pid_line) != std::string::npos)
                        window = id;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            ASSERT_FALSE(window.empty()) << "no window appeared";
            // The window manager applies the maximized state shortly after mapping.
            std::string props;
            // At least 5 s in all (100 rounds of 50 ms). Running out is no failure here: the
            // checks below judge the last properties read and print them.
            for (int i = 0; i < 100; ++i) {
                props = run_capture({ "xprop", "-id", window, "_NET_WM_NAME", "_NET_WM_STATE" });
                if (props.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"" + title + "\""), std::string::npos) << props;
            EXPECT_NE(props.find("_NET_WM_STATE_MAXIMIZED_VERT"), std::string::npos) << props;
            EXPECT_NE(props.find("_NET_WM_STATE_MAXIMIZED_HORZ"), std::string::npos) << props;
        }
    }

    TEST(ShellBinary, NoDisplayIsAClearFailure)
    {
        std::vector<std::string> argv { shell_binary(), "https://app.ovrel.io/app/packaging" };
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        gchar** envp = g_get_environ();
        // Both variables have to go, as GTK could otherwise still open a display through the other
        // one.
        envp = g_environ_unsetenv(envp, "DISPLAY");
        envp = g_environ_unsetenv(envp, "WAYLAND_DISPLAY");
        // With "0", decide_start_page gives the start address back before it opens the store or
        // takes the device lock.
        envp = g_environ_setenv(envp, "OVREL_SHARED_SIGNIN", "0", TRUE);
        g_autofree char* err = nullptr;
        gint status = 0;
        ASSERT_TRUE(g_spawn_sync(
            nullptr, args.data(), envp, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr, &err, &status, nullptr));
        g_strfreev(envp);
        // WIFEXITED is needed beside the status: a process killed by a signal, as in a crash, also
        // leaves a nonzero raw status but must not pass as a clear failure.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
        EXPECT_NE(std::string(err).find("error while running ovrel desktop shell: "), std::string::npos) << err;
    }

} // namespace
} // namespace ovrel::app
