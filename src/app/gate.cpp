// The gate and ready handshakes of the panel page: open only to the shell's own page
// in the main window, judged by the calling window and never by what the page says.

#include "app/commands.h"
#include "app/internal.h"

namespace ovrel::app {

CommandAnswer ovrel_gate_open(const fw::Window& window)
{
    if (!is_own_page(window))
        return tl::unexpected(std::string("gate: not the application's own page"));
    // Showing a visible window changes nothing.
    fw::Window target = window;
    if (auto shown = target.show(); !shown)
        return tl::unexpected(shown.error().message);
    return Json(nullptr);
}

CommandAnswer ovrel_app_ready(const fw::Window& window)
{
    if (!is_own_page(window))
        return tl::unexpected(std::string("ready: not the application's own page"));
    return Json(nullptr);
}

} // namespace ovrel::app
