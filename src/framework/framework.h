#pragma once
// The shell's webview application framework, over GTK 3 and WebKitGTK 4.1:
// the application builder and its event loop, managed state, windows with one
// web view each (found by label), start-of-document scripts, the IPC channel
// with its page API, per-process key and access check, events to pages, the
// core plugins, the async runtime and main-thread posting.
//
// Threads: every GTK and WebKit object lives on the main thread. Handles in
// this header (App, Window, Responder) may be used from any thread; their
// operations are posted to the main thread and, where they answer, awaited.

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "framework/app_context.h"

typedef struct _WebKitWebView WebKitWebView;

namespace ovrel::fw {

// ---------------------------------------------------------------------------
// Main thread

bool is_main_thread();
// Queues `fn` to the main loop; never blocks, never runs `fn` inline.
void post_to_main(std::function<void()> fn);

// Runs `fn` on the main thread and gives back its result: directly when called
// there, otherwise posted and awaited. Never called from the main thread while it
// waits for something that needs the main thread.
template <class F> auto call_on_main(F&& fn) -> std::invoke_result_t<F>
{
    using T = std::invoke_result_t<F>;
    if (is_main_thread())
        return fn();
    auto task = std::make_shared<std::packaged_task<T()>>(std::forward<F>(fn));
    auto future = task->get_future();
    post_to_main([task] { (*task)(); });
    return future.get();
}

// ---------------------------------------------------------------------------
// Async runtime: worker threads for task commands, a separate blocking pool for
// long blocking jobs. Both are created on first use and live until the process ends.

void spawn(std::function<void()> task);

void spawn_blocking_raw(std::function<void()> job);

// Runs `job` on the blocking pool, then `then` with its result on an async worker.
// Nothing waits for the job: a task that starts one returns, and its worker serves
// other tasks meanwhile. `then` gets nothing when the job ended without a result
// (it threw).
template <class F, class Then> void spawn_blocking_then(F&& job, Then&& then)
{
    using T = std::invoke_result_t<F>;
    spawn_blocking_raw([job = std::forward<F>(job), then = std::forward<Then>(then)]() mutable {
        std::optional<T> result;
        try {
            result.emplace(job());
        } catch (...) {
        }
        spawn([result = std::move(result), then = std::move(then)]() mutable { then(std::move(result)); });
    });
}

// ---------------------------------------------------------------------------
// Windows

struct Size {
    double width = 0;
    double height = 0;
};

struct WindowSettings {
    std::string label;
    // An external address (already parsed and serialised), or a path of the
    // application's own embedded pages ("index.html") when `app_page` is set.
    std::string url;
    bool app_page = false;
    std::string title;
    Size inner_size { 800, 600 };
    std::optional<Size> min_inner_size;
    bool maximized = false;
    bool visible = true;
    bool focus = true;
    bool resizable = true;
    bool decorations = true;
    bool center = false;
    // The framework's own drag-and-drop handling (file drops reported as window events).
    bool drag_drop = true;
    // Start-of-document scripts for the top-level frame only, run on every navigation,
    // after the framework's page API script.
    std::vector<std::string> init_scripts;
};

enum class WindowEventKind {
    Focused, // the window gained the focus
    Unfocused,
    CloseRequested,
    Destroyed,
    DragDrop, // a file drop handled by the framework (only with `drag_drop`)
};

struct WindowEvent {
    WindowEventKind kind;
};

struct WindowState;

// A handle to one window and its web view. Copies refer to the same window.
// Every operation may be called from any thread; it is carried out on the main
// thread and answers a framework error when the window is gone.
class Window {
public:
    explicit Window(std::shared_ptr<WindowState> state);

    const std::string& label() const;
    // The web view's current address (during a load, the address being loaded).
    std::optional<std::string> url() const;
    bool is_alive() const;

    Result<> show();
    Result<> hide();
    Result<> set_focus();
    Result<> close();
    Result<> set_fullscreen(bool on);
    Result<> maximize();
    Result<> unmaximize();
    Result<> set_inner_size(Size size);
    Result<> center();
    Result<> set_decorations(bool on);
    Result<> set_title(std::string title);
    Result<> navigate(const std::string& url);

    Result<bool> is_visible() const;
    Result<bool> is_maximized() const;
    Result<bool> is_fullscreen() const;
    Result<bool> is_decorated() const;
    Result<bool> is_focused() const;
    Result<std::string> title() const;
    Result<Size> inner_size() const; // logical pixels

    // Runs `fn` with the native web view: at once on the main thread, queued otherwise.
    Result<> with_webview(std::function<void(WebKitWebView*)> fn);
    // Adds a listener of the window's events. It is queued to the event loop and
    // installed when the loop serves its queue.
    Result<> listen(std::function<void(const WindowEvent&)> fn);

    std::shared_ptr<WindowState> state() const { return m_state; }

private:
    std::shared_ptr<WindowState> m_state;
};

// ---------------------------------------------------------------------------
// Commands

// The body of a call: JSON arguments, or raw bytes.
using Payload = std::variant<Json, std::string>;

// A command's answer: a JSON value, or an error text that reaches the page unchanged.
using Answer = tl::expected<Json, std::string>;

struct CallState;

// Takes exactly one answer for a call, from any thread. Later answers are dropped;
// a responder destroyed without answering answers "the command was dropped".
class Responder {
public:
    explicit Responder(std::shared_ptr<CallState> state);
    void respond(Answer answer) const;

private:
    std::shared_ptr<CallState> m_state;
};

class App;

struct Invoke {
    std::string command;
    Payload body;
    std::optional<Window> window; // the calling window (always set for page calls)
    std::shared_ptr<const App> app;
    Responder responder;

    const Json* json() const { return std::get_if<Json>(&body); }
    bool is_bytes() const { return std::holds_alternative<std::string>(body); }
};

// Gets every admitted call that is not for a core plugin, on the main thread.
// Returns false when it does not handle the name; the framework then answers
// "Command {name} not found".
using InvokeHandler = std::function<bool(Invoke&)>;

// ---------------------------------------------------------------------------
// The application

struct AppState;

class App : public std::enable_shared_from_this<App> {
public:
    explicit App(std::shared_ptr<AppState> state);

    const Context& context() const;

    // Builds a window with its web view (any thread; built on the main thread). Fails
    // when a live window already has the label.
    Result<Window> build_window(WindowSettings settings) const;
    std::optional<Window> get_window(std::string_view label) const;
    std::vector<Window> windows() const;

    // Sends an event to every page, in every window, that listens for `name`.
    void emit(std::string_view name, const Json& payload) const;
    // The same with a payload that is already JSON text, sent as it is: for payloads
    // whose member order is fixed by the receiver (the JSON writer sorts members).
    // The caller vouches that `json_text` is one valid JSON value.
    void emit_text(std::string_view name, std::string json_text) const;

    // Asks the event loop to end with `code`. False when the loop has ended already.
    bool request_exit(int code) const;
    // What runs before the process ends outside the loop.
    void cleanup_before_exit() const;

    // Managed state keyed by type. The first value of a type stays: a later one is dropped.
    template <class T> bool manage(std::shared_ptr<T> value) const
    {
        return manage_raw(typeid(T), std::static_pointer_cast<void>(std::move(value)));
    }
    template <class T> std::shared_ptr<T> state() const { return std::static_pointer_cast<T>(state_raw(typeid(T))); }

    std::shared_ptr<AppState> internals() const { return m_state; }

private:
    bool manage_raw(std::type_index type, std::shared_ptr<void> value) const;
    std::shared_ptr<void> state_raw(std::type_index type) const;

    std::shared_ptr<AppState> m_state;
};

using SetupHook = std::function<Result<>(const App&)>;

class Builder {
public:
    // Starts from the framework's defaults: its page API script and a per-process IPC
    // key of 16 bytes of kernel randomness.
    Builder();

    Builder& invoke_handler(InvokeHandler handler);
    Builder& setup(SetupHook hook);

    // Initialises GTK on the calling thread (which becomes the main thread) with no
    // application id, registers the core plugins and the IPC channel.
    Result<std::shared_ptr<App>> build(Context context);

private:
    InvokeHandler m_handler;
    SetupHook m_setup;
    std::string m_key;
};

// Runs the event loop: the setup hook is called once when the loop is ready, and the
// process ends from inside the loop. Does not return.
[[noreturn]] void run(std::shared_ptr<App> app);

// The framework's own page API script, injected before every window's own scripts.
std::string_view page_api_script();

// The framework's own version, as the app plugin reports it.
inline constexpr std::string_view framework_version = "1.0.0";

// The address under which the application's own embedded pages are served.
inline constexpr std::string_view app_page_origin = "ovrel-app://localhost";

} // namespace ovrel::fw
