// The IPC channel in a real web view: admitted calls, refusals before any handler
// runs, the per-process key, bytes payloads, events and many calls in flight.

#include <atomic>
#include <thread>
#include <vector>

#include <webkit2/webkit2.h>

#include "framework/internal.h"
#include "tests/support/engine.h"

namespace ovrel::test {
namespace {

    const std::string panel_page = "https://app.ovrel.io/app/packaging?standalone=1";
    const std::string blank_html = "<!doctype html><html><body>page</body></html>";

    class Ipc : public ::testing::Test {
    protected:
        void SetUp() override
        {
            OVREL_REQUIRE_DISPLAY();
            engine = &Engine::get();
            calls = 0;
            order.clear();
            // tts_available answers inline; ovrel_window_ctl answers from a worker thread;
            // tts_speak echoes what reached the handler.
            engine->handler = [this](fw::Invoke& call) {
                ++calls;
                if (call.command == "tts_available") {
                    call.responder.respond(Json(true));
                    return true;
                }
                if (call.command == "tts_speak") {
                    if (call.json() && call.json()->contains("order"))
                        order.push_back((*call.json())["order"].get<int>());
                    Json seen = call.is_bytes() ? Json { { "bytes", std::get<std::string>(call.body) } }
                                                : Json { { "json", *call.json() } };
                    seen["label"] = call.window->label();
                    call.responder.respond(seen);
                    return true;
                }
                if (call.command == "ovrel_open_window") {
                    fw::spawn([responder = call.responder] {
                        std::this_thread::sleep_for(std::chrono::milliseconds(300));
                        responder.respond(Json("late"));
                    });
                    return true;
                }
                if (call.command == "ovrel_window_ctl") {
                    fw::spawn([responder = call.responder] {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        responder.respond(tl::unexpected(std::string("from a worker")));
                    });
                    return true;
                }
                return false;
            };
        }
        void TearDown() override
        {
            if (engine)
                engine->handler = nullptr;
        }

        Engine* engine = nullptr;
        std::atomic<int> calls { 0 };
        std::vector<int> order; // the "order" of each tts_speak call, as the handler got them
    };

    TEST_F(Ipc, AdmittedCallsReachTheHandlerAndAnswer)
    {
        auto window = engine->open("main", panel_page, blank_html);
        EXPECT_EQ(engine->run(window, "return await window.__OVREL_SHELL__.core.invoke('tts_available', {});"), "true");
        EXPECT_EQ(engine->run(window,
                      "return await window.__OVREL_SHELL__.core.invoke('tts_speak', {text: 'hi', n: [1, 2.5]});"),
            R"({"json":{"n":[1,2.5],"text":"hi"},"label":"main"})");
        // An error answer rejects the promise with the text unchanged.
        EXPECT_EQ(engine->run(window, "return await window.__OVREL_SHELL__.core.invoke('ovrel_window_ctl', {});"),
            "throw:from a worker");
        engine->close(window);
    }

    TEST_F(Ipc, NamesAndPluginsAreRoutedAsTheAuthoritySays)
    {
        auto window = engine->open("main", panel_page, blank_html);
        struct Case {
            const char* command;
            const char* answer;
        } cases[] = {
            { "TTS_STOP", "throw:Command TTS_STOP not found" },
            { "tts_stop ", "throw:Command tts_stop  not found" },
            { "tirv_devtools", "throw:Command tirv_devtools not found" },
            { "plugin:tray|new", "throw:plugin tray not found" },
            { "plugin:app|version", "\"1.0.0\"" },
            { "plugin:app|name", "\"Ovrel-packaging\"" },
            { "plugin:window|title", "\"main\"" },
            { "plugin:image|new", "throw:the image plugin is not available in this shell" },
        };
        for (auto& c : cases) {
            std::string script
                = "return await window.__OVREL_SHELL__.core.invoke(" + json_compact(Json(c.command)) + ", {});";
            EXPECT_EQ(engine->run(window, script), c.answer) << c.command;
        }
        int before = calls;
        std::string refused = engine->run(
            window, "return await window.__OVREL_SHELL__.core.invoke('plugin:window|set_title', {title: 'x'});");
        EXPECT_TRUE(refused.starts_with("throw:Command plugin:window|set_title not allowed")) << refused;
        EXPECT_EQ(calls, before + 0) << "the tirv call reached the handler, nothing else may";
        engine->close(window);
    }

    TEST_F(Ipc, UnadmittedWindowsAndOriginsAreRefusedBeforeTheHandler)
    {
        struct Case {
            const char* label;
            std::string url;
        } cases[] = {
            { "ovrel-game", panel_page },
            { "Main", panel_page },
            { "main", "https://example.com/" },
            { "main", "http://app.ovrel.io/app/packaging" },
            { "main", "https://ovrel.io/" },
        };
        for (auto& c : cases) {
            auto window = engine->open(c.label, c.url, blank_html);
            int before = calls;
            std::string answer
                = engine->run(window, "return await window.__OVREL_SHELL__.core.invoke('tts_available', {});");
            EXPECT_TRUE(
                answer.starts_with("throw:Command tts_available not allowed for window `" + std::string(c.label) + "`"))
                << c.label << " " << c.url << ": " << answer;
            EXPECT_EQ(calls, before) << "the handler ran for a refused call";
            engine->close(window);
        }
        // Any subdomain and a "private-" label are admitted.
        auto window = engine->open("private-", "https://x.ovrel.io/a?b#c", blank_html);
        EXPECT_EQ(engine->run(window, "return await window.__OVREL_SHELL__.core.invoke('tts_available', {});"), "true");
        engine->close(window);
    }

    TEST_F(Ipc, MessagesWithoutTheKeyAndFramesAreRefused)
    {
        auto window = engine->open(
            "main", panel_page, "<!doctype html><iframe id=f src=\"data:text/html,<p>frame</p>\"></iframe>");
        int before = calls;
        // The message handler does not exist for page scripts at all.
        EXPECT_EQ(engine->run(window, "return [typeof window.webkit, typeof window.__OVREL_SHELL__];"),
            R"(["undefined","object"])");
        // Forged messages straight to the handler, in the page API's own world, without and
        // with a wrong key.
        EXPECT_EQ(engine->run_private(window,
                      "return await window.webkit.messageHandlers.ovrel_ipc.postMessage('\"tts_available\"\\n{}');"),
            "throw:Error: IPC message refused: invalid key");
        EXPECT_EQ(engine->run_private(window,
                      "return await "
                      "window.webkit.messageHandlers.ovrel_ipc.postMessage('0123456789abcdef0123456789abcdef\"tts_"
                      "available\"\\n{}');"),
            "throw:Error: IPC message refused: invalid key");
        EXPECT_EQ(engine->run_private(window,
                      "return await window.webkit.messageHandlers.ovrel_ipc.postMessage({cmd: 'tts_available'});"),
            "throw:Error: invalid IPC message");
        // The page API never exposes the key.
        EXPECT_EQ(engine->run(window,
                      "return JSON.stringify(window.__OVREL_SHELL__).includes('0') || Object.keys(window).filter(k => "
                      "k.includes('KEY')).length;"),
            "0");
        EXPECT_EQ(calls, before);
        engine->close(window);

        // A frame's own script: no page API and no message handler.
        auto framed = engine->open("main", panel_page,
            "<!doctype html><script>window.results = [];"
            "window.addEventListener('message', e => window.results.push(e.data));</script>"
            "<iframe src=\"data:text/html,<script>"
            "parent.postMessage(typeof window.__OVREL_SHELL__ + ' ' + typeof window.webkit, '*');"
            "</script>\"></iframe>");
        EXPECT_TRUE(engine->spin_until([&] { return engine->run(framed, "return window.results.length;") == "1"; }));
        EXPECT_EQ(engine->run(framed, "return window.results;"), R"(["undefined undefined"])");
        EXPECT_EQ(calls, before);
        engine->close(framed);
    }

    TEST_F(Ipc, BytesPayloadsArriveAsBytes)
    {
        auto window = engine->open("main", panel_page, blank_html);
        EXPECT_EQ(engine->run(window,
                      "return await window.__OVREL_SHELL__.core.invoke('tts_speak', new Uint8Array([104, 105, 0, "
                      "255]).subarray(0, 2));"),
            R"({"bytes":"hi","label":"main"})");
        EXPECT_EQ(
            engine->run(window, "return await window.__OVREL_SHELL__.core.invoke('TTS_STOP', new ArrayBuffer(3));"),
            "throw:Command TTS_STOP not found");
        engine->close(window);
        // The app's own page calls the bytes channel from its own origin.
        auto app_page = engine->open("main", "ovrel-app://localhost/page.html", blank_html);
        EXPECT_EQ(engine->run(
                      app_page, "return await window.__OVREL_SHELL__.core.invoke('tts_speak', new Uint8Array([104]));"),
            R"({"bytes":"h","label":"main"})");
        engine->close(app_page);
    }

    TEST_F(Ipc, EventsReachListeningPagesOnly)
    {
        auto listening = engine->open("main", panel_page, blank_html);
        auto other = engine->open("private-b", "https://x.ovrel.io/", blank_html);
        EXPECT_EQ(engine->run(listening, R"(
        window.got = [];
        await window.__OVREL_SHELL__.event.listen('ovrel://update-progress', e => window.got.push(e.payload));
        return 'ok';)"),
            "\"ok\"");
        EXPECT_EQ(engine->run(other, "window.got = []; return 'ok';"), "\"ok\"");
        engine->app->emit("ovrel://update-progress", Json { { "received", 1 }, { "total", 2 }, { "percent", 50 } });
        std::thread([app = engine->app] { app->emit("ovrel://update-progress", Json { { "received", 2 } }); }).join();
        EXPECT_TRUE(engine->spin_until([&] { return engine->run(listening, "return window.got.length;") == "2"; }));
        EXPECT_EQ(
            engine->run(listening, "return window.got;"), R"([{"percent":50,"received":1,"total":2},{"received":2}])");
        EXPECT_EQ(engine->run(other, "return window.got.length;"), "0");
        // A new document starts with no listeners.
        engine->load(listening, panel_page, blank_html);
        engine->app->emit("ovrel://update-progress", Json(1));
        engine->spin_for(std::chrono::milliseconds(200));
        EXPECT_EQ(engine->run(listening, "return typeof window.got;"), "\"undefined\"");
        engine->close(listening);
        engine->close(other);
    }

    TEST_F(Ipc, ThousandConcurrentCallsAreEachAnsweredOnce)
    {
        auto window = engine->open("main", panel_page, blank_html);
        std::string result = engine->run(window, R"(
        const api = window.__OVREL_SHELL__.core;
        const calls = [];
        for (let i = 0; i < 1000; i++)
            calls.push(api.invoke(i % 2 ? 'tts_available' : 'ovrel_window_ctl', {i}).then(v => 'ok:' + v, e => 'err:' + e));
        const answers = await Promise.all(calls);
        const ok = answers.filter(a => a === 'ok:true').length;
        const err = answers.filter(a => a === 'err:from a worker').length;
        return [ok, err];)",
            std::chrono::seconds(60));
        EXPECT_EQ(result, "[500,500]");
        EXPECT_EQ(calls, 1000);
        engine->close(window);
    }

    // Calls made together reach the shell in one message: each is checked and answered as
    // a call of its own, a malformed message runs none of its calls, and an answer that
    // comes after the message's reply is collected once, by the document that made the call.
    TEST_F(Ipc, BatchedCallsAreEachCheckedAndLateAnswersStayWithTheirDocument)
    {
        auto window = engine->open("main", panel_page, blank_html);
        const std::string post = "const post = m => window.webkit.messageHandlers.ovrel_ipc.postMessage('"
            + engine->app->internals()->key + "' + m).then(v => v, e => 'throw:' + e.message);";
        int before = calls;
        EXPECT_EQ(engine->run_private(window, post + R"(
            return [await post('*1\n"tts_available"\n{}\n2\n"no_such"\n{}\n3\n"tts_available"\n{bad\n4\n"ovrel_window_ctl"\n{}\n'),
                await post('?4'), await post('?4'), await post('?1')];)"),
            R"(["[\"1\",\"0true\",\"2\",\"1Command no_such not found\",\"3\",)"
            R"(\"2invalid IPC message: the arguments are not JSON\",\"4\",null]",)"
            R"("1from a worker","throw:invalid IPC message","throw:invalid IPC message"])");
        EXPECT_EQ(calls, before + 2);

        const char* malformed[] = {
            "*",
            "*1\n\"tts_available\"\n{}",
            "*x\n\"tts_available\"\n{}\n",
            "*12345678901234567\n\"tts_available\"\n{}\n",
            "*1\ntts_available\n{}\n",
            "*1\n\"tts_available\"\n{}\n2\n\"tts_available\"\n",
            "?",
            "?77",
        };
        for (const char* message : malformed) {
            SCOPED_TRACE(message);
            EXPECT_EQ(engine->run_private(window, post + "return await post(" + Json(message).dump() + ");"),
                R"("throw:invalid IPC message")");
        }
        EXPECT_EQ(calls, before + 2);
        EXPECT_EQ(
            engine->run_private(window,
                "return await window.webkit.messageHandlers.ovrel_ipc.postMessage('*1\\n\"tts_available\"\\n{}\\n')"
                ".catch(e => 'throw:' + e.message);"),
            R"("throw:IPC message refused: invalid key")");

        // A collect that comes before the answer waits for it.
        EXPECT_EQ(engine->run_private(window, post + R"(
            return [await post('*8\n"ovrel_open_window"\n{}\n1\n"tts_available"\n{}\n'), await post('?8')];)"),
            R"(["[\"8\",null,\"1\",\"0true\"]","0\"late\""])");
        // The answer of a call of the document before never reaches the next one.
        EXPECT_EQ(engine->run_private(window, post + R"(return await post('*9\n"ovrel_open_window"\n{}\n');)"),
            R"("[\"9\",null]")");
        engine->load(window, panel_page, blank_html);
        engine->spin_for(std::chrono::milliseconds(500));
        EXPECT_EQ(engine->run_private(window, post + "return await post('?9');"), R"("throw:invalid IPC message")");
        engine->close(window);
    }

    // Calls made in one go cross to the shell together: each arrives whole and in the
    // order made, short and long ones mixed, and each answer, short or long, finds its call.
    TEST_F(Ipc, CallsMadeTogetherArriveWholeAndInOrder)
    {
        auto window = engine->open("main", panel_page, blank_html);
        std::string result = engine->run(window, R"(
        const api = window.__OVREL_SHELL__.core;
        const texts = ['', ' ', '12 34 ', 'x'.repeat(70000), '\u00e9 \ud83d\ude00 "q" \\ 7 ', 'y'.repeat(65530), '5 i3 abc'];
        const answers = await Promise.all(texts.map((t, n) => api.invoke('tts_speak', {order: n, t})));
        return answers.map((a, n) => a.json.t === texts[n] && a.json.order === n && a.label === 'main');)");
        EXPECT_EQ(result, "[true,true,true,true,true,true,true]");
        EXPECT_EQ(order, (std::vector<int> { 0, 1, 2, 3, 4, 5, 6 }));
        engine->close(window);
    }

} // namespace
} // namespace ovrel::test
