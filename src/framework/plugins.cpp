// The core plugins: path, event, window, webview, app, resources, image, menu.
// Only the commands the capability can grant are answered; the image and menu
// plugins exist for their permissions but have nothing to offer in this shell.

#include <filesystem>

#include "framework/internal.h"

namespace ovrel::fw {

namespace {

using Handler = Answer (*)(const std::shared_ptr<AppState>&, const std::shared_ptr<WindowState>&, const Json&);

const Json& args_of(const Payload& body)
{
    static const Json empty = Json::object();
    const Json* json = std::get_if<Json>(&body);
    return json && json->is_object() ? *json : empty;
}

tl::unexpected<std::string> error(std::string text) { return tl::unexpected(std::move(text)); }

std::optional<std::string> string_arg(const Json& args, const char* key)
{
    auto it = args.find(key);
    if (it == args.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// The window a window command is about: the `label` argument, or the calling window.
std::shared_ptr<WindowState> target_window(
    const std::shared_ptr<AppState>& app, const std::shared_ptr<WindowState>& caller, const Json& args)
{
    auto label = string_arg(args, "label");
    if (!label)
        return caller;
    std::lock_guard lock(app->mutex);
    auto it = app->windows.find(*label);
    return it == app->windows.end() ? nullptr : it->second;
}

// ---- path

namespace fs = std::filesystem;

Answer path_join(const std::shared_ptr<AppState>&, const std::shared_ptr<WindowState>&, const Json& args)
{
    auto it = args.find("paths");
    if (it == args.end() || !it->is_array())
        return error("path: `paths` must be an array of strings");
    fs::path result;
    for (auto& part : *it) {
        if (!part.is_string())
            return error("path: `paths` must be an array of strings");
        result /= part.get<std::string>();
    }
    return Json(result.lexically_normal().string());
}

Answer path_resolve(const std::shared_ptr<AppState>& app, const std::shared_ptr<WindowState>& window, const Json& args)
{
    auto joined = path_join(app, window, args);
    if (!joined)
        return joined;
    fs::path path = joined->get<std::string>();
    if (path.is_relative())
        path = fs::current_path() / path;
    return Json(path.lexically_normal().string());
}

Answer path_normalize(const std::shared_ptr<AppState>&, const std::shared_ptr<WindowState>&, const Json& args)
{
    auto path = string_arg(args, "path");
    if (!path)
        return error("path: `path` must be a string");
    return Json(fs::path(*path).lexically_normal().string());
}

Answer path_dirname(const std::shared_ptr<AppState>&, const std::shared_ptr<WindowState>&, const Json& args)
{
    auto path = string_arg(args, "path");
    if (!path)
        return error("path: `path` must be a string");
    auto parent = fs::path(*path).parent_path();
    if (parent.empty())
        return error("path: the path has no parent");
    return Json(parent.string());
}

Answer path_extname(const std::shared_ptr<AppState>&, const std::shared_ptr<WindowState>&, const Json& args)
{
    auto path = string_arg(args, "path");
    if (!path)
        return error("path: `path` must be a string");
    auto ext = fs::path(*path).extension().string();
    if (ext.empty())
        return error("path: the path has no extension");
    return Json(ext.substr(1));
}

Answer path_basename(const std::shared_ptr<AppState>&, const std::shared_ptr<WindowState>&, const Json& args)
{
    auto path = string_arg(args, "path");
    if (!path)
        return error("path: `path` must be a string");
    std::string name = fs::path(*path).filename().string();
    if (auto ext = string_arg(args, "ext"); ext && name.ends_with(*ext))
        name.resize(name.size() - ext->size());
    return Json(name);
}

Answer path_is_absolute(const std::shared_ptr<AppState>&, const std::shared_ptr<WindowState>&, const Json& args)
{
    auto path = string_arg(args, "path");
    if (!path)
        return error("path: `path` must be a string");
    return Json(fs::path(*path).is_absolute());
}

Answer path_resolve_directory(const std::shared_ptr<AppState>& app, const std::shared_ptr<WindowState>&, const Json& args)
{
    // Directory ids in the page API's order of base directories; those this shell knows.
    auto it = args.find("directory");
    if (it == args.end() || !it->is_number_unsigned())
        return error("path: `directory` must be a directory id");
    const std::string& id = app->context.config.identifier;
    std::string dir;
    switch (it->get<uint64_t>()) {
    case 1: dir = g_get_user_special_dir(G_USER_DIRECTORY_MUSIC) ?: ""; break;
    case 2: dir = g_get_user_cache_dir(); break;
    case 3: dir = g_get_user_config_dir(); break;
    case 4: case 5: dir = g_get_user_data_dir(); break;
    case 6: dir = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP) ?: ""; break;
    case 7: dir = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS) ?: ""; break;
    case 8: dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD) ?: ""; break;
    case 11: dir = g_get_home_dir(); break;
    case 12: dir = g_get_tmp_dir(); break;
    case 13: dir = std::string(g_get_user_data_dir()) + "/" + id; break;
    case 14: dir = std::string(g_get_user_config_dir()) + "/" + id; break;
    case 15: dir = std::string(g_get_user_cache_dir()) + "/" + id; break;
    case 16: dir = std::string(g_get_user_cache_dir()) + "/" + id + "/logs"; break;
    default: return error("path: unknown directory");
    }
    if (dir.empty())
        return error("path: unknown directory");
    fs::path path = dir;
    if (auto sub = string_arg(args, "path"); sub && !sub->empty())
        path /= *sub;
    return Json(path.lexically_normal().string());
}

// ---- event

Answer event_listen(const std::shared_ptr<AppState>&, const std::shared_ptr<WindowState>& window, const Json& args)
{
    auto event = string_arg(args, "event");
    auto handler = args.find("handler");
    if (!event || handler == args.end() || !handler->is_number_unsigned())
        return error("event: `event` must be a string and `handler` a listener id");
    uint64_t id = handler->get<uint64_t>();
    window->page_listeners[*event].insert(id);
    return Json(id);
}

Answer event_unlisten(const std::shared_ptr<AppState>&, const std::shared_ptr<WindowState>& window, const Json& args)
{
    auto event = string_arg(args, "event");
    auto id = args.find("eventId");
    if (!event || id == args.end() || !id->is_number_unsigned())
        return error("event: `event` must be a string and `eventId` a listener id");
    auto it = window->page_listeners.find(*event);
    if (it != window->page_listeners.end())
        it->second.erase(id->get<uint64_t>());
    return Json(nullptr);
}

Answer event_emit(const std::shared_ptr<AppState>& app, const std::shared_ptr<WindowState>&, const Json& args)
{
    auto event = string_arg(args, "event");
    if (!event)
        return error("event: `event` must be a string");
    auto handle = app_handle(app);
    handle->emit(*event, args.contains("payload") ? args["payload"] : Json(nullptr));
    return Json(nullptr);
}

Answer event_emit_to(const std::shared_ptr<AppState>& app, const std::shared_ptr<WindowState>&, const Json& args)
{
    auto event = string_arg(args, "event");
    auto target = args.find("target");
    if (!event || target == args.end())
        return error("event: `event` must be a string and `target` a window label");
    std::string label = target->is_string() ? target->get<std::string>()
        : target->is_object() && target->contains("label") && (*target)["label"].is_string()
        ? (*target)["label"].get<std::string>()
        : std::string();
    std::shared_ptr<WindowState> window;
    {
        std::lock_guard lock(app->mutex);
        auto it = app->windows.find(label);
        if (it != app->windows.end())
            window = it->second;
    }
    if (window)
        deliver_event(*window, *event, json_compact(args.contains("payload") ? args["payload"] : Json(nullptr)));
    return Json(nullptr);
}

// ---- window (read-only getters and the maximize toggle)

template <class F>
Answer with_target(const std::shared_ptr<AppState>& app, const std::shared_ptr<WindowState>& caller, const Json& args, F fn)
{
    auto window = target_window(app, caller, args);
    if (!window || !window->alive || !window->window)
        return error("window not found");
    return fn(*window);
}

#define WINDOW_GETTER(name, ...)                                                                                       \
    Answer name(const std::shared_ptr<AppState>& app, const std::shared_ptr<WindowState>& caller, const Json& args)   \
    {                                                                                                                  \
        return with_target(app, caller, args, [&](WindowState& w) -> Answer { (void)w; __VA_ARGS__ });                       \
    }

Json monitor_json(GdkMonitor* monitor)
{
    if (!monitor)
        return Json(nullptr);
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    return Json { { "name", model ? Json(model) : Json(nullptr) },
        { "position", { { "x", geometry.x * scale }, { "y", geometry.y * scale } } },
        { "size", { { "width", geometry.width * scale }, { "height", geometry.height * scale } } },
        { "scaleFactor", scale } };
}

GdkWindowState gdk_state(WindowState& w)
{
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w.window));
    return gdk_window ? gdk_window_get_state(gdk_window) : GdkWindowState(0);
}

Json physical_size(WindowState& w, int width, int height)
{
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
    return Json { { "width", width * scale }, { "height", height * scale } };
}

WINDOW_GETTER(window_scale_factor, return Json(gtk_widget_get_scale_factor(GTK_WIDGET(w.window)));)
WINDOW_GETTER(window_inner_size, {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(w.view), &a);
    return physical_size(w, a.width, a.height);
})
WINDOW_GETTER(window_outer_size, {
    int width = 0, height = 0;
    gtk_window_get_size(w.window, &width, &height);
    return physical_size(w, width, height);
})
WINDOW_GETTER(window_outer_position, {
    int x = 0, y = 0;
    gtk_window_get_position(w.window, &x, &y);
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
    return Json { { "x", x * scale }, { "y", y * scale } };
})
WINDOW_GETTER(window_inner_position, {
    int x = 0, y = 0;
    if (GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w.view)))
        gdk_window_get_origin(gdk_window, &x, &y);
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
    return Json { { "x", x * scale }, { "y", y * scale } };
})
WINDOW_GETTER(window_is_fullscreen, return Json(bool(gdk_state(w) & GDK_WINDOW_STATE_FULLSCREEN));)
WINDOW_GETTER(window_is_minimized, return Json(bool(gdk_state(w) & GDK_WINDOW_STATE_ICONIFIED));)
WINDOW_GETTER(window_is_maximized, return Json(bool(gtk_window_is_maximized(w.window)));)
WINDOW_GETTER(window_is_focused, return Json(bool(gtk_window_has_toplevel_focus(w.window)));)
WINDOW_GETTER(window_is_decorated, return Json(bool(gtk_window_get_decorated(w.window)));)
WINDOW_GETTER(window_is_resizable, return Json(bool(gtk_window_get_resizable(w.window)));)
WINDOW_GETTER(window_is_maximizable, return Json(bool(gtk_window_get_resizable(w.window)));)
WINDOW_GETTER(window_is_minimizable, return Json(true);)
WINDOW_GETTER(window_is_closable, return Json(bool(gtk_window_get_deletable(w.window)));)
WINDOW_GETTER(window_is_visible, return Json(bool(gtk_widget_get_visible(GTK_WIDGET(w.window))));)
WINDOW_GETTER(window_is_enabled, return Json(bool(gtk_widget_get_sensitive(GTK_WIDGET(w.window))));)
WINDOW_GETTER(window_is_always_on_top, return Json(bool(gdk_state(w) & GDK_WINDOW_STATE_ABOVE));)
WINDOW_GETTER(window_title, {
    const char* title = gtk_window_get_title(w.window);
    return Json(title ? title : "");
})
WINDOW_GETTER(window_current_monitor, {
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w.window));
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
    return monitor_json(gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window) : nullptr);
})
WINDOW_GETTER(window_primary_monitor, {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    return monitor_json(monitor ? monitor : gdk_display_get_monitor(display, 0));
})
WINDOW_GETTER(window_available_monitors, {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
    Json list = Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
        list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return list;
})
WINDOW_GETTER(window_cursor_position, {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return Json { { "x", x }, { "y", y } };
})
WINDOW_GETTER(window_theme, {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return Json(dark ? "dark" : "light");
})
WINDOW_GETTER(window_internal_toggle_maximize, {
    if (gtk_window_get_resizable(w.window)) {
        if (gtk_window_is_maximized(w.window))
            gtk_window_unmaximize(w.window);
        else
            gtk_window_maximize(w.window);
    }
    return Json(nullptr);
})

Answer window_monitor_from_point(const std::shared_ptr<AppState>&, const std::shared_ptr<WindowState>& caller, const Json& args)
{
    auto x = args.find("x"), y = args.find("y");
    if (x == args.end() || y == args.end() || !x->is_number() || !y->is_number())
        return error("window: `x` and `y` must be numbers");
    if (!caller->window)
        return error("window not found");
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(caller->window));
    return monitor_json(gdk_display_get_monitor_at_point(display, int(x->get<double>()), int(y->get<double>())));
}

Answer window_get_all(const std::shared_ptr<AppState>& app, const std::shared_ptr<WindowState>&, const Json&)
{
    std::lock_guard lock(app->mutex);
    Json labels = Json::array();
    for (auto& [label, window] : app->windows)
        labels.push_back(label);
    return labels;
}

Answer not_on_this_platform(const std::shared_ptr<AppState>&, const std::shared_ptr<WindowState>&, const Json&)
{
    return error("not supported on this platform");
}

// ---- webview

Answer webview_get_all(const std::shared_ptr<AppState>& app, const std::shared_ptr<WindowState>&, const Json&)
{
    std::lock_guard lock(app->mutex);
    Json list = Json::array();
    for (auto& [label, window] : app->windows)
        list.push_back({ { "label", label }, { "windowLabel", label } });
    return list;
}

WINDOW_GETTER(webview_position, return Json({ { "x", 0 }, { "y", 0 } });)
WINDOW_GETTER(webview_size, {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(w.view), &a);
    return physical_size(w, a.width, a.height);
})

Answer webview_toggle_devtools(const std::shared_ptr<AppState>&, const std::shared_ptr<WindowState>&, const Json&)
{
    // The inspector is not enabled in this shell's web views.
    return Json(nullptr);
}

// ---- app

Answer app_version(const std::shared_ptr<AppState>& app, const std::shared_ptr<WindowState>&, const Json&)
{
    return Json(app->context.config.version);
}
Answer app_name(const std::shared_ptr<AppState>& app, const std::shared_ptr<WindowState>&, const Json&)
{
    return Json(app->context.config.product_name);
}
Answer app_identifier(const std::shared_ptr<AppState>& app, const std::shared_ptr<WindowState>&, const Json&)
{
    return Json(app->context.config.identifier);
}
Answer app_framework_version(const std::shared_ptr<AppState>&, const std::shared_ptr<WindowState>&, const Json&)
{
    return Json(framework_version);
}
Answer app_bundle_type(const std::shared_ptr<AppState>&, const std::shared_ptr<WindowState>&, const Json&)
{
    return Json(nullptr); // not started from an installer bundle
}
Answer app_supports_multiple_windows(const std::shared_ptr<AppState>&, const std::shared_ptr<WindowState>&, const Json&)
{
    return Json(true);
}
Answer app_listener(const std::shared_ptr<AppState>&, const std::shared_ptr<WindowState>&, const Json& args)
{
    // Application-level events (back buttons and the like) do not occur on this desktop.
    if (!args.contains("event") || !args["event"].is_string())
        return error("app: `event` must be a string");
    return Json(nullptr);
}

// ---- resources

Answer resources_close(const std::shared_ptr<AppState>&, const std::shared_ptr<WindowState>&, const Json& args)
{
    auto rid = args.find("rid");
    if (rid == args.end() || !rid->is_number_unsigned())
        return error("resources: `rid` must be a resource id");
    return error("resource id " + std::to_string(rid->get<uint64_t>()) + " is invalid");
}

struct Entry {
    std::string_view command;
    Handler handler;
};

struct Plugin {
    std::string_view name;
    std::vector<Entry> commands;
    std::string_view unavailable; // set for plugins without commands here
};

const std::vector<Plugin>& plugins()
{
    static const std::vector<Plugin> table = {
        { "path",
            { { "resolve_directory", path_resolve_directory }, { "resolve", path_resolve }, { "normalize", path_normalize },
                { "join", path_join }, { "dirname", path_dirname }, { "extname", path_extname },
                { "basename", path_basename }, { "is_absolute", path_is_absolute } },
            {} },
        { "event",
            { { "listen", event_listen }, { "unlisten", event_unlisten }, { "emit", event_emit },
                { "emit_to", event_emit_to } },
            {} },
        { "window",
            { { "get_all_windows", window_get_all }, { "scale_factor", window_scale_factor },
                { "inner_position", window_inner_position }, { "outer_position", window_outer_position },
                { "inner_size", window_inner_size }, { "outer_size", window_outer_size },
                { "is_fullscreen", window_is_fullscreen }, { "is_minimized", window_is_minimized },
                { "is_maximized", window_is_maximized }, { "is_focused", window_is_focused },
                { "is_decorated", window_is_decorated }, { "is_resizable", window_is_resizable },
                { "is_maximizable", window_is_maximizable }, { "is_minimizable", window_is_minimizable },
                { "is_closable", window_is_closable }, { "is_visible", window_is_visible },
                { "is_enabled", window_is_enabled }, { "title", window_title },
                { "current_monitor", window_current_monitor }, { "primary_monitor", window_primary_monitor },
                { "monitor_from_point", window_monitor_from_point },
                { "available_monitors", window_available_monitors }, { "cursor_position", window_cursor_position },
                { "theme", window_theme }, { "is_always_on_top", window_is_always_on_top },
                { "activity_name", not_on_this_platform }, { "scene_identifier", not_on_this_platform },
                { "internal_toggle_maximize", window_internal_toggle_maximize } },
            {} },
        { "webview",
            { { "get_all_webviews", webview_get_all }, { "webview_position", webview_position },
                { "webview_size", webview_size }, { "internal_toggle_devtools", webview_toggle_devtools } },
            {} },
        { "app",
            { { "version", app_version }, { "name", app_name }, { "identifier", app_identifier },
                { "framework_version", app_framework_version }, { "bundle_type", app_bundle_type },
                { "supports_multiple_windows", app_supports_multiple_windows },
                { "register_listener", app_listener }, { "remove_listener", app_listener } },
            {} },
        { "resources", { { "close", resources_close } }, {} },
        { "image", {}, "the image plugin is not available in this shell" },
        { "menu", {}, "the menu plugin is not available in this shell" },
    };
    return table;
}

} // namespace

const std::vector<std::string_view>& core_plugins()
{
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> list;
        for (auto& plugin : plugins())
            list.push_back(plugin.name);
        return list;
    }();
    return names;
}

bool handle_plugin_call(const std::shared_ptr<AppState>& app, const std::shared_ptr<WindowState>& window,
    std::string_view plugin, std::string_view command, const Payload& body, const Responder& responder)
{
    for (auto& entry : plugins()) {
        if (entry.name != plugin)
            continue;
        if (!entry.unavailable.empty()) {
            responder.respond(error(std::string(entry.unavailable)));
            return true;
        }
        for (auto& cmd : entry.commands) {
            if (cmd.command == command) {
                responder.respond(cmd.handler(app, window, args_of(body)));
                return true;
            }
        }
        responder.respond(error("Command plugin:" + std::string(plugin) + "|" + std::string(command) + " not found"));
        return true;
    }
    return false;
}

} // namespace ovrel::fw
