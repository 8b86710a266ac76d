// The sign-in commands as the dispatcher calls them: arguments and the own-page
// test here, the sign-in work in the sign-in layer.

#include "app/commands.h"
#include "app/internal.h"

namespace ovrel::app {

namespace {

    // Takes the window and the one required string, then hands them to `reply`, which
    // answers through `answer` once its job has ended.
    template <class Reply>
    void with_string(const fw::Invoke& call, std::string_view key, Reply reply, signin::AnswerSink answer)
    {
        auto window = arg_window(call);
        if (!window)
            return answer(tl::unexpected(window.error()));
        auto value = arg_required_string(call, key);
        if (!value)
            return answer(tl::unexpected(value.error()));
        reply(is_own_page(*window), std::move(*value), std::move(answer));
    }

} // namespace

CommandAnswer signin_state(const fw::Invoke& call)
{
    auto window = arg_window(call);
    if (!window)
        return tl::unexpected(window.error());
    return signin::signin_state_reply(is_own_page(*window));
}

void signin_mint(const fw::Invoke& call, signin::AnswerSink answer)
{
    with_string(call, "access", signin::signin_mint_reply, std::move(answer));
}

void signin_share(const fw::Invoke& call, signin::AnswerSink answer)
{
    with_string(call, "ticket", signin::signin_share_reply, std::move(answer));
}

void signin_forget(const fw::Invoke&, signin::AnswerSink answer) { signin::signin_forget_reply(std::move(answer)); }

void signin_forget_here(const fw::Invoke& call, signin::AnswerSink answer)
{
    auto window = arg_window(call);
    if (!window)
        return answer(tl::unexpected(window.error()));
    signin::signin_forget_here_reply(is_own_page(*window), *window, PANEL_URL, std::move(answer));
}

void start_signin_triggers(const fw::Window& main_window, const std::string& start_url)
{
    signin::start_signin_triggers(main_window, start_url);
}

} // namespace ovrel::app
