// The new-process command: another address of the panel's host opened in a new,
// independent instance of the shell. The instance is this process's own executable,
// started with the checked address as its only argument; it runs its own event loop
// and start-up and is never waited for.

#include <cerrno>
#include <climits>
#include <unistd.h>

#include "app/commands.h"
#include "app/internal.h"
#include "base/json.h"
#include "base/os.h"
#include "base/process.h"
#include "base/result.h"
#include "base/url.h"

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
    // The parser's form of the address, not the page's text. Not waited for: the new
    // instance gets the standard streams and the environment, and no other descriptor
    // of this one (the display, the web engine's sockets).
    auto started = start_child(ChildSpec { { *program, address->serialize() } });
    if (!started)
        return tl::unexpected(os_error_text(started.error()));
    return Json(nullptr);
}

} // namespace ovrel::app
