// The page-script block in a real engine: the desktop bridge answering the speech
// messages of a page through the shell's speech commands, and the scope guard
// sending a window that strays onto the launcher back to its start address.

#include <filesystem>
#include <fstream>

#include <webkit2/webkit2.h>

#include "app/app.h"
#include "tests/support/engine.h"

namespace ovrel::app {
namespace {

    namespace fs = std::filesystem;
    using test::Engine;

    const std::string origin = "https://app.ovrel.io";
    const std::string panel_page = origin + "/app/packaging";

    std::string js_string(std::string_view text) { return Json(std::string(text)).dump(); }

    // A page-script body with `const name = "text";` in front of it for each named text.
    std::string with_texts(std::initializer_list<std::pair<const char*, std::string_view>> texts, std::string_view body)
    {
        std::string out;
        for (auto& [name, text] : texts)
            out += "const " + std::string(name) + " = " + js_string(text) + ";\n";
        return out + std::string(body);
    }

    std::string read_text(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    TEST(PageScripts, BlockIsTheBridgeTwoLineFeedsAndTheGuard)
    {
        fs::path scripts = fs::path(__FILE__).parent_path().parent_path().parent_path() / "src" / "app" / "scripts";
        std::string bridge = read_text(scripts / "desktop_bridge.js");
        std::string guard = read_text(scripts / "scope_guard.js");
        ASSERT_TRUE(bridge.ends_with("})();\n"));
        ASSERT_TRUE(guard.ends_with("})();\n"));
        EXPECT_EQ(page_scripts, bridge.substr(0, bridge.size() - 1) + "\n\n" + guard.substr(0, guard.size() - 1));
        // The block is also written into frames' documents by the tests below.
        EXPECT_EQ(page_scripts.find("</"), std::string_view::npos);
    }

    // ---------------------------------------------------------------------------
    // Desktop bridge

    // Stands in for the shell's speech commands: records what the bridge sends and
    // answers tts_available as the case needs. Calls made with `barrier` in their
    // arguments come from the test page itself and are answered at once, unrecorded:
    // answers come back in order, so once a barrier's answer is in, so is every
    // earlier one.
    struct SpeechRecorder {
        enum class Probe { Yes, No, Reject, Hold };
        Probe probe = Probe::Yes;
        bool reject_commands = false;
        std::vector<std::pair<std::string, Json>> calls;
        std::vector<fw::Responder> held;

        void install()
        {
            Engine::get().handler = [this](fw::Invoke& call) { return handle(call); };
        }

        bool handle(fw::Invoke& call)
        {
            if (!call.command.starts_with("tts_"))
                return false;
            Json args = call.json() ? *call.json() : Json("(bytes)");
            if (args.is_object() && args.contains("barrier")) {
                call.responder.respond(Json(nullptr));
                return true;
            }
            calls.emplace_back(call.command, args);
            if (call.command != "tts_available") {
                call.responder.respond(reject_commands ? CommandAnswer(tl::unexpected(std::string("refused")))
                                                       : CommandAnswer(Json(nullptr)));
                return true;
            }
            switch (probe) {
            case Probe::Yes:
                call.responder.respond(Json(true));
                break;
            case Probe::No:
                call.responder.respond(Json(false));
                break;
            case Probe::Reject:
                call.responder.respond(tl::unexpected(std::string("no speech here")));
                break;
            case Probe::Hold:
                held.push_back(call.responder);
                break;
            }
            return true;
        }

        std::vector<std::string> names() const
        {
            std::vector<std::string> out;
            for (auto& [name, args] : calls)
                out.push_back(name + " " + json_compact(args));
            return out;
        }
    };

    // The test page: counts the pongs that reach it, and gives `settle()`, which returns
    // once every speech answer sent so far is in and every message posted because of it
    // has been delivered.
    const std::string bridge_page = R"(<!doctype html><body><script>
window.pongs = [];
addEventListener('message', function (e) {
    if (e.data && e.data.type === 'ovrel.tts.pong')
        pongs.push(e.origin);
});
var ticks = 0;
window.tick = function (target) {
    target = target || window;
    return new Promise(function (resolve) {
        var key = 'tick:' + (++ticks);
        target.addEventListener('message', function seen(e) {
            if (e.data === key) {
                target.removeEventListener('message', seen);
                resolve();
            }
        });
        target.postMessage(key, '*');
    });
};
window.settle = async function () {
    // Messages posted before this one have been handled, and their calls sent, once it arrives.
    await tick();
    try { await window.__OVREL_SHELL__.core.invoke('tts_available', { barrier: true }); } catch (e) {}
    await tick();
    await tick();
};
window.send = function (message) { postMessage(message, '*'); };
window.sameOriginFrame = function () {
    var frame = document.createElement('iframe');
    document.body.appendChild(frame);
    return frame;
};
</script></body>)";

    class Bridge : public ::testing::Test {
    protected:
        void SetUp() override
        {
            if (!std::getenv("DISPLAY"))
                GTEST_SKIP() << "no X display: run the tests through scripts/with-test-session";
            recorder.install();
            window.emplace(engine.open("main", panel_page, bridge_page, { main_init_script(PANEL_URL, "fa") }));
        }
        void TearDown() override
        {
            if (window)
                engine.close(*window);
            engine.handler = nullptr;
        }
        std::string run(const std::string& body) { return engine.run(*window, body); }
        // A new document in the same window: a new bridge with a new probe.
        void reload() { engine.load(*window, panel_page, bridge_page); }

        Engine& engine = Engine::get();
        SpeechRecorder recorder;
        std::optional<fw::Window> window;
    };

    TEST_F(Bridge, PingFromTheOwnOriginIsAnsweredAndStopFollowsTheProbe)
    {
        // A stop before anything else calls nothing; the ping probes once and is answered once.
        EXPECT_EQ(
            run("send({ type: 'ovrel.tts.stop' }); send({ type: 'ovrel.tts.ping' }); await settle(); return pongs;"),
            R"(["https://app.ovrel.io"])");
        EXPECT_EQ(recorder.names(), (std::vector<std::string> { "tts_available {}" }));

        EXPECT_EQ(run("send({ type: 'ovrel.tts.stop' }); send({ type: 'ovrel.tts.ping' }); await settle(); return "
                      "pongs.length;"),
            "2");
        EXPECT_EQ(recorder.names(), (std::vector<std::string> { "tts_available {}", "tts_stop {}" }));

        // A frame that posts to its parent gets its pong back in its own window.
        EXPECT_EQ(run(R"(
        var frame = document.createElement('iframe');
        var got = new Promise(function (resolve) {
            addEventListener('message', function (e) { if (e.data && e.data.framePong) resolve(e.data.framePong); });
        });
        frame.srcdoc = '<script>addEventListener("message", function (e) {'
            + ' if (e.data && e.data.type === "ovrel.tts.pong") parent.postMessage({ framePong: e.origin }, "*"); });'
            + ' parent.postMessage({ type: "ovrel.tts.ping" }, "*");<' + '/script>';
        document.body.appendChild(frame);
        var from = await got;
        await settle();
        return [from, pongs.length];)"),
            R"(["https://app.ovrel.io",2])");

        // The bridge publishes its two globals and nothing else; the guard its own two.
        EXPECT_EQ(run(R"(
        var privateNames = ['invoke', 'probeNativeTts', 'isTrustedOrigin', 'nativeTtsProbed', 'nativeTtsAvailable',
            'MAX_TEXT', 'ECOSYSTEM_DOMAIN', 'onMessage', 'speak', 'ping', 'scopeTarget', 'isLauncherEntry',
            'KEEP_PARAMS', 'BOUNCE_KEY', 'toCount'];
        return [window.__OVREL_DESKTOP_BRIDGE_INSTALLED__, window.__OVREL_DESKTOP__, window.__OV_SCOPE_GUARD__,
            typeof window.__ovScopeTarget, privateNames.filter(function (n) { return n in window; })];)"),
            R"([true,true,true,"function",[]])");
        EXPECT_EQ(recorder.calls.size(), 2u);
    }

    TEST_F(Bridge, SilentWhenTheShellCannotSpeak)
    {
        for (auto probe : { SpeechRecorder::Probe::No, SpeechRecorder::Probe::Reject }) {
            recorder.probe = probe;
            recorder.calls.clear();
            reload();
            EXPECT_EQ(run(R"(
            send({ type: 'ovrel.tts.ping' });
            await settle();
            send({ type: 'ovrel.tts.speak', text: 'hello' });
            send({ type: 'ovrel.tts.stop' });
            send({ type: 'ovrel.tts.ping' });
            await settle();
            return pongs;)"),
                "[]");
            EXPECT_EQ(recorder.names(), (std::vector<std::string> { "tts_available {}" })) << int(probe);
        }
    }

    // Documents without the page API, or with one that fails: frames have no page API of
    // their own, so each case installs its own stand-in there before the block.
    TEST_F(Bridge, MissingOrFailingPageApiCountsAsNoSpeech)
    {
        struct Case {
            const char* api; // JavaScript expression, or nullptr for none at all
            int pongs;
        } cases[] = {
            { nullptr, 0 },
            { "({})", 0 },
            { "({ core: {} })", 0 },
            { "({ core: { invoke: 5 } })", 0 },
            { "({ core: { invoke: function () { throw new Error('at once'); } } })", 0 },
            { "({ core: { invoke: function () { return true; } } })", 0 },
            { "({ core: { invoke: function () { return { then: 1 }; } } })", 0 },
            { "({ core: { invoke: function () { return Promise.reject('later'); } } })", 0 },
            { "({ core: { invoke: function () { return Promise.resolve(0); } } })", 0 },
            // A working stand-in answers at once, so both pings are answered: the frame would see pongs.
            { "({ core: { invoke: function (c) { return Promise.resolve(c === 'tts_available' ? 'yes' : null); } } })",
                2 },
        };
        const char* body = R"(
        var frame = sameOriginFrame();
        var w = frame.contentWindow;
        if (typeof w.__OVREL_SHELL__ !== 'undefined')
            return 'the frame has a page API of its own';
        if (api)
            w.eval('window.__OVREL_SHELL__ = ' + api);
        w.eval(block);
        w.eval(`window.pongs = 0;
            addEventListener('message', function (e) { if (e.data && e.data.type === 'ovrel.tts.pong') pongs++; });
            postMessage({ type: 'ovrel.tts.ping' }, '*');
            postMessage({ type: 'ovrel.tts.ping' }, '*');`);
        for (var i = 0; i < 4; i++)
            await tick(w);
        frame.remove();
        return w.pongs;)";
        for (auto& c : cases) {
            EXPECT_EQ(run(with_texts({ { "api", c.api ? c.api : "" }, { "block", page_scripts } }, body)),
                std::to_string(c.pongs))
                << (c.api ? c.api : "(no page API)");
        }
        EXPECT_TRUE(recorder.calls.empty());
    }

    TEST_F(Bridge, OnlyTrustedOriginsAreHeard)
    {
        // Answered once for real, so that the probe's answer is in for the cases below.
        ASSERT_EQ(run("send({ type: 'ovrel.tts.ping' }); await settle(); return pongs.length;"), "1");

        // Messages from other origins, made with the origin they would carry: the pong goes
        // to a recording stand-in of the sender's window, so its target origin can be read.
        struct Case {
            const char* origin;
            bool trusted;
        } cases[] = {
            { "https://app.ovrel.io", true },
            { "https://ovrel.io", true },
            { "https://www.ovrel.io", true },
            { "https://a.b.ovrel.io:8443", true },
            { "http://x.ovrel.io", true },
            { "http://localhost:3000", true },
            { "https://localhost", true },
            { "http://127.0.0.1:8080", true },
            { "ws://127.0.0.1", true },
            { "https://evilovrel.io", false },
            { "https://ovrel.io.example.com", false },
            { "https://example.com", false },
            { "https://127.0.0.2", false },
            { "http://[::1]:3000", false },
            { "https://localhost.example", false },
            { "null", false },
            { "", false },
        };
        const char* body = R"(
        var frame = sameOriginFrame();
        var sent = [];
        frame.contentWindow.postMessage = function (message, target) { sent.push([message, target]); };
        dispatchEvent(new MessageEvent('message',
            { data: { type: 'ovrel.tts.ping' }, origin: origin, source: frame.contentWindow }));
        dispatchEvent(new MessageEvent('message', { data: { type: 'ovrel.tts.speak', text: 'hi' }, origin: origin }));
        await settle();
        frame.remove();
        return sent;)";
        for (auto& c : cases) {
            recorder.calls.clear();
            std::string expected = c.trusted ? "[[{\"type\":\"ovrel.tts.pong\"}," + js_string(c.origin) + "]]" : "[]";
            EXPECT_EQ(run(with_texts({ { "origin", c.origin } }, body)), expected) << c.origin;
            EXPECT_EQ(recorder.calls.size(), c.trusted ? 1u : 0u) << c.origin;
        }

        // Without a source the pong goes to the page's own window.
        EXPECT_EQ(run("dispatchEvent(new MessageEvent('message', { data: { type: 'ovrel.tts.ping' }, origin: "
                      "location.origin })); await settle(); return pongs.length;"),
            "2");

        // Messages that are not speech requests of the protocol, or a pong (counted by the
        // page as the one it posts itself, and answered by nobody).
        recorder.calls.clear();
        EXPECT_EQ(run(R"(
        [null, 0, 'ovrel.tts.ping', {}, { type: 5 }, { type: 'ovrel.tts.pong' }, { type: 'ovrel.tts.unknown' },
         { type: 'OVREL.TTS.PING' }, { type: ' ovrel.tts.ping' }, { type: new String('ovrel.tts.ping') },
         [{ type: 'ovrel.tts.ping' }], { type: 'ovrel.tts.speak ', text: 'x' }].forEach(send);
        await settle();
        return pongs.length;)"),
            "3");
        EXPECT_TRUE(recorder.calls.empty());
    }

    // Real messages from frames whose origin is "null": ignored by a page with an origin
    // of its own, answered with the wildcard target by a bridge that is itself in such a
    // document (posting to "null" would throw).
    TEST_F(Bridge, NullOriginPingsAndTheWildcardTarget)
    {
        const char* body = R"(
        var pongsOf = {};
        addEventListener('message', function (e) {
            if (e.data && e.data.reportFrom)
                pongsOf[e.data.reportFrom] = e.data.pongs;
        });
        function tag(text) { return '<scr' + 'ipt>' + text + '</scr' + 'ipt>'; }
        // Each frame counts its pongs and reports them when asked.
        var counting = tag(`window.pongs = 0;
            addEventListener('message', function (e) {
                if (e.data && e.data.type === 'ovrel.tts.pong') pongs++;
                if (e.data === 'report') parent.postMessage({ reportFrom: name, pongs: pongs }, '*');
            });`);
        function sandboxed(name, html) {
            var frame = document.createElement('iframe');
            frame.name = name;
            frame.setAttribute('sandbox', 'allow-scripts');
            frame.srcdoc = counting + html;
            var loaded = new Promise(function (r) { frame.onload = r; });
            document.body.appendChild(frame);
            return loaded.then(function () { return frame; });
        }
        // A sandboxed page that pings the top-level bridge.
        var asker = await sandboxed('asker', tag(`parent.postMessage({ type: 'ovrel.tts.ping' }, '*');`));
        // A sandboxed document with a page API stand-in and the block, pinging itself.
        var own = await sandboxed('own',
            tag('window.__OVREL_SHELL__ = { core: { invoke: function () { return Promise.resolve(true); } } };')
            + tag(block) + tag(`postMessage({ type: 'ovrel.tts.ping' }, '*');`));
        await settle();
        asker.contentWindow.postMessage('report', '*');
        own.contentWindow.postMessage('report', '*');
        for (var i = 0; i < 20 && Object.keys(pongsOf).length < 2; i++)
            await tick();
        return [pongsOf.asker, pongsOf.own, pongs.length];)";
        EXPECT_EQ(run(with_texts({ { "block", page_scripts } }, body)), "[0,1,0]");
        EXPECT_TRUE(recorder.calls.empty());
    }

    TEST_F(Bridge, ProbeRunsOnceAndIsNotAwaitedBySecondMessages)
    {
        recorder.probe = SpeechRecorder::Probe::Hold;
        EXPECT_EQ(run(R"(
        send({ type: 'ovrel.tts.ping' });
        send({ type: 'ovrel.tts.ping' });
        send({ type: 'ovrel.tts.speak', text: 'while asking' });
        send({ type: 'ovrel.tts.stop' });
        await settle();
        return pongs.length;)"),
            "0");
        ASSERT_EQ(recorder.held.size(), 1u);
        recorder.held[0].respond(Json(true));
        // Only the first ping is answered; the speak message handled meanwhile was dropped.
        EXPECT_EQ(run("await settle(); return pongs.length;"), "1");
        EXPECT_EQ(run("send({ type: 'ovrel.tts.speak', text: 'now' }); send({ type: 'ovrel.tts.ping' });"
                      "await settle(); return pongs.length;"),
            "2");
        EXPECT_EQ(recorder.names(),
            (std::vector<std::string> { "tts_available {}", R"(tts_speak {"lang":"fa-IR","rate":1,"text":"now"})" }));

        // A new document asks again.
        recorder.probe = SpeechRecorder::Probe::Yes;
        reload();
        EXPECT_EQ(run("send({ type: 'ovrel.tts.ping' }); await settle(); return pongs.length;"), "1");
        EXPECT_EQ(recorder.calls.size(), 3u);
    }

    TEST_F(Bridge, SpeakMessagesBecomeSpeakCommands)
    {
        // Blank texts come first: they must not even start the probe.
        EXPECT_EQ(run(R"(
        send({ type: 'ovrel.tts.speak', text: '   ' });
        send({ type: 'ovrel.tts.speak', text: ' \n\t\u00a0\u2028\ufeff ' });
        send({ type: 'ovrel.tts.speak' });
        send({ type: 'ovrel.tts.speak', text: 42 });
        await settle();
        return pongs.length;)"),
            "0");
        EXPECT_TRUE(recorder.calls.empty());
        // Probe first: a speak message handled while the probe is outstanding is dropped.
        ASSERT_EQ(run("send({ type: 'ovrel.tts.ping' }); await settle(); return pongs.length;"), "1");

        struct Case {
            std::string message; // the fields after the type, as JavaScript
            Json args; // what tts_speak gets; null for no call
        } cases[] = {
            { "text: 'a'.repeat(500)", { { "text", std::string(400, 'a') }, { "lang", "fa-IR" }, { "rate", 1 } } },
            { "text: '   ' + 'b'.repeat(500)",
                { { "text", std::string(397, 'b') }, { "lang", "fa-IR" }, { "rate", 1 } } },
            { "text: 'x'.repeat(398) + '   y'",
                { { "text", std::string(398, 'x') }, { "lang", "fa-IR" }, { "rate", 1 } } },
            { "text: '\\n\\t hello \\u00a0'", { { "text", "hello" }, { "lang", "fa-IR" }, { "rate", 1 } } },
            // A surrogate pair is not cut in two: its lone half would not travel to the shell.
            { "text: 'a'.repeat(399) + '\\ud83d\\ude00z'",
                { { "text", std::string(399, 'a') }, { "lang", "fa-IR" }, { "rate", 1 } } },
            { "text: 'a'.repeat(398) + '\\ud83d\\ude00z'",
                { { "text", std::string(398, 'a') + "\U0001F600" }, { "lang", "fa-IR" }, { "rate", 1 } } },
            { "text: 'hi', lang: ''", { { "text", "hi" }, { "lang", "" }, { "rate", 1 } } },
            { "text: 'hi', lang: 'de-DE'", { { "text", "hi" }, { "lang", "de-DE" }, { "rate", 1 } } },
            { "text: 'hi', lang: 7", { { "text", "hi" }, { "lang", "fa-IR" }, { "rate", 1 } } },
            { "text: 'hi', lang: null", { { "text", "hi" }, { "lang", "fa-IR" }, { "rate", 1 } } },
            { "text: 'hi', rate: 2", { { "text", "hi" }, { "lang", "fa-IR" }, { "rate", 2 } } },
            { "text: 'hi', rate: 0.5", { { "text", "hi" }, { "lang", "fa-IR" }, { "rate", 0.5 } } },
            { "text: 'hi', rate: 1e-7", { { "text", "hi" }, { "lang", "fa-IR" }, { "rate", 1e-7 } } },
            { "text: 'hi', rate: 2.5", { { "text", "hi" }, { "lang", "fa-IR" }, { "rate", 1 } } },
            { "text: 'hi', rate: 0", { { "text", "hi" }, { "lang", "fa-IR" }, { "rate", 1 } } },
            { "text: 'hi', rate: -1", { { "text", "hi" }, { "lang", "fa-IR" }, { "rate", 1 } } },
            { "text: 'hi', rate: '1.5'", { { "text", "hi" }, { "lang", "fa-IR" }, { "rate", 1 } } },
            { "text: 'hi', rate: NaN", { { "text", "hi" }, { "lang", "fa-IR" }, { "rate", 1 } } },
            { "text: 'hi', rate: Infinity", { { "text", "hi" }, { "lang", "fa-IR" }, { "rate", 1 } } },
        };
        std::string body;
        for (auto& c : cases)
            body += "send({ type: 'ovrel.tts.speak', " + c.message + " });";
        EXPECT_EQ(run(body + "await settle(); return pongs.length;"), "1");
        ASSERT_EQ(recorder.calls.size(), std::size(cases) + 1);
        EXPECT_EQ(recorder.names()[0], "tts_available {}");
        for (size_t i = 0; i < std::size(cases); ++i) {
            EXPECT_EQ(recorder.calls[i + 1].first, "tts_speak");
            EXPECT_EQ(recorder.calls[i + 1].second, cases[i].args) << cases[i].message;
        }
    }

    TEST_F(Bridge, FailingCommandsStayUnnoticedByThePage)
    {
        recorder.reject_commands = true;
        // One rejection of the page's own is there to show that the page would see one.
        EXPECT_EQ(run(R"(
        var unhandled = 0;
        addEventListener('unhandledrejection', function () { unhandled++; });
        var errors = 0;
        addEventListener('error', function () { errors++; });
        send({ type: 'ovrel.tts.ping' });
        await settle();
        send({ type: 'ovrel.tts.speak', text: 'refused' });
        send({ type: 'ovrel.tts.stop' });
        send({ type: 'ovrel.tts.speak', text: 'refused again' });
        await settle();
        Promise.reject('the page itself');
        await new Promise(function (r) { setTimeout(r, 50); });
        await settle();
        return [unhandled, errors, pongs.length];)"),
            "[1,0,1]");
        EXPECT_EQ(recorder.names().size(), 4u);
    }

    // The whole road: the bridge, the page API, the shell's dispatcher and its speech
    // commands, down to the speech client's argument vector.
    TEST_F(Bridge, SpeakReachesTheSpeechClientThroughTheDispatcher)
    {
        g_autofree char* made = g_dir_make_tmp("ovrel-bridge-speech-XXXXXX", nullptr);
        ASSERT_NE(made, nullptr);
        fs::path dir = made;
        fs::path fixtures = fs::path(__FILE__).parent_path() / "fixtures" / "speech";
        fs::create_directory(dir / "bin");
        for (const char* name : { "which", "spd-say" })
            fs::copy_file(fixtures / name, dir / "bin" / name);
        std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (dir / "bin").c_str(), 1);
        setenv("OVREL_SPEECH_LOG", (dir / "log").c_str(), 1);
        engine.handler = invoke_handler;

        EXPECT_EQ(run("send({ type: 'ovrel.tts.ping' }); await settle();"
                      "send({ type: 'ovrel.tts.speak', text: '-salam \\u0633\\u0644\\u0627\\u0645', rate: 2 });"
                      "await settle(); return pongs.length;"),
            "1");
        auto records = [&] { return read_text(dir / "log"); };
        const std::string us = "\037", rs = "\036";
        std::string speaking = "spd-say" + us + "-r" + us + "100" + us + "-l" + us + "fa" + us + "--" + us
            + "-salam \u0633\u0644\u0627\u0645" + rs;
        EXPECT_TRUE(engine.spin_until([&] { return records().find(speaking) != std::string::npos; })) << records();
        EXPECT_EQ(run("send({ type: 'ovrel.tts.stop' }); await settle(); return true;"), "true");
        std::string cancel = "spd-say" + us + "-C" + rs, which = "which" + us + "spd-say" + rs;
        // Probe, speak (probe, cancel, speak), stop (probe, cancel).
        std::string log = records();
        EXPECT_EQ(log.starts_with(which + which + cancel), true) << log;
        EXPECT_TRUE(log.ends_with(which + cancel)) << log;
        EXPECT_EQ(log.size(), 3 * which.size() + 2 * cancel.size() + speaking.size());

        setenv("PATH", old_path.c_str(), 1);
        unsetenv("OVREL_SPEECH_LOG");
        fs::remove_all(dir);
    }

    // ---------------------------------------------------------------------------
    // Scope guard

    TEST(ScopeTarget, DecidesFromItsThreeArguments)
    {
        OVREL_REQUIRE_DISPLAY();
        auto& engine = Engine::get();
        auto window
            = engine.open("guard", panel_page, "<!doctype html><p>panel</p>", { main_init_script(PANEL_URL, "fa") });
        const std::string start = "https://app.ovrel.io/app/packaging?standalone=1&sv=1";
        struct Case {
            std::string start, here, referrer, target;
        } cases[] = {
            // Launcher entry pages, exact and case-sensitive.
            { start, origin + "/", "", start },
            { start, origin, "", start },
            { start, origin + "/index.html", "", start },
            { start, origin + "/index.htm", "", start },
            { start, origin + "/home", "", start },
            { start, origin + "/?utm=1#top", "", start },
            { start, origin + "/Index.html", "", "" },
            { start, origin + "/HOME", "", "" },
            { start, origin + "/home/", "", "" },
            { start, origin + "/welcome.html", "", "" },
            // Sign-in and hand-off addresses find their way back by themselves (query only).
            { start, origin + "/?next=/app/packaging", "", "" },
            { start, origin + "/?ticket", "", "" },
            { start, origin + "/?a=1&ovrel_sso=", "", "" },
            { start, origin + "/?login&x", "", "" },
            { start, origin + "/?auth=1", "", "" },
            { start, origin + "/?x=1&redirect", "", "" },
            { start, origin + "/home?share=", "", "" },
            { start, origin + "/?signin=0", "", "" },
            { start, origin + "/#next=1", "", start },
            { start, origin + "/?nexts=1", "", start },
            // The own panel, and what only looks like it.
            { start, origin + "/app/packaging", "", "" },
            { start, origin + "/app/packaging/", "", "" },
            { start, origin + "/app/packaging/settings", origin + "/", "" },
            { start, origin + "/app/packaging-beta", "", "" },
            { start, origin + "/app/packaging-beta", origin + "/", start },
            // Reached from a launcher entry page, or from a panel page.
            { start, origin + "/app/other/", origin + "/", start },
            { start, origin + "/app/other/", origin + "/home?x=1", start },
            { start, origin + "/app/other/", origin + "/app/other/list", "" },
            { start, origin + "/app/other/", "https://www.ovrel.io/", "" },
            { start, origin + "/app/other/", "not a url", "" },
            { start, origin + "/api/x", "", "" },
            { start, origin + "/auth", "", "" },
            // Other origins are not the guard's to judge.
            { start, "https://www.ovrel.io/", "", "" },
            { start, "https://app.ovrel.io:8443/", "", "" },
            { start, "http://app.ovrel.io/", "", "" },
            { "https://app.ovrel.io:8443/app/packaging", "https://app.ovrel.io:8443/", "",
                "https://app.ovrel.io:8443/app/packaging" },
            // Starts that are not panel pages, or the browser panel.
            { "https://app.ovrel.io/app/browser", origin + "/", "", "" },
            { "https://app.ovrel.io/app/browser/tab?u=1", origin + "/", "", "" },
            { "https://app.ovrel.io/app/browsers", origin + "/", "", "https://app.ovrel.io/app/browsers" },
            { "https://app.ovrel.io/app/", origin + "/", "", "" },
            { "https://app.ovrel.io/app//x", origin + "/", "", "" },
            { "https://app.ovrel.io/apps/packaging", origin + "/", "", "" },
            { "https://app.ovrel.io/", origin + "/", "", "" },
            // What the URL API makes of the start address is what comes back.
            { "HTTPS://APP.OVREL.IO/app/packaging?q=a b", origin + "/", "",
                "https://app.ovrel.io/app/packaging?q=a%20b" },
            // Unparsable addresses and opaque origins.
            { "not a url", origin + "/", "", "" },
            { start, "", "", "" },
            { "ovtest:/app/packaging", "ovtest:/", "", "" },
            { "data:text/html,x", "data:text/html,y", "", "" },
        };
        Json table = Json::array();
        for (auto& c : cases)
            table.push_back({ c.start, c.here, c.referrer });
        std::string answers = engine.run(window,
            with_texts({ { "table", table.dump() } },
                "return JSON.parse(table).map(function (c) { return window.__ovScopeTarget(c[0], c[1], c[2]); });"));
        auto parsed = json_parse(answers);
        ASSERT_TRUE(parsed && parsed->is_array() && parsed->size() == std::size(cases)) << answers;
        for (size_t i = 0; i < std::size(cases); ++i)
            EXPECT_EQ((*parsed)[i], cases[i].target)
                << cases[i].start << " | " << cases[i].here << " | " << cases[i].referrer;
        // It has no side effects.
        EXPECT_EQ(engine.run(window, "return [location.href, sessionStorage.length];"),
            R"(["https://app.ovrel.io/app/packaging",0])");
        engine.close(window);
    }

    // Records the navigations that the page starts and refuses them: the window stays on
    // the document the test loaded, and the test loads the next one itself.
    class Navigations {
    public:
        explicit Navigations(fw::Window& window)
        {
            (void)window.with_webview([&](WebKitWebView* view) {
                m_view = view;
                m_id = g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide), this);
            });
        }
        ~Navigations()
        {
            if (m_view)
                g_signal_handler_disconnect(m_view, m_id);
        }
        std::vector<std::string> take()
        {
            auto out = std::move(m_targets);
            m_targets.clear();
            return out;
        }

    private:
        static gboolean on_decide(
            WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
        {
            if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
                return FALSE;
            auto* action
                = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            // Empty frames go ahead; anything else the page asks for is recorded and refused.
            if (uri == "about:blank" || uri == "about:srcdoc")
                return FALSE;
            static_cast<Navigations*>(data)->m_targets.push_back(uri);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }

        WebKitWebView* m_view = nullptr;
        gulong m_id = 0;
        std::vector<std::string> m_targets;
    };

    class Guard : public ::testing::Test {
    protected:
        void SetUp() override
        {
            if (!std::getenv("DISPLAY"))
                GTEST_SKIP() << "no X display: run the tests through scripts/with-test-session";
        }
        void TearDown() override
        {
            navigations.reset();
            if (window)
                engine.close(*window);
        }
        void open(std::vector<std::string> scripts)
        {
            window.emplace(engine.open("guard", panel_page, "<!doctype html><p>panel</p>", std::move(scripts)));
            navigations.emplace(*window);
        }
        // Lands on `url` with a fresh document and gives back where the page asked to go.
        std::vector<std::string> land(const std::string& url)
        {
            engine.load(*window, url, "<!doctype html><p>somewhere</p>");
            // A refused replacement leaves no trace in the page; give a wrong one time to show.
            engine.spin_for(std::chrono::milliseconds(150));
            return navigations->take();
        }
        std::string run(const std::string& body) { return engine.run(*window, body); }
        std::string record() { return run("return sessionStorage.getItem('ovrel.scope.bounce');"); }

        Engine& engine = Engine::get();
        std::optional<fw::Window> window;
        std::optional<Navigations> navigations;
    };

    using Targets = std::vector<std::string>;

    TEST_F(Guard, SendsTheWindowBackFromTheLauncherOnly)
    {
        open({ main_init_script(PANEL_URL, "fa") });
        struct Case {
            std::string here;
            bool returns;
        } cases[] = {
            { "/", true },
            { "/index.html", true },
            { "/index.htm", true },
            { "/home", true },
            { "/?from=call#end", true },
            { "/Index.html", false },
            { "/default.html", false },
            { "/?next=/app/packaging", false },
            { "/?signin", false },
            { "/app/packaging", false },
            { "/app/packaging/settings?x=1", false },
            { "/app/packaging-beta", false },
            { "/app/other/", false },
            { "/api/x", false },
        };
        for (auto& c : cases) {
            ASSERT_EQ(run("sessionStorage.clear(); return true;"), "true");
            EXPECT_EQ(land(origin + c.here), c.returns ? Targets { PANEL_URL } : Targets {}) << c.here;
            if (c.returns) {
                auto stored = json_parse(record());
                ASSERT_TRUE(stored && stored->is_string()) << c.here;
                auto fields = json_parse(stored->get<std::string>());
                ASSERT_TRUE(fields && fields->is_object());
                EXPECT_TRUE(stored->get<std::string>().starts_with("{\"n\":1,\"t\":")) << *stored;
                EXPECT_TRUE((*fields)["t"].is_number());
            } else {
                EXPECT_EQ(record(), "null") << c.here;
            }
        }
        // Another port or scheme of the host: another origin, left alone.
        EXPECT_EQ(land("https://app.ovrel.io:8443/"), Targets {});
        EXPECT_EQ(land("http://app.ovrel.io/"), Targets {});
    }

    // The referrer the engine reports for a page reached through a link; here the test puts
    // it in place before the block runs, as a page loaded through a link would have it.
    TEST_F(Guard, PageReachedFromTheLauncherIsSentBack)
    {
        std::string referrer_is
            = "Object.defineProperty(document, 'referrer', { get: function () { return window.name; } });";
        open({ referrer_is, main_init_script(PANEL_URL, "fa") });
        struct Case {
            std::string referrer;
            bool returns;
        } cases[] = {
            { origin + "/", true },
            { origin + "/home", true },
            { origin + "/app/other/", false },
            { "https://www.ovrel.io/", false },
            { "", false },
        };
        for (auto& c : cases) {
            ASSERT_EQ(run("sessionStorage.clear(); window.name = " + js_string(c.referrer) + "; return true;"), "true");
            EXPECT_EQ(land(origin + "/app/other/"), c.returns ? Targets { PANEL_URL } : Targets {}) << c.referrer;
        }
        // A referrer that cannot be read counts as none.
        navigations.reset();
        engine.close(*window);
        window.reset();
        open({ "Object.defineProperty(document, 'referrer', { get: function () { throw new Error('no'); } });",
            main_init_script(PANEL_URL, "fa") });
        EXPECT_EQ(land(origin + "/app/other/"), Targets {});
        EXPECT_EQ(land(origin + "/"), Targets { PANEL_URL });
    }

    TEST_F(Guard, CountsThreeReturnsWithinFifteenSeconds)
    {
        open({ main_init_script(PANEL_URL, "fa") });
        for (int n = 1; n <= 3; ++n) {
            EXPECT_EQ(land(origin + "/"), Targets { PANEL_URL }) << "return " << n;
            EXPECT_EQ(run("return JSON.parse(sessionStorage.getItem('ovrel.scope.bounce')).n;"), std::to_string(n));
        }
        // The fourth time the window stays on the launcher, and the record is left as it was.
        std::string third = record();
        EXPECT_EQ(land(origin + "/"), Targets {});
        EXPECT_EQ(record(), third);

        struct Case {
            std::string stored; // JavaScript expression for the stored text
            int next; // the n stored after the landing, or 0 when the window stays
        } cases[] = {
            { "JSON.stringify({ n: 3, t: Date.now() - 15001 })", 1 },
            { "JSON.stringify({ n: 3, t: Date.now() - 14000 })", 0 },
            { "JSON.stringify({ n: 3, t: Date.now() + 60000 })", 0 },
            { "JSON.stringify({ n: 2.9, t: Date.now() })", 3 },
            { "JSON.stringify({ n: 1e12, t: Date.now() })", 0 },
            { "JSON.stringify({ n: '2', t: Date.now() })", 1 },
            { "JSON.stringify({ n: 2, t: String(Date.now()) })", 1 },
            { "JSON.stringify({ n: 2 })", 1 },
            { "JSON.stringify([2])", 1 },
            { "'null'", 1 },
            { "''", 1 },
        };
        for (auto& c : cases) {
            ASSERT_EQ(run("sessionStorage.setItem('ovrel.scope.bounce', " + c.stored + "); return true;"), "true");
            std::string before = record();
            EXPECT_EQ(land(origin + "/"), c.next ? Targets { PANEL_URL } : Targets {}) << c.stored;
            if (c.next)
                EXPECT_EQ(
                    run("return JSON.parse(sessionStorage.getItem('ovrel.scope.bounce')).n;"), std::to_string(c.next))
                    << c.stored;
            else
                EXPECT_EQ(record(), before) << c.stored;
        }
    }

    TEST_F(Guard, AddressCarriesTheCountWhenSessionStorageFails)
    {
        // Session storage that refuses every use, as the engine at times does in a shell window.
        open({ "Storage.prototype.getItem = Storage.prototype.setItem = function () {"
               " throw new DOMException('refused', 'SecurityError'); };",
            main_init_script(PANEL_URL, "fa") });
        const std::string once = PANEL_URL + "&ovb=1";
        struct Case {
            std::string here;
            std::optional<std::string> target;
        } cases[] = {
            { "/", PANEL_URL + "&ovb=1" },
            { "/?ovb=1", PANEL_URL + "&ovb=2" },
            { "/?ovb=2", std::nullopt },
            { "/?a=1&ovb=0", PANEL_URL + "&ovb=1" },
            { "/?xovb=5", PANEL_URL + "&ovb=1" },
            { "/?ovb=&ovb=1", PANEL_URL + "&ovb=2" },
            { "/?ovb=x1", PANEL_URL + "&ovb=1" },
            { "/#top&ovb=2", std::nullopt },
            { "/?ovb=99999999999999999999", std::nullopt },
            { "/index.html?ovb=1", PANEL_URL + "&ovb=2" },
        };
        for (auto& c : cases)
            EXPECT_EQ(land(origin + c.here), c.target ? Targets { *c.target } : Targets {}) << c.here;

        // An "ovb" already on the start address is replaced, the rest re-serialised.
        navigations.reset();
        engine.close(*window);
        window.reset();
        open({ "Storage.prototype.getItem = function () { throw new DOMException('refused', 'SecurityError'); };",
            main_init_script("https://app.ovrel.io/app/packaging?ovb=7&q=a%20b&r", "fa") });
        EXPECT_EQ(land(origin + "/?ovb=1"), Targets { "https://app.ovrel.io/app/packaging?ovb=2&q=a+b&r=" });
    }

    TEST_F(Guard, StoredRecordThatIsNotJsonFallsBackToTheAddress)
    {
        open({ main_init_script(PANEL_URL, "fa") });
        ASSERT_EQ(run("sessionStorage.setItem('ovrel.scope.bounce', '{n: 1'); return true;"), "true");
        EXPECT_EQ(land(origin + "/"), Targets { PANEL_URL + "&ovb=1" });
        EXPECT_EQ(land(origin + "/?ovb=2"), Targets {});
        EXPECT_EQ(record(), R"("{n: 1")");
    }

    TEST_F(Guard, FramesAreNeverRedirected)
    {
        open({ main_init_script(PANEL_URL, "fa") });
        ASSERT_EQ(land(origin + "/"), Targets { PANEL_URL });
        // A frame whose document is on "/" of the same origin, with the globals and the
        // block written into it, as a host that injects into every frame would.
        const char* body = R"(
        var frame = document.createElement('iframe');
        document.body.appendChild(frame);
        // Written by this document, the frame's document takes this document's address.
        var d = frame.contentDocument;
        d.open();
        d.write('<script>window.__OV_PANEL_URL = ' + JSON.stringify(start) + ';</scr' + 'ipt>'
            + '<script>' + block + '</scr' + 'ipt>');
        d.close();
        var w = frame.contentWindow;
        return [w.location.href, w.__OV_SCOPE_GUARD__, w.__ovScopeTarget(w.__OV_PANEL_URL, w.location.href, ''),
            JSON.parse(sessionStorage.getItem('ovrel.scope.bounce')).n];)";
        // The frame would be sent back if it were the top window, and its guard ran; yet it
        // made no return (the top window's count is still 1) and asked for no navigation.
        EXPECT_EQ(run(with_texts({ { "start", PANEL_URL }, { "block", page_scripts } }, body)),
            "[\"https://app.ovrel.io/\",true," + js_string(PANEL_URL) + ",1]");
        engine.spin_for(std::chrono::milliseconds(300));
        EXPECT_EQ(navigations->take(), Targets {});
    }

    TEST_F(Guard, StartsThatAreNotGuarded)
    {
        // No start address: the target function is published and nothing else happens.
        open({ std::string(page_scripts) });
        EXPECT_EQ(land(origin + "/"), Targets {});
        EXPECT_EQ(run("return [typeof window.__ovScopeTarget, window.__OV_SCOPE_GUARD__, sessionStorage.length];"),
            R"(["function",true,0])");
        for (std::string start :
            { "", "https://app.ovrel.io/app/browser?standalone=1", "https://app.ovrel.io/welcome" }) {
            navigations.reset();
            engine.close(*window);
            window.reset();
            open({ main_init_script(start, "fa") });
            EXPECT_EQ(land(origin + "/"), Targets {}) << start;
            EXPECT_EQ(run("return sessionStorage.length;"), "0") << start;
        }
    }

    TEST_F(Guard, BlockInjectedTwiceActsOnce)
    {
        SpeechRecorder recorder;
        recorder.install();
        std::string script = main_init_script(PANEL_URL, "fa");
        window.emplace(engine.open("main", panel_page, bridge_page, { script, script }));
        navigations.emplace(*window);
        EXPECT_EQ(engine.run(*window,
                      "send({ type: 'ovrel.tts.ping' }); await settle();"
                      "send({ type: 'ovrel.tts.speak', text: 'once' }); await settle(); return pongs.length;"),
            "1");
        EXPECT_EQ(recorder.names(),
            (std::vector<std::string> { "tts_available {}", R"(tts_speak {"lang":"fa-IR","rate":1,"text":"once"})" }));
        engine.load(*window, origin + "/", bridge_page);
        engine.spin_for(std::chrono::milliseconds(150));
        EXPECT_EQ(navigations->take(), Targets { PANEL_URL });
        EXPECT_EQ(run("return JSON.parse(sessionStorage.getItem('ovrel.scope.bounce')).n;"), "1");
        engine.handler = nullptr;
    }

} // namespace
} // namespace ovrel::app
