// A sign-in directory that cannot be written. As root, permission bits do not stop a
// write, so a child of this test runs in a private mount namespace where the
// directory is bind-mounted read-only; every flow that needs the device lock must
// then answer "busy" and leave the record and the stamp as they were.

#include <sys/mount.h>
#include <sys/stat.h>

#include "tests/reliability/faults.h"

namespace reliability {
namespace {

    class SigninDirectory : public FaultTest { };

    TEST_F(SigninDirectory, ReadOnlyIsBusyAndKeepsEverything)
    {
        std::string why;
        auto unshare = private_mount_namespace(why);
        if (!unshare)
            GTEST_SKIP() << why;
        test::StandIn standin;
        target(standin);
        std::string token = standin.login("user-1")["refreshToken"];
        store_record("user-1", token);
        test::write_file(dir / "signed-out-at", "5\n");

        std::vector<std::string> argv = *unshare;
        for (const std::string& a : { self_exe(), std::string("--readonly-dir-child"), standin.base(),
                 standin.ca_file(), dir.path(), identity.service })
            argv.push_back(a);
        Process child(argv, dir / "child.err");
        std::vector<std::string> lines;
        while (auto line = child.read_line(60s)) {
            if (*line == "end")
                break;
            lines.push_back(*line);
        }
        EXPECT_EQ(child.wait(20s), 0);
        std::string output = read_text(dir / "child.err").value_or("");
        save_output(name + "-child", output);
        EXPECT_EQ(leaked(output, issued_tokens(token_log)), std::vector<std::string>());

        EXPECT_EQ(lines,
            (std::vector<std::string> { "read-only", "mint: busy", "adopt: busy", "forget: busy",
                "start: busy, stamp seen 5", "state: {\"signed_in\":true}", "missing directory under it: busy" }));
        auto now = record();
        bool lost = !(now && now->refresh_token == token);
        EXPECT_FALSE(lost) << "the record was lost";
        EXPECT_EQ(test::read_file(dir / "signed-out-at"), "5\n");
        EXPECT_FALSE(test::read_file(dir / "device.lock"));
        EXPECT_TRUE(standin.requests().empty()) << "a flow talked to the server without the lock";

        // A stamp that cannot be written (a directory stands in its place): the sign-out
        // is done here, and the Part accepts that the other shells are not told.
        std::string other = dir / "other";
        ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((other + "/signed-out-at").c_str(), 0700), 0);
        EXPECT_EQ(sg::signin_forget_job(other), sg::JobResult(true));
        EXPECT_FALSE(record());
        EXPECT_EQ(ss::read_signed_out_at(other), 0);
        EXPECT_FALSE(test::read_file(other + "/device.lock"));
        save_figures(name,
            { { "part", "faults" }, { "test", "sign-in directory read-only" }, { "cases", lines.size() + 1 },
                { "faults", 6 }, { "executions", 7 }, { "lost", lost ? 1 : 0 } });
    }

} // namespace

int readonly_dir_child(
    const std::string& base, const std::string& ca, const std::string& dir, const std::string& service)
{
    auto say = [](const std::string& line) {
        printf("%s\n", line.c_str());
        fflush(stdout);
    };
    if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0
        || mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        return say("not mounted"), say("end"), 1;
    say("read-only");
    sg::set_signin_target(sg::SigninTarget { ss::StoreIdentity { service, "shared" }, ss::SigninServer { base, ca } });
    auto login = [&](const char* user) {
        return http_json(base, ca, "POST", "/__standin/login", Json { { "user", user } })["token"].get<std::string>();
    };
    auto code
        = [](const sg::JobResult& result) { return result ? std::string(*result ? "true" : "false") : result.error(); };
    std::string ticket = http_json(base, ca, "POST", "/__standin/ticket", Json { { "user", "user-3" } })["ticket"];

    say("mint: " + code(sg::signin_mint_job(dir, login("user-2"))));
    say("adopt: " + code(sg::signin_adopt_job(dir, ticket)));
    say("forget: " + code(sg::signin_forget_job(dir)));
    auto start = sg::decide_start_page(panel_url);
    say(std::string("start: ")
        + (start.kind == sg::SigninStart::Kind::HandOff ? "hand-off" : sg::start_reason_code(start.reason))
        + ", stamp seen " + std::to_string(ss::LAST_SIGNED_OUT_AT.load()));
    auto state = sg::signin_state_reply(true);
    say("state: " + (state ? state->dump() : "error " + state.error()));
    setenv("OVREL_SIGNIN_DIR", (dir + "/missing").c_str(), 1);
    say("missing directory under it: " + code(sg::signin_mint_job(dir + "/missing", login("user-4"))));
    say("end");
    return 0;
}

} // namespace reliability
