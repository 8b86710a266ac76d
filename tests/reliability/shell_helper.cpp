// A shell of the ecosystem as the concurrency test needs it: the shared sign-in
// library and the shell's sign-in jobs, start-up and watcher check, in a process of
// their own, against the stand-in and the session's keyring.
//
//   reliability_shell shell INDEX SERVICE BASE CA
//       starts up (the start-up hand-off, which refreshes the shared record), opens a
//       real main window and runs the signed-out-elsewhere check on it every 20 ms.
//       After "go" on its input it mints and adopts in turn until "stop"; "signout"
//       makes its next job a sign-out everywhere. Prints, one a line:
//         start CODE | ready | op mint|adopt CODE | signed-out CODE STAMP | seen STAMP |
//         watcher ended | url ADDRESS | done
//   reliability_shell start SERVICE BASE CA
//       one start-up: prints "start CODE" and ends.
//
// It prints codes and stamps only, never a token; its log lines go to standard error.

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>
#include <unistd.h>

#include "signin/signin.h"
#include "tests/reliability/support.h"
#include "tests/support/engine.h"

namespace ss = ovrel::shared_signin;
namespace sg = ovrel::signin;
using ovrel::Json;
using namespace std::chrono_literals;

namespace {

const std::string panel_url = "https://app.ovrel.io/app/packaging?standalone=1&sv=1.0.0.12";

std::mutex out_mutex;

void say(const std::string& line)
{
    std::lock_guard lock(out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string start_code(const sg::SigninStart& start)
{
    return start.kind == sg::SigninStart::Kind::HandOff ? "hand-off" : sg::start_reason_code(start.reason);
}

std::string start_up()
{
    // As choose_start_page does it, with the outcome kept for the test.
    sg::SigninStart start = sg::decide_start_page(panel_url);
    sg::log_line(sg::start_log_text(start));
    return start_code(start);
}

std::string code(const sg::JobResult& result) { return result ? (*result ? "true" : "false") : result.error(); }

struct Control {
    std::mutex mutex;
    std::condition_variable changed;
    bool go = false;
    bool stop = false;
    bool signout = false;
};

int run_shell(int index, const std::string& base, const std::string& ca)
{
    say("start " + start_up());

    auto& engine = ovrel::test::Engine::get();
    auto window = engine.open("main", "https://app.ovrel.io/app/packaging", "<!doctype html><title>shell</title>");
    const std::string wall = "ovrel-app://localhost/wall-" + std::to_string(index);
    const std::string directory = ss::signin_dir();
    Control control;
    std::atomic<bool> stopping { false };
    std::atomic<int> finished { 0 };

    // The watcher: the shell's own check, run far more often than its 1.5 s thread does.
    std::thread watcher([&] {
        while (!stopping) {
            int64_t before = ss::LAST_SIGNED_OUT_AT.load();
            bool keep = sg::signed_out_check(window, wall);
            int64_t after = ss::LAST_SIGNED_OUT_AT.load();
            if (after != before)
                say("seen " + std::to_string(after));
            if (!keep) {
                say("watcher ended");
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        ++finished;
    });

    std::thread worker([&] {
        std::mt19937 random(static_cast<unsigned>(getpid()));
        {
            std::unique_lock lock(control.mutex);
            control.changed.wait(lock, [&] { return control.go || control.stop; });
        }
        for (int n = 0;; ++n) {
            bool signout;
            {
                std::lock_guard lock(control.mutex);
                if (control.stop)
                    break;
                signout = std::exchange(control.signout, false);
            }
            if (signout) {
                std::string result = code(sg::signin_forget_job(directory));
                say("signed-out " + result + " " + std::to_string(ss::read_signed_out_at(directory)));
            } else if (n % 2 == 0) {
                std::string user = "s" + std::to_string(index) + "-" + std::to_string(n);
                Json login = reliability::http_json(base, ca, "POST", "/__standin/login", Json { { "user", user } });
                if (!login.is_object() || !login["token"].is_string())
                    say("op mint no-access-token");
                else
                    say("op mint " + code(sg::signin_mint_job(directory, login["token"].get<std::string>())));
            } else {
                std::string user = "a" + std::to_string(index) + "-" + std::to_string(n);
                Json ticket = reliability::http_json(base, ca, "POST", "/__standin/ticket", Json { { "user", user } });
                if (!ticket.is_object() || !ticket["ticket"].is_string())
                    say("op adopt no-ticket");
                else
                    say("op adopt " + code(sg::signin_adopt_job(directory, ticket["ticket"].get<std::string>())));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10 + random() % 40));
        }
        ++finished;
    });

    // Commands from the test, on standard input.
    std::thread reader([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            std::lock_guard lock(control.mutex);
            if (line == "go")
                control.go = true;
            else if (line == "signout")
                control.signout = true;
            else if (line == "stop")
                break;
            control.changed.notify_all();
        }
        std::lock_guard lock(control.mutex);
        control.stop = true;
        stopping = true;
        control.changed.notify_all();
    });
    reader.detach();
    say("ready");

    // The main thread serves the window (the checks wait for its answers) until both are done.
    engine.spin_until([&] { return finished == 2; }, std::chrono::hours(1));
    watcher.join();
    worker.join();
    say("url " + window.url().value_or("none"));
    say("done");
    std::fflush(nullptr);
    // GTK and WebKit are not torn down.
    _exit(0);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 5 && args[0] == "shell") {
        sg::set_signin_target(
            sg::SigninTarget { ss::StoreIdentity { args[2], "shared" }, ss::SigninServer { args[3], args[4] } });
        return run_shell(std::stoi(args[1]), args[3], args[4]);
    }
    if (args.size() == 4 && args[0] == "start") {
        sg::set_signin_target(
            sg::SigninTarget { ss::StoreIdentity { args[1], "shared" }, ss::SigninServer { args[2], args[3] } });
        say("start " + start_up());
        return 0;
    }
    std::fprintf(stderr, "usage: reliability_shell shell INDEX SERVICE BASE CA | start SERVICE BASE CA\n");
    return 64;
}
