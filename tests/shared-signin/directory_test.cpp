// The sign-in directory, the sign-out stamp and the device lock within one process.

#include "support.h"

#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace test {
namespace {

    using namespace std::chrono_literals;

    // Checks how the sign-in directory is chosen from the environment, how the signed-out-at stamp
    // in it is read and raised, and when device.lock beside it is granted, refused, broken or
    // released. Most tests walk a table of rows under SCOPED_TRACE, so a failure names its row.
    // The file tests work on real files in temporary directories and fake age by moving a file's
    // mtime instead of sleeping. A refused lock carries a kind: TimedOut when a lock file stands
    // in the way, Failed when the directory itself is refused. Checks that need a foreign owner
    // are left out where chown fails.
    TEST(SigninDir, FromEnvironment)
    {
        // env holds just the differences from the baseline set in the loop. nullopt means the
        // variable is removed, which is not the same as an empty string.
        struct Row {
            const char* name;
            std::map<std::string, std::optional<std::string>> env;
            std::string expected;
        };
        const std::optional<std::string> unset;
        // Rows that leave HOME alone run with /root, so their derived names share one suffix. The
        // last four keep the runtime directory at /r and vary HOME, which shows that the suffix
        // depends on it; an unset HOME and one that is not UTF-8 end in the same suffix.
        const std::vector<Row> rows = {
            { "explicit directory wins", { { "OVREL_SIGNIN_DIR", "/x/y" }, { "XDG_RUNTIME_DIR", "/run/user/0" } },
                "/x/y" },
            { "explicit relative stays relative", { { "OVREL_SIGNIN_DIR", "rel/dir" } }, "rel/dir" },
            { "empty explicit is ignored", { { "OVREL_SIGNIN_DIR", "" }, { "XDG_RUNTIME_DIR", "/run/user/0" } },
                "/run/user/0/ovrel-signin-d5b83f0a" },
            { "runtime dir with trailing slash", { { "XDG_RUNTIME_DIR", "/run/" } }, "/run/ovrel-signin-d5b83f0a" },
            { "empty runtime dir falls back to TMPDIR", { { "XDG_RUNTIME_DIR", "" }, { "TMPDIR", "/var/tmp" } },
                "/var/tmp/ovrel-signin-d5b83f0a" },
            { "empty TMPDIR gives the bare name", { { "XDG_RUNTIME_DIR", unset }, { "TMPDIR", "" } },
                "ovrel-signin-d5b83f0a" },
            { "no TMPDIR means /tmp", { { "XDG_RUNTIME_DIR", unset }, { "TMPDIR", unset } },
                "/tmp/ovrel-signin-d5b83f0a" },
            { "HOME unset", { { "HOME", unset } }, "/r/ovrel-signin-84222325" },
            { "HOME a", { { "HOME", "a" } }, "/r/ovrel-signin-8601ec8c" },
            { "HOME /home/user", { { "HOME", "/home/user" } }, "/r/ovrel-signin-09ba673d" },
            { "HOME not UTF-8 hashes nothing", { { "HOME", "/home/\xff" } }, "/r/ovrel-signin-84222325" },
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            ScopedEnv env;
            // The baseline goes in before the row's own values, so a developer's real settings
            // cannot leak into a row that does not mention them. TMPDIR has no baseline: the rows
            // that get as far as using it set or unset it themselves.
            env.unset("OVREL_SIGNIN_DIR");
            env.set("XDG_RUNTIME_DIR", "/r");
            env.set("HOME", "/root");
            for (const auto& [name, value] : row.env) {
                // Unset and empty must stay distinct here: without TMPDIR the result lies under
                // /tmp, while an empty TMPDIR gives the bare relative name.
                if (value)
                    env.set(name.c_str(), *value);
                else
                    env.unset(name.c_str());
            }
            EXPECT_EQ(ss::signin_dir(), row.expected);
        }
    }

    // After white space is trimmed, the content has to be one optional sign and decimal digits
    // that fit int64_t. Everything else reads as 0, so a caller cannot tell a damaged stamp from
    // none.
    TEST(SignedOutStamp, ReadsOnlyOneSignedNumber)
    {
        // content is a std::string because the last row holds a NUL as its second byte. A plain C
        // string would end at that byte and leave "4", a valid stamp.
        struct Row {
            std::string content;
            int64_t expected;
        };
        // The limits are tried from both sides: 9223372036854775807 is read as it stands, and one
        // more gives 0 rather than being clamped. INT64_MIN must be read too, although its
        // magnitude does not fit a positive int64_t.
        const std::vector<Row> rows = {
            { " 42\n", 42 },
            { "+42", 42 },
            { "-5\n", -5 },
            { "\xE3\x80\x80 7 \xC2\xA0\n", 7 }, // U+3000 and U+00A0 are white space too
            { "9223372036854775807", INT64_MAX },
            { "-9223372036854775808", INT64_MIN },
            { "", 0 },
            { "\n", 0 },
            { "+", 0 },
            { "-", 0 },
            { "42x", 0 },
            { "4 2", 0 },
            { "+-4", 0 },
            { "0x10", 0 },
            { "9223372036854775808", 0 },
            { "-9223372036854775809", 0 },
            { "99999999999999999999999", 0 },
            { "4\xff", 0 },
            { std::string("4\0", 2), 0 },
        };
        TempDir dir;
        for (const auto& row : rows) {
            // PrintToString escapes the NUL and the bytes that are not UTF-8, so the trace stays
            // readable.
            SCOPED_TRACE(testing::PrintToString(row.content));
            write_file(dir / "signed-out-at", row.content);
            EXPECT_EQ(ss::read_signed_out_at(dir.path()), row.expected);
        }
    }

    // One obstacle after another takes the stamp's name. The link and the FIFO are unlinked before
    // the next step, because mkfifo fails on a name that exists and a write would go into whatever
    // is still there.
    TEST(SignedOutStamp, UntrustedFilesReadAsZero)
    {
        TempDir dir;
        EXPECT_EQ(ss::read_signed_out_at(dir.path()), 0) << "missing file";
        EXPECT_EQ(ss::read_signed_out_at(dir / "missing-dir"), 0);

        // A symlink to a stamp elsewhere is not followed.
        write_file(dir / "elsewhere", "42\n");
        ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "signed-out-at").c_str()), 0);
        // The file behind the link holds a valid 42, so a reader that followed it would return 42
        // here.
        EXPECT_EQ(ss::read_signed_out_at(dir.path()), 0);
        unlink((dir / "signed-out-at").c_str());

        // A FIFO must not block the reader.
        ASSERT_EQ(mkfifo((dir / "signed-out-at").c_str(), 0600), 0);
        // Opening a FIFO for reading normally waits for a writer, and none ever comes here. A
        // blocking reader would hang the test instead of failing it.
        EXPECT_EQ(ss::read_signed_out_at(dir.path()), 0);
        unlink((dir / "signed-out-at").c_str());

        // A huge file is not a stamp.
        write_file(dir / "signed-out-at", std::string(100 * 1024, ' ') + "42");
        // Blanks before a number are trimmed, so by content alone this would be 42. The 0
        // therefore comes from the size.
        EXPECT_EQ(ss::read_signed_out_at(dir.path()), 0);

        // A sign-in directory owned by someone else is not trusted.
        ASSERT_EQ(mkdir((dir / "real").c_str(), 0700), 0);
        write_file(dir / "real/signed-out-at", "42\n");
        // This is the control: the same directory and file read as 42 while this user owns them,
        // so the 0 after the chown is due to the owner.
        EXPECT_EQ(ss::read_signed_out_at(dir / "real"), 42);
        // Giving a directory away usually takes root. Where that is refused, the foreign-owner
        // check is skipped and the test still passes.
        if (chown((dir / "real").c_str(), 4242, 4242) == 0) {
            EXPECT_EQ(ss::read_signed_out_at(dir / "real"), 0);
        }
    }

    // Each row that runs goes through the same round by its link path: read, lock, raise. The
    // results are then looked up under the real target, so an accepted link must act on the target
    // and a refused one must leave it as it was.
    TEST(SigninDirectory, SymlinkOnlyWhereNoOneElseCouldHavePlantedIt)
    {
        TempDir base; // 0700: like XDG_RUNTIME_DIR, only this user writes here
        // The mode is set by chmod because mkdir's mode is cut by the umask: under 022 a requested
        // 0777 would become 0755, and the "open" directory would not be open.
        auto make_dir = [&](const std::string& name, mode_t mode) {
            std::string path = base / name;
            EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
            EXPECT_EQ(chmod(path.c_str(), mode), 0);
            write_file(path + "/signed-out-at", "42\n");
            return path;
        };
        // Runs while the rows table is being built. Initializers in braces are evaluated in order,
        // so "own" exists by the time later rows refer to it.
        auto link = [&](const std::string& target, const std::string& name) {
            EXPECT_EQ(symlink(target.c_str(), (base / name).c_str()), 0);
            return base / name;
        };
        std::string real = make_dir("real", 0700);
        ASSERT_EQ(mkdir((base / "shared").c_str(), 0700), 0);
        // The sticky bit stops others from removing this user's entries but not from creating
        // names of their own, so a link found here may be anyone's.
        ASSERT_EQ(chmod((base / "shared").c_str(), 01777), 0); // like /tmp
        std::string open_to_all = make_dir("open", 0777);
        std::string group_writable = make_dir("group", 0770);
        std::string foreign = make_dir("foreign", 0700);
        ASSERT_EQ(mkdir((base / "theirs").c_str(), 0755), 0);
        // Both directories must change hands, or the two rows that depend on a foreign owner are
        // skipped. The stamp in "foreign" was written before this, while the directory was still
        // this user's.
        bool can_chown = chown(foreign.c_str(), 4242, 4242) == 0 && chown((base / "theirs").c_str(), 4242, 4242) == 0;

        struct Row {
            const char* name;
            std::string path;
            std::string target; // where the stamp and the lock end up
            bool trusted;
            bool skip = false;
        };
        // Two things vary: who can write where the link lies, and who owns or can write the
        // directory it leads to. Either one is enough to refuse. The trailing slash has its own
        // row because it makes lstat look at the directory behind the link instead of the link.
        const std::vector<Row> rows = {
            { "link to my own directory", link(real, "own"), real, true },
            { "same, trailing slash", base / "own/", real, true },
            { "link to a link to it", link(base / "own", "chain"), real, true },
            { "link in the shared temporary directory", link(real, "shared/link"), real, false },
            { "link to a directory anyone can write", link(open_to_all, "to-open"), open_to_all, false },
            { "link to a group-writable directory", link(group_writable, "to-group"), group_writable, false },
            { "link to another user's directory", link(foreign, "to-foreign"), foreign, false, !can_chown },
            { "link in another user's directory", link(real, "theirs/link"), real, false, !can_chown },
        };
        for (const auto& row : rows) {
            if (row.skip)
                continue;
            SCOPED_TRACE(row.name);
            // Several rows share the same real directory, and an accepted row ends by raising its
            // stamp to about now. Without this reset the next row would not start from 42.
            write_file(row.target + "/signed-out-at", "42\n");
            EXPECT_EQ(ss::read_signed_out_at(row.path), row.trusted ? 42 : 0);

            auto lock = ss::acquire_device_lock(row.path, 0s);
            EXPECT_EQ(lock.has_value(), row.trusted);
            if (lock) {
                // The lock is one file whichever name it was taken by.
                EXPECT_TRUE(read_file(row.target + "/device.lock").has_value());
                // Asking by the target's own name while the link's lock is held must time out. If
                // the two names led to different lock files, both would be granted.
                auto by_real_name = ss::acquire_device_lock(row.target, 0s);
                ASSERT_FALSE(by_real_name.has_value());
                EXPECT_EQ(by_real_name.error().kind, ss::LockFailure::Kind::TimedOut);
                ss::release_device_lock(*lock);
                EXPECT_FALSE(read_file(row.target + "/device.lock").has_value());
            } else {
                // A refused directory is Failed, not TimedOut: nobody holds the lock, so waiting
                // longer would not help.
                EXPECT_EQ(lock.error().kind, ss::LockFailure::Kind::Failed);
            }

            // The call gives no result to check here, so the file has to tell. From 42 the stamp
            // must jump to about the current time, with a minute of slack, or stay exactly "42\n"
            // when the path is refused.
            ss::raise_signed_out_at(row.path);
            if (row.trusted)
                EXPECT_GE(ss::read_signed_out_at(row.target), ss::now_ms() - 60'000);
            else
                EXPECT_EQ(read_file(row.target + "/signed-out-at"), "42\n");
            // Raising leaves no lock file behind, whether the path was accepted or refused.
            EXPECT_FALSE(read_file(row.target + "/device.lock").has_value());
        }
        struct stat st;
        ASSERT_EQ(stat(open_to_all.c_str(), &st), 0);
        // An accepted directory is tightened to 0700, as the next test shows. A refused one must
        // keep 0777, with no special bits added.
        EXPECT_EQ(st.st_mode & 07777, 0777u) << "an untrusted directory must not be touched";
    }

    // A raise stores the larger of now and the old stamp plus one, and stops at INT64_MAX. Content
    // that cannot be read as a stamp does not hold it back.
    TEST(SignedOutStamp, RaiseOnlyGrows)
    {
        TempDir dir;
        // Neither a nor a/b exists yet, so the raise has to create the whole chain of directories.
        std::string nested = dir / "a/b/signin";

        int64_t before = ss::now_ms();
        // With a known umask of 022, a directory made with a plain 0777 would come out as 0755 and
        // fail the mode check below. The umask belongs to the whole process, so it is put back
        // right after the call.
        mode_t old_umask = umask(022);
        ss::raise_signed_out_at(nested);
        umask(old_umask);
        int64_t after = ss::now_ms();
        int64_t first = ss::read_signed_out_at(nested);
        // The clock was read on both sides of the call, so the stamp must lie between the two
        // readings, ends included.
        EXPECT_GE(first, before);
        EXPECT_LE(first, after);
        EXPECT_EQ(read_file(nested + "/signed-out-at"), std::to_string(first) + "\n");
        // Only this user may see the sign-in directory, whoever made it first.
        struct stat st;
        ASSERT_EQ(stat(nested.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // Loosens the existing directory, to show that a raise tightens one it finds and not just
        // one it creates.
        ASSERT_EQ(chmod(nested.c_str(), 0755), 0);
        ss::raise_signed_out_at(nested);
        ASSERT_EQ(stat(nested.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        first = ss::read_signed_out_at(nested);

        // A stamp in the future (or two sign-outs in one millisecond): old + 1.
        int64_t future = ss::now_ms() + 3'600'000;
        write_file(nested + "/signed-out-at", std::to_string(future) + "\n");
        ss::raise_signed_out_at(nested);
        // The old stamp is an hour (3'600'000 ms) ahead, so now is smaller and old + 1 wins. The
        // second raise gives future + 2: successive stamps differ even when the clock lags behind
        // them.
        EXPECT_EQ(ss::read_signed_out_at(nested), future + 1);
        ss::raise_signed_out_at(nested);
        EXPECT_EQ(ss::read_signed_out_at(nested), future + 2);

        // Garbage is replaced by now; the largest value stays.
        write_file(nested + "/signed-out-at", "garbage");
        ss::raise_signed_out_at(nested);
        EXPECT_GE(ss::read_signed_out_at(nested), before);
        write_file(nested + "/signed-out-at", std::to_string(INT64_MAX));
        ss::raise_signed_out_at(nested);
        // One more would overflow int64_t, so this is the one value that a raise leaves unchanged.
        EXPECT_EQ(ss::read_signed_out_at(nested), INT64_MAX);
    }

    // Only the file behind the link is checked. Whether the link itself is replaced or left in
    // place is not fixed here.
    TEST(SignedOutStamp, RaiseDoesNotFollowSymlinks)
    {
        TempDir dir;
        write_file(dir / "victim", "keep me");
        ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "signed-out-at").c_str()), 0);
        ss::raise_signed_out_at(dir.path());
        EXPECT_EQ(read_file(dir / "victim"), "keep me");
    }

    // lock_is_stale gets both times as arguments, so the boundary can be checked to the nanosecond
    // without files or sleeping.
    TEST(DeviceLock, StaleOnlyStrictlyAfterTwentySeconds)
    {
        struct Row {
            const char* name;
            int64_t age_ns; // now - mtime
            bool stale;
        };
        // Stale means an age above 20 s, not equal to it. A negative age, from an mtime in the
        // future, is never stale.
        const std::vector<Row> rows = {
            { "fresh", 0, false },
            { "19.999 s", 19'999'000'000, false },
            { "exactly 20 s", 20'000'000'000, false },
            { "20 s and 1 ns", 20'000'000'001, true },
            { "20.001 s", 20'001'000'000, true },
            { "a day", 86'400'000'000'000, true },
            { "1 ns in the future", -1, false },
            { "an hour in the future", -3'600'000'000'000, false },
        };
        const struct timespec now = { 1'700'000'000, 500'000'000 };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            // For an age of 20'000'000'001 ns this gives 1'699'999'980 s and 499'999'999 ns. The
            // four rows from 19.999 s to 20.001 s all differ from now by 20 in tv_sec, so the
            // nanoseconds have to decide.
            int64_t then = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec - row.age_ns;
            struct timespec mtime = { then / 1'000'000'000, then % 1'000'000'000 };
            EXPECT_EQ(ss::lock_is_stale(mtime, now), row.stale);
        }
        // Far-off times do not overflow.
        EXPECT_TRUE(ss::lock_is_stale({ INT64_MIN / 2, 0 }, now));
        // Seconds of this size do not fit int64_t once multiplied by 1'000'000'000, so the age
        // cannot be worked out by first turning both times into nanoseconds.
        EXPECT_FALSE(ss::lock_is_stale({ INT64_MAX / 2, 0 }, now));
    }

    // The released lock object is kept on purpose: it is released again later, once another holder
    // owns the file of the same name.
    TEST(DeviceLock, CreateReleaseAndDoubleRelease)
    {
        TempDir base;
        std::string dir = base / "signin";
        // Starts wider than 0700, so that the mode check below sees the lock itself tighten the
        // directory.
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);

        auto lock = ss::acquire_device_lock(dir, 0s);
        ASSERT_TRUE(lock.has_value());
        EXPECT_TRUE(lock->held);
        EXPECT_EQ(lock->lock_path, dir + "/device.lock");
        EXPECT_EQ(read_file(lock->lock_path), std::to_string(getpid()) + "\n");
        struct stat st;
        ASSERT_EQ(stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);

        // Not re-entrant: the same process waits out its wait.
        auto again = ss::acquire_device_lock(dir, 100ms);
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().kind, ss::LockFailure::Kind::TimedOut);

        ss::release_device_lock(*lock);
        // Release clears the flag in the caller's own object, which marks it as having nothing
        // left to release.
        EXPECT_FALSE(lock->held);
        EXPECT_FALSE(read_file(dir + "/device.lock").has_value());

        // A second release leaves a newer holder's lock alone.
        auto next = ss::acquire_device_lock(dir, 0s);
        ASSERT_TRUE(next.has_value());
        // This old handle names the same path as the new holder's file, so a release that went by
        // the path alone would delete that file.
        ss::release_device_lock(*lock);
        EXPECT_TRUE(read_file(dir + "/device.lock").has_value());

        // Moving hands the lock over; destroying the holder releases it.
        {
            // The source must give up held, or two objects would both answer for one file. The
            // inner block ends the new holder's life before the file is looked for.
            ss::DeviceLock moved = std::move(*next);
            EXPECT_FALSE(next->held);
            EXPECT_TRUE(moved.held);
        }
        EXPECT_FALSE(read_file(dir + "/device.lock").has_value());
    }

    // The lock files here are planted by hand with no holder behind them, so the outcome turns on
    // their age.
    TEST(DeviceLock, BreaksOnlyStaleLocks)
    {
        TempDir dir;
        std::string lock_file = dir / "device.lock";

        // 20.5 s old: broken at once, even with no wait at all.
        write_file(lock_file, "999999\n");
        // Writing sets the mtime to now, so the file has to be back-dated after its content is
        // written.
        set_mtime_offset(lock_file, -20500ms);
        auto broken = ss::acquire_device_lock(dir.path(), 0s);
        ASSERT_TRUE(broken.has_value());
        // The content is now this process's id, so the stale file was replaced rather than
        // adopted.
        EXPECT_EQ(read_file(lock_file), std::to_string(getpid()) + "\n");
        ss::release_device_lock(*broken);

        // 19 s old: still held by someone.
        write_file(lock_file, "999999\n");
        set_mtime_offset(lock_file, -19s);
        auto fresh = ss::acquire_device_lock(dir.path(), 0s);
        ASSERT_FALSE(fresh.has_value());
        EXPECT_EQ(fresh.error().kind, ss::LockFailure::Kind::TimedOut);

        // In the future: never stale, the whole wait is used.
        set_mtime_offset(lock_file, std::chrono::hours(1));
        auto start = std::chrono::steady_clock::now();
        auto future = ss::acquire_device_lock(dir.path(), 300ms);
        auto waited = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(future.has_value());
        EXPECT_EQ(future.error().kind, ss::LockFailure::Kind::TimedOut);
        // Just the lower bound is checked, since a busy machine may take longer.
        EXPECT_GE(waited, 300ms);
        // The file planted for the 19 s case is still the same one: neither failed attempt removed
        // or rewrote it.
        EXPECT_EQ(read_file(lock_file), "999999\n");

        // A symlink in the lock's place counts as a lock file; it is never followed.
        unlink(lock_file.c_str());
        write_file(dir / "target", "x");
        ASSERT_EQ(symlink((dir / "target").c_str(), lock_file.c_str()), 0);
        auto through_link = ss::acquire_device_lock(dir.path(), 0s);
        ASSERT_FALSE(through_link.has_value());
        // An open that created or truncated through the link would have changed this content.
        EXPECT_EQ(read_file(dir / "target"), "x");
    }

    // Unlike a double release, the first holder still believes it holds the lock when it lets go.
    TEST(DeviceLock, LateReleaseLeavesTheNewHoldersLock)
    {
        TempDir dir;
        auto first = ss::acquire_device_lock(dir.path(), 0s);
        ASSERT_TRUE(first.has_value());
        // The first holder overran 20 s: another breaks its lock and takes it.
        set_mtime_offset(first->lock_path, -21s);
        auto second = ss::acquire_device_lock(dir.path(), 0s);
        ASSERT_TRUE(second.has_value());

        // held is still true here, so the flag cannot stop the removal. Both locks were taken by
        // one process, so the id written in the file is the same too: release has to recognise its
        // own file by something other than its name or that id.
        ss::release_device_lock(*first);
        EXPECT_TRUE(read_file(dir / "device.lock").has_value()) << "the late release removed the new holder's lock";
        auto third = ss::acquire_device_lock(dir.path(), 0s);
        // The second holder's file is fresh and must still keep others out after the late release.
        EXPECT_FALSE(third.has_value());

        ss::release_device_lock(*second);
        EXPECT_FALSE(read_file(dir / "device.lock").has_value());
    }

    // Every row that runs must fail with kind Failed and a message, even though no lock file is in
    // the way.
    TEST(DeviceLock, RefusesDirectoriesItCannotTrust)
    {
        TempDir base;
        write_file(base / "plain-file", "");
        ASSERT_EQ(mkdir((base / "real").c_str(), 0700), 0);
        // A symlink where others can write (as in /tmp) is never followed.
        ASSERT_EQ(mkdir((base / "shared").c_str(), 0700), 0);
        ASSERT_EQ(chmod((base / "shared").c_str(), 01777), 0);
        ASSERT_EQ(symlink((base / "real").c_str(), (base / "shared/link").c_str()), 0);
        ASSERT_EQ(mkdir((base / "foreign").c_str(), 0777), 0);
        ASSERT_EQ(chmod((base / "foreign").c_str(), 0777), 0);
        // Mode 0777 lets anyone write, so once the chown works, permission bits cannot be the
        // reason for the refusal.
        bool can_chown = chown((base / "foreign").c_str(), 4242, 4242) == 0;

        struct Row {
            std::string dir;
            bool skip;
        };
        // In order: a file where the directory should be, a path below a file, a link in a shared
        // directory without and with a trailing slash, a foreign directory, and a place where
        // mkdir fails even for root.
        const std::vector<Row> rows = {
            { base / "plain-file", false },
            { base / "plain-file/sub", false },
            { base / "shared/link", false },
            { base / "shared/link/", false },
            { base / "foreign", !can_chown },
            { "/proc/ovrel-signin-test", false },
        };
        for (const auto& row : rows) {
            if (row.skip)
                continue;
            SCOPED_TRACE(row.dir);
            auto lock = ss::acquire_device_lock(row.dir, 0s);
            ASSERT_FALSE(lock.has_value());
            EXPECT_EQ(lock.error().kind, ss::LockFailure::Kind::Failed);
            EXPECT_FALSE(lock.error().message.empty());
        }
        // Both link rows lead to this directory, so a lock file here would mean that the link was
        // followed.
        EXPECT_FALSE(read_file(base / "real/device.lock").has_value());
        if (can_chown) {
            struct stat st;
            ASSERT_EQ(stat((base / "foreign").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0777u) << "a foreign directory must not be touched";
        }
    }

} // namespace
} // namespace test
