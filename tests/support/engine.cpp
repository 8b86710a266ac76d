#include "tests/support/engine.h"

#include <cstdlib>
#include <memory>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/gref.h"
#include "context/context.h"
#include "framework/internal.h"

namespace ovrel::test {

Engine& Engine::get()
{
    static Engine* engine = [] {
        auto* e = new Engine();
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
        setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
#if defined(__SANITIZE_THREAD__)
        // Under ThreadSanitizer the engine's concurrent collector deadlocks with the runtime:
        // a collector helper stops the main thread with a signal for its stack scan, and the
        // runtime holds that signal back while the main thread waits for heap access. Tests
        // whose messages are large enough to start a collection of this process's heap then
        // hang (seen with the malformed-message case). A collection on the main thread
        // itself needs no such signal.
        setenv("JSC_useConcurrentGC", "0", 0);
#endif
        auto context = context::build_app_context(context::embedded_assets());
        if (!context) {
            ADD_FAILURE() << "context: " << context.error().message;
            std::abort();
        }
        fw::Builder builder;
        builder.invoke_handler([e](fw::Invoke& call) { return e->handler ? e->handler(call) : false; });
        auto app = builder.build(std::move(*context));
        if (!app) {
            ADD_FAILURE() << "framework: " << app.error().message;
            std::abort();
        }
        e->app = *app;
        return e;
    }();
    return *engine;
}

bool Engine::spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(500);
    }
    return true;
}

void Engine::spin_for(std::chrono::milliseconds time)
{
    auto deadline = std::chrono::steady_clock::now() + time;
    spin_until([&] { return std::chrono::steady_clock::now() > deadline; }, time + std::chrono::seconds(1));
}

namespace {

    struct LoadWait {
        std::string url;
        bool finished = false;
    };

    void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data)
    {
        // Only the finish of our own load counts, not that of an earlier one still in flight.
        auto* wait = static_cast<LoadWait*>(data);
        const char* uri = webkit_web_view_get_uri(view);
        if (event == WEBKIT_LOAD_FINISHED && uri && wait->url == uri)
            wait->finished = true;
    }

} // namespace

void Engine::load(fw::Window& window, const std::string& url, const std::string& html)
{
    LoadWait wait { url };
    gulong id = 0;
    WebKitWebView* view = nullptr;
    (void)window.with_webview([&](WebKitWebView* v) {
        view = v;
        // A load still in flight (a window's own first address) would replace ours later.
        webkit_web_view_stop_loading(v);
        id = g_signal_connect(v, "load-changed", G_CALLBACK(on_load), &wait);
        webkit_web_view_load_alternate_html(v, html.c_str(), url.c_str(), url.c_str());
    });
    EXPECT_TRUE(spin_until([&] { return wait.finished; })) << "page did not load: " << url;
    if (view)
        g_signal_handler_disconnect(view, id);
}

fw::Window Engine::open(
    const std::string& label, const std::string& url, const std::string& html, std::vector<std::string> init_scripts)
{
    fw::WindowSettings settings;
    settings.label = label;
    settings.url = "about:blank";
    settings.title = label;
    settings.inner_size = { 800, 600 };
    settings.init_scripts = std::move(init_scripts);
    auto window = app->build_window(std::move(settings));
    if (!window) {
        ADD_FAILURE() << "window: " << window.error().message;
        std::abort();
    }
    load(*window, url, html);
    return *window;
}

void Engine::close(fw::Window& window)
{
    (void)window.close();
    spin_until([&] { return !window.is_alive(); }, std::chrono::seconds(5));
}

namespace {

    struct RunWait {
        bool done = false;
        std::string result;
    };

    // The wait is shared with the call: a run that timed out has returned, and its script
    // may still finish later.
    void on_run_done(GObject* object, GAsyncResult* result, gpointer data)
    {
        std::unique_ptr<std::shared_ptr<RunWait>> held(static_cast<std::shared_ptr<RunWait>*>(data));
        RunWait* wait = held->get();
        ovrel::GErrorRef error;
        ovrel::GObjectRef<JSCValue> value(
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, error.out()));
        if (!value) {
            wait->result = std::string("error:") + (error ? error->message : "unknown");
        } else {
            g_autofree char* text = jsc_value_to_string(value.get());
            wait->result = text ? text : "";
        }
        wait->done = true;
    }

} // namespace

namespace {

    std::string run_in_world(Engine& engine, fw::Window& window, const std::string& body,
        std::chrono::milliseconds limit, const char* world);

} // namespace

std::string Engine::run(fw::Window& window, const std::string& body, std::chrono::milliseconds limit)
{
    return run_in_world(*this, window, body, limit, nullptr);
}

std::string Engine::run_private(fw::Window& window, const std::string& body, std::chrono::milliseconds limit)
{
    return run_in_world(*this, window, body, limit, fw::page_api_world);
}

namespace {

    std::string run_in_world(
        Engine& engine, fw::Window& window, const std::string& body, std::chrono::milliseconds limit, const char* world)
    {
        // The body runs in an async function; its result comes back as JSON text.
        std::string function = "try { const __r = await (async () => {" + body
            + "})(); return JSON.stringify(__r === undefined ? null : __r); } catch (e) { return 'throw:' + String(e); "
              "}";
        auto wait = std::make_shared<RunWait>();
        (void)window.with_webview([&](WebKitWebView* view) {
            webkit_web_view_call_async_javascript_function(view, function.c_str(), -1, nullptr, world, nullptr, nullptr,
                on_run_done, new std::shared_ptr<RunWait>(wait));
        });
        if (!engine.spin_until([&] { return wait->done; }, limit))
            return "timeout";
        return wait->result;
    }

} // namespace

} // namespace ovrel::test
