// The Secret Service killed in the middle of a call. A child of this test runs on a
// session bus of its own with a gnome-keyring it starts itself; it stops the daemon
// (SIGSTOP) just before a flow's store call, kills it (SIGKILL) while the call waits,
// then starts the keyring again and looks at what the store kept. The unusable
// vaults that never answer, are locked or are absent are in tests/shared-signin.

#include <csignal>
#include <sys/stat.h>
#include <thread>

#include <gio/gio.h>

#include "tests/reliability/faults.h"

namespace reliability {
namespace {

    constexpr const char* bus_config
        = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

    class KilledVault : public FaultTest, public ::testing::WithParamInterface<std::string> { };

    TEST_P(KilledVault, FlowSaysNoVaultAndTheRecordSurvives)
    {
        const std::string scenario = GetParam();
        test::StandIn standin;
        for (const char* sub : { "home", "run", "data", "config", "cache" })
            mkdir((dir / sub).c_str(), 0700);
        test::write_file(dir / "bus.conf", bus_config);
        std::optional<std::string> none;
        Process child({ "dbus-run-session", "--config-file=" + (dir / "bus.conf"), "--", self_exe(),
                          "--vault-kill-child", scenario, standin.base(), standin.ca_file(), identity.service },
            dir / "child.err",
            environment_with(
                { { "HOME", dir / "home" }, { "XDG_RUNTIME_DIR", dir / "run" }, { "XDG_DATA_HOME", dir / "data" },
                    { "XDG_CONFIG_HOME", dir / "config" }, { "XDG_CACHE_HOME", dir / "cache" },
                    { "OVREL_SIGNIN_DIR", dir / "signin" }, { "DBUS_SESSION_BUS_ADDRESS", none },
                    { "GNOME_KEYRING_CONTROL", none }, { "DISPLAY", none }, { "WAYLAND_DISPLAY", none } }));
        std::vector<std::string> lines;
        while (auto line = child.read_line(60s)) {
            if (*line == "end")
                break;
            lines.push_back(*line);
        }
        int status = child.wait(20s);
        std::string output = read_text(dir / "child.err").value_or("");
        for (const auto& line : lines)
            output += line + "\n";
        save_output(name + "-child", output);
        EXPECT_EQ(leaked(output, issued_tokens(token_log)), std::vector<std::string>());

        const std::map<std::string, std::vector<std::string>> expected = {
            // The start-up's load waits on the stopped daemon.
            { "load",
                { "seeded", "killed mid-call", "start: no-vault", "restarted", "record: as seeded",
                    "again: hand-off" } },
            // The mint's save of the new record waits on it.
            { "save",
                { "seeded", "killed mid-call", "mint: no-vault", "restarted", "record: as seeded", "again: true" } },
            // The sign-out's delete waits on it: no stamp, and the record is still there.
            { "delete",
                { "seeded", "killed mid-call", "forget: no-vault", "stamp: 0", "restarted", "record: as seeded",
                    "again: true" } },
        };
        EXPECT_EQ(lines, expected.at(scenario)) << output;
        EXPECT_EQ(status, 0);
        save_figures(name,
            { { "part", "faults" }, { "test", "vault killed during " + scenario }, { "cases", 1 }, { "faults", 1 },
                { "executions", 2 },
                { "lost", std::count(lines.begin(), lines.end(), "record: as seeded") == 1 ? 0 : 1 } });
    }

    INSTANTIATE_TEST_SUITE_P(DuringEachStoreCall, KilledVault, ::testing::Values("load", "save", "delete"),
        [](const auto& info) { return info.param; });

    // -----------------------------------------------------------------------
    // The child, on its own bus.

    GDBusConnection* session_bus() { return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); }

    // The process that owns the Secret Service's name, once it does (0 when none does in 10 s).
    pid_t secrets_owner()
    {
        g_autoptr(GDBusConnection) bus = session_bus();
        if (!bus)
            return 0;
        pid_t pid = 0;
        for (int i = 0; i < 500 && !pid; ++i) {
            g_autoptr(GVariant) reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus",
                "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 1000,
                nullptr, nullptr);
            if (reply) {
                guint32 value = 0;
                g_variant_get(reply, "(u)", &value);
                pid = pid_t(value);
            } else {
                g_usleep(20'000);
            }
        }
        return pid;
    }

    // Starts gnome-keyring with the login collection unlocked (created on the first start,
    // read back from its file on the next); gives the daemon's process id.
    pid_t start_keyring()
    {
        Process daemon({ "gnome-keyring-daemon", "--unlock", "--components=secrets" }, "/dev/null");
        daemon.write("throwaway-password");
        daemon.close_stdin();
        if (daemon.wait(20s) != 0)
            return 0;
        return secrets_owner();
    }

    void say(const std::string& line)
    {
        printf("%s\n", line.c_str());
        fflush(stdout);
    }

    // Waits until the stand-in has received a request for `path`.
    bool wait_for_request(const std::string& base, const std::string& ca, const std::string& path)
    {
        for (int i = 0; i < 500; ++i) {
            Json log = http_json(base, ca, "GET", "/__standin/requests");
            if (log.is_object())
                for (const auto& request : log["requests"])
                    if (request["path"] == path)
                        return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

} // namespace

int vault_kill_child(
    const std::string& scenario, const std::string& base, const std::string& ca, const std::string& service)
{
    ss::StoreIdentity identity { service, "shared" };
    sg::set_signin_target(sg::SigninTarget { identity, ss::SigninServer { base, ca } });
    std::string directory = ss::signin_dir();
    pid_t daemon = start_keyring();
    if (!daemon)
        return say("no keyring"), say("end"), 1;
    std::string seeded = http_json(base, ca, "POST", "/__standin/login", Json { { "user", "user-1" } })["refreshToken"];
    auto record = ss::make_shared_record("user-1", seeded);
    if (!record || !ss::save_shared_record(identity, ss::encode_shared_record(*record)))
        return say("not seeded"), say("end"), 1;
    say("seeded");

    auto login = [&](const char* user) {
        return http_json(base, ca, "POST", "/__standin/login", Json { { "user", user } })["token"].get<std::string>();
    };
    auto code
        = [](const sg::JobResult& result) { return result ? std::string(*result ? "true" : "false") : result.error(); };
    std::string outcome;
    std::chrono::steady_clock::time_point ended;
    std::thread flow;
    if (scenario == "load") {
        kill(daemon, SIGSTOP);
        flow = std::thread([&] {
            outcome = "start: " + std::string(sg::start_reason_code(sg::decide_start_page(panel_url).reason));
            ended = std::chrono::steady_clock::now();
        });
        std::this_thread::sleep_for(300ms);
    } else {
        // The daemon is stopped once the request before the store call has arrived; the
        // stand-in holds its answer 600 ms, so the call is waiting when the daemon dies.
        const char* endpoint = scenario == "save" ? "client-session" : "logout";
        http_json(base, ca, "POST", "/__standin/mode", Json { { endpoint, { { "delay_ms", 600 }, { "times", 1 } } } });
        std::string access = login("user-2");
        flow = std::thread([&] {
            outcome = scenario == "save" ? "mint: " + code(sg::signin_mint_job(directory, access))
                                         : "forget: " + code(sg::signin_forget_job(directory));
            ended = std::chrono::steady_clock::now();
        });
        if (!wait_for_request(base, ca, scenario == "save" ? "/api/sso/client-session" : "/api/auth/logout"))
            say("no request");
        kill(daemon, SIGSTOP);
        std::this_thread::sleep_for(900ms);
    }
    auto killed = std::chrono::steady_clock::now();
    kill(daemon, SIGKILL);
    flow.join();
    // The flow was still waiting on the store when the daemon died.
    say(ended > killed ? "killed mid-call" : "the flow ended before the kill");
    say(outcome);
    if (scenario == "delete")
        say("stamp: " + std::to_string(ss::read_signed_out_at(directory)));

    daemon = start_keyring();
    if (!daemon)
        return say("no keyring after the kill"), say("end"), 1;
    say("restarted");
    // This same process reaches the new daemon: no state of the dead one is kept.
    auto loaded = ss::load_shared_record(identity);
    say(std::string("record: ")
        + (!loaded                                   ? "error"
                : !*loaded                           ? "absent"
                : (*loaded)->refresh_token == seeded ? "as seeded"
                                                     : "changed"));
    if (scenario == "load") {
        auto start = sg::decide_start_page(panel_url);
        say(std::string("again: ")
            + (start.kind == sg::SigninStart::Kind::HandOff ? "hand-off" : sg::start_reason_code(start.reason)));
    } else if (scenario == "save") {
        say("again: " + code(sg::signin_mint_job(directory, login("user-3"))));
    } else {
        say("again: " + code(sg::signin_forget_job(directory)));
    }
    kill(daemon, SIGKILL);
    say("end");
    return 0;
}

} // namespace reliability
