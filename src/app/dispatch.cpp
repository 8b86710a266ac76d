// The command dispatcher: seventeen names, eleven inline, six as tasks.

#include "app/commands.h"
#include "app/internal.h"

namespace ovrel::app {

namespace {

// Runs `body` on the async runtime with the whole call; the task answers itself.
void run_task(fw::Invoke& call, void (*body)(fw::Invoke&))
{
    fw::spawn([call = std::move(call), body]() mutable { body(call); });
}

void answer(fw::Invoke& call, CommandAnswer result) { call.responder.respond(std::move(result)); }

#define TAKE(var, expr)                                                                                                \
    auto var = (expr);                                                                                                 \
    if (!var) {                                                                                                        \
        answer(call, tl::unexpected(var.error()));                                                                     \
        return true;                                                                                                   \
    }

std::shared_ptr<UpdateSlot> update_slot(const fw::Invoke& call) { return call.app->state<UpdateSlot>(); }

} // namespace

bool invoke_handler(fw::Invoke& call)
{
    const std::string& name = call.command;

    // Task commands.
    if (name == "ovrel_window_ctl") {
        run_task(call, ovrel_window_ctl);
        return true;
    }
    if (name == "ovrel_open_window") {
        run_task(call, ovrel_open_window);
        return true;
    }
    if (name == "ovrel_signin_mint") {
        run_task(call, signin_task_mint);
        return true;
    }
    if (name == "ovrel_signin_share") {
        run_task(call, signin_task_share);
        return true;
    }
    if (name == "ovrel_signin_forget") {
        run_task(call, signin_task_forget);
        return true;
    }
    if (name == "ovrel_signin_forget_here") {
        run_task(call, signin_task_forget_here);
        return true;
    }

    // Inline commands, on the main thread.
    if (name == "ovrel_signin_state") {
        answer(call, signin_state(call));
        return true;
    }
    if (name == "tts_stop") {
        answer(call, tts_stop());
        return true;
    }
    if (name == "tts_speak") {
        TAKE(text, arg_required_string(call, "text"));
        TAKE(lang, arg_optional_string(call, "lang"));
        TAKE(rate, arg_rate(call, "rate"));
        answer(call, tts_speak(*text, *lang, *rate));
        return true;
    }
    if (name == "tts_available") {
        answer(call, tts_available());
        return true;
    }
    if (name == "ovrel_gate_open" || name == "ovrel_gate_show") {
        answer(call, ovrel_gate_open(*call.window));
        return true;
    }
    if (name == "ovrel_app_ready") {
        answer(call, ovrel_app_ready(*call.window));
        return true;
    }
    if (name == "ovrel_update_begin") {
        auto slot = update_slot(call);
        if (!slot) {
            answer(call, tl::unexpected(std::string("state not managed for field `slot` on command `ovrel_update_begin`")));
            return true;
        }
        TAKE(filename, arg_required_string(call, "filename"));
        TAKE(total, arg_optional_u64(call, "total"));
        answer(call, ovrel_update_begin(*slot, *filename, *total));
        return true;
    }
    if (name == "ovrel_update_chunk") {
        auto slot = update_slot(call);
        if (!slot) {
            answer(call, tl::unexpected(std::string("state not managed for field `slot` on command `ovrel_update_chunk`")));
            return true;
        }
        TAKE(data, arg_required_string(call, "data"));
        answer(call, ovrel_update_chunk(*call.app, *slot, *data));
        return true;
    }
    if (name == "ovrel_update_install") {
        auto slot = update_slot(call);
        if (!slot) {
            answer(call, tl::unexpected(std::string("state not managed for field `slot` on command `ovrel_update_install`")));
            return true;
        }
        answer(call, ovrel_update_install(*call.app, *slot));
        return true;
    }
    if (name == "ovrel_open_app_window") {
        TAKE(url, arg_required_string(call, "url"));
        answer(call, ovrel_open_app_window(*url));
        return true;
    }
    return false;
}

} // namespace ovrel::app
