// Speech commands: the speech client's argument vectors as stand-in programs on a
// private PATH record them, the probe cache, the failures, the reaping of the
// speaking process, and one round through the real speech dispatcher.

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/commands.h"
#include "base/json.h"
#include "base/os.h"

namespace ovrel::app {
namespace {

    namespace fs = std::filesystem;
    using Args = std::vector<std::string>;

    const fs::path fixtures = fs::path(__FILE__).parent_path() / "fixtures" / "speech";

    // Spins the default main context (where the speaking process is reaped) until `done`.
    bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            if (!g_main_context_iteration(nullptr, FALSE))
                g_usleep(1000);
        }
        return true;
    }

    void spin_for(std::chrono::milliseconds time)
    {
        auto deadline = std::chrono::steady_clock::now() + time;
        spin_until([&] { return std::chrono::steady_clock::now() > deadline; }, time + std::chrono::seconds(1));
    }

    // Children of this process, with their state letter ('Z' for a zombie).
    // A /proc stat file, or nothing when the process is gone. A process can end between
    // opening the file and reading it: the read then fails (ESRCH), which the stream
    // reports by throwing.
    std::string read_stat(const fs::path& path)
    {
        try {
            std::ifstream in(path);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::ios_base::failure&) {
            return {};
        }
    }

    std::vector<std::pair<int, char>> own_children()
    {
        std::vector<std::pair<int, char>> children;
        for (auto& entry : fs::directory_iterator("/proc")) {
            std::string name = entry.path().filename();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::string stat = read_stat(entry.path() / "stat");
            auto close = stat.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream rest(stat.substr(close + 1));
            char state = 0;
            int ppid = 0;
            rest >> state >> ppid;
            if (ppid == getpid())
                children.emplace_back(std::stoi(name), state);
        }
        return children;
    }

    // True while the process runs (an ended process left unreaped counts as gone).
    bool running(int pid)
    {
        std::string stat = read_stat("/proc/" + std::to_string(pid) + "/stat");
        auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    }

    // Sets an environment variable for the life of the object.
    class EnvVar {
    public:
        EnvVar(const char* name, std::optional<std::string> value)
            : m_name(name)
        {
            if (const char* old = std::getenv(name))
                m_old = old;
            set(value);
        }
        ~EnvVar() { set(m_old); }
        void set(const std::optional<std::string>& value)
        {
            if (value)
                setenv(m_name, value->c_str(), 1);
            else
                unsetenv(m_name);
        }

    private:
        const char* m_name;
        std::optional<std::string> m_old;
    };

    // A private PATH that holds only the stand-ins a case installs, and their shared log.
    class Speech : public ::testing::Test {
    protected:
        void SetUp() override
        {
            g_autofree char* dir = g_dir_make_tmp("ovrel-speech-XXXXXX", nullptr);
            ASSERT_NE(dir, nullptr);
            m_dir = dir;
            fs::create_directory(bin());
            m_path.emplace("PATH", bin().string());
            m_log.emplace("OVREL_SPEECH_LOG", (m_dir / "log").string());
        }
        void TearDown() override
        {
            m_log.reset();
            m_path.reset();
            // Let any speaker still running finish before its files go.
            spin_until([] { return own_children().empty(); });
            fs::remove_all(m_dir);
        }

        fs::path bin() const { return m_dir / "bin"; }
        void install(const char* name) { fs::copy_file(fixtures / name, bin() / name); }
        void install_engine()
        {
            install("which");
            install("spd-say");
        }

        // Every call the stand-ins recorded, in order, each as its argument vector.
        std::vector<Args> records() const
        {
            std::ifstream in(m_dir / "log", std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::vector<Args> out;
            size_t start = 0;
            for (size_t end; (end = text.find('\036', start)) != std::string::npos; start = end + 1) {
                Args args;
                std::string record = text.substr(start, end - start);
                size_t field = 0;
                for (size_t cut; (cut = record.find('\037', field)) != std::string::npos; field = cut + 1)
                    args.push_back(record.substr(field, cut - field));
                args.push_back(record.substr(field));
                out.push_back(std::move(args));
            }
            return out;
        }
        // Waits for the speaking process's record, which comes after tts_speak returns.
        std::vector<Args> await_records(size_t count)
        {
            EXPECT_TRUE(spin_until([&] { return records().size() >= count; })) << "only " << records().size();
            return records();
        }
        void clear_log() { fs::remove(m_dir / "log"); }

        // Speaks and gives back the speaking call's arguments after the program name.
        Args spoken(const std::string& text, const std::optional<std::string>& lang, float rate)
        {
            clear_log();
            auto answer = tts_speak(text, lang, rate);
            EXPECT_TRUE(answer.has_value()) << answer.error();
            auto calls = await_records(3);
            if (calls.size() != 3)
                return { "(" + std::to_string(calls.size()) + " calls)" };
            EXPECT_EQ(calls[0], (Args { "which", "spd-say" }));
            EXPECT_EQ(calls[1], (Args { "spd-say", "-C" }));
            EXPECT_EQ(calls[2][0], "spd-say");
            return Args(calls[2].begin() + 1, calls[2].end());
        }

        fs::path m_dir;
        std::optional<EnvVar> m_path;
        std::optional<EnvVar> m_log;
    };

    TEST_F(Speech, RateValue)
    {
        install_engine();
        struct Case {
            float rate;
            const char* value;
        } cases[] = {
            { 1.0f, "0" },
            { 0.5f, "-50" },
            { 1.125f, "13" }, // 12.5: halves go away from zero
            { 0.875f, "-13" },
            { 5.0f, "100" },
            { 2.0f, "100" },
            { 0.0f, "-90" },
            { -3.0f, "-90" },
            { 0.1f, "-90" },
            { 1.5f, "50" },
            { 0.994f, "-1" },
            { std::numeric_limits<float>::infinity(), "100" },
            { -std::numeric_limits<float>::infinity(), "-90" },
            { std::numeric_limits<float>::quiet_NaN(), "0" },
        };
        for (auto& c : cases)
            EXPECT_EQ(spoken("hello", std::nullopt, c.rate), (Args { "-r", c.value, "--", "hello" })) << c.rate;
    }

    TEST_F(Speech, LanguageCode)
    {
        install_engine();
        struct Case {
            std::optional<std::string> lang;
            Args args;
        } cases[] = {
            { "fa-IR", { "-r", "0", "-l", "fa", "--", "salam" } },
            { "pt_BR", { "-r", "0", "-l", "pt", "--", "salam" } },
            { "de", { "-r", "0", "-l", "de", "--", "salam" } },
            { "zh_Hant-TW", { "-r", "0", "-l", "zh", "--", "salam" } },
            { " en-US", { "-r", "0", "-l", " en", "--", "salam" } },
            { "-x", { "-r", "0", "-l", "", "--", "salam" } },
            { "", { "-r", "0", "-l", "", "--", "salam" } },
            { std::nullopt, { "-r", "0", "--", "salam" } },
        };
        for (auto& c : cases)
            EXPECT_EQ(spoken("salam", c.lang, 1.0f), c.args) << c.lang.value_or("(absent)");
    }

    TEST_F(Speech, TextIsCutToFourHundredScalarValuesAndPassedAsText)
    {
        install_engine();
        auto repeat = [](std::string_view unit, size_t n) {
            std::string s;
            for (size_t i = 0; i < n; ++i)
                s += unit;
            return s;
        };
        struct Case {
            std::string text;
            std::string passed;
        } cases[] = {
            { repeat("a", 500), repeat("a", 400) },
            { repeat("a", 396) + "    " + repeat("b", 100), repeat("a", 396) + "    " },
            { "  padded  ", "  padded  " },
            { repeat("\u00e9", 500), repeat("\u00e9", 400) },
            { repeat("\U0001F600", 401), repeat("\U0001F600", 400) },
            { repeat("e\u0301", 250), repeat("e\u0301", 200) },
            { repeat("\u0633", 400), repeat("\u0633", 400) },
            { "-r 100 not an option", "-r 100 not an option" },
            { "--help", "--help" },
            { "line one\nline two", "line one\nline two" },
        };
        for (auto& c : cases) {
            Args args = spoken(c.text, "fa", 1.0f);
            ASSERT_EQ(args.size(), 6u);
            EXPECT_EQ(args[4], "--");
            EXPECT_EQ(args[5], c.passed) << c.text.substr(0, 20);
        }
    }

    TEST_F(Speech, BlankTextStartsNothing)
    {
        install_engine();
        for (std::string blank : { "", " ", " \t\n\r\v\f", "\u00a0\u2028\u3000\u200a\u0085" }) {
            clear_log();
            auto answer = tts_speak(blank, "fa", 1.0f);
            ASSERT_TRUE(answer.has_value()) << answer.error();
            EXPECT_TRUE(answer->is_null());
            // Nothing may follow the probe, not even the cancelling of earlier speech.
            spin_for(std::chrono::milliseconds(200));
            EXPECT_EQ(records(), (std::vector<Args> { { "which", "spd-say" } }));
        }
        // A blank text past the cut still counts as speech when the cut keeps something else.
        EXPECT_EQ(spoken(std::string(399, ' ') + "x", std::nullopt, 1.0f),
            (Args { "-r", "0", "--", std::string(399, ' ') + "x" }));
        clear_log();
        ASSERT_TRUE(tts_speak(std::string(400, ' ') + "x", std::nullopt, 1.0f).has_value());
        spin_for(std::chrono::milliseconds(200));
        EXPECT_EQ(records().size(), 1u);
    }

    TEST_F(Speech, NoEngine)
    {
        // `which` is there and finds no client; then not even `which` is there.
        install("which");
        for (int round = 0; round < 2; ++round) {
            clear_log();
            EXPECT_EQ(tts_speak("hello", "fa", 1.0f), CommandAnswer(tl::unexpected(std::string("no tts backend"))));
            EXPECT_EQ(tts_speak(" \n", "fa", 1.0f), CommandAnswer(tl::unexpected(std::string("no tts backend"))));
            EXPECT_EQ(tts_stop(), CommandAnswer(Json(nullptr)));
            spin_for(std::chrono::milliseconds(100));
            if (round == 0)
                EXPECT_EQ(records(), (std::vector<Args>(3, Args { "which", "spd-say" })));
            else
                EXPECT_TRUE(records().empty());
            fs::remove(bin() / "which");
        }
    }

    TEST_F(Speech, StopCancelsOnlyWhenTheEngineIsThere)
    {
        install_engine();
        EXPECT_EQ(tts_stop(), CommandAnswer(Json(nullptr)));
        EXPECT_EQ(records(), (std::vector<Args> { { "which", "spd-say" }, { "spd-say", "-C" } }));

        // A failing cancel is not reported, and speaking goes on after it.
        EnvVar failing("OVREL_FAKE_CANCEL_STATUS", "3");
        clear_log();
        EXPECT_EQ(tts_stop(), CommandAnswer(Json(nullptr)));
        EXPECT_EQ(records().size(), 2u);
        EXPECT_EQ(spoken("still", std::nullopt, 1.0f), (Args { "-r", "0", "--", "still" }));
    }

    TEST_F(Speech, SpeakerThatCannotStartGivesTheSystemErrorText)
    {
        // `which` says yes, but there is no client to start, or it cannot be executed.
        install("which");
        EnvVar yes("OVREL_FAKE_WHICH_STATUS", "0");
        auto answer = tts_speak("hello", "fa", 1.0f);
        EXPECT_EQ(answer, CommandAnswer(tl::unexpected(os_error_text(ENOENT))));
        EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");

        std::ofstream(bin() / "spd-say") << "#!/bin/sh\nexit 0\n";
        fs::permissions(bin() / "spd-say", fs::perms::owner_read | fs::perms::owner_write);
        answer = tts_speak("hello", "fa", 1.0f);
        EXPECT_EQ(answer, CommandAnswer(tl::unexpected(os_error_text(EACCES))));
        EXPECT_EQ(tts_stop(), CommandAnswer(Json(nullptr)));
    }

    TEST_F(Speech, NulCharacterIsRefusedBeforeAnythingIsCancelled)
    {
        install_engine();
        for (auto [text, lang] : { std::pair<std::string, std::string> { std::string("a\0b", 3), "fa" },
                 { "ok", std::string("f\0a", 3) } }) {
            clear_log();
            auto answer = tts_speak(text, lang, 1.0f);
            ASSERT_FALSE(answer.has_value());
            EXPECT_TRUE(answer.error().starts_with("tts_speak: ")) << answer.error();
            EXPECT_EQ(records(), (std::vector<Args> { { "which", "spd-say" } }));
        }
        // Past the cut a NUL is never passed on, so it does not matter.
        EXPECT_EQ(spoken(std::string(400, 'a') + std::string(1, '\0'), std::nullopt, 1.0f),
            (Args { "-r", "0", "--", std::string(400, 'a') }));
    }

    TEST_F(Speech, SpeakingIsNotWaitedForAndIsReaped)
    {
        install_engine();
        fs::path fifo = m_dir / "hold";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        {
            EnvVar hold("OVREL_FAKE_SPEECH_HOLD", fifo.string());
            auto answer = tts_speak("held", std::nullopt, 1.0f);
            ASSERT_TRUE(answer.has_value()) << answer.error();
            // The command has answered while the speaker still waits on the FIFO.
            EXPECT_EQ(records().size(), 2u);
            auto children = own_children();
            ASSERT_EQ(children.size(), 1u);
            EXPECT_NE(children[0].second, 'Z');
        }
        int fd = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "go\n", 3), 3);
        close(fd);
        EXPECT_EQ(await_records(3).back(), (Args { "spd-say", "-r", "0", "--", "held" }));

        // Several speakers in a row: each is reaped once it ends, none stays a zombie.
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(tts_speak("again " + std::to_string(i), std::nullopt, 1.0f).has_value());
        await_records(3 + 4 * 3);
        EXPECT_TRUE(spin_until([] { return own_children().empty(); })) << own_children().size() << " left";
    }

    // The only case that asks tts_available: its answer is kept for the whole process.
    TEST_F(Speech, AvailabilityIsProbedOncePerProcess)
    {
        install_engine();
        EXPECT_EQ(tts_available(), CommandAnswer(Json(true)));
        EXPECT_EQ(records(), (std::vector<Args> { { "which", "spd-say" } }));

        fs::remove(bin() / "spd-say");
        clear_log();
        EXPECT_EQ(tts_available(), CommandAnswer(Json(true)));
        EnvVar elsewhere("PATH", (m_dir / "nowhere").string());
        EXPECT_EQ(tts_available(), CommandAnswer(Json(true)));
        EXPECT_TRUE(records().empty());
        // The other commands see the change at once.
        EXPECT_EQ(tts_speak("hello", std::nullopt, 1.0f), CommandAnswer(tl::unexpected(std::string("no tts backend"))));
    }

    // One round through the installed speech dispatcher, with its dummy output module and
    // a configuration, socket and log of our own.
    TEST(RealSpeechDispatcher, SpeaksAndCancels)
    {
        const char* module = "/usr/lib/speech-dispatcher-modules/sd_dummy";
        for (const char* needed : { "/usr/bin/spd-say", "/usr/bin/speech-dispatcher", module })
            if (!fs::exists(needed))
                GTEST_SKIP() << needed << " is not installed, so the real speech dispatcher cannot be tried";

        g_autofree char* made = g_dir_make_tmp("ovrel-speechd-XXXXXX", nullptr);
        ASSERT_NE(made, nullptr);
        fs::path dir = made;
        fs::create_directories(dir / "config" / "speech-dispatcher");
        fs::create_directories(dir / "log");
        fs::create_directories(dir / "runtime");
        fs::permissions(dir / "runtime", fs::perms::owner_all);
        std::ofstream(dir / "config" / "speech-dispatcher" / "speechd.conf")
            << "LogLevel 5\n"
            << "LogDir \"" << (dir / "log").string() << "\"\n"
            << "Timeout 1\n"
            << "AudioOutputMethod \"alsa\"\n"
            << "AudioALSADevice \"null\"\n"
            << "AddModule \"dummy\" \"sd_dummy\" \"\"\n"
            << "DefaultModule dummy\n";

        {
            EnvVar path("PATH", "/usr/bin:/bin");
            EnvVar config("XDG_CONFIG_HOME", (dir / "config").string());
            EnvVar runtime("XDG_RUNTIME_DIR", (dir / "runtime").string());
            EnvVar address("SPEECHD_ADDRESS", std::nullopt);

            auto read_log = [&] {
                std::ifstream in(dir / "log" / "speech-dispatcher.log");
                return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            };
            auto answer = tts_speak("-ovrel speaks", "de-AT", 1.5f);
            ASSERT_TRUE(answer.has_value()) << answer.error();
            EXPECT_TRUE(spin_until([&] { return read_log().find("|-ovrel speaks") != std::string::npos; }))
                << "the dispatcher never got the text; its log:\n"
                << read_log();
            std::string log = read_log();
            EXPECT_NE(log.find("SET SELF LANGUAGE de"), std::string::npos);
            EXPECT_NE(log.find("SET SELF RATE 50"), std::string::npos);

            EXPECT_EQ(tts_stop(), CommandAnswer(Json(nullptr)));
            EXPECT_TRUE(spin_until([&] { return read_log().find("CANCEL") != std::string::npos; }));
            spin_until([] { return own_children().empty(); });
        }

        // The dispatcher that the client started ends itself a second after its last client;
        // wait for it, and end it by its own pid only if it stays.
        fs::path pid_file = dir / "runtime" / "speech-dispatcher" / "pid" / "speech-dispatcher.pid";
        int pid = 0;
        std::ifstream(pid_file) >> pid;
        if (pid > 1 && !spin_until([&] { return !running(pid); }, std::chrono::seconds(10)))
            kill(pid, SIGTERM);
        fs::remove_all(dir);
    }

} // namespace
} // namespace ovrel::app
