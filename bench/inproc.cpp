// In-process figures that need no display, each printed as one JSON object:
//
//   bench_inproc context REPS   the context build: the first build of the process (what
//                               start-up pays) and the median of REPS later ones
//   bench_inproc access REPS    the access check of one call, as the IPC channel makes it:
//                               the table lookup alone, a call on an address parsed before,
//                               and the first call after a navigation (the address parsed)
//
// Times are wall-clock nanoseconds; the driver repeats the runs and takes medians.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/url.h"
#include "context/context.h"
#include "framework/framework.h"

namespace {

using Clock = std::chrono::steady_clock;

double elapsed_ns(Clock::time_point start)
{
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Keeps the compiler from dropping work whose result is not used.
volatile int sink = 0;

int run_context(int reps)
{
    auto start = Clock::now();
    auto first = ovrel::context::build_app_context(ovrel::context::embedded_assets());
    double first_ns = elapsed_ns(start);
    if (!first) {
        std::fprintf(stderr, "context build failed: %s\n", first.error().message.c_str());
        return 1;
    }
    std::vector<double> times;
    for (int i = 0; i < reps; ++i) {
        start = Clock::now();
        auto context = ovrel::context::build_app_context(ovrel::context::embedded_assets());
        times.push_back(elapsed_ns(start));
        sink = sink + int(context.has_value());
    }
    size_t commands = first->authority.allowed_commands.size();
    std::printf(
        "{\"first_ns\":%.0f,\"warm_median_ns\":%.0f,\"allowed_commands\":%zu}\n", first_ns, median(times), commands);
    return 0;
}

int run_access(int reps)
{
    auto context = ovrel::context::build_app_context(ovrel::context::embedded_assets());
    if (!context) {
        std::fprintf(stderr, "context build failed: %s\n", context.error().message.c_str());
        return 1;
    }
    const auto& authority = context->authority;
    // The main window on the panel's start address, calling the small inline command.
    const std::string address
        = std::string("https://") + std::string(ovrel::context::panel_host) + "/app/packaging?standalone=1&sv=1.0.0.12";
    const std::string app_prefix = std::string(ovrel::fw::app_page_origin) + "/";
    const std::string command = "tts_available";
    auto url = ovrel::parse_url(address);
    if (!url || authority.check(command, { "main", false, &*url }) != ovrel::fw::AccessDecision::Allowed) {
        std::fprintf(stderr, "the access check does not admit %s from the main window\n", command.c_str());
        return 1;
    }

    constexpr int calls = 20000;
    std::vector<double> check_only, per_call, after_navigation;
    // The channel's copy of the view's address (a fresh string per call, as WebKit gives it).
    const std::string cached = address;
    for (int r = 0; r < reps; ++r) {
        auto start = Clock::now();
        for (int i = 0; i < calls; ++i) {
            ovrel::fw::CallOrigin origin { "main", false, &*url };
            sink = sink + int(authority.check(command, origin));
        }
        check_only.push_back(elapsed_ns(start) / calls);

        start = Clock::now();
        for (int i = 0; i < calls; ++i) {
            // What the channel does per call: compare the view's address with the one it
            // parsed last, then check.
            std::string_view current = address;
            bool same = current == cached;
            bool app_page = current.starts_with(app_prefix);
            ovrel::fw::CallOrigin origin { "main", app_page, same ? &*url : nullptr };
            sink = sink + int(authority.check(command, origin));
        }
        per_call.push_back(elapsed_ns(start) / calls);

        start = Clock::now();
        for (int i = 0; i < calls; ++i) {
            // The first call after a navigation: the new address is parsed once.
            auto parsed = ovrel::parse_url(address);
            bool app_page = address.starts_with(app_prefix);
            ovrel::fw::CallOrigin origin { "main", app_page, parsed ? &*parsed : nullptr };
            sink = sink + int(authority.check(command, origin));
        }
        after_navigation.push_back(elapsed_ns(start) / calls);
    }
    std::printf("{\"check_ns\":%.1f,\"per_call_ns\":%.1f,\"after_navigation_ns\":%.1f}\n", median(check_only),
        median(per_call), median(after_navigation));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s context|access REPS\n", argv[0]);
        return 64;
    }
    int reps = std::max(1, std::atoi(argv[2]));
    if (std::strcmp(argv[1], "context") == 0)
        return run_context(reps);
    if (std::strcmp(argv[1], "access") == 0)
        return run_access(reps);
    std::fprintf(stderr, "unknown figure: %s\n", argv[1]);
    return 64;
}
