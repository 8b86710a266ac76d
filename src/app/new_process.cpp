// The new-process command: another address of the panel's host opened in a new,
// independent instance of the shell. The instance is this process's own executable,
// started with the checked address as its only argument; it runs its own event loop
// and start-up and is never waited for.

#include <cerrno>
#include <climits>
#include <csignal>
#include <spawn.h>
#include <unistd.h>

#include <glib.h>

#include "app/commands.h"
#include "app/internal.h"

extern char** environ;

namespace ovrel::app {

namespace {

    Result<std::string> own_executable()
    {
        char path[PATH_MAX];
        ssize_t length = readlink("/proc/self/exe", path, sizeof path);
        if (length < 0)
            return fail(os_error_text(errno));
        if (size_t(length) == sizeof path)
            return fail(os_error_text(ENAMETOOLONG));
        return std::string(path, size_t(length));
    }

    // Starts `program` with `argument`; the child gets the standard streams and the
    // environment and no other descriptor of this process. Gives the errno of a failure.
    int start_detached(const std::string& program, const std::string& argument, pid_t& pid)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptors above the standard streams (the display, the web engine's sockets)
        // belong to this instance only, CLOEXEC or not.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

        std::string arg0 = program, arg1 = argument;
        char* argv[] = { arg0.data(), arg1.data(), nullptr };
        int error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        return error;
    }

    void reap(GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }

} // namespace

CommandAnswer ovrel_open_app_window(const std::string& url)
{
    auto panel = parse_url(PANEL_URL);
    if (!panel)
        return tl::unexpected(std::string("ovrel_open_app_window: no panel address"));
    auto address = parse_url(url);
    if (!address)
        return tl::unexpected(std::string("bad address"));
    if (address->scheme != "https" || !address->host || !panel->host || *address->host != *panel->host)
        return tl::unexpected(std::string("foreign host refused"));

    auto program = own_executable();
    if (!program)
        return tl::unexpected(program.error().message);
    // The parser's form of the address, not the page's text.
    pid_t pid = 0;
    if (int error = start_detached(*program, address->serialize(), pid))
        return tl::unexpected(os_error_text(error));
    // Not waited for; the main loop only collects its exit status so that an instance
    // that has ended does not stay behind as a zombie.
    g_child_watch_add(pid, reap, nullptr);
    return Json(nullptr);
}

} // namespace ovrel::app
