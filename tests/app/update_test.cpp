// Self-update: file names, chunk decoding, progress, the signed-installer check, the
// safe download directory, the commands' refusals, the started installer and the
// delayed exit (in child processes), and a 16 MiB download from a real page.
//
// Every case gets its own TMPDIR, so nothing touches the real download directory.

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/fs.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <openssl/evp.h>

#include "app/commands.h"
#include "app/signature.h"
#include "app/update.h"
#include "base/base64.h"
#include "base/build_config.h"
#include "base/json.h"
#include "base/os.h"
#include "base/result.h"
#include "context/context.h"
#include "tests/support/engine.h"

// Exercises the update code in layers, from pure helpers to a real page. sign_installer makes the
// test files as body, 64-byte signature and 8-byte magic; the in-process cases pass them as base64
// through begin, chunk and install, which share one UpdateSlot, and check both the answers and the
// bytes on disk. Cases that may start an installer run this same binary again as a child: a row
// index and a marker path go in through the environment, and the answer comes back through a pipe.
// A PrivateTmp must exist before begin is called, because the download directory follows TMPDIR.
extern char** environ;

namespace ovrel::app {
namespace {

    namespace fs = std::filesystem;
    using namespace std::chrono_literals;

    // Throwaway Ed25519 keys of these tests (raw 32-byte seeds and public keys, base64).
    // The fixture file was signed with the publisher's seed by the openssl command line.
    constexpr std::string_view publisher_seed = "HPe/gDBwQg/hJKV1d+9hbKFF+BcHORjiSaihKGu5iRo=";
    // The public half of publisher_seed. Tests that need an accepted signature pass it explicitly,
    // so they do not depend on the key of the build.
    constexpr std::string_view publisher_key = "K6PrQWZOwGlujeAeqO+haNlaeNlGUgOCZmIXof8lFlU=";
    // Signs files that are well formed in every other way, so that a refusal can be due only to
    // the key.
    constexpr std::string_view stranger_seed = "fKKgFOgVEv03eZy9vlBm7b88XNfEdFfu2IVlL0XKweg=";

    // Built from the path this source was compiled under, so the source tree must still be there
    // when the tests run; if that path is relative, the working directory matters too.
    const fs::path fixtures = fs::path(__FILE__).parent_path() / "fixtures" / "update";

    std::string base64(std::string_view bytes)
    {
        // Four characters for each started group of three bytes, plus one for the zero byte that
        // EVP_EncodeBlock appends. For 100 bytes that is 4 * 34 + 1 = 137; the call returns 136,
        // and the resize drops the extra byte.
        std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
            reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
        out.resize(size_t(n));
        return out;
    }

    std::string raw_key(std::string_view b64)
    {
        // EVP_DecodeBlock writes three bytes for every four characters and counts padding as zero
        // bytes. A 44-character key therefore yields 33 bytes, of which the first 32 are the key.
        // The buffer has room for 64 characters of input.
        unsigned char out[48];
        int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(b64.data()), int(b64.size()));
        EXPECT_GE(n, 32);
        return std::string(reinterpret_cast<char*>(out), 32);
    }

    // The installer bytes, their signature by `seed`, then the magic.
    std::string sign_installer(std::string_view body, std::string_view seed)
    {
        std::string raw = raw_key(seed);
        EVP_PKEY* key = EVP_PKEY_new_raw_private_key(
            EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        unsigned char signature[64];
        size_t length = sizeof signature;
        // Ed25519 takes no separate digest, hence the null digest argument, and signs the message
        // in one call rather than in updates. A null key or context stops the chain before it is
        // used.
        bool ok = key && ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1
            && EVP_DigestSign(ctx, signature, &length, reinterpret_cast<const unsigned char*>(body.data()), body.size())
                == 1;
        EVP_MD_CTX_free(ctx);
        EVP_PKEY_free(key);
        EXPECT_TRUE(ok && length == 64);
        // The trailer is 64 + 8 = 72 bytes, so the body "abc" gives a file of 75. The sizes
        // expected further down rest on this layout.
        return std::string(body) + std::string(reinterpret_cast<char*>(signature), 64) + "OVRELSIG";
    }

    // Gives nullopt when the file cannot be opened and an empty string when it is empty, so a
    // comparison with "" also proves that the file exists. Links are followed.
    std::optional<std::string> read_file(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    void write_file(const fs::path& path, std::string_view bytes, fs::perms perms = fs::perms(0644))
    {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its mode is set. Setting the mode separately keeps the umask out of it.
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
        fs::permissions(path, perms);
    }

    // Flattens an answer into one comparable string. Strings are shown bare and other values as
    // JSON, so the count 4 becomes "ok:4" and an error becomes "err:" with its text.
    std::string text_of(const CommandAnswer& answer)
    {
        if (!answer)
            return "err:" + answer.error();
        return answer->is_string() ? "ok:" + answer->get<std::string>() : "ok:" + answer->dump();
    }

    // What the command with the build's key answers for a file signed by the test key.
    std::string build_key_refusal()
    {
        // An empty build key is expected to be refused as missing; any other is expected not to
        // match the signature. The tests that use this need a build key different from
        // publisher_key.
        return std::string(*build::update_public_key ? verification_failed : verification_no_key);
    }

    // The span only refers to the text, so the string behind it must outlive the call it is passed
    // to.
    std::span<const unsigned char> bytes_of(std::string_view text)
    {
        return { reinterpret_cast<const unsigned char*>(text.data()), text.size() };
    }

    // A private TMPDIR for one case; the download directory is created beneath it,
    // together with the missing parent "tmp".
    class PrivateTmp {
    public:
        PrivateTmp()
        {
            const char* outer = std::getenv("TMPDIR");
            std::string pattern = std::string(outer && *outer ? outer : "/tmp") + "/ovrel-update-test.XXXXXX";
            // mkdtemp replaces the X characters in place, so pattern then holds the real name. On
            // failure the process ends, since going on would let the tests work in the caller's
            // own temporary directory.
            if (!mkdtemp(pattern.data()))
                std::abort();
            m_base = pattern;
            if (outer)
                m_saved = outer;
            // Points to a directory that does not exist yet, so begin has to create it. Its
            // absence later shows that a refused name created nothing.
            setenv("TMPDIR", (m_base / "tmp").c_str(), 1);
        }
        ~PrivateTmp()
        {
            if (m_saved)
                setenv("TMPDIR", m_saved->c_str(), 1);
            else
                unsetenv("TMPDIR");
            // Errors are swallowed because a destructor must not throw; at worst the temporary
            // tree is left behind.
            std::error_code ignored;
            fs::remove_all(m_base, ignored);
        }
        const fs::path& base() const { return m_base; }
        // Spells out the place where the commands are expected to put downloads, so a change of
        // the directory name there must be made here as well.
        fs::path dir() const { return m_base / "tmp" / "ovrel-update"; }

    private:
        fs::path m_base;
        std::optional<std::string> m_saved;
    };

    // ---------------------------------------------------------------------------
    // Pure helpers

    TEST(UpdateBegin, CleansTheNameAndChecksItsKind)
    {
        // With the four bytes of ".deb" this makes 128, the longest name accepted; one more "a" is
        // refused.
        const std::string long_stem(124, 'a');
        // The cleaned name is what follows the last slash or backslash, without spaces, zero bytes
        // and non-ASCII letters, and without dots at either end. "a/b\\c d.AppImage" thus becomes
        // "cd.AppImage". The kind is judged afterwards: "x.exe", a zero byte and ".deb" count as
        // the deb "x.exe.deb".
        struct Row {
            std::string filename;
            std::string cleaned;
            std::string answer; // "ok" or the refusal
        } rows[] = {
            { "C:\\Users\\me\\Setup 1.2.EXE", "Setup1.2.EXE", "ok" },
            { "../../.bashrc", "bashrc", "unsupported installer kind" },
            { "...", "", "bad installer name" },
            { long_stem + ".deb", long_stem + ".deb", "ok" }, // 128 bytes
            { long_stem + "a.deb", long_stem + "a.deb", "bad installer name" }, // 129 bytes
            { "\u0628\u0633\u062a\u0647.deb", "deb", "unsupported installer kind" },
            { "downloads/", "", "bad installer name" },
            { "a/b\\c d.AppImage", "cd.AppImage", "ok" },
            { "..Setup.msi..", "Setup.msi", "ok" },
            { std::string("x.exe\0.deb", 10), "x.exe.deb", "ok" },
            { "release.tar.gz", "release.tar.gz", "unsupported installer kind" },
            { "setup.exe ", "setup.exe", "ok" },
        };
        for (auto& row : rows) {
            SCOPED_TRACE(row.filename);
            EXPECT_EQ(sanitize_installer_name(row.filename), row.cleaned);
            PrivateTmp tmp;
            UpdateSlot slot;
            // An older download is put in the slot first, so that a refused begin can be seen to
            // leave it alone and an accepted one to replace it, with received going from 3 back to
            // 0.
            slot.download = UpdateDownload { "earlier", 7, 3 };
            auto answer = ovrel_update_begin(slot, row.filename, 42);
            if (row.answer != "ok") {
                EXPECT_EQ(text_of(answer), "err:" + row.answer);
                EXPECT_FALSE(fs::exists(tmp.base() / "tmp")) << "nothing is created for a refused name";
                EXPECT_EQ(slot.download->file_path, "earlier");
                continue;
            }
            std::string path = (tmp.dir() / row.cleaned).string();
            EXPECT_EQ(text_of(answer), "ok:" + path);
            EXPECT_EQ(read_file(path), "");
            ASSERT_TRUE(slot.download);
            EXPECT_EQ(slot.download->file_path, path);
            EXPECT_EQ(slot.download->total, 42u);
            EXPECT_EQ(slot.download->received, 0u);
        }
    }

    // Space, tab, CR and LF are skipped, "=" ends the input whatever follows, and any other
    // foreign byte refuses the whole chunk. An incomplete last group gives the bytes it fully
    // holds: "QUJ" gives two, a lone "Q" none.
    TEST(UpdateDecode, ChunkRules)
    {
        struct Row {
            std::string data;
            std::optional<std::string> bytes;
        } rows[] = {
            { "QQ==", "A" },
            { "QUJD", "ABC" },
            { "Q", "" },
            { "QQ==QUJD", "A" },
            { "QU JD", "ABC" },
            { "QUJD-", std::nullopt },
            { "", "" },
            { "QUJ", "AB" },
            { " \t\r\nQUJD\n", "ABC" },
            { "Q\nU\nJ\nD\nQ U J D", "ABCABC" },
            { "QUJD=!not base64", "ABC" },
            { "QUJ=D", "AB" },
            { "/+//", "\xff\xef\xff" },
            { "AAAA", std::string(3, '\0') },
            { "QUJDQUJD.", std::nullopt },
            { "QU\x80JD", std::nullopt },
            { std::string("QUJD\0", 5), std::nullopt },
            { "QUJD\v", std::nullopt },
            { "QUJD_", std::nullopt },
        };
        for (auto& row : rows)
            EXPECT_EQ(decode_chunk_base64(row.data), row.bytes) << row.data;

        // Against OpenSSL's encoder, with and without line breaks, so that both the
        // four-at-a-time path and the byte-wise path meet every length and alignment.
        std::string bytes;
        // A fixed pattern keeps failures repeatable; the n >> 5 term shifts it by one every 32
        // bytes.
        for (size_t n = 0; n < 3000; ++n)
            bytes += char((n * 151 + (n >> 5)) & 0xff);
        for (size_t length = 0; length <= 300; ++length) {
            // Starting at length as well as taking length bytes gives each round different
            // content. The last round reads bytes 300 to 599, well inside the 3000.
            std::string part = bytes.substr(length, length);
            std::string encoded = base64(part);
            EXPECT_EQ(decode_chunk_base64(encoded), part) << length;
            std::string wrapped;
            // Seven is not a multiple of four, so the breaks fall at changing places inside the
            // groups. They alternate as well: a space follows the piece at 0, CR LF the one at 7,
            // a space the one at 14.
            for (size_t at = 0; at < encoded.size(); at += 7)
                wrapped += encoded.substr(at, 7) + (at % 2 ? "\r\n" : " ");
            EXPECT_EQ(decode_chunk_base64(wrapped), part) << "wrapped " << length;
        }
    }

    // Halves round up, so 335 of 1000 is 33.5 and gives 34, while 4 of 1000 gives 0. Anything
    // beyond the total is capped at 100, and a total of 0 means unknown and gives -1, whatever was
    // received.
    TEST(UpdateProgress, PercentByTable)
    {
        struct Row {
            uint64_t received, total;
            int32_t percent;
        } rows[] = {
            { 333, 1000, 33 },
            { 335, 1000, 34 },
            { 1000, 1000, 100 },
            { 1200, 1000, 100 },
            { 0, 1000, 0 },
            { 5, 1000, 1 },
            { 4, 1000, 0 },
            { 0, 0, -1 },
            { 5000, 0, -1 },
            { UINT64_MAX, 1, 100 },
        };
        for (auto& row : rows)
            EXPECT_EQ(progress_percent(row.received, row.total), row.percent) << row.received << "/" << row.total;
    }

    TEST(UpdateVerify, SignedFilesByTable)
    {
        const std::string body = "#!/bin/sh\necho installer\n";
        const std::string signed_file = sign_installer(body, publisher_seed);
        // Works on a copy, so each row changes one bit of the same good file. The offsets used
        // below fall in the body (3), in the signature (body size + 10) and on the last byte of
        // the magic.
        auto flipped = [&](size_t at) {
            std::string copy = signed_file;
            copy[at] ^= 0x01;
            return copy;
        };
        const std::string failed(verification_failed), no_key(verification_no_key);
        // Two rows are less obvious. "trailer alone" carries a valid signature of an empty body
        // and is still refused, and an appended byte fails because the trailer is looked for at
        // the very end. A key that is too short or not base64 is answered like a missing one.
        struct Row {
            std::string label;
            std::string file;
            std::string key;
            std::string result; // "ok" or the refusal
        } rows[] = {
            { "signed", signed_file, std::string(publisher_key), "ok" },
            { "flipped installer byte", flipped(3), std::string(publisher_key), failed },
            { "flipped signature byte", flipped(body.size() + 10), std::string(publisher_key), failed },
            { "flipped magic byte", flipped(signed_file.size() - 1), std::string(publisher_key), failed },
            { "no trailer", body, std::string(publisher_key), failed },
            { "truncated trailer", signed_file.substr(0, signed_file.size() - 1), std::string(publisher_key), failed },
            { "trailer alone", sign_installer("", publisher_seed), std::string(publisher_key), failed },
            { "installer bytes appended", signed_file + "x", std::string(publisher_key), failed },
            { "another key's signature", sign_installer(body, stranger_seed), std::string(publisher_key), failed },
            { "empty key", signed_file, "", no_key },
            { "short key", signed_file, "K6PrQWZOwGlujeAe", no_key },
            { "key not base64", signed_file, std::string(43, '#'), no_key },
        };
        for (auto& row : rows) {
            auto result = verify_signed_installer(bytes_of(row.file), row.key);
            if (row.result == "ok") {
                // Success yields the length of the installer without its trailer, which is where
                // the file has to be cut before it is started.
                EXPECT_EQ(result, body.size()) << row.label;
            } else {
                EXPECT_EQ(result, tl::unexpected(row.result)) << row.label;
            }
        }

        // A file signed as the README shows (openssl pkeyutl -sign -rawin), with the same key.
        auto cli_signed = read_file(fixtures / "openssl-signed.AppImage");
        ASSERT_TRUE(cli_signed);
        // 72 is the trailer again, 64 bytes of signature and 8 of magic. This file does not come
        // from sign_installer, so it would expose a mistake shared by that helper and the check.
        EXPECT_EQ(verify_signed_installer(bytes_of(*cli_signed), publisher_key), cli_signed->size() - 72);
        EXPECT_EQ(
            verify_signed_installer(bytes_of(*cli_signed), base64(raw_key(publisher_key))), cli_signed->size() - 72);
    }

    // ---------------------------------------------------------------------------
    // The commands in process (nothing here can start an installer: every file is
    // refused before the start)

    class UpdateCommands : public ::testing::Test {
    protected:
        // GoogleTest makes a new fixture object for each test, so the directory and slot start
        // fresh, and TMPDIR is already redirected when this runs.
        void SetUp() override
        {
            OVREL_REQUIRE_DISPLAY();
            app = test::Engine::get().app;
        }
        std::string begin(const std::string& name, std::optional<uint64_t> total = std::nullopt)
        {
            return text_of(ovrel_update_begin(slot, name, total));
        }
        std::string chunk(std::string_view data) { return text_of(ovrel_update_chunk(*app, slot, std::string(data))); }
        // Calls install_download with the test key instead of the command, which uses the key of
        // the build. Files signed by publisher_seed can then get past the key check.
        std::string install() { return text_of(install_download(*app, slot, publisher_key)); }

        // Declared first and so destroyed last: the directory goes away after the slot that names
        // a file in it.
        PrivateTmp tmp;
        UpdateSlot slot;
        std::shared_ptr<fw::App> app;
    };

    TEST_F(UpdateCommands, ChunksAppendDecodedBytes)
    {
        EXPECT_EQ(chunk("QQ=="), "err:no download in progress");
        EXPECT_EQ(install(), "err:no download in progress");
        EXPECT_EQ(begin("Setup.AppImage"), "ok:" + (tmp.dir() / "Setup.AppImage").string());
        // The answers are running totals: 1, then 1 + 3 = 4, still 4 because a lone "Q" holds no
        // whole byte, then 5 and 8. The refused chunk changes nothing, as the empty chunk after it
        // still answers 8.
        struct Row {
            std::string data;
            std::string answer;
        } rows[] = {
            { "QQ==", "ok:1" },
            { "QUJD", "ok:4" },
            { "Q", "ok:4" },
            { "QQ==QUJD", "ok:5" },
            { "QU JD", "ok:8" },
            { "QUJD-", "err:bad base64" },
            { "", "ok:8" },
        };
        for (auto& row : rows)
            EXPECT_EQ(chunk(row.data), row.answer) << row.data;
        EXPECT_EQ(read_file(tmp.dir() / "Setup.AppImage"), "AABCAABC");
        EXPECT_EQ(slot.download->received, 8u);

        // A second begin empties the file and starts again from 0.
        EXPECT_EQ(begin("Setup.AppImage", 10), "ok:" + (tmp.dir() / "Setup.AppImage").string());
        EXPECT_EQ(read_file(tmp.dir() / "Setup.AppImage"), "");
        EXPECT_EQ(chunk("QUJD"), "ok:3");
    }

    TEST_F(UpdateCommands, InstallChecksSizesBeforeTheSignature)
    {
        const fs::path file = tmp.dir() / "Setup.AppImage";
        // An empty file, even with nothing received.
        EXPECT_EQ(begin("Setup.AppImage"), "ok:" + file.string());
        EXPECT_EQ(install(), "err:incomplete download");

        // More than the announced total: the size check of the file passes, the total does not.
        EXPECT_EQ(begin("Setup.AppImage", 1000), "ok:" + file.string());
        // The announced total does not limit the chunks; all 1200 bytes are taken, and the
        // mismatch with 1000 is reported only by the install.
        EXPECT_EQ(chunk(base64(std::string(1200, 'x'))), "ok:1200");
        EXPECT_EQ(install(), "err:size mismatch");

        // The file grew behind the shell's back.
        EXPECT_EQ(begin("Setup.AppImage"), "ok:" + file.string());
        // 3 bytes of body and 72 of trailer. The signature is good, so the refusal below is due to
        // the size alone.
        EXPECT_EQ(chunk(base64(sign_installer("abc", publisher_seed))), "ok:75");
        // The temporary stream closes at the end of the statement, so the extra byte is on disk
        // before the install looks: 76 bytes in the file against 75 received.
        std::ofstream(file, std::ios::app) << "z";
        EXPECT_EQ(install(), "err:incomplete download");

        // The file removed between chunks: the next chunk does not create it.
        EXPECT_EQ(begin("Setup.AppImage"), "ok:" + file.string());
        EXPECT_EQ(chunk("QUJD"), "ok:3");
        fs::remove(file);
        EXPECT_EQ(chunk("QUJD"), "err:No such file or directory (os error 2)");
        EXPECT_FALSE(fs::exists(file));
        // The failed append is not counted. The install then finds 3 bytes received but no file,
        // and answers as for any incomplete download.
        EXPECT_EQ(slot.download->received, 3u);
        EXPECT_EQ(install(), "err:incomplete download");

        // A size-correct file without a trailer is refused by the check, and kept.
        EXPECT_EQ(begin("Setup.AppImage", 3), "ok:" + file.string());
        EXPECT_EQ(chunk("QUJD"), "ok:3");
        EXPECT_EQ(install(), "err:installer failed verification");
        EXPECT_EQ(read_file(file), "ABC");

        // The command itself uses the build's key: this build's key did not sign the file.
        std::string signed_file = sign_installer("abc", publisher_seed);
        EXPECT_EQ(begin("Setup.AppImage", signed_file.size()), "ok:" + file.string());
        EXPECT_EQ(chunk(base64(signed_file)), "ok:" + std::to_string(signed_file.size()));
        EXPECT_EQ(text_of(ovrel_update_install(*app, slot)), std::string("err:") + build_key_refusal());
        // A refused file is left whole, trailer included; it is cut only once it has been
        // verified.
        EXPECT_EQ(read_file(file), signed_file);
    }

    TEST_F(UpdateCommands, PoisonedSlotRefusesEveryCommand)
    {
        slot.poisoned = true;
        EXPECT_EQ(begin("Setup.deb"), "err:state poisoned");
        // Begin creates the file before it looks at the slot, so an empty file remains although
        // the command failed.
        EXPECT_EQ(read_file(tmp.dir() / "Setup.deb"), "") << "the file of the begin stays, empty";
        EXPECT_FALSE(slot.download);
        // The slot is filled by hand because a poisoned begin cannot do it. The chunk would
        // otherwise have no download to refuse.
        slot.download = UpdateDownload { (tmp.dir() / "Setup.deb").string(), 0, 0 };
        EXPECT_EQ(chunk("QUJD"), "err:state poisoned");
        EXPECT_EQ(read_file(tmp.dir() / "Setup.deb"), "");
        EXPECT_EQ(install(), "err:state poisoned");
        EXPECT_EQ(chunk("QUJD-"), "err:bad base64") << "the decoding comes first";
    }

    // No other local user can reach the download: the directory is a real one of this
    // user, closed to others, and nothing in it is written or read through a link.
    TEST_F(UpdateCommands, DownloadDirectoryIsPrivateAndLinksAreNotFollowed)
    {
        const fs::path dir = tmp.dir();
        // Lies outside the download directory and serves as the target of the links below. Its
        // content is read again later to prove that nothing was written through them.
        const fs::path victim = tmp.base() / "victim";
        write_file(victim, "precious");
        // lstat reports a link itself and not its target, and -1 stands for a missing path. The
        // mask 07777 keeps the special bits, so a leftover set-group-ID bit would show as well.
        auto mode = [](const fs::path& p) {
            struct stat st;
            return ::lstat(p.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
        };

        // Created 0700 whatever the mask; the missing parent made on the way is an
        // ordinary directory (0777 less the mask).
        for (mode_t mask : { 0, 022, 077 }) {
            // Both levels are removed so that each round creates them anew; with an existing
            // directory the mask would have no effect.
            fs::remove_all(tmp.base() / "tmp");
            // The umask belongs to the whole process, so it is put back right after the begin,
            // before anything else creates files.
            mode_t saved_mask = ::umask(mask);
            EXPECT_EQ(begin("Setup.deb"), "ok:" + (dir / "Setup.deb").string());
            ::umask(saved_mask);
            EXPECT_EQ(mode(dir), 0700) << "mask " << mask;
            // For the mask 022 the parent becomes 0755, and for 077 it becomes 0700, while the
            // download directory is 0700 in all three rounds.
            EXPECT_EQ(mode(dir.parent_path()), int(0777 & ~mask)) << "mask " << mask;
        }

        // One of ours that others could read or enter is closed to them, by whichever
        // command uses it first.
        const int loose[] = { 0777, 0755, 0750, 0711, 0701, 02700, 0500 };
        for (int m : loose) {
            ASSERT_EQ(::chmod(dir.c_str(), mode_t(m)), 0);
            EXPECT_EQ(begin("Setup.deb"), "ok:" + (dir / "Setup.deb").string()) << std::oct << m;
            EXPECT_EQ(mode(dir), 0700) << std::oct << m;
            // The mode is loosened again before each command, since the one before has just
            // tightened it and would hide a command that does not.
            ASSERT_EQ(::chmod(dir.c_str(), mode_t(m)), 0);
            // The begin of this round reset the count, so the answer is 3 every time and does not
            // grow from round to round.
            EXPECT_EQ(chunk("QUJD"), "ok:3") << std::oct << m;
            EXPECT_EQ(mode(dir), 0700) << std::oct << m;
            ASSERT_EQ(::chmod(dir.c_str(), mode_t(m)), 0);
            EXPECT_EQ(install(), "err:installer failed verification") << std::oct << m;
            EXPECT_EQ(mode(dir), 0700) << std::oct << m;
        }

        // A link put under the installer's name is replaced, not written through.
        fs::remove(dir / "Setup.deb");
        fs::create_symlink(victim, dir / "Setup.deb");
        EXPECT_EQ(begin("Setup.deb"), "ok:" + (dir / "Setup.deb").string());
        // is_symlink looks at the name itself, so this shows that begin put a regular file in
        // place of the link.
        EXPECT_FALSE(fs::is_symlink(dir / "Setup.deb"));
        EXPECT_EQ(chunk("QUJD"), "ok:3");
        EXPECT_EQ(read_file(dir / "Setup.deb"), "ABC");

        // The file swapped for a link between chunks: nothing goes through it.
        fs::remove(dir / "Setup.deb");
        fs::create_symlink(victim, dir / "Setup.deb");
        // The text and number are those of ELOOP on Linux, the error that an open with O_NOFOLLOW
        // gives when the last part of the path is a link.
        EXPECT_EQ(chunk("QUJD"), "err:Too many levels of symbolic links (os error 40)");
        EXPECT_EQ(install(), "err:incomplete download");
        // A second name for the file (a hard link) is not trusted either.
        fs::remove(dir / "Setup.deb");
        // The content equals what was downloaded, so size and bytes look right and only the link
        // itself can give the file away.
        write_file(tmp.base() / "other", "ABC");
        fs::create_hard_link(tmp.base() / "other", dir / "Setup.deb");
        // A hard link is a regular file, so refusing to follow symbolic links does not catch it.
        // It needs a check of its own, which has this separate message.
        EXPECT_EQ(chunk("QUJD"), "err:unsafe download file: " + (dir / "Setup.deb").string() + " was replaced");
        EXPECT_EQ(read_file(victim), "precious");
        EXPECT_EQ(read_file(tmp.base() / "other"), "ABC");

        // The directory itself a link: refused before anything is created.
        fs::remove_all(dir);
        fs::create_directory(tmp.base() / "elsewhere");
        // The target is an ordinary directory of the same user, so following the link would have
        // worked. ENOTDIR shows that the link itself was opened and not what it points to.
        fs::create_directory_symlink(tmp.base() / "elsewhere", dir);
        EXPECT_EQ(begin("Setup.deb"), "err:Not a directory (os error 20)");
        EXPECT_EQ(chunk("QUJD"), "err:Not a directory (os error 20)");
        EXPECT_TRUE(fs::is_empty(tmp.base() / "elsewhere"));

        // A directory of another user.
        if (::geteuid() == 0) {
            // Only root can give a directory away, hence the condition. dir is still the link
            // here; removing it leaves its target alone, and a real directory then takes its
            // place.
            fs::remove(dir);
            fs::create_directory(dir);
            ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
            EXPECT_EQ(
                begin("Setup.deb"), "err:unsafe download directory: " + dir.string() + " belongs to another user");
            EXPECT_TRUE(fs::is_empty(dir));
        }
    }

    // A download directory whose mode cannot be tightened (here: immutable) is not used.
    TEST_F(UpdateCommands, DownloadDirectoryThatCannotBeClosedIsRefused)
    {
        const fs::path dir = tmp.dir();
        ASSERT_EQ(begin("Setup.deb"), "ok:" + (dir / "Setup.deb").string());
        ASSERT_EQ(chunk("QUJD"), "ok:3");
        // The mode has to be loose before the directory becomes immutable. At 0700 there would be
        // nothing to tighten, and the failing chmod would not be reached.
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
        UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        int flags = 0;
        // Not every file system keeps such attributes, so their absence skips the test instead of
        // failing it.
        if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) {
            GTEST_SKIP() << "no file attributes here: " << os_error_text(errno);
        }
        // flags keeps the old value, because the attribute must be cleared again before PrivateTmp
        // can delete the tree. The checks up to that point are expectations and not assertions: an
        // early return would leave the directory immutable.
        int immutable = flags | FS_IMMUTABLE_FL;
        // Setting this attribute takes a privilege that ordinary users lack, so the test is
        // usually skipped for them.
        if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &immutable) != 0) {
            GTEST_SKIP() << "cannot make a directory immutable here: " << os_error_text(errno);
        }
        const std::string refusal = "err:" + os_error_text(EPERM);
        EXPECT_EQ(begin("Other.deb"), refusal);
        EXPECT_EQ(slot.download->file_path, (dir / "Setup.deb").string()) << "the slot is unchanged";
        EXPECT_EQ(chunk("QUJD"), refusal);
        EXPECT_EQ(slot.download->received, 3u);
        // The install cannot look at the file, which it answers as for any such file.
        EXPECT_EQ(install(), "err:incomplete download");
        (void)::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
        struct stat st;
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        // Shows that the mode really could not be changed, so the refusals above came from the
        // failed tightening.
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_FALSE(fs::exists(dir / "Other.deb"));
    }

    // ---------------------------------------------------------------------------
    // Installs that may start something run in a child process of this test binary:
    // a started installer ends the process that started it.

    enum class Tamper { None, FlipByte, NoTrailer, CutTrailer, OtherKey };

    // One row of install_cases. Parent and child both read it: the child to act it out, the parent
    // to work out what to expect.
    struct InstallCase {
        const char* label;
        const char* filename;
        Tamper tamper;
        bool loop; // the framework's event loop runs (else the exit falls back to _exit)
        bool build_key; // through the command, with the build's key
        const char* refusal; // nullptr: started
        bool announce_total; // the begin names the file's size
        bool twice; // install called again before the shell ends
    };

    // The child is told only the index of its row. That works because it is the same binary and so
    // has the same table.
    const InstallCase install_cases[] = {
        { "AppImage, loop running", "Setup.AppImage", Tamper::None, true, false, nullptr, true, false },
        { "AppImage, no loop", "Setup.appimage", Tamper::None, false, false, nullptr, true, false },
        { "deb through xdg-open", "ovrel_1.2_amd64.deb", Tamper::None, true, false, nullptr, true, false },
        { "no announced total", "Setup.AppImage", Tamper::None, true, false, nullptr, false, false },
        { "installed twice", "Setup.AppImage", Tamper::None, true, false, nullptr, true, true },
        { "deb installed twice", "ovrel.deb", Tamper::None, false, false, nullptr, false, true },
        { "one flipped byte", "Setup.AppImage", Tamper::FlipByte, false, false, "installer failed verification", true,
            false },
        { "missing trailer", "Setup.AppImage", Tamper::NoTrailer, false, false, "installer failed verification", true,
            false },
        { "truncated trailer", "Setup.AppImage", Tamper::CutTrailer, true, false, "installer failed verification", true,
            false },
        { "another key", "Setup.AppImage", Tamper::OtherKey, false, false, "installer failed verification", true,
            false },
        { "the build's key", "Setup.AppImage", Tamper::None, false, true, nullptr /* see refusal_of */, true, false },
        { "exe without execute permission", "Setup.exe", Tamper::None, false, false,
            "Failed to start installer: Permission denied (os error 13)", true, false },
    };

    std::optional<std::string> refusal_of(const InstallCase& c)
    {
        // Tested first, because the build-key row has a null refusal, which would otherwise mean
        // that the installer is expected to start.
        if (c.build_key)
            return build_key_refusal();
        if (c.refusal)
            return c.refusal;
        return std::nullopt;
    }

    // The installer: counts its starts, lists the descriptors it was given, records its
    // arguments and its own size, then ends. The fake xdg-open does the same with the
    // file it is given.
    const std::string installer_script
        = "#!/bin/sh\n"
          "echo run >> \"$OVREL_UPDATE_MARK.runs\"\n"
          "ls -l /proc/$$/fd > \"$OVREL_UPDATE_MARK.fds\"\n"
          "{ echo \"$#\"; for a; do echo \"$a\"; done; wc -c < \"$0\"; } > "
          "\"$OVREL_UPDATE_MARK.part\" && mv \"$OVREL_UPDATE_MARK.part\" \"$OVREL_UPDATE_MARK\"\n"
          "exit 0\n";
    // Differs from the installer in measuring its argument rather than itself. The record is
    // written to a ".part" file and then renamed, so the parent, which waits for the final name to
    // appear, never reads half of it.
    const std::string fake_xdg_open
        = "#!/bin/sh\n"
          "echo run >> \"$OVREL_UPDATE_MARK.runs\"\n"
          "ls -l /proc/$$/fd > \"$OVREL_UPDATE_MARK.fds\"\n"
          "{ echo \"$#\"; for a; do echo \"$a\"; done; wc -c < \"$1\"; } > "
          "\"$OVREL_UPDATE_MARK.part\" && mv \"$OVREL_UPDATE_MARK.part\" \"$OVREL_UPDATE_MARK\"\n";

    // The descriptors above the standard streams in an `ls -l /proc/PID/fd` listing, as
    // "number -> target". The shell's own show too and are left out: the one it reads
    // `script` through, and its copy of the standard output (the null device) that it
    // keeps while the listing's output goes to the file.
    std::vector<std::string> extra_descriptors(const std::string& listing, const fs::path& script)
    {
        std::vector<std::string> extra;
        std::istringstream lines(listing);
        for (std::string line; std::getline(lines, line);) {
            // Skips lines that describe no descriptor, such as the "total" line that ls prints
            // first.
            size_t arrow = line.find(" -> ");
            if (arrow == std::string::npos)
                continue;
            // The number stands between the last space before the arrow and the arrow itself. In
            // "... 12:00 3 -> /x" the search starts just before the arrow, finds the space ahead
            // of the 3, and atoi stops at the space after it.
            size_t start = line.rfind(' ', arrow - 1) + 1;
            int fd = std::atoi(line.c_str() + start);
            std::string target = line.substr(arrow + 4);
            // The targets under /proc are resolved paths, so the script's path is resolved as
            // well; otherwise a temporary directory reached through a link would make the shell's
            // own descriptor look like an extra one.
            if (fd > 2 && target != fs::weakly_canonical(script).string() && target != "/dev/null")
                extra.push_back(std::to_string(fd) + " -> " + target);
        }
        return extra;
    }

    // Child and parent each build the file for themselves. Ed25519 signatures are deterministic,
    // so both get the same bytes, and the parent can compare the file on disk with its own copy.
    std::string installer_file(const InstallCase& c)
    {
        std::string file
            = sign_installer(installer_script, c.tamper == Tamper::OtherKey ? stranger_seed : publisher_seed);
        switch (c.tamper) {
        case Tamper::FlipByte:
            // Changes the body after it was signed, leaving the length and the trailer intact.
            file[installer_script.size() / 2] ^= 0x20;
            break;
        case Tamper::NoTrailer:
            file = installer_script;
            break;
        case Tamper::CutTrailer:
            file.pop_back();
            break;
        // None needs no change, and OtherKey was already dealt with by the choice of seed above.
        default:
            break;
        }
        return file;
    }

    // A fixed number, so the child knows where to write without being told. spawn_child copies the
    // pipe to it.
    constexpr int report_fd = 9;
    // Kept apart from 0, the shell's own exit, and from 3, 4 and 5, which the child uses when its
    // set-up fails.
    constexpr int exit_still_running = 7;

    // The child: downloads and installs through the commands, reports the answer and
    // when it came, then lives 2 s more unless the shell ends itself.
    [[noreturn]] void install_child(const InstallCase& c)
    {
        ::fcntl(report_fd, F_SETFD, FD_CLOEXEC);
        // A descriptor of the shell's that is not close-on-exec: the installer must not get it.
        if (::open((std::string(std::getenv("OVREL_UPDATE_MARK")) + ".stray").c_str(), O_RDONLY | O_CREAT, 0600) < 0)
            ::_exit(5);
        const std::string file = installer_file(c);
        auto slot = std::make_shared<UpdateSlot>();
        // Captures by value, because with the loop the function is stored in the builder and
        // called later. The shared slot stays alive as long as a copy of the function does.
        auto work = [c, file, slot](const fw::App& app) {
            auto install = [&] {
                return text_of(
                    c.build_key ? ovrel_update_install(app, *slot) : install_download(app, *slot, publisher_key));
            };
            std::optional<uint64_t> total;
            if (c.announce_total)
                total = file.size();
            std::string answer = text_of(ovrel_update_begin(*slot, c.filename, total));
            // Sends 100 bytes at a time, the last piece being shorter, and stops at the first
            // refusal, which then becomes the reported answer.
            for (size_t at = 0; answer.starts_with("ok:") && at < file.size(); at += 100)
                answer = text_of(ovrel_update_chunk(app, *slot, base64(file.substr(at, 100))));
            if (answer.starts_with("ok:"))
                answer = install();
            // Taken before the second install and the report, so the delay that the parent
            // measures starts at the first answer.
            auto now = std::chrono::steady_clock::now().time_since_epoch();
            // Again within the exit delay, as a page that did not see the first answer would.
            std::string again = c.twice ? install() : "";
            // Three lines: the answer, its time and the repeated answer, which is empty unless the
            // row asks for it. The steady clock is shared by all processes on Linux, so the parent
            // can subtract this time from its own.
            std::string report
                = answer + "\n" + std::to_string(std::chrono::nanoseconds(now).count()) + "\n" + again + "\n";
            (void)!::write(report_fd, report.data(), report.size());
            // Detached, because work has to return before the event loop can run. If the shell
            // ends itself first, the thread dies with it and its exit code is never seen.
            std::thread([] {
                std::this_thread::sleep_for(2s);
                ::_exit(exit_still_running);
            }).detach();
        };
        if (c.loop) {
            auto context = context::build_app_context(context::embedded_assets());
            if (!context)
                ::_exit(3);
            fw::Builder builder;
            builder.setup([work](const fw::App& app) -> Result<> {
                work(app);
                return {};
            });
            auto app = builder.build(std::move(*context));
            if (!app)
                ::_exit(4);
            fw::run(*app);
        }
        // No event loop is run here. The app is only handed to the commands, and the pause below
        // keeps the process alive until something ends it.
        work(*test::Engine::get().app);
        for (;;)
            ::pause();
    }

    struct Child {
        const InstallCase* c;
        fs::path dir;
        pid_t pid = -1;
        int read_fd = -1;
        // Unset until the child has been reaped; the polling loop and the time-out check both rely
        // on that.
        std::optional<std::chrono::steady_clock::time_point> ended;
        int status = 0;
    };

    pid_t spawn_child(size_t index, const fs::path& dir, int write_fd)
    {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view entry(*e);
            // The variables set below are left out of the copy, since two entries with one name
            // would make it unclear which of them the child sees.
            if (!entry.starts_with("TMPDIR=") && !entry.starts_with("PATH=") && !entry.starts_with("OVREL_UPDATE_"))
                env.emplace_back(entry);
        }
        const char* path = std::getenv("PATH");
        // The case's own directory comes first, so a search for xdg-open finds the fake and no
        // real handler is opened.
        env.push_back("PATH=" + (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
        env.push_back("TMPDIR=" + (dir / "tmp").string());
        env.push_back("OVREL_UPDATE_MARK=" + (dir / "ran").string());
        env.push_back("OVREL_UPDATE_TEST_CHILD=" + std::to_string(index));
        // Filled only after env is complete. These pointers lead into its strings, and a further
        // push_back could move them.
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        std::string self = fs::read_symlink("/proc/self/exe").string();
        // Must match the name of the test below exactly. After a rename the child would find no
        // test, end at once and report nothing.
        std::string filter = "--gtest_filter=UpdateInstall.StartsOnlyVerifiedInstallersThenExits";
        char* argv[] = { self.data(), filter.data(), nullptr };
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        // The copy made here is not close-on-exec, so it survives into the child, while the pipe's
        // original descriptors close there.
        posix_spawn_file_actions_adddup2(&actions, write_fd, report_fd);
        pid_t pid = -1;
        int err = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        return err == 0 ? pid : -1;
    }

    TEST(UpdateInstall, StartsOnlyVerifiedInstallersThenExits)
    {
        // Comes first, so the child goes straight to its row and does not start children of its
        // own; install_child does not return.
        if (const char* index = std::getenv("OVREL_UPDATE_TEST_CHILD"))
            install_child(install_cases[std::atoi(index)]);
        OVREL_REQUIRE_DISPLAY();

        PrivateTmp tmp;
        std::vector<Child> children;
        // The children run side by side. Refused rows take two seconds each, which would add up if
        // they ran one after another.
        for (size_t i = 0; i < std::size(install_cases); ++i) {
            Child child;
            child.c = &install_cases[i];
            child.dir = tmp.base() / ("case" + std::to_string(i));
            fs::create_directories(child.dir / "bin");
            write_file(child.dir / "bin" / "xdg-open", fake_xdg_open, fs::perms(0755));
            int fds[2];
            // Close-on-exec keeps children spawned later from inheriting these ends. A stray write
            // end would keep the pipe open, and the parent's read would not reach its end.
            ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
            child.pid = spawn_child(i, child.dir, fds[1]);
            ::close(fds[1]);
            child.read_fd = fds[0];
            ASSERT_GT(child.pid, 0);
            children.push_back(std::move(child));
        }
        // Reap them all, noting when each ended.
        auto deadline = std::chrono::steady_clock::now() + 60s;
        for (bool waiting = true; waiting && std::chrono::steady_clock::now() < deadline;) {
            waiting = false;
            for (auto& child : children) {
                if (child.ended)
                    continue;
                // WNOHANG returns at once with 0 while the child runs. Asking all of them in turn
                // dates each end to within a few milliseconds, where a blocking wait would delay
                // the times of the others.
                if (::waitpid(child.pid, &child.status, WNOHANG) == child.pid)
                    child.ended = std::chrono::steady_clock::now();
                else
                    waiting = true;
            }
            std::this_thread::sleep_for(2ms);
        }

        for (auto& child : children) {
            const InstallCase& c = *child.c;
            SCOPED_TRACE(c.label);
            if (!child.ended) {
                ::kill(child.pid, SIGKILL);
                ::waitpid(child.pid, &child.status, 0);
                ADD_FAILURE() << "the child did not end";
                continue;
            }
            std::string report;
            char buffer[4096];
            // Reads until the end of the pipe, which comes because the parent closed its write end
            // and the child marked its own close-on-exec, so a started installer does not hold it.
            // The short report fits in the pipe, so the child could write it before anyone read.
            for (ssize_t n; (n = ::read(child.read_fd, buffer, sizeof buffer)) > 0;)
                report.append(buffer, size_t(n));
            ::close(child.read_fd);
            std::istringstream lines(report);
            std::string answer, time, again;
            // The third line may be empty but still ends in a newline, so reading it succeeds. A
            // failure means that the child ended before it could report.
            ASSERT_TRUE(std::getline(lines, answer) && std::getline(lines, time) && std::getline(lines, again))
                << "no report; status " << child.status;
            auto answered = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(std::stoll(time)));

            const fs::path installer = child.dir / "tmp" / "ovrel-update" / c.filename;
            const std::string sent = installer_file(c);
            auto refusal = refusal_of(c);
            ASSERT_TRUE(WIFEXITED(child.status)) << "status " << child.status;
            if (refusal) {
                EXPECT_EQ(answer, "err:" + *refusal);
                // Code 7 comes from the thread that waits two seconds, so anything wrongly started
                // had that long to leave its mark before the next check.
                EXPECT_EQ(WEXITSTATUS(child.status), exit_still_running) << "a refused install must not end the shell";
                EXPECT_FALSE(fs::exists(child.dir / "ran")) << "nothing may start";
                EXPECT_EQ(read_file(installer), sent) << "the download stays as received";
                continue;
            }
            EXPECT_EQ(answer, "ok:" + installer.string());
            if (c.twice) {
                EXPECT_EQ(again, answer) << "a repeated install answers the path";
            }
            // 0 is the shell's own exit. If it had not ended itself, the thread would have ended
            // it with 7.
            EXPECT_EQ(WEXITSTATUS(child.status), 0);
            auto after = *child.ended - answered;
            // The shell must stay long enough for its answer to reach the page. The upper limit is
            // wide, to allow for a loaded machine.
            EXPECT_GE(after, 850ms);
            EXPECT_LT(after, 10s);
            // The installer may still be finishing after the shell ended.
            auto until = std::chrono::steady_clock::now() + 10s;
            while (!fs::exists(child.dir / "ran") && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(5ms);
            std::string size = std::to_string(installer_script.size());
            // A deb goes to xdg-open, which gets one argument, the path, and measures that file.
            // An AppImage is started with no arguments and measures itself. Either way the size is
            // that of the script without the 72 bytes of trailer.
            std::string expected = std::string(c.filename).ends_with(".deb")
                ? "1\n" + installer.string() + "\n" + size + "\n"
                : "0\n" + size + "\n";
            EXPECT_EQ(read_file(child.dir / "ran"), expected) << "started without the trailer";
            // The marker is overwritten by every run and cannot show a second one; this file is
            // appended to, so a repeated start would leave two lines.
            EXPECT_EQ(read_file(child.dir / "ran.runs"), "run\n") << "started exactly once";
            EXPECT_EQ(read_file(installer), installer_script);
            auto listing = read_file(child.dir / "ran.fds");
            ASSERT_TRUE(listing);
            // The shell keeps the script it runs open, so that is the file to leave out: the fake
            // handler for a deb, otherwise the installer.
            fs::path script = std::string(c.filename).ends_with(".deb") ? child.dir / "bin" / "xdg-open" : installer;
            EXPECT_EQ(extra_descriptors(*listing, script), std::vector<std::string> {})
                << "the installer got descriptors of the shell:\n"
                << *listing;
        }
    }

    // ---------------------------------------------------------------------------
    // A real page downloads through the dispatcher and follows the progress events.

    TEST(UpdatePage, DownloadsSixteenMebibytesAndSeesEveryProgressEvent)
    {
        OVREL_REQUIRE_DISPLAY();
        PrivateTmp tmp;
        auto& engine = test::Engine::get();
        // Gives the app the slot that the commands share when they are called through the
        // dispatcher, where no test passes one in.
        engine.app->manage(std::make_shared<UpdateSlot>());
        engine.handler = invoke_handler;
        auto window = engine.open("main", "https://app.ovrel.io/app/packaging", "<!doctype html><title>update</title>");
        // The listener is awaited before the download begins, so no event is missed, and the event
        // count is noted with each answer to show their order. The bytes go to String.fromCharCode
        // in slices of 0x8000, because engines limit the number of arguments in a call.
        std::string result = engine.run(window, R"(
        const api = window.__OVREL_SHELL__;
        const events = [];
        await api.event.listen('ovrel://update-progress', e => events.push(JSON.stringify(e.payload)));
        const MiB = 1 << 20;
        const path = await api.core.invoke('ovrel_update_begin', { filename: 'Setup.AppImage', total: 16 * MiB });
        const seen = [];
        for (let k = 0; k < 16; k++) {
            const bytes = new Uint8Array(MiB);
            for (let i = 0; i < MiB; i++) {
                const n = k * MiB + i;
                bytes[i] = (n * 31 + (n >>> 13)) & 255;
            }
            let binary = '';
            for (let i = 0; i < MiB; i += 0x8000)
                binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
            const received = await api.core.invoke('ovrel_update_chunk', { data: btoa(binary) });
            seen.push([received, events.length]);
        }
        let install;
        try { install = await api.core.invoke('ovrel_update_install', {}); } catch (e) { install = 'refused:' + e; }
        return { path, seen, events, install };)",
            120s);
        auto parsed = json_parse(result);
        ASSERT_TRUE(parsed) << result.substr(0, 300);
        const Json& r = *parsed;
        EXPECT_EQ(r["path"], (tmp.dir() / "Setup.AppImage").string());
        const uint64_t mib = 1 << 20;
        // An assertion, since the loop below indexes 16 events.
        ASSERT_EQ(r["events"].size(), 16u);
        for (uint64_t k = 1; k <= 16; ++k) {
            // Each chunk's event arrives before its answer, with its members in this order.
            EXPECT_EQ(r["seen"][k - 1], Json::array({ k * mib, k })) << k;
            // The first chunk is 6.25 percent and gives 6; the second is 12.5 and gives 13, as
            // lround rounds halves away from zero.
            int percent = int(std::lround(100.0 * double(k) / 16.0));
            // Compared as text, because the page stored each payload with JSON.stringify, which
            // keeps the order of the members.
            EXPECT_EQ(r["events"][k - 1],
                "{\"received\":" + std::to_string(k * mib)
                    + ",\"total\":16777216,\"percent\":" + std::to_string(percent) + "}");
        }
        EXPECT_EQ(r["events"][0], R"({"received":1048576,"total":16777216,"percent":6})");
        EXPECT_EQ(r["events"][1], R"({"received":2097152,"total":16777216,"percent":13})");
        // The page's bytes arrived whole; the unsigned file is refused by the build's key.
        EXPECT_EQ(r["install"], std::string("refused:") + build_key_refusal());
        auto file = read_file(tmp.dir() / "Setup.AppImage");
        ASSERT_TRUE(file);
        ASSERT_EQ(file->size(), 16 * mib);
        // Counts the differences and checks once, instead of running an expectation for each of
        // the 16777216 bytes. The formula has to stay equal to the one in the page's script.
        size_t wrong = 0;
        for (size_t n = 0; n < file->size(); ++n)
            wrong += uint8_t((*file)[n]) != uint8_t((n * 31 + (n >> 13)) & 255);
        EXPECT_EQ(wrong, 0u);
        // The engine is shared with other tests, so the handler is taken out again.
        engine.handler = nullptr;
        engine.close(window);
    }

} // namespace
} // namespace ovrel::app
