// Eight shells side by side (tests/reliability/shell_helper.cpp: the sign-in library,
// the jobs, the start-up and the watcher check, each in a process of its own with a
// real main window) minting and adopting the shared session while further shells
// keep starting up and refreshing it, against the stand-in and the session's keyring.
// Sign-outs come one at a time, from a different shell each round.
//
// What must hold:
// - never two holders of the device lock: every sign-in request is made under it, so
//   the stand-in never serves two at once (it counts them; a probe first shows that
//   the count does see two unlocked requests at once);
// - never a torn or doubled record: the test reads the store's item all along;
// - nothing lost: no refresh, mint or redeem is ever refused (a lost rotation would
//   be), and the record at the end holds a live token, or is gone after a sign-out;
// - every sign-out is seen by every running watcher exactly once, in order.

#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/reliability/faults.h"

namespace reliability {
namespace {

    constexpr int shell_count = 8;
    constexpr int rounds = 8;
    constexpr int starters = 3;
    const std::string shell_binary = RELIABILITY_SHELL;
    const char* signin_paths[]
        = { "/api/sso/ticket", "/api/sso/client-session", "/api/auth/refresh", "/api/auth/logout" };

    // Lines of every shell, as they come.
    struct Feed {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::vector<std::string>> lines = std::vector<std::vector<std::string>>(shell_count);

        bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit)
        {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, limit, done);
        }
        bool has(int shell, const std::string& line)
        {
            return std::find(lines[shell].begin(), lines[shell].end(), line) != lines[shell].end();
        }
        std::optional<std::string> with_prefix(int shell, const std::string& prefix)
        {
            for (const auto& line : lines[shell])
                if (line.rfind(prefix, 0) == 0)
                    return line;
            return std::nullopt;
        }
    };

    std::vector<std::string> with_prefix(const std::vector<std::string>& lines, const std::string& prefix)
    {
        std::vector<std::string> found;
        for (const auto& line : lines)
            if (line.rfind(prefix, 0) == 0)
                found.push_back(line.substr(prefix.size()));
        return found;
    }

    size_t count_lines(const std::string& text, const std::string& line)
    {
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++n;
        return n;
    }

    class ConcurrentShells : public FaultTest { };

    TEST_F(ConcurrentShells, EightShellsShareOneRecordWithoutLosingIt)
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "no X display: run the tests through scripts/test";
        test::StandIn standin;
        target(standin);

        // The probe: two requests without the lock are seen at once.
        standin.set_mode(Json { { "refresh", { { "delay_ms", 300 } } } });
        {
            std::thread a([&] {
                auto client = standin.client();
                (void)ss::refresh_session(client, "rt-probe-a");
            });
            auto client = standin.client();
            (void)ss::refresh_session(client, "rt-probe-b");
            a.join();
        }
        EXPECT_EQ(standin.call_json("GET", "/__standin/inflight")["max"], 2) << "the count cannot see two holders";
        standin.reset();
        standin.call_json("POST", "/__standin/inflight", Json::object());
        // Each sign-in reply is held 15 ms: two holders at once would surely overlap.
        Json delay = { { "delay_ms", 15 } };
        standin.set_mode(
            Json { { "ticket", delay }, { "client-session", delay }, { "refresh", delay }, { "logout", delay } });
        store_record("seed", standin.login("seed")["refreshToken"]);

        const std::string base = standin.base(), ca = standin.ca_file();
        std::vector<std::unique_ptr<Process>> shells;
        for (int i = 0; i < shell_count; ++i)
            shells.push_back(std::make_unique<Process>(
                std::vector<std::string> { shell_binary, "shell", std::to_string(i), identity.service, base, ca },
                dir / ("shell-" + std::to_string(i) + ".err")));
        Feed feed;
        std::vector<std::thread> readers, starting;
        std::thread observer;
        std::atomic<bool> stop { false };
        std::vector<int> exits(shell_count, -1);
        // Ends every shell and thread, also when an assertion leaves the test early.
        bool ended = false;
        auto end_all = [&] {
            if (std::exchange(ended, true))
                return;
            for (auto& shell : shells) {
                shell->write("stop\n");
                shell->close_stdin();
            }
            for (int i = 0; i < shell_count; ++i)
                exits[i] = shells[i]->wait(60s);
            for (auto& reader : readers)
                reader.join();
            stop = true;
            if (observer.joinable())
                observer.join();
            for (auto& thread : starting)
                thread.join();
        };
        struct Finally {
            std::function<void()> run;
            ~Finally() { run(); }
        } finally { end_all };
        for (int i = 0; i < shell_count; ++i)
            readers.emplace_back([&, i] {
                while (auto line = shells[i]->read_line(120s)) {
                    std::lock_guard lock(feed.mutex);
                    feed.lines[i].push_back(*line);
                    feed.changed.notify_all();
                }
            });
        ASSERT_TRUE(feed.wait(
            [&] {
                for (int i = 0; i < shell_count; ++i)
                    if (!feed.has(i, "ready"))
                        return false;
                return true;
            },
            60s))
            << "the shells did not start";

        // Watch the record all along.
        std::atomic<int> observations { 0 }, torn { 0 }, doubled { 0 };
        observer = std::thread([&] {
            while (!stop) {
                // A read that met an item being removed tells nothing; the next one will.
                if (auto secrets = stored_secrets(identity.service)) {
                    ++observations;
                    if (secrets->size() > 1)
                        ++doubled;
                    else if (secrets->size() == 1 && !ss::decode_shared_record(secrets->front())) {
                        ++torn;
                        ADD_FAILURE() << "a record that does not decode, of " << secrets->front().size() << " bytes";
                    }
                }
                std::this_thread::sleep_for(5ms);
            }
        });
        // Shells that start up meanwhile, each refreshing the record under the lock.
        std::mutex starts_mutex;
        std::vector<std::string> starts;
        for (int s = 0; s < starters; ++s)
            starting.emplace_back([&, s] {
                std::string err = dir / ("start-" + std::to_string(s) + ".err");
                while (!stop) {
                    Process start({ shell_binary, "start", identity.service, base, ca }, err);
                    auto line = start.read_line(30s);
                    start.wait(30s);
                    std::lock_guard lock(starts_mutex);
                    starts.push_back(line.value_or("no answer"));
                }
            });

        for (auto& shell : shells)
            shell->write("go\n");
        std::vector<int64_t> stamps;
        int busy_sign_outs = 0;
        for (int round = 0; round < rounds; ++round) {
            std::this_thread::sleep_for(400ms);
            int signer = (round * 3) % shell_count;
            // A sign-out that did not get the lock in 3 s ("busy") did nothing: ask again.
            std::string signed_out;
            for (int attempt = 0; attempt < 5 && (signed_out.empty() || signed_out.starts_with("signed-out busy"));
                 ++attempt) {
                if (!signed_out.empty())
                    ++busy_sign_outs;
                size_t before;
                {
                    std::lock_guard lock(feed.mutex);
                    before = feed.lines[signer].size();
                }
                shells[signer]->write("signout\n");
                signed_out.clear();
                ASSERT_TRUE(feed.wait(
                    [&] {
                        for (size_t n = before; n < feed.lines[signer].size(); ++n)
                            if (feed.lines[signer][n].rfind("signed-out ", 0) == 0) {
                                signed_out = feed.lines[signer][n];
                                return true;
                            }
                        return false;
                    },
                    20s))
                    << "round " << round;
            }
            ASSERT_TRUE(signed_out.starts_with("signed-out true ") || signed_out.starts_with("signed-out false "))
                << signed_out;
            int64_t stamp = std::stoll(signed_out.substr(signed_out.rfind(' ') + 1));
            stamps.push_back(stamp);
            // Every watcher, the signer's own among them, sees it before the next round.
            EXPECT_TRUE(feed.wait(
                [&] {
                    for (int i = 0; i < shell_count; ++i)
                        if (!feed.has(i, "seen " + std::to_string(stamp)))
                            return false;
                    return true;
                },
                10s))
                << "round " << round << ": a watcher did not see the sign-out";
        }
        end_all();
        for (int i = 0; i < shell_count; ++i)
            EXPECT_EQ(exits[i], 0) << "shell " << i;

        // Never two holders of the lock.
        Json inflight = standin.call_json("GET", "/__standin/inflight");
        EXPECT_EQ(inflight["max"], 1) << "two sign-in requests were served at once";
        EXPECT_EQ(torn, 0);
        EXPECT_EQ(doubled, 0);

        // Every outcome is one its Part allows, and none is a refusal.
        int mints = 0, adopts = 0, busy = 0, refused = 0, other = 0;
        std::string printed;
        auto tally = [&](const std::string& result) {
            if (result == "busy")
                ++busy;
            else if (result == "refused")
                ++refused;
            else if (result != "true" && result != "hand-off")
                ++other;
        };
        for (int i = 0; i < shell_count; ++i) {
            SCOPED_TRACE("shell " + std::to_string(i));
            const auto& lines = feed.lines[i];
            auto start = with_prefix(lines, "start ");
            ASSERT_EQ(start.size(), 1u);
            tally(start[0]);
            for (const auto& r : with_prefix(lines, "op mint ")) {
                ++mints;
                tally(r);
            }
            for (const auto& r : with_prefix(lines, "op adopt ")) {
                ++adopts;
                tally(r);
            }
            std::vector<std::string> expected_seen;
            for (int64_t stamp : stamps)
                expected_seen.push_back(std::to_string(stamp));
            EXPECT_EQ(with_prefix(lines, "seen "), expected_seen) << "every sign-out, once each, in order";
            EXPECT_EQ(with_prefix(lines, "url "),
                std::vector<std::string> { "ovrel-app://localhost/wall-" + std::to_string(i) });
            EXPECT_FALSE(feed.has(i, "watcher ended"));
            std::string err = read_text(dir / ("shell-" + std::to_string(i) + ".err")).value_or("");
            EXPECT_EQ(
                count_lines(err,
                    "[ovrel-signin] signed out elsewhere: clearing this app's cookies and showing the sign-in wall"),
                size_t(rounds));
            for (const auto& line : lines)
                printed += line + "\n";
            printed += err;
        }
        for (int s = 0; s < starters; ++s)
            printed += read_text(dir / ("start-" + std::to_string(s) + ".err")).value_or("");
        int start_handoff = 0, start_none = 0, start_busy = 0;
        for (int i = 0; i < shell_count; ++i)
            start_handoff += feed.has(i, "start hand-off");
        for (const auto& line : starts) {
            printed += line + "\n";
            std::string result = line.substr(line.find(' ') + 1);
            start_handoff += result == "hand-off";
            start_none += result == "no-record";
            start_busy += result == "busy";
            if (result != "no-record")
                tally(result);
        }
        EXPECT_EQ(refused, 0) << "a refresh, mint or redeem was refused: a rotated token was lost";
        EXPECT_EQ(other, 0) << "an outcome that no fault explains";
        for (size_t n = 1; n < stamps.size(); ++n)
            EXPECT_GT(stamps[n], stamps[n - 1]);

        // The record at the end: a live token, or gone because the last holder signed out.
        std::string last_path;
        for (const auto& request : standin.requests())
            for (const char* path : signin_paths)
                if (request["path"] == path)
                    last_path = path;
        auto final_record = record();
        bool final_lost = false;
        if (final_record) {
            auto start = sg::decide_start_page(panel_url);
            final_lost = start.kind != sg::SigninStart::Kind::HandOff;
            EXPECT_FALSE(final_lost) << "the record's token is not a live one: " << sg::start_log_text(start);
            EXPECT_NE(last_path, "/api/auth/logout");
        } else {
            final_lost = last_path != "/api/auth/logout";
            EXPECT_FALSE(final_lost) << "the record is gone, but no sign-out came last";
        }

        save_output(name + "-shells", printed);
        EXPECT_EQ(leaked(printed, issued_tokens(token_log)), std::vector<std::string>());
        int executions = shell_count + int(starts.size()) + mints + adopts + rounds;
        save_figures(name,
            { { "part", "concurrent shells" }, { "test", "8 shells side by side" }, { "shells", shell_count },
                { "start_ups", shell_count + int(starts.size()) }, { "start_ups_without_record", start_none },
                { "start_ups_busy", start_busy }, { "mints", mints }, { "adopts", adopts }, { "sign_outs", rounds },
                { "watcher_reactions", shell_count * rounds }, { "busy", busy + busy_sign_outs },
                { "signin_requests", inflight["total"] }, { "max_requests_at_once", inflight["max"] },
                { "record_reads", observations.load() }, { "cases", executions }, { "executions", executions },
                { "lost", torn + doubled + refused + (final_lost ? 1 : 0) } });
        std::printf("shells: %d start-ups (%d hand-off), %d mints, %d adopts, %d busy, %d sign-outs, %d record reads, "
                    "%d sign-in requests\n",
            shell_count + int(starts.size()), start_handoff, mints, adopts, busy + busy_sign_outs, rounds,
            observations.load(), inflight["total"].get<int>());
    }

} // namespace
} // namespace reliability
