// The start-up hand-off: turns the shared session into a one-time ticket for the
// main window's first page. Runs once, on the main thread, before the main window
// exists; every problem falls back to the start address with one log line.

#include "signin/signin.h"

namespace ovrel::signin {

const char* start_reason_code(StartReason reason)
{
    switch (reason) {
    case StartReason::NoRecord:
        return "no-record";
    case StartReason::Refused:
        return "refused";
    case StartReason::Offline:
        return "offline";
    case StartReason::Busy:
        return "busy";
    case StartReason::NoVault:
        return "no-vault";
    }
    return "no-record";
}

std::string start_log_text(const SigninStart& start)
{
    switch (start.kind) {
    case SigninStart::Kind::Off:
        return "start: off";
    case SigninStart::Kind::HandOff:
        return "start: shared session \u2192 ticket hand-off";
    case SigninStart::Kind::OwnSignin:
        break;
    }
    return std::string("start: own sign-in (") + start_reason_code(start.reason) + ")";
}

namespace {

    StartReason reason_for(ss::SigninNetError error)
    {
        return error == ss::SigninNetError::Rejected ? StartReason::Refused : StartReason::Offline;
    }

    // Steps 5 to 10, under the device lock: the hand-off address or the reason.
    tl::expected<std::string, StartReason> hand_off(
        ss::SigninContext& context, Result<ss::StoreEntry>& store, const std::string& start_url)
    {
        if (!store)
            return tl::unexpected(StartReason::NoVault);
        // Once the store shows a candidate for the record, the client reads its trust
        // anchors on a worker thread while this one fetches the secret: the refresh then
        // finds them ready. With no candidate nothing is read, and no-record pays no TLS set-up.
        auto loaded = ss::load_shared_record(*store, [&] { context.client.prepare_tls(); });
        if (!loaded)
            return tl::unexpected(StartReason::NoVault);
        if (!*loaded)
            return tl::unexpected(StartReason::NoRecord);
        const ss::SharedRecord& record = **loaded;

        auto refreshed = ss::refresh_session(context.client, record.refresh_token);
        if (!refreshed) {
            // A refused token is dead for every shell: drop it so the next one does not try again.
            if (refreshed.error() == ss::SigninNetError::Rejected)
                (void)ss::delete_shared_record(*store);
            return tl::unexpected(reason_for(refreshed.error()));
        }

        // The refresh rotated the token: store the new one before asking for the ticket, so
        // that a shell that gets no ticket still leaves a usable record behind.
        auto rotated = ss::make_shared_record(record.user_id, refreshed->refresh_token);
        if (!rotated)
            return tl::unexpected(StartReason::NoVault);
        if (!ss::save_shared_record(*store, ss::encode_shared_record(*rotated)))
            return tl::unexpected(StartReason::NoVault);

        auto ticket = ss::mint_ticket(context.client, refreshed->token);
        if (!ticket) {
            if (ticket.error() == ss::SigninNetError::Rejected)
                (void)ss::delete_shared_record(*store);
            return tl::unexpected(reason_for(ticket.error()));
        }
        return ss::session_handoff_url(*ticket, ss::safe_next_path(start_url));
    }

} // namespace

SigninStart decide_start_page(const std::string& start_url)
{
    if (!shared_signin_enabled())
        return SigninStart { SigninStart::Kind::Off, StartReason::NoRecord, start_url };

    auto own = [&](StartReason reason) { return SigninStart { SigninStart::Kind::OwnSignin, reason, start_url }; };

    ss::SigninContext context = signin_context(ss::signin_dir());
    // Whatever follows, a sign-out that happened before this shell started is not acted on.
    ss::LAST_SIGNED_OUT_AT.store(ss::read_signed_out_at(context.directory));

    // Connecting to the store reads nothing of the record, so it comes before the lock:
    // shells started together then hold the lock only for the record's own round trips.
    // A failure here is the load's failure, once the lock is taken.
    auto store = ss::open_store_entry(context.store);

    auto lock = ss::acquire_device_lock(context.directory, context.lock_wait);
    if (!lock)
        return own(StartReason::Busy);
    auto address = hand_off(context, store, start_url);
    ss::release_device_lock(*lock);

    if (!address)
        return own(address.error());
    return SigninStart { SigninStart::Kind::HandOff, StartReason::NoRecord, std::move(*address) };
}

std::string choose_start_page(const std::string& start_url)
{
    SigninStart start = decide_start_page(start_url);
    log_line(start_log_text(start));
    return std::move(start.address);
}

} // namespace ovrel::signin
