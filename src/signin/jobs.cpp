// The sign-in jobs: the blocking work behind the page's sign-in commands, run on
// the async runtime's blocking pool; their results come back on an async worker.
// Each writes exactly one line, after it has released the device lock and dropped
// its context and input.

#include "base/unicode.h"
#include "signin/signin.h"

namespace ovrel::signin {

SigninFailure SigninFailure::from(ss::SigninNetError error)
{
    switch (error) {
    case ss::SigninNetError::Rejected:
        return refused();
    case ss::SigninNetError::Unreachable:
        return other("unavailable");
    case ss::SigninNetError::BadReply:
        return other("bad-reply");
    }
    return other("unavailable");
}

namespace {

    using Outcome = tl::expected<bool, SigninFailure>;

    // Redeems `ticket` and stores the session's refresh token as the shared record.
    // The caller holds the device lock.
    Outcome redeem_and_store(ss::SigninContext& context, std::string_view ticket)
    {
        auto session = ss::redeem_ticket(context.client, ticket);
        if (!session)
            return tl::unexpected(SigninFailure::from(session.error()));
        // The session's access token is not kept: other shells refresh their own.
        auto record = ss::make_shared_record(session->user_id, session->refresh_token);
        if (!record)
            return tl::unexpected(SigninFailure::no_vault());
        if (!ss::save_shared_record(context.store, ss::encode_shared_record(*record)))
            return tl::unexpected(SigninFailure::no_vault());
        return true;
    }

    // Runs `body` with a fresh context and the input, then logs "{job}: {message}".
    template <class Body>
    JobResult run_job(const char* job, const char* success_text, std::string directory, std::string input, Body body)
    {
        Outcome outcome = [&] {
            ss::SigninContext context = signin_context(std::move(directory));
            std::string owned = std::move(input);
            return body(context, owned);
        }(); // the lock guard, the context (with its client) and the input are gone here

        if (!outcome) {
            log_line(std::string(job) + ": " + outcome.error().code);
            return tl::unexpected(std::move(outcome.error().code));
        }
        log_line(std::string(job) + ": " + success_text);
        return *outcome;
    }

    // The trimmed text only decides whether the input is blank; the input is sent exactly as passed.
    bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

} // namespace

JobResult signin_mint_job(std::string directory, std::string access_token)
{
    return run_job("mint", "shared record written", std::move(directory), std::move(access_token),
        [](ss::SigninContext& context, const std::string& access) -> Outcome {
            if (is_blank(access))
                return tl::unexpected(SigninFailure::other("bad-token"));
            auto lock = ss::acquire_device_lock(context.directory, context.lock_wait);
            if (!lock)
                return tl::unexpected(SigninFailure::busy());
            auto ticket = ss::mint_ticket(context.client, access);
            Outcome outcome = ticket ? redeem_and_store(context, *ticket)
                                     : Outcome(tl::unexpected(SigninFailure::from(ticket.error())));
            ss::release_device_lock(*lock);
            return outcome;
        });
}

JobResult signin_adopt_job(std::string directory, std::string ticket)
{
    return run_job("adopt", "shared record written", std::move(directory), std::move(ticket),
        [](ss::SigninContext& context, const std::string& ticket) -> Outcome {
            if (is_blank(ticket))
                return tl::unexpected(SigninFailure::other("bad-ticket"));
            auto lock = ss::acquire_device_lock(context.directory, context.lock_wait);
            if (!lock)
                return tl::unexpected(SigninFailure::busy());
            Outcome outcome = redeem_and_store(context, ticket);
            ss::release_device_lock(*lock);
            return outcome;
        });
}

JobResult signin_forget_job(std::string directory)
{
    bool had_record = false;
    Outcome outcome = [&]() -> Outcome {
        ss::SigninContext context = signin_context(std::move(directory));
        ss::SignOutResult result = ss::sign_out_everywhere(context);
        switch (result.kind) {
        case ss::SignOutResult::Kind::Done:
            had_record = result.had_record;
            return had_record;
        case ss::SignOutResult::Kind::Busy:
            return tl::unexpected(SigninFailure::busy());
        case ss::SignOutResult::Kind::NoVault:
            break;
        }
        return tl::unexpected(SigninFailure::no_vault());
    }();
    if (!outcome) {
        log_line("forget: " + outcome.error().code);
        return tl::unexpected(std::move(outcome.error().code));
    }
    log_line(had_record ? "forget: record removed" : "forget: no record");
    return *outcome;
}

void start_job(std::function<JobResult()> job, JobDone done)
{
    fw::spawn_blocking_then(std::move(job), [done = std::move(done)](std::optional<JobResult> result) {
        done(result ? std::move(*result) : JobResult(tl::unexpected(std::string("worker"))));
    });
}

void run_signout_worker(JobDone done)
{
    if (!shared_signin_enabled())
        return done(false);
    std::string directory = ss::signin_dir();
    start_job([directory = std::move(directory)]() mutable { return signin_forget_job(std::move(directory)); },
        std::move(done));
}

} // namespace ovrel::signin
