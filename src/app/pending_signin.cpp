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

CommandAnswer signin_state(const fw::Invoke&) { return not_built("ovrel_signin_state"); }
void signin_task_mint(fw::Invoke& call) { call.responder.respond(not_built("ovrel_signin_mint")); }
void signin_task_share(fw::Invoke& call) { call.responder.respond(not_built("ovrel_signin_share")); }
void signin_task_forget(fw::Invoke& call) { call.responder.respond(not_built("ovrel_signin_forget")); }
void signin_task_forget_here(fw::Invoke& call) { call.responder.respond(not_built("ovrel_signin_forget_here")); }
void start_signin_triggers(const fw::Window&, const std::string&) { }

} // namespace ovrel::app
