// The sign-in commands' bodies. The app layer takes the arguments and runs the
// own-page test; everything here runs on an async worker, except the state reply,
// which the dispatcher runs on the main thread. A command that needs a job starts
// it and returns: the job's completion, back on a worker, sends the answer.

#include "signin/signin.h"

namespace ovrel::signin {

namespace {

    fw::Answer no() { return tl::unexpected(std::string("no")); }

    fw::Answer answer_of(JobResult result)
    {
        if (!result)
            return tl::unexpected(std::move(result.error()));
        return Json(*result);
    }

} // namespace

fw::Answer signin_state_reply(bool own_page)
{
    if (!own_page)
        return no();
    bool signed_in = false;
    if (shared_signin_enabled()) {
        // No lock and no request: a read only. A failing store reads as signed out.
        ss::SigninContext context = signin_context(ss::signin_dir());
        auto record = ss::load_shared_record(context.store);
        signed_in = record && record->has_value();
    }
    return Json { { "signed_in", signed_in } };
}

void signin_mint_reply(bool own_page, std::string access_token, AnswerSink answer)
{
    if (!own_page)
        return answer(no());
    if (!shared_signin_enabled())
        return answer(Json(false));
    std::string directory = ss::signin_dir();
    start_job(
        [directory = std::move(directory), access_token = std::move(access_token)]() mutable {
            return signin_mint_job(std::move(directory), std::move(access_token));
        },
        [answer = std::move(answer)](JobResult result) { answer(answer_of(std::move(result))); });
}

void signin_share_reply(bool own_page, std::string ticket, AnswerSink answer)
{
    if (!own_page)
        return answer(no());
    if (!shared_signin_enabled())
        return answer(Json(false));
    std::string directory = ss::signin_dir();
    start_job(
        [directory = std::move(directory), ticket = std::move(ticket)]() mutable {
            return signin_adopt_job(std::move(directory), std::move(ticket));
        },
        [answer = std::move(answer)](JobResult result) { answer(answer_of(std::move(result))); });
}

void signin_forget_reply(AnswerSink answer)
{
    run_signout_worker([answer = std::move(answer)](JobResult result) { answer(answer_of(std::move(result))); });
}

void signin_forget_here_reply(bool own_page, fw::Window window, std::string panel_url, AnswerSink answer)
{
    if (!own_page)
        return answer(no());
    run_signout_worker([window = std::move(window), panel_url = std::move(panel_url), answer = std::move(answer)](
                           JobResult result) mutable {
        if (!result)
            return answer(answer_of(std::move(result))); // nothing here changes after a failed sign-out

        // Our own sign-out: the watcher must not take the stamp we just raised for another shell's.
        ss::LAST_SIGNED_OUT_AT.store(ss::read_signed_out_at(ss::signin_dir()));
        log_line("forget: this app clears its cookies now");
        clear_browsing_data(window);
        if (auto url = parse_url(panel_url))
            (void)window.navigate(url->serialize());
        answer(answer_of(std::move(result)));
    });
}

} // namespace ovrel::signin
