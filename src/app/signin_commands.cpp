// The sign-in commands as the dispatcher calls them: arguments and the own-page
// test here, the sign-in work in the sign-in layer.

#include "app/commands.h"
#include "app/internal.h"

namespace ovrel::app {

namespace {

    // The calling window; every page call carries one.
    tl::expected<fw::Window, std::string> calling_window(const fw::Invoke& call)
    {
        if (!call.window)
            return tl::unexpected(std::string("current webview is not a WebviewWindow"));
        return *call.window;
    }

    // The call's answer, whenever and on whichever thread it comes.
    signin::AnswerSink answer_to(const fw::Invoke& call)
    {
        return [responder = call.responder](fw::Answer answer) { responder.respond(std::move(answer)); };
    }

    // Takes the window and the one required string, then hands them to `reply`.
    template <class Reply> void string_task(fw::Invoke& call, std::string_view key, Reply reply)
    {
        auto window = calling_window(call);
        if (!window)
            return call.responder.respond(tl::unexpected(window.error()));
        auto value = arg_required_string(call, key);
        if (!value)
            return call.responder.respond(tl::unexpected(value.error()));
        reply(is_own_page(*window), std::move(*value), answer_to(call));
    }

} // namespace

CommandAnswer signin_state(const fw::Invoke& call)
{
    auto window = calling_window(call);
    if (!window)
        return tl::unexpected(window.error());
    return signin::signin_state_reply(is_own_page(*window));
}

void signin_task_mint(fw::Invoke& call) { string_task(call, "access", signin::signin_mint_reply); }

void signin_task_share(fw::Invoke& call) { string_task(call, "ticket", signin::signin_share_reply); }

void signin_task_forget(fw::Invoke& call) { signin::signin_forget_reply(answer_to(call)); }

void signin_task_forget_here(fw::Invoke& call)
{
    auto window = calling_window(call);
    if (!window)
        return call.responder.respond(tl::unexpected(window.error()));
    signin::signin_forget_here_reply(is_own_page(*window), *window, PANEL_URL, answer_to(call));
}

void start_signin_triggers(const fw::Window& main_window, const std::string& start_url)
{
    signin::start_signin_triggers(main_window, start_url);
}

} // namespace ovrel::app
