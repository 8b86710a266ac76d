#include "base/process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ovrel {

namespace {

    // posix_spawn's attributes and file actions, released together.
    class SpawnSetup {
    public:
        explicit SpawnSetup(bool quiet)
        {
            posix_spawn_file_actions_init(&actions);
            posix_spawnattr_init(&attributes);
            if (quiet) {
                posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
                posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
            }
            // Last, after the streams are in place.
            posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
            // Handlers do not survive the exec, but ignored signals and the mask would:
            // a child must not start with SIGPIPE ignored or SIGCHLD blocked.
            sigset_t none, all;
            sigemptyset(&none);
            sigfillset(&all);
            posix_spawnattr_setsigmask(&attributes, &none);
            posix_spawnattr_setsigdefault(&attributes, &all);
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        }
        ~SpawnSetup()
        {
            posix_spawnattr_destroy(&attributes);
            posix_spawn_file_actions_destroy(&actions);
        }
        SpawnSetup(const SpawnSetup&) = delete;
        SpawnSetup& operator=(const SpawnSetup&) = delete;

        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
    };

    tl::expected<pid_t, int> spawn(const ChildSpec& spec)
    {
        if (spec.argv.empty())
            return tl::unexpected(EINVAL);
        std::vector<char*> argv;
        argv.reserve(spec.argv.size() + 1);
        for (const auto& arg : spec.argv) {
            // A C argument ends at its first NUL: the child would get another text.
            if (arg.find('\0') != std::string::npos)
                return tl::unexpected(EINVAL);
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);

        SpawnSetup setup(spec.quiet);
        pid_t pid = -1;
        int error = spec.search_path
            ? posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ)
            : posix_spawn(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
        if (error != 0)
            return tl::unexpected(error);
        return pid;
    }

    int wait_for(pid_t pid)
    {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        return status;
    }

    void* reaper(void* data)
    {
        // Signals meant for the process go to its other threads.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        wait_for(pid_t(reinterpret_cast<intptr_t>(data)));
        return nullptr;
    }

    // Waits for `pid` on a detached thread. Only this pid is waited for: the other
    // children (the web engine's, GLib's) are collected by whoever started them.
    void reap_later(pid_t pid)
    {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        // It only waits: a small stack is plenty.
        pthread_attr_setstacksize(&attributes, 256 * 1024);
        pthread_t thread;
        // Without the thread the child still runs; it is then collected only when
        // this process ends.
        (void)pthread_create(&thread, &attributes, reaper, reinterpret_cast<void*>(intptr_t(pid)));
        pthread_attr_destroy(&attributes);
    }

} // namespace

tl::expected<pid_t, int> start_child(const ChildSpec& spec)
{
    auto pid = spawn(spec);
    if (pid)
        reap_later(*pid);
    return pid;
}

tl::expected<int, int> run_child(const ChildSpec& spec)
{
    auto pid = spawn(spec);
    if (!pid)
        return tl::unexpected(pid.error());
    return wait_for(*pid);
}

} // namespace ovrel
