// The core plugins, as one table of (plugin, command, handler) rows. Only the
// commands the capability can grant are answered; the image and menu plugins exist
// for their permissions but have nothing to offer in this shell.

#include <filesystem>

#include "framework/internal.h"

namespace ovrel::fw {

namespace {

    // One plugin call: the application, the calling window and the arguments (an object,
    // empty when the page sent something else).
    struct PluginCall {
        const std::shared_ptr<AppState>& app;
        const std::shared_ptr<WindowState>& window;
        const Json& args;
    };

    using Handler = Answer (*)(const PluginCall& call);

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
    std::shared_ptr<WindowState> target_window(const PluginCall& call)
    {
        auto label = string_arg(call.args, "label");
        if (!label)
            return call.window;
        std::lock_guard lock(call.app->mutex);
        auto it = call.app->windows.find(*label);
        return it == call.app->windows.end() ? nullptr : it->second;
    }

    // ---- path

    namespace fs = std::filesystem;

    Answer path_join(const PluginCall& call)
    {
        auto it = call.args.find("paths");
        if (it == call.args.end() || !it->is_array())
            return error("path: `paths` must be an array of strings");
        fs::path result;
        for (auto& part : *it) {
            if (!part.is_string())
                return error("path: `paths` must be an array of strings");
            result /= part.get<std::string>();
        }
        return Json(result.lexically_normal().string());
    }

    Answer path_resolve(const PluginCall& call)
    {
        auto joined = path_join(call);
        if (!joined)
            return joined;
        fs::path path = joined->get<std::string>();
        if (path.is_relative())
            path = fs::current_path() / path;
        return Json(path.lexically_normal().string());
    }

    Answer path_normalize(const PluginCall& call)
    {
        auto path = string_arg(call.args, "path");
        if (!path)
            return error("path: `path` must be a string");
        return Json(fs::path(*path).lexically_normal().string());
    }

    Answer path_dirname(const PluginCall& call)
    {
        auto path = string_arg(call.args, "path");
        if (!path)
            return error("path: `path` must be a string");
        auto parent = fs::path(*path).parent_path();
        if (parent.empty())
            return error("path: the path has no parent");
        return Json(parent.string());
    }

    Answer path_extname(const PluginCall& call)
    {
        auto path = string_arg(call.args, "path");
        if (!path)
            return error("path: `path` must be a string");
        auto ext = fs::path(*path).extension().string();
        if (ext.empty())
            return error("path: the path has no extension");
        return Json(ext.substr(1));
    }

    Answer path_basename(const PluginCall& call)
    {
        auto path = string_arg(call.args, "path");
        if (!path)
            return error("path: `path` must be a string");
        std::string name = fs::path(*path).filename().string();
        if (auto ext = string_arg(call.args, "ext"); ext && name.ends_with(*ext))
            name.resize(name.size() - ext->size());
        return Json(name);
    }

    Answer path_is_absolute(const PluginCall& call)
    {
        auto path = string_arg(call.args, "path");
        if (!path)
            return error("path: `path` must be a string");
        return Json(fs::path(*path).is_absolute());
    }

    // The base directories as the page API numbers them; the numbers this shell has no
    // directory for are missing and refused.
    enum class BaseDirectory : uint64_t {
        audio = 1,
        cache = 2,
        config = 3,
        data = 4,
        local_data = 5,
        desktop = 6,
        document = 7,
        download = 8,
        home = 11,
        temp = 12,
        app_data = 13,
        app_config = 14,
        app_cache = 15,
        app_log = 16,
    };

    // The directory's path, empty when the id is unknown or the user has none set.
    std::string base_directory(uint64_t id, const std::string& app_id)
    {
        auto special = [](GUserDirectory dir) { return std::string(g_get_user_special_dir(dir) ?: ""); };
        switch (BaseDirectory(id)) {
        case BaseDirectory::audio:
            return special(G_USER_DIRECTORY_MUSIC);
        case BaseDirectory::cache:
            return g_get_user_cache_dir();
        case BaseDirectory::config:
            return g_get_user_config_dir();
        case BaseDirectory::data:
        case BaseDirectory::local_data:
            return g_get_user_data_dir();
        case BaseDirectory::desktop:
            return special(G_USER_DIRECTORY_DESKTOP);
        case BaseDirectory::document:
            return special(G_USER_DIRECTORY_DOCUMENTS);
        case BaseDirectory::download:
            return special(G_USER_DIRECTORY_DOWNLOAD);
        case BaseDirectory::home:
            return g_get_home_dir();
        case BaseDirectory::temp:
            return g_get_tmp_dir();
        case BaseDirectory::app_data:
            return std::string(g_get_user_data_dir()) + "/" + app_id;
        case BaseDirectory::app_config:
            return std::string(g_get_user_config_dir()) + "/" + app_id;
        case BaseDirectory::app_cache:
            return std::string(g_get_user_cache_dir()) + "/" + app_id;
        case BaseDirectory::app_log:
            return std::string(g_get_user_cache_dir()) + "/" + app_id + "/logs";
        }
        return {};
    }

    Answer path_resolve_directory(const PluginCall& call)
    {
        auto it = call.args.find("directory");
        if (it == call.args.end() || !it->is_number_unsigned())
            return error("path: `directory` must be a directory id");
        std::string dir = base_directory(it->get<uint64_t>(), call.app->context.config.identifier);
        if (dir.empty())
            return error("path: unknown directory");
        fs::path path = dir;
        if (auto sub = string_arg(call.args, "path"); sub && !sub->empty())
            path /= *sub;
        return Json(path.lexically_normal().string());
    }

    // ---- event

    Answer event_listen(const PluginCall& call)
    {
        auto event = string_arg(call.args, "event");
        auto handler = call.args.find("handler");
        if (!event || handler == call.args.end() || !handler->is_number_unsigned())
            return error("event: `event` must be a string and `handler` a listener id");
        uint64_t id = handler->get<uint64_t>();
        call.window->page_listeners[*event].insert(id);
        return Json(id);
    }

    Answer event_unlisten(const PluginCall& call)
    {
        auto event = string_arg(call.args, "event");
        auto id = call.args.find("eventId");
        if (!event || id == call.args.end() || !id->is_number_unsigned())
            return error("event: `event` must be a string and `eventId` a listener id");
        auto it = call.window->page_listeners.find(*event);
        if (it != call.window->page_listeners.end())
            it->second.erase(id->get<uint64_t>());
        return Json(nullptr);
    }

    Answer event_emit(const PluginCall& call)
    {
        auto event = string_arg(call.args, "event");
        if (!event)
            return error("event: `event` must be a string");
        auto handle = app_handle(call.app);
        handle->emit(*event, call.args.contains("payload") ? call.args["payload"] : Json(nullptr));
        return Json(nullptr);
    }

    Answer event_emit_to(const PluginCall& call)
    {
        auto event = string_arg(call.args, "event");
        auto target = call.args.find("target");
        if (!event || target == call.args.end())
            return error("event: `event` must be a string and `target` a window label");
        std::string label = target->is_string() ? target->get<std::string>()
            : target->is_object() && target->contains("label") && (*target)["label"].is_string()
            ? (*target)["label"].get<std::string>()
            : std::string();
        std::shared_ptr<WindowState> window;
        {
            std::lock_guard lock(call.app->mutex);
            auto it = call.app->windows.find(label);
            if (it != call.app->windows.end())
                window = it->second;
        }
        if (window)
            deliver_event(
                *window, *event, json_compact(call.args.contains("payload") ? call.args["payload"] : Json(nullptr)));
        return Json(nullptr);
    }

    // ---- window (read-only getters and the maximize toggle)

    // A window getter: answers about the target window, which must still be shown.
    using Getter = Answer (*)(WindowState& window);

    template <Getter get> Answer on_target(const PluginCall& call)
    {
        auto window = target_window(call);
        if (!window || !window->alive || !window->window)
            return error("window not found");
        return get(*window);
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

    Answer window_scale_factor(WindowState& w) { return Json(gtk_widget_get_scale_factor(GTK_WIDGET(w.window))); }

    Answer window_inner_size(WindowState& w)
    {
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(w.view), &a);
        return physical_size(w, a.width, a.height);
    }

    Answer window_outer_size(WindowState& w)
    {
        int width = 0, height = 0;
        gtk_window_get_size(w.window, &width, &height);
        return physical_size(w, width, height);
    }

    Answer window_outer_position(WindowState& w)
    {
        int x = 0, y = 0;
        gtk_window_get_position(w.window, &x, &y);
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
        return Json { { "x", x * scale }, { "y", y * scale } };
    }

    Answer window_inner_position(WindowState& w)
    {
        int x = 0, y = 0;
        if (GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w.view)))
            gdk_window_get_origin(gdk_window, &x, &y);
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
        return Json { { "x", x * scale }, { "y", y * scale } };
    }

    Answer window_is_fullscreen(WindowState& w) { return Json(bool(gdk_state(w) & GDK_WINDOW_STATE_FULLSCREEN)); }

    Answer window_is_minimized(WindowState& w) { return Json(bool(gdk_state(w) & GDK_WINDOW_STATE_ICONIFIED)); }

    Answer window_is_maximized(WindowState& w) { return Json(bool(gtk_window_is_maximized(w.window))); }

    Answer window_is_focused(WindowState& w) { return Json(bool(gtk_window_has_toplevel_focus(w.window))); }

    Answer window_is_decorated(WindowState& w) { return Json(bool(gtk_window_get_decorated(w.window))); }

    Answer window_is_resizable(WindowState& w) { return Json(bool(gtk_window_get_resizable(w.window))); }

    Answer window_is_maximizable(WindowState& w) { return Json(bool(gtk_window_get_resizable(w.window))); }

    Answer window_is_minimizable(WindowState&) { return Json(true); }

    Answer window_is_closable(WindowState& w) { return Json(bool(gtk_window_get_deletable(w.window))); }

    Answer window_is_visible(WindowState& w) { return Json(bool(gtk_widget_get_visible(GTK_WIDGET(w.window)))); }

    Answer window_is_enabled(WindowState& w) { return Json(bool(gtk_widget_get_sensitive(GTK_WIDGET(w.window)))); }

    Answer window_is_always_on_top(WindowState& w) { return Json(bool(gdk_state(w) & GDK_WINDOW_STATE_ABOVE)); }

    Answer window_title(WindowState& w)
    {
        const char* title = gtk_window_get_title(w.window);
        return Json(title ? title : "");
    }

    Answer window_current_monitor(WindowState& w)
    {
        GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w.window));
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
        return monitor_json(gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window) : nullptr);
    }

    Answer window_primary_monitor(WindowState& w)
    {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        return monitor_json(monitor ? monitor : gdk_display_get_monitor(display, 0));
    }

    Answer window_available_monitors(WindowState& w)
    {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
        Json list = Json::array();
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
            list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
        return list;
    }

    Answer window_cursor_position(WindowState& w)
    {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        return Json { { "x", x }, { "y", y } };
    }

    Answer window_theme(WindowState&)
    {
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        return Json(dark ? "dark" : "light");
    }

    Answer window_internal_toggle_maximize(WindowState& w)
    {
        if (gtk_window_get_resizable(w.window)) {
            if (gtk_window_is_maximized(w.window))
                gtk_window_unmaximize(w.window);
            else
                gtk_window_maximize(w.window);
        }
        return Json(nullptr);
    }

    Answer window_monitor_from_point(const PluginCall& call)
    {
        auto x = call.args.find("x"), y = call.args.find("y");
        if (x == call.args.end() || y == call.args.end() || !x->is_number() || !y->is_number())
            return error("window: `x` and `y` must be numbers");
        if (!call.window->window)
            return error("window not found");
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(call.window->window));
        return monitor_json(gdk_display_get_monitor_at_point(display, int(x->get<double>()), int(y->get<double>())));
    }

    Answer window_get_all(const PluginCall& call)
    {
        std::lock_guard lock(call.app->mutex);
        Json labels = Json::array();
        for (auto& [label, window] : call.app->windows)
            labels.push_back(label);
        return labels;
    }

    Answer not_on_this_platform(const PluginCall&) { return error("not supported on this platform"); }

    // ---- webview

    Answer webview_get_all(const PluginCall& call)
    {
        std::lock_guard lock(call.app->mutex);
        Json list = Json::array();
        for (auto& [label, window] : call.app->windows)
            list.push_back({ { "label", label }, { "windowLabel", label } });
        return list;
    }

    Answer webview_position(WindowState&) { return Json({ { "x", 0 }, { "y", 0 } }); }

    Answer webview_size(WindowState& w)
    {
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(w.view), &a);
        return physical_size(w, a.width, a.height);
    }

    Answer webview_toggle_devtools(const PluginCall&)
    {
        // The inspector is not enabled in this shell's web views.
        return Json(nullptr);
    }

    // ---- app

    Answer app_version(const PluginCall& call) { return Json(call.app->context.config.version); }
    Answer app_name(const PluginCall& call) { return Json(call.app->context.config.product_name); }
    Answer app_identifier(const PluginCall& call) { return Json(call.app->context.config.identifier); }
    Answer app_framework_version(const PluginCall&) { return Json(framework_version); }
    Answer app_bundle_type(const PluginCall&)
    {
        return Json(nullptr); // not started from an installer bundle
    }
    Answer app_supports_multiple_windows(const PluginCall&) { return Json(true); }
    Answer app_listener(const PluginCall& call)
    {
        // Application-level events (back buttons and the like) do not occur on this desktop.
        if (!call.args.contains("event") || !call.args["event"].is_string())
            return error("app: `event` must be a string");
        return Json(nullptr);
    }

    // ---- resources

    Answer resources_close(const PluginCall& call)
    {
        auto rid = call.args.find("rid");
        if (rid == call.args.end() || !rid->is_number_unsigned())
            return error("resources: `rid` must be a resource id");
        return error("resource id " + std::to_string(rid->get<uint64_t>()) + " is invalid");
    }

    // The image and menu plugins are registered for their permissions only.
    Answer image_unavailable(const PluginCall&) { return error("the image plugin is not available in this shell"); }
    Answer menu_unavailable(const PluginCall&) { return error("the menu plugin is not available in this shell"); }

    // ---- the table

    struct Row {
        std::string_view plugin;
        std::string_view command; // empty: every command of the plugin
        Handler handler;
    };

    // Plugins appear in registration order.
    constexpr Row rows[] = {
        { "path", "resolve_directory", path_resolve_directory },
        { "path", "resolve", path_resolve },
        { "path", "normalize", path_normalize },
        { "path", "join", path_join },
        { "path", "dirname", path_dirname },
        { "path", "extname", path_extname },
        { "path", "basename", path_basename },
        { "path", "is_absolute", path_is_absolute },

        { "event", "listen", event_listen },
        { "event", "unlisten", event_unlisten },
        { "event", "emit", event_emit },
        { "event", "emit_to", event_emit_to },

        { "window", "get_all_windows", window_get_all },
        { "window", "scale_factor", on_target<window_scale_factor> },
        { "window", "inner_position", on_target<window_inner_position> },
        { "window", "outer_position", on_target<window_outer_position> },
        { "window", "inner_size", on_target<window_inner_size> },
        { "window", "outer_size", on_target<window_outer_size> },
        { "window", "is_fullscreen", on_target<window_is_fullscreen> },
        { "window", "is_minimized", on_target<window_is_minimized> },
        { "window", "is_maximized", on_target<window_is_maximized> },
        { "window", "is_focused", on_target<window_is_focused> },
        { "window", "is_decorated", on_target<window_is_decorated> },
        { "window", "is_resizable", on_target<window_is_resizable> },
        { "window", "is_maximizable", on_target<window_is_maximizable> },
        { "window", "is_minimizable", on_target<window_is_minimizable> },
        { "window", "is_closable", on_target<window_is_closable> },
        { "window", "is_visible", on_target<window_is_visible> },
        { "window", "is_enabled", on_target<window_is_enabled> },
        { "window", "title", on_target<window_title> },
        { "window", "current_monitor", on_target<window_current_monitor> },
        { "window", "primary_monitor", on_target<window_primary_monitor> },
        { "window", "monitor_from_point", window_monitor_from_point },
        { "window", "available_monitors", on_target<window_available_monitors> },
        { "window", "cursor_position", on_target<window_cursor_position> },
        { "window", "theme", on_target<window_theme> },
        { "window", "is_always_on_top", on_target<window_is_always_on_top> },
        { "window", "activity_name", not_on_this_platform },
        { "window", "scene_identifier", not_on_this_platform },
        { "window", "internal_toggle_maximize", on_target<window_internal_toggle_maximize> },

        { "webview", "get_all_webviews", webview_get_all },
        { "webview", "webview_position", on_target<webview_position> },
        { "webview", "webview_size", on_target<webview_size> },
        { "webview", "internal_toggle_devtools", webview_toggle_devtools },

        { "app", "version", app_version },
        { "app", "name", app_name },
        { "app", "identifier", app_identifier },
        { "app", "framework_version", app_framework_version },
        { "app", "bundle_type", app_bundle_type },
        { "app", "supports_multiple_windows", app_supports_multiple_windows },
        { "app", "register_listener", app_listener },
        { "app", "remove_listener", app_listener },

        { "resources", "close", resources_close },

        { "image", {}, image_unavailable },
        { "menu", {}, menu_unavailable },
    };

} // namespace

const std::vector<std::string_view>& core_plugins()
{
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> list;
        for (auto& row : rows)
            if (list.empty() || list.back() != row.plugin)
                list.push_back(row.plugin);
        return list;
    }();
    return names;
}

bool handle_plugin_call(const std::shared_ptr<AppState>& app, const std::shared_ptr<WindowState>& window,
    std::string_view plugin, std::string_view command, const Payload& body, const Responder& responder)
{
    bool known = false;
    for (auto& row : rows) {
        if (row.plugin != plugin)
            continue;
        known = true;
        if (row.command.empty() || row.command == command) {
            responder.respond(row.handler({ app, window, args_of(body) }));
            return true;
        }
    }
    if (!known)
        return false;
    responder.respond(error("Command plugin:" + std::string(plugin) + "|" + std::string(command) + " not found"));
    return true;
}

} // namespace ovrel::fw
