// The update download on a full disk. A child of this test runs in a private mount
// namespace with TMPDIR on a small tmpfs of its own (256 KiB, three inodes), and a
// real page sends the installer through the shell's dispatcher until the disk is full.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/mount.h>

#include "app/app.h"
#include "tests/reliability/support.h"
#include "tests/support/engine.h"

namespace reliability {
namespace {

    namespace fs = std::filesystem;
    using ovrel::test::Engine;

    const std::string panel_page = "https://app.ovrel.io/app/packaging?standalone=1";
    const std::string no_space = "No space left on device (os error 28)";
    constexpr uint64_t chunk_size = 48 << 10; // 64 KiB of base64

    void disk_full_child(const std::string& disk)
    {
        ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k,nr_inodes=3,mode=0700"), 0) << strerror(errno);
        setenv("TMPDIR", disk.c_str(), 1);
        auto& engine = Engine::get();
        engine.app->manage(std::make_shared<ovrel::app::UpdateSlot>());
        auto slot = engine.app->state<ovrel::app::UpdateSlot>();
        engine.handler = ovrel::app::invoke_handler;
        auto window = engine.open("main", panel_page, "<!doctype html><title>update</title>");

        std::string text = engine.run(window, R"JS(
            const api = window.__OVREL_SHELL__;
            const events = [];
            await api.event.listen('ovrel://update-progress', e => events.push(e.payload.received));
            const settle = (p) => p.then(v => ['ok', v], e => ['err', String(e)]);
            const chunk = 'QUJD'.repeat(16384);
            const r = { chunks: [] };
            r.begin = await settle(api.core.invoke('ovrel_update_begin', { filename: 'full.deb', total: 1 << 20 }));
            for (let i = 0; i < 64; i++) {
              const answer = await settle(api.core.invoke('ovrel_update_chunk', { data: chunk }));
              r.chunks.push(answer);
              if (answer[0] === 'err') break;
            }
            r.again = await settle(api.core.invoke('ovrel_update_chunk', { data: chunk }));
            r.install = await settle(api.core.invoke('ovrel_update_install', {}));
            r.second = await settle(api.core.invoke('ovrel_update_begin', { filename: 'second.deb' }));
            await new Promise(done => setTimeout(done, 200));
            r.events = events.slice();
            return r;)JS",
            60s);
        auto parsed = ovrel::json_parse(text);
        ASSERT_TRUE(parsed) << text;
        const ovrel::Json& r = *parsed;
        std::string path = disk + "/ovrel-update/full.deb";
        EXPECT_EQ(r["begin"], ovrel::Json::array({ "ok", path }));

        // Every chunk that fitted was counted; the first that did not answers the system's text.
        const auto& chunks = r["chunks"];
        ASSERT_GE(chunks.size(), 2u);
        size_t fitted = chunks.size() - 1;
        for (size_t i = 0; i < fitted; ++i)
            EXPECT_EQ(chunks[i], ovrel::Json::array({ "ok", (i + 1) * chunk_size })) << i;
        EXPECT_EQ(chunks.back(), ovrel::Json::array({ "err", no_space }));
        EXPECT_EQ(r["again"], ovrel::Json::array({ "err", no_space }));
        uint64_t received = fitted * chunk_size;
        // One progress event per counted chunk, none for the failed ones.
        ovrel::Json expected_events = ovrel::Json::array();
        for (size_t i = 1; i <= fitted; ++i)
            expected_events.push_back(i * chunk_size);
        EXPECT_EQ(r["events"], expected_events);

        // The failed write may have left part of its chunk in the file: install refuses either way.
        uint64_t on_disk = 0;
        {
            std::error_code error;
            on_disk = fs::file_size(path, error);
        }
        EXPECT_GE(on_disk, received);
        EXPECT_EQ(
            r["install"], ovrel::Json::array({ "err", on_disk == received ? "size mismatch" : "incomplete download" }));
        // No inode left for a second file: the slot keeps the download it had.
        EXPECT_EQ(r["second"], ovrel::Json::array({ "err", no_space }));
        {
            std::lock_guard lock(slot->mutex);
            ASSERT_TRUE(slot->download);
            EXPECT_EQ(slot->download->file_path, path);
            EXPECT_EQ(slot->download->received, received);
        }

        // Starting again under the same name frees the old file's space; the shell goes on.
        text = engine.run(window, R"JS(
            const api = window.__OVREL_SHELL__.core;
            const settle = (p) => p.then(v => ['ok', v], e => ['err', String(e)]);
            return [await settle(api.invoke('ovrel_update_begin', { filename: 'full.deb' })),
                    await settle(api.invoke('ovrel_update_chunk', { data: 'QUJD' })),
                    await settle(api.invoke('plugin:app|version', {}))];)JS");
        EXPECT_EQ(text,
            ovrel::Json::array({ ovrel::Json::array({ "ok", path }), ovrel::Json::array({ "ok", 3 }),
                                   ovrel::Json::array({ "ok", "1.0.0" }) })
                .dump());
        {
            std::lock_guard lock(slot->mutex);
            ASSERT_TRUE(slot->download);
            EXPECT_EQ(slot->download->received, 3u);
        }
        engine.close(window);
        save_figures("disk_full",
            { { "part", "faults" }, { "test", "disk full" }, { "cases", chunks.size() + 6 }, { "faults", 3 },
                { "executions", chunks.size() + 1 }, { "lost", 0 },
                { "note",
                    "ENOSPC after " + std::to_string(fitted) + " chunks of 48 KiB; "
                        + std::to_string(on_disk - received)
                        + " bytes of the failed chunk left in the file, not counted" } });
    }

    TEST(DiskFull, ChunkAnswersTheSystemErrorAndInstallRefuses)
    {
        if (const char* disk = std::getenv("OVREL_DISK_FULL_CHILD")) {
            disk_full_child(disk);
            return;
        }
        OVREL_REQUIRE_DISPLAY();
        std::string why;
        auto unshare = private_mount_namespace(why);
        if (!unshare)
            GTEST_SKIP() << why;

        char pattern[] = "/tmp/ovrel-disk-full-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        std::string dir = pattern;
        fs::create_directory(dir + "/disk");
        std::vector<std::string> argv = *unshare;
        argv.push_back(self_exe());
        argv.push_back("--gtest_filter=DiskFull.ChunkAnswersTheSystemErrorAndInstallRefuses");
        int status;
        std::string output;
        {
            Process child(argv, dir + "/stderr", environment_with({ { "OVREL_DISK_FULL_CHILD", dir + "/disk" } }));
            while (auto line = child.read_line(90s))
                output += *line + "\n";
            status = child.wait(30s);
        }
        save_output("disk_full", read_text(dir + "/stderr").value_or("") + output);
        EXPECT_EQ(status, 0) << output << read_text(dir + "/stderr").value_or("");
        // The tmpfs went with the namespace; nothing is left on the real disk.
        EXPECT_TRUE(fs::is_empty(dir + "/disk"));
        fs::remove_all(dir);
    }

} // namespace
} // namespace reliability
