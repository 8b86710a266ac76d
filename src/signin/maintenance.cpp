// The maintenance flags: look at or end the shared sign-in without a window.
// Nothing here touches GTK or the web engine, so they work without a display.

#include "signin/signin.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace ovrel::signin {

namespace {

    constexpr std::string_view state_flag = "--ovrel-signin-state";
    constexpr std::string_view signout_flag = "--ovrel-signout";

    bool has(const std::vector<std::string>& args, std::string_view flag)
    {
        // Whole elements only, the program name included: no prefixes, no values, no case folding.
        return std::any_of(args.begin(), args.end(), [&](const std::string& arg) { return arg == flag; });
    }

} // namespace

std::optional<MaintenanceOutcome> signin_maintenance(const std::vector<std::string>& args)
{
    bool state = has(args, state_flag);
    bool signout = has(args, signout_flag);
    if (!state && !signout)
        return std::nullopt;

    // OVREL_SHARED_SIGNIN is not read: the flags act the same when the shell runs with it off.
    ss::SigninContext context = signin_context(ss::signin_dir());
    if (state) {
        auto record = ss::load_shared_record(context.store);
        bool signed_in = record && record->has_value();
        return MaintenanceOutcome { false,
            std::string("shared sign-in: ") + (signed_in ? "signed in" : "signed out") + "\n", 0 };
    }

    ss::SignOutResult result = ss::sign_out_everywhere(context);
    switch (result.kind) {
    case ss::SignOutResult::Kind::Done:
        return MaintenanceOutcome { false,
            std::string("shared sign-in: signed out (") + (result.had_record ? "record removed" : "no record") + ")\n",
            0 };
    case ss::SignOutResult::Kind::Busy:
        return MaintenanceOutcome { true, "shared sign-in: sign-out failed (busy)\n", 2 };
    case ss::SignOutResult::Kind::NoVault:
        break;
    }
    return MaintenanceOutcome { true, "shared sign-in: sign-out failed (no-vault)\n", 2 };
}

void run_signin_maintenance(const std::vector<std::string>& args)
{
    std::optional<MaintenanceOutcome> outcome = signin_maintenance(args); // the context is released here
    if (!outcome)
        return;
    FILE* stream = outcome->to_stderr ? stderr : stdout;
    std::fwrite(outcome->line.data(), 1, outcome->line.size(), stream);
    std::fflush(stream);
    std::exit(outcome->exit_code);
}

} // namespace ovrel::signin
