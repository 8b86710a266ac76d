// Commands whose bodies are not part of this build yet. Each answers plainly that it
// is missing, so a page never mistakes it for a working command. A body moves out of
// this file into its own when it is built.

#include "app/commands.h"
#include "app/internal.h"

namespace ovrel::app {

namespace {

CommandAnswer not_built(std::string_view name)
{
    return tl::unexpected(std::string(name) + ": not built yet in this shell");
}

} // namespace

CommandAnswer ovrel_gate_open(const fw::Window&) { return not_built("ovrel_gate_open"); }
CommandAnswer ovrel_app_ready(const fw::Window&) { return not_built("ovrel_app_ready"); }
CommandAnswer ovrel_open_app_window(const std::string&) { return not_built("ovrel_open_app_window"); }
void ovrel_window_ctl(fw::Invoke& call) { call.responder.respond(not_built("ovrel_window_ctl")); }
void ovrel_open_window(fw::Invoke& call) { call.responder.respond(not_built("ovrel_open_window")); }

} // namespace ovrel::app
