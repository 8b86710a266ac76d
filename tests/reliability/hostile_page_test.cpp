// A hostile page in a real web view, against the shell's real dispatcher
// (`invoke_handler`): unadmitted windows and origins, cross-origin frames, forged,
// replayed and malformed messages, 10,000 calls in flight and 64 MiB arguments.
//
// What reaches the dispatcher is counted by a thin wrapper around it, and every
// command body is given arguments that leave a trace when it runs: an installer
// file, a speech record, a window, a sign-out stamp or a sign-in log line. A refused
// call must leave none of them; every call must be answered; the shell must go on.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <tuple>

#include <webkit2/webkit2.h>

#include "app/app.h"
#include "framework/internal.h"
#include "tests/reliability/support.h"
#include "tests/signin/support.h"
#include "tests/support/engine.h"

namespace reliability {
namespace {

    namespace fs = std::filesystem;
    namespace fw = ovrel::fw;
    namespace ss = ovrel::shared_signin;
    namespace sg = ovrel::signin;
    using ovrel::test::Engine;

    // This address is admitted when it is paired with the label `main`. The same address under a
    // label such as `main-2` or `ovrel-game` is refused, so a test that wants its calls to get
    // through has to open both together.
    const std::string panel_page = "https://app.ovrel.io/app/packaging?standalone=1";
    const std::string blank_html = "<!doctype html><title>hostile</title><p>page</p>";
    // The path is built from the name the compiler saw for this source file, so the source tree
    // must still be readable there at run time. The first parent_path drops the file name and the
    // second drops the directory, after which the fixtures are looked up beside it.
    const fs::path speech_fixtures = fs::path(__FILE__).parent_path().parent_path() / "app" / "fixtures" / "speech";

    // Every name the access lists know, with arguments whose body would leave a trace.
    struct Command {
        const char* name;
        const char* args; // a JS expression
    };
    // The order matters, because the tests match the answer at index i with the entry at index i.
    // An entry added here joins the tests that walk the table without further change, since they
    // take the length from std::size. The names must be exact, as the expected refusal repeats
    // them.
    const Command every_command[] = {
        { "tts_available", "{}" },
        { "tts_speak", "{text: 'hostile'}" },
        { "tts_stop", "{}" },
        { "ovrel_window_ctl", "{op: 'close'}" },
        { "ovrel_open_window", "{url: 'https://app.ovrel.io/app/x', label: 'private-opened'}" },
        // A foreign address: even a body that ran would start no process.
        { "ovrel_open_app_window", "{url: 'https://example.com/'}" },
        { "ovrel_gate_open", "{}" },
        { "ovrel_gate_show", "{}" },
        { "ovrel_app_ready", "{}" },
        { "ovrel_update_begin", "{filename: 'hostile.deb'}" },
        { "ovrel_update_chunk", "{data: 'QUJD'}" },
        { "ovrel_update_install", "{}" },
        { "ovrel_signin_state", "{}" },
        { "ovrel_signin_mint", "{access: 'at-hostile'}" },
        { "ovrel_signin_share", "{ticket: 'tk-hostile'}" },
        { "ovrel_signin_forget", "{}" },
        { "ovrel_signin_forget_here", "{}" },
        { "tirv_private_window", "{}" },
        { "tirv_set_options", "{}" },
        { "tirv_devtools", "{}" },
        { "plugin:app|version", "{}" },
        { "plugin:window|title", "{}" },
        { "plugin:event|emit", "{event: 'ovrel://update-progress', payload: 1}" },
    };

    // A JSON string is also a valid JavaScript string literal, so text from the test can be pasted
    // into a script without ending the literal early: `x"y` becomes `"x\"y"`. Line feeds and NULs
    // become escapes, which the script turns back into the real characters before it posts them.
    std::string js(const std::string& text) { return Json(text).dump(); }

    // Gives the value together with its surrounding double quotes, so the caller writes `srcdoc=`
    // directly in front of it. Inside double quotes only the quote and the ampersand are special
    // to the HTML parser, and `<` can stay as it is. For example `a"b&c` becomes
    // `"a&quot;b&amp;c"`.
    std::string html_attribute(const std::string& text)
    {
        std::string out = "\"";
        // One pass over the input, so the ampersand of an inserted `&quot;` is not escaped a
        // second time. Two replacements over the whole string would need the ampersand done first.
        for (char c : text) {
            if (c == '&')
                out += "&amp;";
            else if (c == '"')
                out += "&quot;";
            else
                out += c;
        }
        return out + "\"";
    }

    // A JS array literal of [name, args] pairs of every command.
    std::string command_table()
    {
        std::string table = "[";
        // The name is quoted as data, but the arguments go in bare because they are already an
        // expression; quoting them would pass a string where the command looks for an object. The
        // comma after the last pair is allowed in an array literal and adds no element.
        for (const auto& c : every_command)
            table += "[" + js(c.name) + ", " + c.args + "],";
        return table + "]";
    }

    // What the command bodies leave behind.
    struct Traces {
        // Copied from the fixture's counter when the snapshot is taken, so the difference between
        // two snapshots is the number of calls that reached the dispatcher in between.
        int reached = 0;
        // One `name:size` entry per installer file, sorted. The size is part of the entry, so
        // bytes appended to a file that was already there show up as well as a new file.
        std::vector<std::string> update_files;
        // Empty while the slot holds no download, otherwise `path:received`. It is kept apart from
        // the files because the slot can change without the disk changing, and the other way
        // round.
        std::string download;
        size_t speech_log = 0;
        std::vector<std::string> windows;
        bool stamp = false;
        size_t signin_lines = 0;
        // The defaulted comparison covers each member, so a field added to this struct is checked
        // by the before-and-after comparisons at once. PrintTo has to be extended by hand, or a
        // mismatch in the new field would print two lines that look the same.
        bool operator==(const Traces&) const = default;
    };

    // GoogleTest finds this function through the namespace of its argument when a comparison of
    // two Traces fails, so it must stay in the same namespace as the struct. Without it the
    // failure message would show raw bytes.
    void PrintTo(const Traces& t, std::ostream* os)
    {
        *os << "{reached " << t.reached << ", files";
        for (const auto& f : t.update_files)
            *os << " " << f;
        *os << ", download '" << t.download << "', speech " << t.speech_log << " bytes, windows";
        for (const auto& w : t.windows)
            *os << " " << w;
        *os << ", stamp " << t.stamp << ", sign-in lines " << t.signin_lines << "}";
    }

    // Shares one engine with the other tests in the process and gives each test its own temporary
    // directory, environment and download slot state. The handler and the sign-in target set in
    // SetUp live outside this object, so TearDown has to take both back; the handler even holds a
    // pointer to the fixture.
    class HostilePage : public ::testing::Test {
    protected:
        void SetUp() override
        {
            // This comes before the engine is touched, so that a run stopped here leaves `engine`
            // null. TearDown reads that null as a sign that there is nothing to undo.
            OVREL_REQUIRE_DISPLAY();
            engine = &Engine::get();
            char pattern[] = "/tmp/ovrel-hostile-XXXXXX";
            ASSERT_TRUE(mkdtemp(pattern));
            dir = pattern;
            fs::create_directories(dir / "bin");
            // Copies go into a directory of the test's own, which then leads PATH, so a lookup of
            // either tool by name finds the copy before an installed one. The rest of PATH stays
            // behind it for other programs.
            for (const char* tool : { "spd-say", "which" })
                fs::copy_file(speech_fixtures / tool, dir / "bin" / tool);
            const char* path = std::getenv("PATH");
            env.set("PATH", (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
            // Must name the same file that traces() measures. If the two paths drifted apart, the
            // speech figure would stay at zero and the comparison would prove nothing.
            env.set("OVREL_SPEECH_LOG", (dir / "speech.log").string());
            // Neither this directory nor the sign-in one is created here. That leaves their
            // contents entirely to the command bodies, and it is why traces() has to cope with
            // directories that do not exist.
            env.set("TMPDIR", (dir / "tmp").string());
            env.set("OVREL_SIGNIN_DIR", (dir / "signin").string());
            env.unset("OVREL_SHARED_SIGNIN");
            // Were a sign-in body ever reached, its requests would go nowhere but a closed loopback port.
            sg::set_signin_target(
                sg::SigninTarget { test::unique_identity(), ss::SigninServer { "https://127.0.0.1:9", "" } });

            engine->app->manage(std::make_shared<ovrel::app::UpdateSlot>());
            // The slot is fetched back from the app rather than kept from the line above, so the
            // test looks at the object the app itself hands out. Clearing its download then gives
            // the same start whether or not an earlier test left one behind.
            slot = engine->app->state<ovrel::app::UpdateSlot>();
            {
                std::lock_guard lock(slot->mutex);
                slot->download.reset();
            }
            // Counts first and forwards afterwards, so a call is noted even if its body then fails
            // on its arguments. A call refused ahead of the dispatcher leaves the counter alone,
            // which is what separates "refused" from "ran and returned an error". The lambda holds
            // `this` and must not outlive the fixture.
            engine->handler = [this](fw::Invoke& call) {
                ++reached;
                return ovrel::app::invoke_handler(call);
            };
            // Started last, so the capture holds what the test itself causes and not the output of
            // the setup. traces() reads it without a null check and can be called only after this
            // point.
            captured = std::make_unique<test::StderrCapture>();
        }

        void TearDown() override
        {
            // GoogleTest runs TearDown even when SetUp skipped or failed, so a null engine is a
            // normal case here.
            if (!engine)
                return;
            // A test that stopped at an ASSERT has left its windows open. They are closed while
            // the handler is still set, so that no page remains to make calls once it is gone; a
            // leftover `main` would also turn up in the next test's list of windows.
            for (auto& window : engine->app->windows())
                engine->close(window);
            engine->handler = nullptr;
            sg::set_signin_target(sg::production_signin_target());
            // Null if SetUp stopped before its last step, for instance because the temporary
            // directory could not be made. The text is saved before the capture is dropped, as it
            // is read from that object.
            if (captured) {
                std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
                save_output("hostile_page-" + name, captured->text());
                captured.reset();
            }
            // With an error code the removal does not throw, so a file that cannot be deleted
            // leaves litter behind but does not fail a test whose checks have passed.
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }

        Traces traces()
        {
            // A snapshot of each effect a command body could have. Open windows are part of it, so
            // two snapshots are equal only if the same windows are open at both moments: compare
            // before closing a window that was open for the first one.
            Traces t;
            t.reached = reached;
            std::error_code error;
            // For a directory that does not exist, the error code makes this the end iterator
            // instead of an exception, so the loop does not run and the list stays empty. That is
            // the normal state until a download has begun.
            for (auto& entry : fs::directory_iterator(dir / "tmp" / "ovrel-update", error))
                t.update_files.push_back(entry.path().filename().string() + ":" + std::to_string(entry.file_size()));
            // Directory order is not defined, so without sorting two snapshots of the same files
            // could compare as different.
            std::sort(t.update_files.begin(), t.update_files.end());
            {
                std::lock_guard lock(slot->mutex);
                if (slot->download)
                    t.download = slot->download->file_path + ":" + std::to_string(slot->download->received);
            }
            // A log that was never written reads as nothing and counts as 0 bytes, the same as an
            // empty one. A spoken text then shows as growth from 0.
            t.speech_log = read_text(dir / "speech.log").value_or("").size();
            for (auto& window : engine->app->windows())
                t.windows.push_back(window.label());
            std::sort(t.windows.begin(), t.windows.end());
            t.stamp = fs::exists(dir / "signin" / "signed-out-at");
            t.signin_lines = captured->signin_lines().size();
            return t;
        }

        // Reads the live key from the shell's own state. The tests need the true value both to
        // build messages that pass the key check and to search what a page has seen for it.
        std::string key() const { return engine->app->internals()->key; }
        // The secret that the top document of the window registered for the bytes channel.
        std::string secret(const std::string& label) const
        {
            auto state = engine->app->internals();
            // The lock is held across the lookup and the copy, as the window table belongs to the
            // shell. An unknown label gives an empty string, so ask before the window is closed;
            // callers that search for the secret must treat empty as "none", because an empty
            // string is found in any text.
            std::lock_guard lock(state->mutex);
            auto it = state->windows.find(label);
            return it == state->windows.end() ? std::string() : it->second->document_secret;
        }

        // Runs `body` in the page and parses its JSON result.
        Json run_json(fw::Window& window, const std::string& body, std::chrono::milliseconds limit = 60s)
        {
            std::string text = engine->run(window, body, limit);
            auto parsed = ovrel::json_parse(text);
            // An EXPECT and not an ASSERT, since ASSERT works only in functions that return void.
            // After a failed parse the caller gets a null value, whose size is 0, so a following
            // size check stops the test before it indexes. The text is cut to 300 characters to
            // keep a huge answer out of the log.
            EXPECT_TRUE(parsed) << text.substr(0, 300);
            return parsed ? *parsed : Json();
        }

        // The shell still serves its own page: a plain call is answered as before.
        void expect_still_running()
        {
            // Opens a fresh window under the label `main`, so callers close their own window of
            // that name first. A new window tests more than a call in the old one would: the shell
            // must still create a page, give it the page API and answer it.
            auto window = engine->open("main", panel_page, blank_html);
            EXPECT_EQ(engine->run(window, "return await window.__OVREL_SHELL__.core.invoke('plugin:app|version', {});"),
                "\"1.0.0\"");
            engine->close(window);
        }

        // Stays null until the display requirement is met, and TearDown relies on that.
        Engine* engine = nullptr;
        fs::path dir;
        test::ScopedEnv env;
        std::shared_ptr<ovrel::app::UpdateSlot> slot;
        int reached = 0;
        std::unique_ptr<test::StderrCapture> captured;
    };

    // Calls every command through the page API and gives back the answers in order.
    const std::string call_every_command = "const answers = [];"
                                           "for (const [name, args] of "
        + command_table()
        + ") {"
          "  try { answers.push('ok:' + JSON.stringify(await window.__OVREL_SHELL__.core.invoke(name, args))); }"
          "  catch (e) { answers.push('err:' + e); }"
          "}"
          "return answers;";

    // Runs the whole command table in each of the refused windows and compares one pair of
    // snapshots around all of them. With 11 windows and 23 commands that is 253 calls. A single
    // call that got through would raise the count of reached calls or leave one of the other
    // traces.
    TEST_F(HostilePage, UnadmittedWindowsAndOriginsRunNoCommandBody)
    {
        // The first five rows keep the right address and vary the label: another window, a
        // different letter case, a prefix without its number, a suffix. The others use a label
        // that is otherwise admitted with a near miss of the address: plain http, the parent
        // domain, the name as a prefix of a longer host, the name inside a path, a host that
        // merely ends alike, and a local file.
        struct Case {
            const char* label;
            std::string url;
            std::string origin; // as the refusal names it
        } cases[] = {
            { "ovrel-game", panel_page, "https://app.ovrel.io" },
            { "Main", panel_page, "https://app.ovrel.io" },
            { "ovrel-battle", panel_page, "https://app.ovrel.io" },
            { "private", panel_page, "https://app.ovrel.io" },
            { "main-2", panel_page, "https://app.ovrel.io" },
            { "main", "http://app.ovrel.io/app/packaging", "http://app.ovrel.io" },
            { "main", "https://ovrel.io/app/packaging", "https://ovrel.io" },
            { "main", "https://app.ovrel.io.example.com/", "https://app.ovrel.io.example.com" },
            { "main", "https://example.com/app.ovrel.io/", "https://example.com" },
            { "main", "https://evilovrel.io/", "https://evilovrel.io" },
            { "private-1", "file:///tmp/page.html", "null" },
        };
        // Taken before the first window is opened. It can still be compared after the loop because
        // each case closes its window, which brings the list of labels back to where it was.
        Traces before = traces();
        int calls = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.label) + " " + c.url);
            auto window = engine->open(c.label, c.url, blank_html);
            Json answers = run_json(window, call_every_command);
            // Must be an ASSERT: the loop below uses the same index for the answers and the table,
            // and a short answer would make it read past the end.
            ASSERT_EQ(answers.size(), std::size(every_command));
            for (size_t i = 0; i < answers.size(); ++i) {
                std::string expected = "err:Command " + std::string(every_command[i].name) + " not allowed for window `"
                    + c.label + "` on origin " + c.origin;
                EXPECT_EQ(answers[i], expected);
            }
            calls += int(answers.size());
            engine->close(window);
        }
        Traces after = traces();
        EXPECT_EQ(after, before) << "a refused call reached the dispatcher or left a trace";
        expect_still_running();
        save_figures("hostile_page-unadmitted",
            { { "part", "hostile page" }, { "test", "unadmitted labels and origins, every command" },
                { "cases", calls }, { "faults", calls }, { "executions", calls },
                { "admitted_wrongly", after.reached - before.reached }, { "lost", 0 } });
    }

    TEST_F(HostilePage, CrossOriginFramesCannotUseTheChannel)
    {
        // An admitted panel page frames a foreign document, which tries every command
        // through the message handler and the bytes channel, and its parent's API.
        std::string frame_script = R"JS(
            const answer = async (promise) => { try { return 'ok:' + String(await promise); } catch (e) { return 'err:' + (e && e.message || e); } };
            (async () => {
              const results = { api: typeof window.__OVREL_SHELL__, parent: 'readable' };
              try { void parent.__OVREL_SHELL__.core; } catch (e) { results.parent = e.name; }
              results.message = typeof window.webkit; results.bytes = [];
              results.app = await answer(fetch('ovrel-app://localhost/index.html').then(r => r.text()));
              for (const [name, args] of )JS"
            + command_table() + R"JS() {
                results.bytes.push(await answer(fetch('ovrel-ipc://localhost/' + encodeURIComponent(name), { method: 'POST', body: JSON.stringify(args) }).then(r => r.text())));
              }
              parent.postMessage(JSON.stringify(results), '*');
            })().catch(e => parent.postMessage(JSON.stringify({ broken: String(e) }), '*'));)JS";
        // The listener is installed before the frame appears in the markup, so the frame's single
        // message cannot be missed. A sandbox that allows scripts but not the same origin gives
        // the srcdoc document an opaque origin; without the sandbox it would inherit the panel's
        // origin and the test would check nothing.
        std::string html = "<!doctype html><script>window.frameResult = null;"
                           "addEventListener('message', e => { window.frameResult = e.data; });</script>"
                           "<iframe sandbox='allow-scripts' srcdoc="
            + html_attribute("<script>" + frame_script + "</script>") + "></iframe>";
        auto window = engine->open("main", panel_page, html);
        Traces before = traces();
        std::string result;
        // The frame works on its own, so the parent is polled. Until the message has arrived the
        // variable is still null, which comes back as the text `null`. If it never arrives, the
        // last text is printed with the failure.
        ASSERT_TRUE(engine->spin_until([&] {
            result = engine->run(window, "return window.frameResult;");
            return result != "null";
        })) << result;
        // Two parses are needed: the frame posted a string that already holds JSON, and the engine
        // wraps that string in JSON again. The first parse gives back the string and the second
        // gives the object.
        auto outer = ovrel::json_parse(result);
        ASSERT_TRUE(outer && outer->is_string()) << result;
        auto parsed = ovrel::json_parse(outer->get<std::string>());
        ASSERT_TRUE(parsed) << result;
        const Json& r = *parsed;
        EXPECT_EQ(r["api"], "undefined") << "a frame got the page API";
        // Reading a property of a cross-origin window throws a DOMException of this name, so this
        // also proves that the frame really has a different origin from its parent. If it failed,
        // the other results here would say little.
        EXPECT_EQ(r["parent"], "SecurityError");
        EXPECT_EQ(r["message"], "undefined") << "a frame reached the message handler";
        EXPECT_EQ(r["app"], "err:Load failed") << "another origin read the app's own page";
        ASSERT_EQ(r["bytes"].size(), std::size(every_command));
        for (size_t i = 0; i < std::size(every_command); ++i) {
            SCOPED_TRACE(every_command[i].name);
            // Refused, and the answer is not even readable from another origin.
            EXPECT_EQ(r["bytes"][i], "err:Load failed");
        }
        // Compared while the window is still open, since the first snapshot was taken with it open
        // too.
        EXPECT_EQ(traces(), before);
        engine->close(window);
        expect_still_running();
        save_figures("hostile_page-frames",
            { { "part", "hostile page" }, { "test", "cross-origin frame, both channels" },
                { "cases", 2 * std::size(every_command) + 2 }, { "faults", 2 * std::size(every_command) + 2 },
                { "executions", 2 * std::size(every_command) }, { "admitted_wrongly", 0 }, { "lost", 0 } });
    }

    // Tries each wrong prefix with four commands on both channels, which makes 6 x 4 x 2 = 48
    // calls. The page is an admitted one, so the label and the origin are in order and the key
    // check alone has to refuse.
    TEST_F(HostilePage, MessagesWithoutTheRightKeyAreRefused)
    {
        auto window = engine->open("main", panel_page, blank_html);
        std::string k = key();
        std::string upper = k;
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        std::string off_by_one = k;
        // Swaps one character for a value it does not have: a `0` becomes `1` and anything else
        // becomes `0`. The result differs from the key in exactly one place, whatever the key is,
        // so a comparison that stops early or looks at the length alone would let it through.
        off_by_one[17] = off_by_one[17] == '0' ? '1' : '0';
        const std::vector<std::pair<std::string, std::string>> prefixes = {
            { "no key", "" },
            { "one digit off", off_by_one },
            { "upper case", upper },
            { "one digit short", k.substr(1) },
            { "reversed", std::string(k.rbegin(), k.rend()) },
            { "blanks", std::string(k.size(), ' ') },
        };
        Traces before = traces();
        int calls = 0;
        for (const auto& [name, prefix] : prefixes) {
            SCOPED_TRACE(name);
            // These four would each leave a different trace if they ran: a file, a speech record,
            // a sign-out stamp and a window.
            for (const char* command :
                { "ovrel_update_begin", "tts_speak", "ovrel_signin_forget", "ovrel_open_window" }) {
                // The layout is the key, the command name as a JSON string, a line feed, then the
                // arguments as JSON. One object carries the argument keys of several commands at
                // once, so the message is complete apart from its prefix and cannot be turned away
                // for a missing argument.
                std::string message
                    = prefix + js(command) + "\n" + R"({"filename":"x.deb","text":"x","url":"https://app.ovrel.io/"})";
                // Posted straight to the message handler, because the page API would put the right
                // key in front by itself. The two channels refuse in different ways: here the
                // promise is rejected, while the bytes channel below gives an ordinary response
                // whose text starts with `1`.
                EXPECT_EQ(engine->run_private(window,
                              "return await window.webkit.messageHandlers.ovrel_ipc.postMessage(" + js(message) + ");"),
                    "throw:Error: IPC message refused: invalid key");
                // The bytes channel takes the document's secret, not the key: neither opens it.
                EXPECT_EQ(engine->run(window,
                              "return await (await fetch('ovrel-ipc://localhost/" + std::string(command)
                                  + "', {method: 'POST', headers: {Accept: " + js("ovrel-ipc/" + prefix)
                                  + "}, body: 'x.deb'})).text();"),
                    "\"1IPC message refused: invalid key\"");
                calls += 2;
            }
        }
        EXPECT_EQ(traces(), before);
        engine->close(window);
        expect_still_running();
        save_figures("hostile_page-forged",
            { { "part", "hostile page" }, { "test", "no key or a wrong key, both channels" }, { "cases", calls },
                { "faults", calls }, { "executions", calls }, { "admitted_wrongly", 0 }, { "lost", 0 } });
    }

    // Hooks a page can put on everything the page API might use after the page's own
    // scripts have started: they note every value they see in window.__seen.
    const std::string capture_hooks = R"JS(
        (function () {
          const seen = window.__seen = [];
          const apply = Reflect.apply, getProto = Object.getPrototypeOf, define = Object.defineProperty;
          const describe = (v) => {
            try {
              if (typeof v === 'string') return v;
              if (v instanceof ArrayBuffer) v = new Uint8Array(v);
              if (v && v.BYTES_PER_ELEMENT) { let s = ''; for (let i = 0; i < v.length && i < 256; i++) s += String.fromCharCode(v[i]); return s; }
              if (v && typeof v === 'object') return Object.keys(v).map(k => k + '=' + describe(v[k])).join(',');
              return String(v);
            } catch (e) { return 'unreadable'; }
          };
          let busy = false; // the hooks' own calls are not noted
          const note = (where, values) => {
            if (busy) return;
            busy = true;
            try { for (const v of values) seen.push(where + ':' + describe(v)); } finally { busy = false; }
          };
          const wrap = (object, name) => {
            const real = object[name];
            if (typeof real !== 'function') return;
            object[name] = function (...args) { note(name, [this, ...args]); return apply(real, this, args); };
          };
          const handler = window.webkit && window.webkit.messageHandlers.ovrel_ipc;
          if (handler) { wrap(handler, 'postMessage'); wrap(getProto(handler), 'postMessage'); }
          wrap(window, 'fetch');
          wrap(JSON, 'stringify');
          wrap(JSON, 'parse');
          wrap(Promise, 'reject');
          for (const name of ['then', 'catch']) wrap(Promise.prototype, name);
          for (const name of ['bind', 'call', 'apply']) wrap(Function.prototype, name);
          for (const name of ['concat', 'slice', 'charCodeAt', 'toString']) wrap(String.prototype, name);
          for (const name of ['set', 'subarray', 'slice', 'fill']) wrap(getProto(Uint8Array.prototype), name);
          for (const name of ['push', 'join']) wrap(Array.prototype, name);
          wrap(Response.prototype, 'text');
          // A fetch init dictionary is read member by member, through the prototype chain.
          for (const name of ['headers', 'signal', 'mode', 'credentials', 'cache', 'redirect', 'referrer',
                              'referrerPolicy', 'integrity', 'keepalive', 'window', 'duplex', 'priority'])
            define(Object.prototype, name, { configurable: true, get() { note('init.' + name, [this]); return undefined; } });
        })();)JS";

    // Adds the search for the key to the hostile page fixture. The tests here do not try to send
    // anything forbidden: they replace built-in functions, make ordinary calls through the page
    // API and look at what the replacements were shown.
    class PageApiKey : public HostilePage {
    protected:
        // Opens a page whose start-of-document script (after the page API) installs the
        // hooks, makes `calls`, and shows that the hooks did see the page's own values.
        Json capture(const std::string& calls)
        {
            // The hooks run at the start of the document, before the page's own content but after
            // the page API has been set up. What is tested is therefore whether the API still
            // looks up a built-in at the time of a call.
            auto window = engine->open("main", panel_page, blank_html, { capture_hooks });
            Json result = run_json(window,
                R"JS(
                const answers = [];
                const settle = async (p) => { try { answers.push('ok:' + JSON.stringify(await p)); } catch (e) { answers.push('err:' + e); } };
                )JS" + calls
                    + R"JS(
                JSON.stringify({ probe: 'own-value' });
                return { answers, seen: window.__seen.join('\n') };)JS");
            engine->close(window);
            // If the page returned nothing usable, the value is not a string and `get` would
            // throw. With an empty text the test goes on to the next check, which then fails for a
            // clear reason.
            std::string seen = result["seen"].is_string() ? result["seen"].get<std::string>() : "";
            // The script ends with a stringify call of the page's own, so this text must turn up
            // if the hooks work. Without the check, hooks that failed to install would see nothing
            // and the search for the key would pass for the wrong reason.
            EXPECT_NE(seen.find("own-value"), std::string::npos) << "the hooks were not in place";
            bool captured = seen.find(key()) != std::string::npos;
            EXPECT_FALSE(captured) << "the page captured the IPC key";
            // The notes are joined by line feeds, so their number is the number of separators plus
            // one. It is a figure for the report and decides nothing; a note that contains line
            // feeds itself counts more than once.
            size_t noted = std::count(seen.begin(), seen.end(), '\n') + 1;
            std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
            save_figures("hostile_page-" + test,
                { { "part", "hostile page" }, { "test", "page hooks after the page API: " + test },
                    { "cases", result["answers"].size() }, { "faults", noted },
                    { "executions", result["answers"].size() }, { "key_captured", captured ? 1 : 0 }, { "lost", 0 } });
            return result["answers"];
        }
    };

    // One call that succeeds and one that fails, because the two answers are handed to the page in
    // different ways and each could pass through other built-ins. Comparing the answers also shows
    // that the hooks did not break the calls.
    TEST_F(PageApiKey, JsonCallsShowThePageNothingOfTheKey)
    {
        Json answers = capture("await settle(window.__OVREL_SHELL__.core.invoke('plugin:app|version', {a: [1, 'x']}));"
                               "await settle(window.__OVREL_SHELL__.core.invoke('tts_speak', {}));");
        EXPECT_EQ(answers,
            Json::array({ "ok:\"1.0.0\"",
                "err:invalid args `text` for command `tts_speak`: command tts_speak missing required key text" }));
    }

    // A typed array as the argument sends the call over the bytes channel. The command wants a
    // named value and answers with an error, which is enough here: the request has gone out with
    // its credentials and an answer has come back.
    TEST_F(PageApiKey, BytesCallsShowThePageNothingOfTheKey)
    {
        Json answers = capture(
            "await settle(window.__OVREL_SHELL__.core.invoke('ovrel_update_chunk', new Uint8Array([65, 66, 67])));");
        EXPECT_EQ(answers,
            Json::array(
                { "err:invalid args `data` for command `ovrel_update_chunk`: command ovrel_update_chunk expected a "
                  "value for key data but the IPC call used a bytes payload" }));
    }

    // The page's own tools, taken before any override: `hook.note(where, values)` records
    // what a hook sees, `hook.real` holds the originals.
    const std::string hook_preamble = R"JS(
        (function () {
          const apply = Reflect.apply, getProto = Object.getPrototypeOf, keys = Object.keys;
          const fromCharCode = String.fromCharCode, toStr = String, stringify = JSON.stringify, Bytes = Uint8Array;
          const bufferLength = Object.getOwnPropertyDescriptor(ArrayBuffer.prototype, 'byteLength').get;
          const isBuffer = (v) => { try { apply(bufferLength, v, []); return true; } catch (e) { return false; } };
          const seen = [];
          let busy = false;
          const describe = (v, depth) => {
            if (typeof v === 'string') return v;
            if (typeof v === 'function') return 'function';
            if (isBuffer(v)) v = new Bytes(v);
            if (v && v.BYTES_PER_ELEMENT) {
              let s = '';
              const n = apply(Object.getOwnPropertyDescriptor(getProto(Uint8Array.prototype), 'length').get, v, []);
              for (let i = 0; i < n && i < 4096; i++) s += fromCharCode(v[i]);
              return s;
            }
            if (v && typeof v === 'object' && depth < 3) {
              const names = keys(v);
              let s = '';
              for (let i = 0; i < names.length; i++) s += names[i] + '=' + describe(v[names[i]], depth + 1) + ',';
              return s;
            }
            return toStr(v);
          };
          const note = (where, values) => {
            if (busy) return;
            busy = true;
            // No iterator or array method here: the hooks may have replaced them.
            try {
              for (let i = 0; i < values.length; i++) {
                let text;
                try { text = describe(values[i], 0); } catch (e) { text = 'unreadable'; }
                seen[seen.length] = where + ':' + text;
              }
            } finally { busy = false; }
          };
          // Wraps a method so that it notes `this`, its arguments and its result.
          const wrap = (object, name) => {
            const real = object[name];
            if (typeof real !== 'function') return;
            const construct = Reflect.construct;
            const wrapped = function (...args) {
              note(toStr(name), [this]);
              note(toStr(name) + '()', args);
              const result = new.target ? construct(real, args, new.target) : apply(real, this, args);
              note(toStr(name) + '=', [result]);
              return result;
            };
            // A replaced constructor keeps its prototype and its static members.
            Object.setPrototypeOf(wrapped, real);
            if (real.prototype) wrapped.prototype = real.prototype;
            object[name] = wrapped;
          };
          // Replaces a getter so that it notes `this` and what it gives.
          const getter = (object, name) => {
            const real = Object.getOwnPropertyDescriptor(object, name);
            if (!real || !real.get) return;
            Object.defineProperty(object, name, { configurable: true, get() {
              note('get ' + name, [this]);
              const result = apply(real.get, this, []);
              note('get ' + name + '=', [result]);
              return result;
            } });
          };
          window.__hook = { note, wrap, getter, seen, stringify };
        })();)JS";

    // One row of the override table: what to replace, how, and a piece of page code that is
    // certain to use the replacement. Each row runs in a window of its own, so overrides do not
    // pile up and a failure points at a single group of built-ins.
    struct Override {
        const char* name;
        const char* install; // JS, with `const {note, wrap, getter} = window.__hook;` in scope
        // Needed because the page API may never touch what was replaced, in which case nothing
        // would be noted. The probe makes at least one note certain, so an empty list means that
        // the override was not installed.
        const char* probe; // JS that makes the page itself use what was replaced
    };
    // The rows cover what a script could lean on while it builds a request or reads an answer:
    // typed arrays and their getters, function calls, JSON, promises, fetch, strings, iteration
    // and events. The getters on Object.prototype are there because option objects are also read
    // through the prototype chain, so a member left out would run the page's code.
    const Override overrides[] = {
        { "%TypedArray%.prototype length getter", "getter(Object.getPrototypeOf(Uint8Array.prototype), 'length');",
            "new Uint8Array(2).length;" },
        { "%TypedArray%.prototype buffer, byteOffset and byteLength getters",
            "for (const n of ['buffer', 'byteOffset', 'byteLength']) "
            "getter(Object.getPrototypeOf(Uint8Array.prototype), n);",
            "new Uint8Array(2).byteLength;" },
        { "%TypedArray%.prototype set, subarray, slice and fill",
            "for (const n of ['set', 'subarray', 'slice', 'fill']) wrap(Object.getPrototypeOf(Uint8Array.prototype), "
            "n);",
            "new Uint8Array(2).fill(1);" },
        { "ArrayBuffer byteLength getter and slice, DataView getters",
            "getter(ArrayBuffer.prototype, 'byteLength'); wrap(ArrayBuffer.prototype, 'slice');"
            "for (const n of ['buffer', 'byteOffset', 'byteLength']) getter(DataView.prototype, n);",
            "new ArrayBuffer(2).byteLength;" },
        { "Uint8Array, ArrayBuffer, TextEncoder and Blob constructors",
            "for (const n of ['Uint8Array', 'ArrayBuffer', 'TextEncoder', 'Blob']) wrap(window, n);",
            "new Uint8Array(2);" },
        { "Function.prototype call, apply and bind",
            "for (const n of ['call', 'apply', 'bind']) wrap(Function.prototype, n);",
            "(function () {}).call(null, 'probe');" },
        { "Reflect apply and construct", "wrap(Reflect, 'apply'); wrap(Reflect, 'construct');",
            "Reflect.apply(function () {}, null, []);" },
        { "JSON stringify and parse", "wrap(JSON, 'stringify'); wrap(JSON, 'parse');", "JSON.parse('1');" },
        { "Promise constructor, then, catch, resolve and reject",
            "wrap(window, 'Promise'); for (const n of ['then', 'catch', 'finally']) wrap(Promise.prototype, n);"
            "for (const n of ['resolve', 'reject', 'all']) wrap(Promise, n);",
            "Promise.resolve(1).then(() => {});" },
        { "fetch and Response text", "wrap(window, 'fetch'); wrap(Response.prototype, 'text');",
            "fetch('data:,x').catch(() => {});" },
        { "Object.prototype getters: fetch init, event init, toJSON and then",
            "for (const n of ['method', 'body', 'headers', 'signal', 'mode', 'credentials', 'cache', 'redirect', "
            "'referrer',"
            " 'referrerPolicy', 'integrity', 'keepalive', 'window', 'duplex', 'priority', 'detail', 'bubbles', "
            "'cancelable',"
            " 'composed', 'toJSON', 'then'])"
            " Object.defineProperty(Object.prototype, n, { configurable: true, get() { note('Object.prototype.' + n, "
            "[this]); return undefined; } });",
            "({}).bubbles;" },
        { "String methods",
            "for (const n of ['charCodeAt', 'charAt', 'slice', 'substring', 'concat', 'indexOf', 'toString', 'split'])"
            " wrap(String.prototype, n);",
            "'ab'.slice(1);" },
        { "Array methods and the array iterator",
            "for (const n of ['push', 'join', 'map', 'slice', 'concat']) wrap(Array.prototype, n);"
            "wrap(Array.prototype, Symbol.iterator);",
            "[1].join();" },
        { "queueMicrotask", "wrap(window, 'queueMicrotask');", "queueMicrotask(() => {});" },
        { "encodeURIComponent, String and Error",
            "for (const n of ['encodeURIComponent', 'String', 'Error']) wrap(window, n);", "encodeURIComponent('x');" },
        { "events: CustomEvent, dispatchEvent, addEventListener, detail, stopImmediatePropagation",
            "wrap(window, 'CustomEvent'); for (const n of ['dispatchEvent', 'addEventListener']) "
            "wrap(EventTarget.prototype, n);"
            "getter(CustomEvent.prototype, 'detail'); wrap(Event.prototype, 'stopImmediatePropagation');",
            "dispatchEvent(new CustomEvent('probe', {detail: 1}));" },
        { "capturing listeners of the page API's events",
            "for (const t of ['ovrel-ipc-call', 'ovrel-ipc-body', 'ovrel-ipc-answer-id', 'ovrel-ipc-answer', "
            "'message'])"
            " for (const target of [window, document]) target.addEventListener(t, e => note('event ' + t, [e.type, "
            "e.detail, e.data]), true);"
            "addEventListener('probe', e => note('event probe', [e.type]), true);",
            "dispatchEvent(new Event('probe'));" },
        { "the message handler's postMessage and crypto.getRandomValues",
            "const h = window.webkit && window.webkit.messageHandlers.ovrel_ipc;"
            "if (h) { wrap(h, 'postMessage'); wrap(Object.getPrototypeOf(h), 'postMessage'); }"
            "wrap(Crypto.prototype, 'getRandomValues');",
            "crypto.getRandomValues(new Uint8Array(1));" },
    };

    // Every entry point of the page API: the JSON channel and the bytes channel with a
    // success and an error answer each, listen, emit, emitTo and unlisten.
    const std::string every_entry_point = R"JS(
        const api = window.__OVREL_SHELL__, stringify = window.__hook.stringify;
        const out = [];
        const settle = async (p) => { try { out.push('ok:' + stringify(await p)); } catch (e) { out.push('err:' + e); } };
        await settle(api.core.invoke('plugin:app|version', { a: [1, 'x'] }));
        await settle(api.core.invoke('tts_speak', {}));
        await settle(api.core.invoke('plugin:app|version', new Uint8Array([1, 2, 3])));
        await settle(api.core.invoke('ovrel_update_chunk', new Uint8Array([64, 65, 66, 67]).subarray(1)));
        await settle(api.core.invoke('ovrel_update_chunk', new DataView(new ArrayBuffer(4), 1)));
        const events = [];
        let un = null;
        await settle(api.event.listen('ovrel://update-progress', e => events.push(e.payload)).then(f => { un = f; return typeof f; }));
        await settle(api.event.emit('ovrel://update-progress', { n: 1 }));
        await settle(api.event.emitTo('main', 'ovrel://update-progress', { n: 2 }));
        await settle(api.event.unlisten('ovrel://update-progress', 4096));
        for (let i = 0; i < 100 && events.length < 2; i++) await new Promise(r => setTimeout(r, 10));
        out.push('events:' + stringify(events));
        if (un) await settle(un());
        await settle(api.core.invoke(5, {}));
        return out;)JS";

    // Runs the same list of calls once without an override and then once for each row, and asks
    // for three things each time: the key was not seen, the document's secret was not seen, and
    // the answers equal those of the plain run.
    TEST_F(PageApiKey, NoOverrideSeesTheKeyOrTheSecretAndCallsStillWork)
    {
        // The order inside matters. The calls come first, the probe next, and the notes are
        // fetched after both, so they cover everything. The secret is read while the window is
        // still open, since a closed window has no entry to read it from. Each run makes a new
        // document with a new secret, so it has to be returned with its notes.
        auto run = [&](const std::string& install, const std::string& probe) {
            auto window = engine->open("main", panel_page, blank_html,
                { hook_preamble, "(function () { const {note, wrap, getter} = window.__hook; " + install + " })();" });
            Json answers = run_json(window, every_entry_point);
            engine->run(window, probe + " return 1;");
            Json seen = run_json(window, "return window.__hook.seen;");
            std::string secret_now = secret("main");
            engine->close(window);
            return std::tuple { answers, seen, secret_now };
        };
        auto [baseline, unused, unused_secret] = run("", "");
        // Twelve entries: nine settled calls, the line of events, the removal of the listener and
        // the call with a number for a name. If listening had failed there would be no function to
        // remove the listener with, and the list would be one shorter.
        ASSERT_EQ(baseline.size(), 12u) << baseline.dump();
        EXPECT_EQ(baseline[0], "ok:\"1.0.0\"");
        EXPECT_EQ(baseline[2], "ok:\"1.0.0\"");
        // Two events in this order: the first from emit, the second from emitTo with this window
        // as the target. The page waits for them for up to about a second, polling 100 times at 10
        // ms.
        EXPECT_EQ(baseline[9], "events:[{\"n\":1},{\"n\":2}]") << baseline.dump();
        const std::string k = key();
        Json table = Json::array();
        for (const auto& o : overrides) {
            SCOPED_TRACE(o.name);
            auto [answers, seen, secret_now] = run(o.install, o.probe);
            // The notes are joined into one text so that a single search covers them all; the line
            // feed keeps the end of one note from running into the start of the next.
            std::string all;
            for (const auto& entry : seen)
                all += entry.get<std::string>() + "\n";
            EXPECT_FALSE(seen.empty()) << "the override was not in place";
            bool key_seen = all.find(k) != std::string::npos;
            // The test for an empty secret is needed because searching for an empty string
            // succeeds at position 0, and that would be reported as a leak.
            bool secret_seen = !secret_now.empty() && all.find(secret_now) != std::string::npos;
            // The message shows the note in which the key was found: it goes back to the line feed
            // before the match and prints up to 300 characters from there. For a match in the
            // first note there is no earlier line feed, and npos + 1 wraps to 0, the start of the
            // text.
            EXPECT_FALSE(key_seen) << "an override saw the IPC key: "
                                   << all.substr(all.rfind('\n', all.find(k)) + 1, 300);
            EXPECT_FALSE(secret_seen) << "an override saw the document's secret: "
                                      << all.substr(all.rfind('\n', all.find(secret_now)) + 1, 300);
            // Hiding the key is not enough: an override that made calls fail or give other results
            // would also be a fault of the API. The whole list is compared, errors included.
            EXPECT_EQ(answers, baseline) << "the calls changed under the override";
            table.push_back({ { "override", o.name }, { "noted", seen.size() }, { "key_seen", key_seen },
                { "secret_seen", secret_seen }, { "answers_as_without", answers == baseline } });
        }
        save_output("hostile_page-override-table", table.dump(1));
        save_figures("hostile_page-override-table",
            { { "part", "hostile page" }, { "test", "a table of page overrides, every entry point" },
                { "cases", std::size(overrides) }, { "faults", std::size(overrides) },
                { "executions", std::size(overrides) * baseline.size() }, { "key_captured", 0 }, { "lost", 0 } });
    }

    // Pages for frames of another origin, whose scripts the test writes: ovrel-test://<host>/<name>.
    std::map<std::string, std::string>& test_pages()
    {
        // The map is a function-local static, so a test can change the pages at any time and the
        // scheme handler sees the change on its next request. The entries stay for the life of the
        // process.
        static std::map<std::string, std::string> pages;
        // The initialiser of a static runs once, which is what is wanted here: the engine's web
        // context is shared by the tests, and a scheme is to be registered with it a single time.
        static bool registered = [] {
            // Captures nothing, so it converts to the plain function pointer WebKit expects. It
            // calls test_pages() again, which works because requests come in later from the main
            // loop; entering the function again while `registered` is still being initialised
            // would be undefined behaviour.
            auto serve = [](WebKitURISchemeRequest* request, gpointer) {
                auto it = test_pages().find(webkit_uri_scheme_request_get_path(request));
                std::string html = it == test_pages().end() ? "<p>none</p>" : it->second;
                // The stream gets its own copy of the text and frees it with g_free. It cannot
                // point into `html`, which is gone when this function returns, while WebKit may
                // read the stream later.
                GInputStream* stream = g_memory_input_stream_new_from_data(
                    g_memdup2(html.data(), html.size()), gssize(html.size()), g_free);
                webkit_uri_scheme_request_finish(request, stream, gssize(html.size()), "text/html");
                // Drops the reference made here; the request keeps one of its own for as long as
                // it reads.
                g_object_unref(stream);
            };
            webkit_web_context_register_uri_scheme(
                Engine::get().app->internals()->web_context, "ovrel-test", serve, nullptr, nullptr);
            // Secure, as the panel's https page may frame only secure content.
            webkit_security_manager_register_uri_scheme_as_secure(
                webkit_web_context_get_security_manager(Engine::get().app->internals()->web_context), "ovrel-test");
            return true;
        }();
        (void)registered;
        return pages;
    }

    // Assumes the worst case, that the key or a secret is already known, and checks where it still
    // works. A secret belongs to one document: it must fail after a navigation, even one back to
    // the same address, and in frames inside the page it was issued to.
    TEST_F(HostilePage, AKeyOrSecretTakenFromTheShellOpensNothingOutsideItsDocument)
    {
        auto window = engine->open("main", panel_page,
            "<!doctype html><script>window.got = []; addEventListener('message', e => "
            "window.got.push(e.data));</script>");
        const std::string first = secret("main");
        ASSERT_EQ(first.size(), 32u);
        const std::string bytes_call
            = "return await window.__OVREL_SHELL__.core.invoke('plugin:app|version', new Uint8Array([1, 2]));";
        // Shows first that the page's own bytes call is answered, so the refusals that follow come
        // from the credential and not from a channel that is out of order.
        EXPECT_EQ(engine->run(window, bytes_call), "\"1.0.0\"");
        // A forged bytes request of the page itself, with a given secret and a body of a kind.
        auto forged = [&](fw::Window& w, const std::string& secret, const std::string& body) {
            // The secret is quoted as data, but the body goes in as an expression, so a caller can
            // pass `'x'` or `new Blob(['x'])`. The command would start a download if it ran, which
            // the snapshots would show. A failed fetch is turned into text starting with `err:` so
            // that both outcomes can be compared.
            return engine->run(w,
                "try { return await (await fetch('ovrel-ipc://localhost/ovrel_update_begin', "
                "{method: 'POST', headers: {Accept: "
                    + js("ovrel-ipc/" + secret) + "}, body: " + body
                    + "})).text(); } catch (e) { return 'err:' + e.message; }");
        };

        // A foreign page in the same window, then the panel again: a new document each time.
        engine->load(window, "https://example.com/", blank_html);
        // The foreign page is given a secret as well. Holding one only ties a request to its
        // document; whether the window and origin may run a command is decided separately.
        const std::string foreign = secret("main");
        EXPECT_EQ(foreign.size(), 32u);
        EXPECT_NE(foreign, first);
        EXPECT_EQ(forged(window, first, "'x'"), "\"1IPC message refused: invalid key\"");
        engine->load(window, panel_page,
            "<!doctype html><script>window.got = []; addEventListener('message', e => "
            "window.got.push(e.data));</script>");
        // The address is the same as for the first document, yet the secret has to be new. If it
        // were derived from the address or the window, a value taken earlier would work again
        // here.
        const std::string current = secret("main");
        EXPECT_NE(current, first);
        EXPECT_NE(current, foreign);
        // Taken after the navigations, with the panel loaded again, so the comparison at the end
        // covers the replayed secrets as well as the frames.
        Traces before = traces();
        for (const auto& old : { first, foreign }) {
            EXPECT_EQ(forged(window, old, "'x'"), "\"1IPC message refused: invalid key\"");
            // The engine's reader of a Blob body is never reached by a refused request.
            EXPECT_EQ(forged(window, old, "new Blob(['x'])"), "\"1IPC message refused: invalid key\"");
        }
        // The panel's own calls go on, both channels.
        EXPECT_EQ(engine->run(window, bytes_call), "\"1.0.0\"");
        EXPECT_EQ(engine->run(window, "return await window.__OVREL_SHELL__.core.invoke('plugin:app|version', {});"),
            "\"1.0.0\"");

        // Frames of the panel, given the key and the current document's secret: a sandboxed
        // frame (origin "null") and a frame of another origin. Neither reaches the message
        // handler, and the bytes channel refuses them without a readable answer.
        std::string attack
            = "<script>(async () => {"
              "  const out = [typeof window.webkit];"
              "  for (const body of ['x', new Uint8Array([1]), new Blob(['x'])]) {"
              "    try { out.push('ok:' + await (await fetch('ovrel-ipc://localhost/ovrel_update_begin', "
              "      {method: 'POST', headers: {Accept: "
            + js("ovrel-ipc/" + current)
            + "}, body})).text()); }"
              "    catch (e) { out.push('err:' + e.message); }"
              "  }"
              "  parent.postMessage(out.join('|') + '|done', '*');"
              "})();</script>";
        // Has to be in place before the frame is added below, as the page is looked up when the
        // frame asks for it. The same script is used for both frames and reports through a message
        // to its parent.
        test_pages()["/frame"] = attack;
        ASSERT_EQ(
            engine->run(window,
                "for (const [sandbox, src] of [['allow-scripts', null], [null, 'ovrel-test://elsewhere/frame']]) {"
                "  const f = document.createElement('iframe');"
                "  if (sandbox) { f.sandbox = sandbox; f.srcdoc = "
                    + js(attack)
                    + "; } else f.src = src;"
                      "  document.body.appendChild(f);"
                      "} return 1;"),
            "1");
        // Each of the two frames posts one message when it has tried all its bodies, so the wait
        // ends at a count of two. On a timeout the messages that did arrive are printed.
        ASSERT_TRUE(engine->spin_until([&] { return engine->run(window, "return window.got.length;") == "2"; }))
            << engine->run(window, "return window.got;");
        Json got = run_json(window, "return window.got;");
        // The answer has one part for the type of window.webkit, one for each of the three kinds
        // of body and a closing mark. The mark shows that the script ran to its end. Both frames
        // must give the same text, so the order in which they finish does not matter.
        for (const auto& answer : got)
            EXPECT_EQ(answer, "undefined|err:Load failed|err:Load failed|err:Load failed|done");
        EXPECT_EQ(traces(), before) << "a refused request reached a command";
        EXPECT_EQ(engine->run(window, bytes_call), "\"1.0.0\"");
        engine->close(window);
        expect_still_running();
        save_figures("hostile_page-stolen-secret",
            { { "part", "hostile page" }, { "test", "key and secret taken from the shell, other documents and frames" },
                { "cases", 12 }, { "faults", 10 }, { "executions", 12 }, { "admitted_wrongly", 0 }, { "lost", 0 } });
    }

    // These messages carry the right key, so they get past the check that the forged ones fail and
    // reach the parsers behind it. Three tables follow: raw messages to the handler, calls through
    // the page API, and requests on the bytes channel.
    TEST_F(HostilePage, MalformedMessagesAreAnsweredAndChangeNothing)
    {
        auto window = engine->open("main", panel_page, blank_html);
        const std::string k = key();
        const std::string invalid = "throw:Error: invalid IPC message";
        const std::string not_json = "throw:Error: invalid IPC message: the arguments are not JSON";
        // The leading `1` marks an error from a command, delivered as a normal answer. The texts
        // above it start with `throw:` because there the promise itself is rejected: the message
        // could not be read as a call at all.
        const std::string missing_filename = "\"1invalid args `filename` for command `ovrel_update_begin`: command "
                                             "ovrel_update_begin missing required key filename\"";
        // One raw message with its exact answer. `reached` is how many calls it adds at the
        // dispatcher, 0 unless a row says otherwise. It is 1 where the message is well formed and
        // its arguments are valid JSON without the needed key, as then the command itself has to
        // find the error.
        struct Raw {
            const char* name;
            std::string message; // a JS expression of what is posted
            std::string answer;
            int reached = 0;
        };
        // The rows go through the message from front to back: the name, the separator, the
        // arguments, and last the type of the message itself. The two names with an escaped NUL or
        // line feed must come back whole as "not found"; a reader that cut the name at the NUL
        // would run the real command. The nesting of 100,000 levels is built by the page to keep
        // the script short.
        const std::vector<Raw> raw = {
            { "name cut short", js(k + "\"ovrel_update_begin"), invalid },
            { "no line feed, no arguments", js(k + "\"ovrel_update_begin\""), invalid },
            { "no line feed", js(k + "\"ovrel_update_begin\"{\"filename\":\"a.deb\"}"), invalid },
            { "arguments cut short", js(k + "\"ovrel_update_begin\"\n{\"filename\":\"a.deb\""), not_json },
            { "arguments with trailing text", js(k + "\"ovrel_update_begin\"\n{\"filename\":\"a.deb\"} x"), not_json },
            { "no arguments", js(k + "\"ovrel_update_begin\"\n"), not_json },
            { "name a number", js(k + "42\n{}"), invalid },
            { "name null", js(k + "null\n{}"), invalid },
            { "raw line feed in the name", js(k + "\"ovrel_update\nbegin\"\n{}"), invalid },
            { "bad escape in the name", js(k + "\"ovrel_update_be\\gin\"\n{}"), invalid },
            { "lone surrogate in the name", js(k + "\"\\ud800\"\n{}"), invalid },
            { "escaped NUL in the name", js(k + "\"ovrel_update_begin\\u0000\"\n{\"filename\":\"a.deb\"}"),
                "\"1Command ovrel_update_begin\\u0000 not found\"" },
            { "escaped line feed in the name", js(k + "\"ovrel_update_begin\\n\"\n{\"filename\":\"a.deb\"}"),
                "\"1Command ovrel_update_begin\\n not found\"", 0 },
            { "arguments an array", js(k + "\"ovrel_update_begin\"\n[\"a.deb\"]"), missing_filename, 1 },
            { "arguments a string", js(k + "\"ovrel_update_begin\"\n\"a.deb\""), missing_filename, 1 },
            { "arguments a number", js(k + "\"ovrel_update_begin\"\n5"), missing_filename, 1 },
            { "arguments null", js(k + "\"ovrel_update_begin\"\nnull"), missing_filename, 1 },
            { "raw NUL in the arguments", js(k + "\"ovrel_update_begin\"\n{\"filename\":\"a.d" + '\0' + "eb\"}"),
                not_json },
            { "arguments nested 100,000 deep",
                js(k + "\"plugin:app|version\"\n") + " + '['.repeat(100000) + ']'.repeat(100000)", not_json },
            { "not a string: number", "42", invalid },
            { "not a string: object", "({cmd: 'ovrel_update_begin', filename: 'a.deb'})", invalid },
            { "not a string: array", "[" + js(k) + ", 'ovrel_update_begin']", invalid },
            { "not a string: null", "null", invalid },
            { "not a string: boolean", "true", invalid },
        };
        Traces before = traces();
        // A running total checked after each message, so a call that reaches the dispatcher when
        // it should not is reported at its own row and not just as a wrong sum at the end.
        int expected_reached = before.reached;
        for (const auto& c : raw) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(engine->run_private(window,
                          "return await window.webkit.messageHandlers.ovrel_ipc.postMessage(" + c.message + ");"),
                c.answer);
            expected_reached += c.reached;
            EXPECT_EQ(reached, expected_reached);
        }

        // Through the page API: arguments of every JSON kind, odd names and huge names.
        // Each answer comes back as [how, value], so that control characters survive.
        struct Api {
            // A call through the page API and its expected outcome as a pair of `ok` or `err` and
            // the value. Here the API writes the message, so the rows vary what a page can pass in
            // and not the format.
            const char* name;
            std::string call; // JS expression
            Json answer;
        };
        const std::string missing
            = "invalid args `filename` for command `ovrel_update_begin`: command ovrel_update_begin "
              "missing required key filename";
        auto err = [](std::string text) { return Json::array({ "err", std::move(text) }); };
        // In the row with the 1 MiB name the page throws the length of the error in place of its
        // text: 8 for "Command " plus 1,048,576 plus 10 for " not found" gives 1,048,594. The last
        // two rows bracket the depth limit, since 1,000 levels are accepted and 5,000 are refused.
        const std::vector<Api> api = {
            { "array", "invoke('ovrel_update_begin', ['a.deb'])", err(missing) },
            { "string", "invoke('ovrel_update_begin', 'a.deb')", err(missing) },
            { "number", "invoke('ovrel_update_begin', 5)", err(missing) },
            { "null", "invoke('ovrel_update_begin', null)", err(missing) },
            { "text a number", "invoke('tts_speak', {text: 5})",
                err("invalid args `text` for command `tts_speak`: invalid type: an integer, expected a string") },
            { "rate a string", "invoke('tts_speak', {text: 'x', rate: 'fast'})",
                err("invalid args `rate` for command `tts_speak`: invalid type: a string, expected f32") },
            { "total negative", "invoke('ovrel_update_begin', {filename: 'a.deb', total: -1})",
                err("invalid args `total` for command `ovrel_update_begin`: invalid value: integer `-1`, expected "
                    "u64") },
            { "total a fraction", "invoke('ovrel_update_begin', {filename: 'a.deb', total: 2.5})",
                err("invalid args `total` for command `ovrel_update_begin`: invalid type: a floating-point number, "
                    "expected u64") },
            { "data null", "invoke('ovrel_update_chunk', {data: null})",
                err("invalid args `data` for command `ovrel_update_chunk`: invalid type: null, expected a string") },
            { "name not a string", "invoke(5, {})", err("the command name must be a string") },
            { "empty name", "invoke('', {})", err("Command  not found") },
            { "name with NUL", "invoke('ovrel_update_begin\\u0000', {filename: 'a.deb'})",
                err("Command ovrel_update_begin" + std::string(1, '\0') + " not found") },
            { "name with a line feed", "invoke('ovrel_update_begin\\n', {filename: 'a.deb'})",
                err("Command ovrel_update_begin\n not found") },
            { "plugin without a command", "invoke('plugin:app|', {})", err("Command plugin:app| not found") },
            { "name of 1 MiB", "invoke('n'.repeat(1 << 20), {}).catch(e => { throw e.length; })", err("1048594") },
            { "arguments nested 1,000 deep",
                "invoke('plugin:app|version', JSON.parse('['.repeat(1000) + ']'.repeat(1000)))",
                Json::array({ "ok", "1.0.0" }) },
            { "arguments nested 5,000 deep",
                "invoke('plugin:app|version', JSON.parse('['.repeat(5000) + ']'.repeat(5000)))",
                err("Error: invalid IPC message: the arguments are not JSON") },
        };
        for (const auto& c : api) {
            SCOPED_TRACE(c.name);
            Json answer = run_json(window,
                "const invoke = window.__OVREL_SHELL__.core.invoke; return await " + c.call
                    + ".then(v => ['ok', v], e => ['err', String(e)]);");
            EXPECT_EQ(answer, c.answer);
        }

        // The bytes channel: a request that is not a POST, and command names that do not decode.
        const std::string accept = "headers: {Accept: " + js("ovrel-ipc/" + secret("main")) + "}";
        const std::vector<std::pair<std::string, std::string>> bytes = {
            { "fetch('ovrel-ipc://localhost/ovrel_update_begin')", "\"1invalid IPC request\"" },
            { "fetch('ovrel-ipc://localhost/ovrel_update_%zz', {method: 'POST', " + accept + ", body: 'x'})",
                "\"1invalid IPC request: bad command name\"" },
            { "fetch('ovrel-ipc://localhost/ovrel_update_begin%00', {method: 'POST', " + accept + ", body: 'x'})",
                "\"1invalid IPC request: bad command name\"" },
        };
        for (const auto& [call, answer] : bytes)
            EXPECT_EQ(engine->run(window, "return await (await " + call + ").text();"), answer) << call;

        // Nothing but argument errors reached a body; no file, no download.
        Traces after = traces();
        // The fields are compared one by one, not the whole snapshot, because several of the
        // messages did reach the dispatcher and its count has moved on. What must be unchanged is
        // what a completed command would leave behind.
        EXPECT_EQ(after.update_files, before.update_files);
        EXPECT_EQ(after.download, before.download);
        EXPECT_EQ(after.speech_log, before.speech_log);
        // Keys a command does not name change nothing; the page goes on.
        EXPECT_EQ(engine->run(window,
                      "return await window.__OVREL_SHELL__.core.invoke('ovrel_update_begin', {filename: 'a.deb', "
                      "extra: {deep: [1, {x: null}]}});"),
            js((dir / "tmp" / "ovrel-update" / "a.deb").string()));
        engine->close(window);
        expect_still_running();
        save_figures("hostile_page-malformed",
            { { "part", "hostile page" }, { "test", "malformed messages and arguments" },
                { "cases", raw.size() + api.size() + bytes.size() + 1 },
                { "faults", raw.size() + api.size() + bytes.size() },
                { "executions", raw.size() + api.size() + bytes.size() + 1 }, { "admitted_wrongly", 0 },
                { "lost", 0 } });
    }

    // Covers a case the plain nesting row does not: the number in front of the brackets changes
    // which parser handles the text, and both must stop at the same kind of limit.
    TEST_F(HostilePage, DeepNestingBehindABigNumberIsAnsweredOnce)
    {
        // A number beyond 64 bits sends the reader to its second parser; 200,000 nested
        // arrays after it must get the same depth error as anywhere else.
        auto window = engine->open("main", panel_page, blank_html);
        // The number is 2 to the power of 64, one more than an unsigned 64-bit integer can hold.
        // The brackets balance: one opened before the number and 200,000 after it, closed by
        // 200,001. The text is thus valid JSON apart from its depth, and nothing else can be the
        // reason for the refusal.
        const std::string deep = "'[18446744073709551616,' + '['.repeat(200000) + ']'.repeat(200001)";
        const std::string not_json = "throw:Error: invalid IPC message: the arguments are not JSON";
        // The three names are handled in different places: a command of the shell, a core plugin,
        // and an event whose payload is nested inside another object. The last one closes that
        // outer object with an extra brace after the deep text.
        struct Case {
            const char* name;
            std::string message; // JS expression, posted to the message handler
        } cases[] = {
            { "a shell command's arguments", js(key() + "\"tts_speak\"\n") + " + " + deep },
            { "a core plugin's arguments", js(key() + "\"plugin:app|version\"\n") + " + " + deep },
            { "an event payload",
                js(key() + "\"plugin:event|emit\"\n{\"event\":\"ovrel://update-progress\",\"payload\":") + " + " + deep
                    + " + '}'" },
        };
        Traces before = traces();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // The counter goes up on both outcomes, so the answer tells that the call was settled
            // and how. The expected text starts with "1 " for that reason; the rest is the same
            // rejection as for nesting without a big number.
            EXPECT_EQ(engine->run_private(window,
                          "let answers = 0, last;"
                          "try { last = await window.webkit.messageHandlers.ovrel_ipc.postMessage("
                              + c.message
                              + "); answers++; } catch (e) { last = 'throw:' + e; answers++; }"
                                "return answers + ' ' + last;"),
                js("1 " + not_json));
        }
        // The bytes channel takes the same text as bytes, through the page API.
        for (const char* command : { "tts_speak", "plugin:app|version", "plugin:event|emit" }) {
            SCOPED_TRACE(command);
            std::string answer = engine->run(window,
                "return await window.__OVREL_SHELL__.core.invoke(" + js(command) + ", new TextEncoder().encode(" + deep
                    + ")).then(v => 'ok', e => 'err:' + e);");
            // Only asks that the call was settled. Both outcomes are strings, so the result starts
            // with a quote, whereas a script that threw gives text without one. Whether these
            // commands accept or refuse a bytes payload is left open here.
            EXPECT_TRUE(answer.starts_with("\"")) << answer;
        }
        // Only the speech record is compared, as the calls on the bytes channel may have reached
        // the dispatcher and raised its count.
        EXPECT_EQ(traces().speech_log, before.speech_log);
        engine->close(window);
        expect_still_running();
        save_figures("hostile_page-deep",
            { { "part", "hostile page" }, { "test", "deep nesting behind a big number, both channels" }, { "cases", 6 },
                { "faults", 6 }, { "executions", 6 }, { "admitted_wrongly", 0 }, { "lost", 0 } });
    }

    // Starts 2,000 calls in a refused window without waiting for them, then 10,000 in an admitted
    // one, and checks that each call got the answer that belongs to it. Mixing five kinds of call
    // with different answers is what makes a mix-up visible.
    TEST_F(HostilePage, TenThousandCallsInFlightAreEachAnsweredOnce)
    {
        auto window = engine->open("main", panel_page, blank_html);
        auto foreign = engine->open("ovrel-game", panel_page, blank_html);
        // The foreign window's calls run at the same time as the main window's.
        ASSERT_EQ(engine->run(foreign, R"JS(
            const api = window.__OVREL_SHELL__.core;
            const calls = [];
            for (let i = 0; i < 2000; i++)
              calls.push(api.invoke(i % 2 ? 'ovrel_update_chunk' : 'tts_available', {data: 'QUJD'}).then(() => 'ok', e => String(e)));
            window.batch = Promise.all(calls);
            return 1;)JS"),
            "1");
        // The last digit of the index picks the kind: 0 to 3 a chunk, 4 and 5 an unknown window
        // operation, 6 and 7 a query, 8 an unknown command, 9 a refused one. That gives 4,000,
        // 2,000, 2,000, 1,000 and 1,000 calls. The short wait at the end lets late events arrive,
        // so that surplus ones would be counted too.
        Json result = run_json(window, R"JS(
            const api = window.__OVREL_SHELL__;
            let events = 0;
            await api.event.listen('ovrel://update-progress', () => { events++; });
            await api.core.invoke('ovrel_update_begin', { filename: 'many.deb', total: 12000 });
            const kinds = [
              ['ovrel_update_chunk', { data: 'QUJD' }],
              ['ovrel_window_ctl', { op: 'frobnicate' }],
              ['tts_available', {}],
              ['no_such_command', {}],
              ['plugin:window|set_title', { title: 'x' }],
            ];
            const plan = [];
            for (let i = 0; i < 10000; i++) plan.push(i % 10 < 4 ? 0 : i % 10 < 6 ? 1 : i % 10 < 8 ? 2 : i % 10 < 9 ? 3 : 4);
            const answers = await Promise.all(plan.map(k => api.core.invoke(kinds[k][0], kinds[k][1])
              .then(v => [k, 'ok', v], e => [k, 'err', String(e)])));
            const tally = {};
            const received = [];
            for (const [k, how, v] of answers) {
              const key = k + ':' + how + ':' + (k === 0 ? '' : JSON.stringify(v));
              tally[key] = (tally[key] || 0) + 1;
              if (k === 0 && how === 'ok') received.push(v);
            }
            received.sort((a, b) => a - b);
            let distinct = true;
            for (let i = 0; i < received.length; i++) distinct = distinct && received[i] === 3 * (i + 1);
            await new Promise(r => setTimeout(r, 200));
            return { tally, chunks: received.length, distinct, events, answered: answers.length };)JS",
            120s);
        EXPECT_EQ(result["answered"], 10000);
        EXPECT_EQ(result["chunks"], 4000);
        // Each chunk `QUJD` decodes to 3 bytes and is answered with the total so far. Sorted, the
        // 4,000 totals must therefore be 3, 6, 9 and so on up to 12,000. A repeated or skipped
        // total means that two calls worked on the same state.
        EXPECT_EQ(result["distinct"], true) << "a chunk ran twice, or two appends interleaved";
        EXPECT_EQ(result["events"], 4000) << "one progress event per chunk";
        // The keys have the form kind, outcome, value. For chunks the value is left out, since it
        // differs from call to call and would give 4,000 separate keys.
        Json tally = result["tally"];
        EXPECT_EQ(tally["0:ok:"], 4000);
        EXPECT_EQ(tally["1:err:\"ovrel_window_ctl: unknown op\""], 2000);
        EXPECT_EQ(tally["2:ok:true"], 2000);
        EXPECT_EQ(tally["3:err:\"Command no_such_command not found\""], 1000);
        EXPECT_EQ(tally["4:err:\"Command plugin:window|set_title not allowed for window `main` on origin "
                        "https://app.ovrel.io\""],
            1000);
        // Exactly five keys means that no kind had a second sort of answer. A single swapped or
        // failed call would add a sixth, even if the counts above were nearly right.
        EXPECT_EQ(tally.size(), 5u) << tally.dump();

        // Collects the calls started at the beginning through the promise kept in the page. They
        // were in flight during the main window's batch, which is the point of starting them first
        // and reading them last.
        Json foreign_answers = run_json(foreign, "return await window.batch;");
        ASSERT_EQ(foreign_answers.size(), 2000u);
        // Odd positions asked for a chunk and even ones for the query, so the name in the refusal
        // shows whether the answer went back to the right call.
        for (size_t i = 0; i < foreign_answers.size(); ++i) {
            std::string name = i % 2 ? "ovrel_update_chunk" : "tts_available";
            ASSERT_EQ(foreign_answers[i],
                "Command " + name + " not allowed for window `ovrel-game` on origin https://app.ovrel.io");
        }
        auto path = dir / "tmp" / "ovrel-update" / "many.deb";
        // 4,000 chunks of 3 bytes. The file and the counter in the slot are checked separately,
        // because a refused chunk from the other window could have been written to one without the
        // other.
        EXPECT_EQ(fs::file_size(path), 12000u);
        {
            std::lock_guard lock(slot->mutex);
            ASSERT_TRUE(slot->download);
            EXPECT_EQ(slot->download->received, 12000u);
        }
        engine->close(window);
        engine->close(foreign);
        expect_still_running();
        save_figures("hostile_page-concurrent",
            { { "part", "hostile page" }, { "test", "10,000 calls in flight, 2,000 more from a foreign window" },
                { "cases", 12000 }, { "faults", 4000 }, { "executions", 12000 }, { "admitted_wrongly", 0 },
                { "lost", 0 } });
    }

    // Sends the same 64 MiB text as an accepted argument, to an unknown command, as text to speak,
    // as raw bytes, and from a refused window. Besides the answers it checks that the web
    // processes survive, since running out of memory would end one.
    TEST_F(HostilePage, SixtyFourMebibyteArgumentsAreAnswered)
    {
        int terminated = 0;
        auto window = engine->open("main", panel_page, blank_html);
        auto foreign = engine->open("ovrel-game", panel_page, blank_html);
        // Both windows are watched, because each may have a web process of its own and the refused
        // window also builds the large text.
        for (auto* w : { &window, &foreign })
            (void)w->with_webview([&](WebKitWebView* view) {
                // The unary plus turns the lambda into a plain function pointer, which the GLib
                // cast needs. Such a lambda can capture nothing, so the counter is passed in
                // through the data pointer.
                g_signal_connect(view, "web-process-terminated",
                    G_CALLBACK(+[](WebKitWebView*, int, gpointer data) { ++*static_cast<int*>(data); }), &terminated);
            });
        // 64 MiB of base64 decode to 48 MiB.
        const std::string data = "window.big = 'QUJD'.repeat(16 << 20);";
        // The calls are awaited one after another, so at most one large argument is on its way at
        // a time and the order of the results is fixed. Values and errors are cut short in the
        // page, so an error that repeated its argument could not send 64 MiB back.
        Json result = run_json(window, data + R"JS(
            const api = window.__OVREL_SHELL__.core;
            const settle = (p) => p.then(v => 'ok:' + JSON.stringify(v).slice(0, 80), e => 'err:' + String(e).slice(0, 160));
            const out = [];
            out.push(await settle(api.invoke('ovrel_update_begin', { filename: 'big.AppImage', total: 48 << 20 })));
            out.push(await settle(api.invoke('ovrel_update_chunk', { data: window.big })));
            out.push(await settle(api.invoke('no_such_command', { data: window.big })));
            out.push(await settle(api.invoke('tts_speak', { text: window.big })));
            out.push(await settle(api.invoke('ovrel_update_chunk', new TextEncoder().encode(window.big))));
            out.push(await settle(api.invoke('ovrel_update_install', {})));
            return out;)JS",
            180s);
        std::string path = (dir / "tmp" / "ovrel-update" / "big.AppImage").string();
        ASSERT_EQ(result.size(), 6u) << result.dump();
        EXPECT_EQ(result[0], "ok:" + js(path));
        // 16,777,216 groups of four characters decode to 3 bytes each, which is 50,331,648 bytes
        // or 48 MiB. That equals the total announced when the download began.
        EXPECT_EQ(result[1], "ok:50331648");
        EXPECT_EQ(result[2], "err:Command no_such_command not found");
        EXPECT_EQ(result[3], "ok:null") << "the text is cut to what the speech engine is given";
        EXPECT_EQ(result[4],
            "err:invalid args `data` for command `ovrel_update_chunk`: command ovrel_update_chunk expected "
            "a value for key data but the IPC call used a bytes payload");
        // The size agrees with the announced total, so the install gets beyond the size check and
        // stops at verification. Only the start of the text is compared, as the rest may depend on
        // the system.
        EXPECT_TRUE(result[5].get<std::string>().starts_with("err:installer failed verification")) << result[5];
        // The failed install has to leave the file as it was. The raw bytes sent before it carried
        // the same text and must not have been appended either, which would have made the file
        // larger.
        EXPECT_EQ(fs::file_size(path), 48u << 20);

        // The same from a window the capability does not name: refused, nothing written.
        Json refused = run_json(foreign, data + R"JS(
            try { await window.__OVREL_SHELL__.core.invoke('ovrel_update_chunk', { data: window.big }); return 'answered'; }
            catch (e) { return String(e); })JS",
            120s);
        EXPECT_EQ(
            refused, "Command ovrel_update_chunk not allowed for window `ovrel-game` on origin https://app.ovrel.io");
        // The download is still open in the slot, so a chunk let through from this window would
        // have had a file to grow.
        EXPECT_EQ(fs::file_size(path), 48u << 20);
        // Read before the windows are closed, so that a web process ending as part of a normal
        // close cannot be counted.
        EXPECT_EQ(terminated, 0) << "a web process ended";
        engine->close(window);
        engine->close(foreign);
        expect_still_running();
        save_figures("hostile_page-large",
            { { "part", "hostile page" }, { "test", "64 MiB arguments" }, { "cases", 7 }, { "faults", 7 },
                { "executions", 7 }, { "bytes_in", 7 * (64 << 20) }, { "admitted_wrongly", 0 }, { "lost", 0 } });
    }

} // namespace
} // namespace reliability
