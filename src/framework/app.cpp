// The application: builder, event loop, managed state, windows by label, events.

#include <cstdio>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "framework/internal.h"

namespace ovrel::fw {

namespace {

    std::string random_key()
    {
        unsigned char bytes[16];
        size_t filled = 0;
        while (filled < sizeof bytes) {
            ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                // Without kernel randomness the channel cannot be keyed: refuse to run.
                std::perror("getrandom");
                std::abort();
            }
            filled += size_t(n);
        }
        static const char digits[] = "0123456789abcdef";
        std::string key;
        for (unsigned char b : bytes) {
            key += digits[b >> 4];
            key += digits[b & 15];
        }
        return key;
    }

} // namespace

// ---------------------------------------------------------------------------
// Calls and answers

CallState::CallState(std::function<void(const Answer&)> send_fn)
    : send(std::move(send_fn))
{
}

CallState::~CallState()
{
    if (answered.exchange(true))
        return;
    // Every call is answered exactly once, even when a command forgets to.
    auto fn = std::move(send);
    Answer dropped = tl::unexpected(std::string("the command was dropped without an answer"));
    if (is_main_thread())
        fn(dropped);
    else
        post_to_main([fn, dropped] { fn(dropped); });
}

Responder::Responder(std::shared_ptr<CallState> state)
    : m_state(std::move(state))
{
}

void Responder::respond(Answer answer) const
{
    if (m_state->answered.exchange(true))
        return;
    if (is_main_thread()) {
        m_state->send(answer);
        return;
    }
    post_to_main([state = m_state, answer = std::move(answer)] { state->send(answer); });
}

// ---------------------------------------------------------------------------
// App

App::App(std::shared_ptr<AppState> state)
    : m_state(std::move(state))
{
}

const Context& App::context() const { return m_state->context; }

std::shared_ptr<App> app_handle(const std::shared_ptr<AppState>& app) { return app->app.lock(); }

Result<Window> App::build_window(WindowSettings settings) const
{
    auto state = m_state;
    return call_on_main(
        [state, settings = std::move(settings)]() mutable { return build_window_on_main(state, std::move(settings)); });
}

std::optional<Window> App::get_window(std::string_view label) const
{
    std::lock_guard lock(m_state->mutex);
    auto it = m_state->windows.find(label);
    if (it == m_state->windows.end() || !it->second->alive)
        return std::nullopt;
    return Window(it->second);
}

std::vector<Window> App::windows() const
{
    std::lock_guard lock(m_state->mutex);
    std::vector<Window> result;
    for (auto& [label, window] : m_state->windows) {
        if (window->alive)
            result.emplace_back(window);
    }
    return result;
}

void App::emit(std::string_view name, const Json& payload) const { emit_text(name, json_compact(payload)); }

void App::emit_text(std::string_view name, std::string json_text) const
{
    auto deliver = [state = m_state, name = std::string(name), text = std::move(json_text)] {
        std::vector<std::shared_ptr<WindowState>> targets;
        {
            std::lock_guard lock(state->mutex);
            for (auto& [label, window] : state->windows)
                targets.push_back(window);
        }
        for (auto& window : targets)
            deliver_event(*window, name, text);
    };
    // On the main thread the event goes out at once, so it keeps its place among the
    // answers of the calls around it; other threads post it.
    if (is_main_thread())
        deliver();
    else
        post_to_main(std::move(deliver));
}

bool App::request_exit(int code) const
{
    if (m_state->loop_ended || !m_state->loop_running)
        return false;
    m_state->exit_code = code;
    post_to_main([] { gtk_main_quit(); });
    return true;
}

void App::cleanup_before_exit() const { std::fflush(nullptr); }

bool App::manage_raw(std::type_index type, std::shared_ptr<void> value) const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->managed.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> App::state_raw(std::type_index type) const
{
    std::lock_guard lock(m_state->mutex);
    auto it = m_state->managed.find(type);
    return it == m_state->managed.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------
// Builder and run

Builder::Builder()
    : m_key(random_key())
{
}

Builder& Builder::invoke_handler(InvokeHandler handler)
{
    m_handler = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupHook hook)
{
    m_setup = std::move(hook);
    return *this;
}

Result<std::shared_ptr<App>> Builder::build(Context context)
{
    mark_main_thread();
    // No application id: every process runs its own loop and never hands over to another.
    if (!gtk_init_check(nullptr, nullptr))
        return fail("failed to initialise GTK (is a display available?)");

    auto state = std::make_shared<AppState>();
    state->context = std::move(context);
    // The page API script is the framework's own: the context holds only the flag
    // that asks for it, so the context layer needs no GTK.
    if (state->context.config.global_page_api)
        state->context.page_api_scripts.push_back(page_api_script());
    state->handler = std::move(m_handler);
    state->setup = std::move(m_setup);
    state->key = std::move(m_key);
    state->web_context = webkit_web_context_get_default();
    register_schemes(*state);
    for (auto plugin : core_plugins())
        (void)plugin; // the core plugins are stateless tables; nothing to initialise
    auto app = std::make_shared<App>(state);
    state->app = app;
    return app;
}

namespace {

    gboolean run_setup(gpointer data)
    {
        auto* app = static_cast<App*>(data);
        auto state = app->internals();
        state->loop_running = true;
        if (state->setup) {
            auto result = state->setup(*app);
            if (!result) {
                std::fprintf(stderr, "error while running ovrel desktop shell: %s\n", result.error().message.c_str());
                std::exit(1);
            }
        }
        return G_SOURCE_REMOVE;
    }

} // namespace

void run(std::shared_ptr<App> app)
{
    // The setup hook runs once the loop is ready, before it serves any window.
    g_idle_add_full(G_PRIORITY_HIGH, run_setup, app.get(), nullptr);
    gtk_main();
    auto state = app->internals();
    state->loop_ended = true;
    app->cleanup_before_exit();
    // The engine's threads are still running: end without static destructors.
    _exit(state->exit_code);
}

} // namespace ovrel::fw
