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

CommandAnswer tts_stop() { return not_built("tts_stop"); }
CommandAnswer tts_speak(const std::string&, const std::optional<std::string>&, float) { return not_built("tts_speak"); }
CommandAnswer tts_available() { return not_built("tts_available"); }
CommandAnswer ovrel_gate_open(const fw::Window&) { return not_built("ovrel_gate_open"); }
CommandAnswer ovrel_app_ready(const fw::Window&) { return not_built("ovrel_app_ready"); }
CommandAnswer ovrel_update_begin(UpdateSlot&, const std::string&, std::optional<uint64_t>)
{
    return not_built("ovrel_update_begin");
}
CommandAnswer ovrel_update_chunk(const fw::App&, UpdateSlot&, const std::string&) { return not_built("ovrel_update_chunk"); }
CommandAnswer ovrel_update_install(const fw::App&, UpdateSlot&) { return not_built("ovrel_update_install"); }
CommandAnswer ovrel_open_app_window(const std::string&) { return not_built("ovrel_open_app_window"); }
void ovrel_window_ctl(fw::Invoke& call) { call.responder.respond(not_built("ovrel_window_ctl")); }
void ovrel_open_window(fw::Invoke& call) { call.responder.respond(not_built("ovrel_open_window")); }
CommandAnswer signin_state(const fw::Invoke&) { return not_built("ovrel_signin_state"); }
void signin_task_mint(fw::Invoke& call) { call.responder.respond(not_built("ovrel_signin_mint")); }
void signin_task_share(fw::Invoke& call) { call.responder.respond(not_built("ovrel_signin_share")); }
void signin_task_forget(fw::Invoke& call) { call.responder.respond(not_built("ovrel_signin_forget")); }
void signin_task_forget_here(fw::Invoke& call) { call.responder.respond(not_built("ovrel_signin_forget_here")); }
void start_signin_triggers(const fw::Window&, const std::string&) { }

} // namespace ovrel::app
