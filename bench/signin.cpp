// The shared record and the budget of the start-up hand-off, for the benchmark:
//
//   bench_signin seed USER REFRESH_TOKEN   writes a shared record (the shared session)
//   bench_signin clear                     removes it
//   bench_signin budget                    runs the hand-off's own steps once, as the shell's
//                                          start-up does them in a fresh process (the device
//                                          lock, the record load, the refresh, the save of
//                                          the rotated token, the ticket) and prints each
//                                          step's time in nanoseconds as one JSON object
//
// The budget uses the production endpoints, store and lock, so inside the benchmark's
// namespace it talks to the loopback stand-in exactly as the shell does.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "shared-signin/shared_signin.h"

namespace ss = ovrel::shared_signin;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double, std::nano>(Clock::now() - start).count(); }

int seed(const char* user, const char* token)
{
    auto record = ss::make_shared_record(user, token);
    if (!record) {
        std::fprintf(stderr, "not a valid shared record\n");
        return 1;
    }
    if (!ss::save_shared_record(ss::signin_store_identity(), ss::encode_shared_record(*record))) {
        std::fprintf(stderr, "the shared record could not be saved\n");
        return 1;
    }
    return 0;
}

int clear()
{
    if (!ss::delete_shared_record(ss::signin_store_identity())) {
        std::fprintf(stderr, "the shared record could not be removed\n");
        return 1;
    }
    return 0;
}

int budget()
{
    auto start = Clock::now();
    ss::SigninContext context = ss::make_signin_context();
    double context_ns = since(start);

    start = Clock::now();
    auto lock = ss::acquire_device_lock(context.directory, context.lock_wait);
    double lock_ns = since(start);
    if (!lock) {
        std::fprintf(stderr, "the device lock was not taken\n");
        return 1;
    }
    auto fail = [&](const char* what) {
        ss::release_device_lock(*lock);
        std::fprintf(stderr, "%s\n", what);
        return 1;
    };

    start = Clock::now();
    auto loaded = ss::load_shared_record(context.store);
    double load_ns = since(start);
    if (!loaded || !*loaded)
        return fail("no shared record to start from");

    start = Clock::now();
    auto refreshed = ss::refresh_session(context.client, (*loaded)->refresh_token);
    double refresh_ns = since(start);
    if (!refreshed)
        return fail("the refresh failed");

    start = Clock::now();
    auto rotated = ss::make_shared_record((*loaded)->user_id, refreshed->refresh_token);
    bool saved = rotated && ss::save_shared_record(context.store, ss::encode_shared_record(*rotated));
    double save_ns = since(start);
    if (!saved)
        return fail("the rotated record could not be saved");

    start = Clock::now();
    auto ticket = ss::mint_ticket(context.client, refreshed->token);
    double ticket_ns = since(start);
    if (!ticket)
        return fail("no ticket");

    start = Clock::now();
    ss::release_device_lock(*lock);
    lock_ns += since(start);

    std::printf("{\"context_ns\":%.0f,\"lock_ns\":%.0f,\"load_ns\":%.0f,\"refresh_ns\":%.0f,\"save_ns\":%.0f,"
                "\"ticket_ns\":%.0f}\n",
        context_ns, lock_ns, load_ns, refresh_ns, save_ns, ticket_ns);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "seed") == 0)
        return seed(argv[2], argv[3]);
    if (argc == 2 && std::strcmp(argv[1], "clear") == 0)
        return clear();
    if (argc == 2 && std::strcmp(argv[1], "budget") == 0)
        return budget();
    std::fprintf(stderr, "usage: %s seed USER REFRESH_TOKEN | clear | budget\n", argv[0]);
    return 64;
}
