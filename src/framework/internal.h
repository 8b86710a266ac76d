#pragma once
// Framework internals shared by its source files. Everything here that holds a
// GTK or WebKit object is touched on the main thread only.

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/framework.h"

namespace ovrel::fw {

inline constexpr std::string_view ipc_handler_name = "ovrel_ipc";
// The script world of the page API's private half; the message handler exists there only.
inline constexpr const char* page_api_world = "ovrel-page-api";
inline constexpr const char* app_scheme = "ovrel-app";
inline constexpr const char* ipc_scheme = "ovrel-ipc";

struct AppState;

struct WindowState : std::enable_shared_from_this<WindowState> {
    std::string label;
    std::weak_ptr<AppState> app;
    std::atomic<bool> alive { true };

    // Main thread only.
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    // A size asked of the window manager that no configure event has shown yet:
    // GTK applies a resize later, so centring right after it must use this size.
    std::optional<std::pair<int, int>> requested_size;
    // The X server has mapped the window (map-event seen, no unmap-event since).
    bool on_screen = false;
    std::vector<std::function<void(const WindowEvent&)>> listeners;
    // Page event listeners: event name -> handler ids registered by the page.
    std::map<std::string, std::set<uint64_t>> page_listeners;
    // The IPC channel's parse of the view's address, and the address it was made from
    // (an empty address parses to nothing, so the empty start state is a valid entry).
    std::string ipc_address;
    std::optional<Url> ipc_url;
    // The secret of the top frame's current document, as its page API registered it; the
    // bytes channel answers requests that carry it, and nothing while it is empty.
    std::string document_secret;
    // The answers of batched calls that came after their batch's reply, by the page's id for
    // the call, until the private half collects them ("?" + id); `deliver` is a collect
    // that came first. A new document starts a new generation, and answers of an older
    // one are dropped.
    struct LateAnswer {
        std::optional<std::string> text;
        std::function<void(const std::string&)> deliver;
    };
    std::map<std::string, LateAnswer, std::less<>> late_answers;
    uint64_t document_generation = 0;
};

struct AppState : std::enable_shared_from_this<AppState> {
    Context context;
    InvokeHandler handler;
    SetupHook setup;
    std::string key; // the per-process IPC key, 32 lower-case hex digits

    std::weak_ptr<App> app;
    WebKitWebContext* web_context = nullptr; // main thread
    std::atomic<bool> loop_running { false };
    std::atomic<bool> loop_ended { false };
    std::atomic<int> exit_code { 0 };

    mutable std::mutex mutex; // guards the two maps below
    std::map<std::string, std::shared_ptr<WindowState>, std::less<>> windows;
    std::map<std::type_index, std::shared_ptr<void>> managed;
};

// ipc.cpp
// The page API: the page's half, and the private half (keyed) for the page API's world.
std::string make_page_api_world_script(std::string_view key);
void register_schemes(AppState& app);
void attach_ipc(AppState& app, WindowState& window, WebKitUserContentManager* manager);
void connect_load_tracking(AppState& app, WindowState& window);
void deliver_event(WindowState& window, std::string_view name, const std::string& payload_json);

// The refusal text for a call the authority does not admit from this window, or nothing.
std::optional<std::string> access_refusal(
    const std::shared_ptr<AppState>& app, const std::shared_ptr<WindowState>& window, const std::string& command);
// Routes an admitted call: core plugins, then the handler.
void route_call(const std::shared_ptr<AppState>& app, const std::shared_ptr<WindowState>& window, std::string command,
    Payload body, Responder responder);
// Routes one call that passed the key check: access check, core plugins, handler.
void dispatch_call(const std::shared_ptr<AppState>& app, const std::shared_ptr<WindowState>& window,
    std::string command, Payload body, Responder responder);

// plugins.cpp: answers a core plugin call ("plugin:<name>|<cmd>"); false when the plugin is unknown.
bool handle_plugin_call(const std::shared_ptr<AppState>& app, const std::shared_ptr<WindowState>& window,
    std::string_view plugin, std::string_view command, const Payload& body, const Responder& responder);
// The registered core plugins, in registration order.
const std::vector<std::string_view>& core_plugins();

struct CallState {
    explicit CallState(std::function<void(const Answer&)> send);
    ~CallState();
    std::function<void(const Answer&)> send; // runs on the main thread, once
    std::atomic<bool> answered { false };
};

void mark_main_thread();

// window.cpp
Result<Window> build_window_on_main(const std::shared_ptr<AppState>& app, WindowSettings settings);
std::shared_ptr<App> app_handle(const std::shared_ptr<AppState>& app);

} // namespace ovrel::fw
