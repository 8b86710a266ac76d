// Start-up: the start address, the engine switches, the title by locale, the boot
// language, the quoting of page globals, and the main window in a real engine.

#include <cstdlib>

#include "app/app.h"
#include "base/unicode.h"
#include "tests/support/engine.h"

namespace ovrel::app {
namespace {

    // Sets and restores environment variables for one case.
    class Env {
    public:
        // The four locale variables are saved and cleared before the pairs are applied, so a case
        // starts without the caller's locale. In a pair, null means the variable is absent, while
        // "" sets it to empty.
        Env(std::initializer_list<std::pair<const char*, const char*>> values)
        {
            for (const char* name : { "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG" })
                save(name), unsetenv(name);
            for (auto& [name, value] : values) {
                // For a locale variable this finds the entry made by the first loop and changes
                // nothing, so the value from before the case is kept and not the cleared state.
                save(name);
                if (value)
                    setenv(name, value, 1);
                else
                    unsetenv(name);
            }
        }
        ~Env()
        {
            for (auto& [name, value] : m_saved) {
                if (value)
                    setenv(name.c_str(), value->c_str(), 1);
                else
                    unsetenv(name.c_str());
            }
        }

    private:
        void save(const char* name)
        {
            for (auto& [n, v] : m_saved)
                if (n == name)
                    return;
            const char* value = std::getenv(name);
            // Copied into a string because a later setenv or unsetenv may invalidate the pointer
            // from getenv. An unset variable becomes nullopt, so the destructor can tell it from
            // an empty one.
            m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
    };

    // An accepted argument comes back unchanged, with its port, user part, letter case and outer
    // spaces. The row with two arguments expects PANEL_URL although the second would do, so later
    // arguments are not searched.
    TEST(StartUrl, AcceptsOnlyHttpsOnThePanelHost)
    {
        struct Case {
            std::vector<std::string> args;
            std::string expected;
        } cases[] = {
            { { "ovrel_packaging" }, PANEL_URL },
            { { "p", "https://app.ovrel.io/app/other?x=1" }, "https://app.ovrel.io/app/other?x=1" },
            { { "p", "HTTPS://APP.OVREL.IO/App" }, "HTTPS://APP.OVREL.IO/App" },
            { { "p", "https://app.ovrel.io:8443/x" }, "https://app.ovrel.io:8443/x" },
            { { "p", "https://user:pw@app.ovrel.io/" }, "https://user:pw@app.ovrel.io/" },
            { { "p", "  https://app.ovrel.io/x  " }, "  https://app.ovrel.io/x  " },
            { { "p", "http://app.ovrel.io/app/packaging" }, PANEL_URL },
            { { "p", "https://x.app.ovrel.io/" }, PANEL_URL },
            { { "p", "https://www.ovrel.io/" }, PANEL_URL },
            { { "p", "not a url", "https://app.ovrel.io/second" }, PANEL_URL },
            { { "p", "--ovrel-signout=1" }, PANEL_URL },
            { { "p", "" }, PANEL_URL },
        };
        for (auto& c : cases)
            EXPECT_EQ(choose_start_url(c.args), c.expected) << (c.args.size() > 1 ? c.args[1] : "(none)");
        // The rows compare with PANEL_URL itself and would pass whatever it held. This line pins
        // its text, so a change of the constant needs one here too.
        EXPECT_EQ(PANEL_URL, "https://app.ovrel.io/app/packaging?standalone=1&sv=1.0.0.12");
    }

    TEST(EngineSwitches, SetOnlyWhenUnset)
    {
        Env env { { "WEBKIT_DISABLE_DMABUF_RENDERER", nullptr }, { "WEBKIT_DISABLE_COMPOSITING_MODE", "" } };
        set_engine_switches();
        EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
        EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), "");
        // Created while env is alive, it saves the "1" and "" left by the first half and puts them
        // back first; env then restores the values from before the test.
        Env zero { { "WEBKIT_DISABLE_DMABUF_RENDERER", "0" }, { "WEBKIT_DISABLE_COMPOSITING_MODE", nullptr } };
        set_engine_switches();
        EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "0");
        EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), "1");
    }

    // LANGUAGE counts only beside a governing locale other than C or POSIX, and its first
    // non-blank entry decides: ":fa" gives the Persian title, "en:fa" does not. A blank or
    // undecodable locale value is passed over, so LC_MESSAGES "\xff" leaves LANG "pes" to govern.
    TEST(WindowTitle, FollowsTheGoverningLocaleAndLanguage)
    {
        const std::string fa(persian_title);
        struct Case {
            // The list does not own its pairs. Their arrays live as long as cases, so a Case must
            // not be copied to anything that outlives it.
            std::initializer_list<std::pair<const char*, const char*>> env;
            std::string title;
        } cases[] = {
            { {}, "Packaging" },
            { { { "LANGUAGE", "fa" } }, "Packaging" },
            { { { "LANG", "fa_IR.UTF-8" } }, fa },
            { { { "LANG", "FA_ir" } }, fa },
            { { { "LC_ALL", "prs_AF" } }, fa },
            { { { "LANG", "fa@latin" } }, fa },
            { { { "LANG", "far_XX" } }, "Packaging" },
            { { { "LANG", "f" } }, "Packaging" },
            { { { "LC_ALL", "C.UTF-8" }, { "LANGUAGE", "fa" } }, "Packaging" },
            { { { "LC_ALL", "POSIX" }, { "LANG", "fa_IR" } }, "Packaging" },
            { { { "LC_ALL", "c" }, { "LANG", "fa_IR" } }, "Packaging" },
            { { { "LC_ALL", "   " }, { "LANG", "fa_IR" } }, fa },
            { { { "LC_ALL", "\u00a0" }, { "LANG", "fa_IR" } }, fa },
            { { { "LANG", "en_US.UTF-8" }, { "LANGUAGE", "fa:en" } }, fa },
            { { { "LANG", "en_US.UTF-8" }, { "LANGUAGE", "en:fa" } }, "Packaging" },
            { { { "LANG", "en_US.UTF-8" }, { "LANGUAGE", ":fa" } }, fa },
            { { { "LANG", "en_US.UTF-8" }, { "LANGUAGE", " : " } }, "Packaging" },
            { { { "LANG", "fa_IR" }, { "LANGUAGE", "de" } }, "Packaging" },
            { { { "LANG", "fa_IR" }, { "LANGUAGE", " " } }, fa },
            { { { "LANG", "\xff\xfe" } }, "Packaging" },
            { { { "LC_MESSAGES", "\xff" }, { "LANG", "pes" } }, fa },
        };
        int row = 0;
        for (auto& c : cases) {
            Env env(c.env);
            EXPECT_EQ(window_title_for_locale(), c.title) << "row " << row;
            ++row;
        }
        // The rows take the expected title from persian_title, so these counts are what notices a
        // change to it.
        EXPECT_EQ(fa.size(), 19u);
        EXPECT_EQ(count_code_points(fa), 9u);
    }

    // The language part is compared whole and without case, after outer spaces are trimmed and the
    // text is cut at "_", "-", "." or "@". So "per-x" matches, while "fa2" is a different language
    // and "_fa" has an empty one.
    TEST(WindowTitle, PersianLocaleTags)
    {
        for (const char* yes : { "fa", "FA", " fa_IR ", "fas", "per-x", "PES.utf8", "prs@x" })
            EXPECT_TRUE(is_persian_locale(yes)) << yes;
        for (const char* no : { "", "  ", "f", "far", "en", "fa2", "xfa", "_fa" })
            EXPECT_FALSE(is_persian_locale(no)) << no;
    }

    // The order is LC_ALL, LC_MESSAGES, LANG, and a value whose language part is not two bytes
    // long is passed over. " en_US" is not trimmed, so its part has three bytes and LANG "pt-BR"
    // gives "pt". "12" shows that letters are not required.
    TEST(BootLanguage, FirstTwoByteLanguagePart)
    {
        struct Case {
            std::initializer_list<std::pair<const char*, const char*>> env;
            std::string language;
        } cases[] = {
            { { { "LC_MESSAGES", "C" }, { "LANG", "fa_IR.UTF-8" } }, "fa" },
            { { { "LC_ALL", "EN_us" } }, "en" },
            { { { "LANG", "ckb_IQ.UTF-8" } }, "" },
            { { { "LC_ALL", "" }, { "LANG", "de_DE" } }, "de" },
            { { { "LC_ALL", " en_US" }, { "LANG", "pt-BR" } }, "pt" },
            { { { "LANGUAGE", "fa" } }, "" },
            { { { "LANG", "12" } }, "12" },
            { { { "LANG", "\xff\xfe" }, { "LC_MESSAGES", "sv@euro" } }, "sv" },
            { {}, "" },
        };
        int row = 0;
        for (auto& c : cases) {
            Env env(c.env);
            EXPECT_EQ(boot_language(), c.language) << "row " << row;
            ++row;
        }
    }

    TEST(QuoteScriptText, EscapesWhatAScriptLiteralNeeds)
    {
        struct Case {
            std::string text;
            std::string quoted;
        } cases[] = {
            { "", "\"\"" },
            { "https://app.ovrel.io/a?b=1&c='x'", "\"https://app.ovrel.io/a?b=1&c='x'\"" },
            { "a\"b\\c", "\"a\\\"b\\\\c\"" },
            { std::string("t\tr\rn\nz\0", 8), "\"t\\tr\\rn\\nz\\0\"" },
            // Before a digit, "\0" would start a legacy octal escape.
            { std::string("\0"
                          "1\0"
                          "a\0\0"
                          "09",
                  8),
                "\"\\u{0}1\\0a\\0\\u{0}09\"" },
            { "\x01\x7f", "\"\\u{1}\\u{7f}\"" },
            { "e\u0301", "\"e\\u{301}\"" },
            { "\u200c\u2028\u00a0\ue000", "\"\\u{200c}\\u{2028}\\u{a0}\\u{e000}\"" },
            { "\u0628\u0633 \U0001F600", "\"\u0628\u0633 \U0001F600\"" },
            { "</script>", "\"</script>\"" },
        };
        for (auto& c : cases)
            EXPECT_EQ(quote_script_text(c.text), c.quoted);
    }

    TEST(MainWindowScript, GlobalsComeBeforeThePageScripts)
    {
        std::string script = main_init_script("https://app.ovrel.io/x", "fa");
        std::string head = "window.__OV_PANEL_URL=\"https://app.ovrel.io/x\";\nwindow.__OV_BOOT_LANG=\"fa\";\n";
        // An assertion, because substr below throws if the script is shorter than head.
        ASSERT_TRUE(script.starts_with(head));
        EXPECT_EQ(script.substr(head.size()), page_scripts);
    }

    // The page globals in a real engine: set before the page's first script, top frame only.
    TEST(MainWindowEngine, FirstScriptSeesTheGlobalsAndFramesDoNot)
    {
        OVREL_REQUIRE_DISPLAY();
        auto& engine = test::Engine::get();
        // The query differs from the address of the opened page, so the value seen must come from
        // the script and not from the location. Its quotes also take the quoting through a real
        // parser.
        std::string start = "https://app.ovrel.io/app/packaging?a=\"q\"";
        // The first script stores what it sees at once, and registers the message listener before
        // the frame is parsed, so the frame's message cannot be missed. typeof is sent as text
        // because JSON would turn undefined into null.
        auto window = engine.open("main", "https://app.ovrel.io/app/packaging",
            "<!doctype html><script>window.seen = [typeof window.__OV_PANEL_URL, window.__OV_PANEL_URL, "
            "window.__OV_BOOT_LANG, typeof window.__OVREL_SHELL__];"
            "window.frameSeen = null; window.addEventListener('message', e => window.frameSeen = e.data);</script>"
            "<iframe srcdoc=\"<script>parent.postMessage([typeof window.__OV_PANEL_URL, typeof window.__OV_BOOT_LANG], "
            "'*')</script>\">"
            "</iframe>",
            { main_init_script(start, "fa") });
        EXPECT_EQ(engine.run(window, "return window.seen;"),
            R"(["string","https://app.ovrel.io/app/packaging?a=\"q\"","fa","object"])");
        // The frame's message arrives asynchronously, so the event loop has to turn before
        // frameSeen can be read.
        ASSERT_TRUE(
            engine.spin_until([&] { return engine.run(window, "return window.frameSeen !== null;") == "true"; }));
        EXPECT_EQ(engine.run(window, "return window.frameSeen;"), R"(["undefined","undefined"])");
        engine.close(window);
    }

} // namespace
} // namespace ovrel::app
