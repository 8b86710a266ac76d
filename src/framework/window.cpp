// Windows with one web view each, found by label.

#include <cmath>
#include <tuple>

#include <gdk/gdkx.h>

#include "base/gref.h"
#include "framework/internal.h"

namespace ovrel::fw {

namespace {

    Error gone(const WindowState& state) { return Error { "window `" + state.label + "` no longer exists" }; }

    // Runs `op` with the live GTK window on the main thread and answers its result.
    template <class T, class F> Result<T> on_window(const std::shared_ptr<WindowState>& state, F op)
    {
        return call_on_main([state, op]() -> Result<T> {
            if (!state->alive || !state->window)
                return tl::unexpected(gone(*state));
            return op(*state);
        });
    }

    void notify(WindowState& state, WindowEventKind kind)
    {
        // Listeners may add listeners; iterate over a copy.
        auto listeners = state.listeners;
        WindowEvent event { kind };
        for (auto& listener : listeners)
            listener(event);
    }

    gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data)
    {
        notify(*static_cast<WindowState*>(data), WindowEventKind::Focused);
        return FALSE;
    }

    gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data)
    {
        notify(*static_cast<WindowState*>(data), WindowEventKind::Unfocused);
        return FALSE;
    }

    gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data)
    {
        auto& state = *static_cast<WindowState*>(data);
        if (state.requested_size && *state.requested_size == std::pair { event->width, event->height })
            state.requested_size.reset();
        return FALSE;
    }

    gboolean on_map(GtkWidget*, GdkEvent*, gpointer data)
    {
        static_cast<WindowState*>(data)->on_screen = true;
        return FALSE;
    }

    gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer data)
    {
        static_cast<WindowState*>(data)->on_screen = false;
        return FALSE;
    }

    gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data)
    {
        notify(*static_cast<WindowState*>(data), WindowEventKind::CloseRequested);
        return FALSE;
    }

    gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data)
    {
        // Reported to listeners; the drop itself is left to the web engine.
        notify(*static_cast<WindowState*>(data), WindowEventKind::DragDrop);
        return FALSE;
    }

    struct DestroyData {
        std::shared_ptr<WindowState> state;
    };

    void on_destroy(GtkWidget*, gpointer data)
    {
        auto state = static_cast<DestroyData*>(data)->state;
        state->alive = false;
        bool last = false;
        if (auto app = state->app.lock()) {
            std::lock_guard lock(app->mutex);
            auto it = app->windows.find(state->label);
            if (it != app->windows.end() && it->second == state)
                app->windows.erase(it);
            last = app->windows.empty() && app->loop_running;
        }
        notify(*state, WindowEventKind::Destroyed);
        state->listeners.clear();
        state->page_listeners.clear();
        state->window = nullptr;
        state->view = nullptr;
        // The application ends with its last window.
        if (last)
            gtk_main_quit();
    }

    void free_destroy_data(gpointer data, GClosure*) { delete static_cast<DestroyData*>(data); }

    int to_pixels(double logical) { return static_cast<int>(std::lround(logical)); }

} // namespace

Window::Window(std::shared_ptr<WindowState> state)
    : m_state(std::move(state))
{
}

const std::string& Window::label() const { return m_state->label; }

bool Window::is_alive() const { return m_state->alive; }

std::optional<std::string> Window::url() const
{
    auto state = m_state;
    return call_on_main([state]() -> std::optional<std::string> {
        if (!state->alive || !state->view)
            return std::nullopt;
        const char* uri = webkit_web_view_get_uri(state->view);
        if (!uri)
            return std::nullopt;
        return std::string(uri);
    });
}

Result<> Window::show()
{
    return on_window<void>(m_state, [](WindowState& s) -> Result<> {
        gtk_widget_show_all(GTK_WIDGET(s.window));
        return {};
    });
}

Result<> Window::hide()
{
    return on_window<void>(m_state, [](WindowState& s) -> Result<> {
        gtk_widget_hide(GTK_WIDGET(s.window));
        return {};
    });
}

namespace {

    void present(GtkWindow* window, WebKitWebView* view)
    {
        // On X11 a request stamped with the server's current time is newer than any user
        // action, so the window manager's focus-stealing prevention lets it through.
        guint32 time = GDK_CURRENT_TIME;
        GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
        if (gdk_window && GDK_IS_X11_WINDOW(gdk_window))
            time = gdk_x11_get_server_time(gdk_window);
        gtk_window_present_with_time(window, time);
        gtk_widget_grab_focus(GTK_WIDGET(view));
    }

    gboolean present_on_map(GtkWidget* widget, GdkEvent*, gpointer view)
    {
        present(GTK_WINDOW(widget), WEBKIT_WEB_VIEW(view));
        g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(present_on_map), view);
        return FALSE;
    }

} // namespace

Result<> Window::set_focus()
{
    return on_window<void>(m_state, [](WindowState& s) -> Result<> {
        present(s.window, s.view);
        // A window that is shown but not mapped yet cannot take the focus from the
        // window manager now; ask again once it is on screen.
        // GTK marks a shown window mapped at once; the window manager learns of it later.
        if (gtk_widget_get_visible(GTK_WIDGET(s.window)) && !s.on_screen)
            g_signal_connect(s.window, "map-event", G_CALLBACK(present_on_map), s.view);
        return {};
    });
}

Result<> Window::close()
{
    return on_window<void>(m_state, [](WindowState& s) -> Result<> {
        // A close request, as the window manager's close button makes it.
        gtk_window_close(s.window);
        return {};
    });
}

Result<> Window::set_fullscreen(bool on)
{
    return on_window<void>(m_state, [on](WindowState& s) -> Result<> {
        if (on)
            gtk_window_fullscreen(s.window);
        else
            gtk_window_unfullscreen(s.window);
        return {};
    });
}

Result<> Window::maximize()
{
    return on_window<void>(m_state, [](WindowState& s) -> Result<> {
        gtk_window_maximize(s.window);
        return {};
    });
}

Result<> Window::unmaximize()
{
    return on_window<void>(m_state, [](WindowState& s) -> Result<> {
        gtk_window_unmaximize(s.window);
        return {};
    });
}

Result<> Window::set_inner_size(Size size)
{
    return on_window<void>(m_state, [size](WindowState& s) -> Result<> {
        if (!(size.width > 0) || !(size.height > 0) || !std::isfinite(size.width) || !std::isfinite(size.height))
            return fail("invalid window size");
        // GTK 3 sizes are logical pixels; the default size also applies while unmapped.
        int width = to_pixels(size.width), height = to_pixels(size.height);
        gtk_window_set_default_size(s.window, width, height);
        gtk_window_resize(s.window, width, height);
        s.requested_size = std::pair { width, height };
        return {};
    });
}

Result<> Window::center()
{
    return on_window<void>(m_state, [](WindowState& s) -> Result<> {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(s.window));
        GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(s.window));
        GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                         : gdk_display_get_primary_monitor(display);
        if (!monitor)
            monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) {
            gtk_window_set_position(s.window, GTK_WIN_POS_CENTER);
            return {};
        }
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        // A resize asked for just before has not reached the window yet: centre the
        // size it will have, not the one it still shows.
        int width = 0, height = 0;
        if (s.requested_size)
            std::tie(width, height) = *s.requested_size;
        else
            gtk_window_get_size(s.window, &width, &height);
        gtk_window_move(s.window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
        return {};
    });
}

Result<> Window::set_decorations(bool on)
{
    return on_window<void>(m_state, [on](WindowState& s) -> Result<> {
        gtk_window_set_decorated(s.window, on);
        return {};
    });
}

Result<> Window::set_title(std::string title)
{
    return on_window<void>(m_state, [title = std::move(title)](WindowState& s) -> Result<> {
        gtk_window_set_title(s.window, title.c_str());
        return {};
    });
}

Result<> Window::navigate(const std::string& url)
{
    return on_window<void>(m_state, [url](WindowState& s) -> Result<> {
        webkit_web_view_load_uri(s.view, url.c_str());
        return {};
    });
}

Result<bool> Window::is_visible() const
{
    return on_window<bool>(
        m_state, [](WindowState& s) -> Result<bool> { return gtk_widget_get_visible(GTK_WIDGET(s.window)); });
}

Result<bool> Window::is_maximized() const
{
    return on_window<bool>(m_state, [](WindowState& s) -> Result<bool> { return gtk_window_is_maximized(s.window); });
}

Result<bool> Window::is_fullscreen() const
{
    return on_window<bool>(m_state, [](WindowState& s) -> Result<bool> {
        GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(s.window));
        return gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_FULLSCREEN);
    });
}

Result<bool> Window::is_decorated() const
{
    return on_window<bool>(m_state, [](WindowState& s) -> Result<bool> { return gtk_window_get_decorated(s.window); });
}

Result<bool> Window::is_focused() const
{
    return on_window<bool>(
        m_state, [](WindowState& s) -> Result<bool> { return gtk_window_has_toplevel_focus(s.window); });
}

Result<std::string> Window::title() const
{
    return on_window<std::string>(m_state, [](WindowState& s) -> Result<std::string> {
        const char* title = gtk_window_get_title(s.window);
        return std::string(title ? title : "");
    });
}

Result<Size> Window::inner_size() const
{
    return on_window<Size>(m_state, [](WindowState& s) -> Result<Size> {
        GtkAllocation allocation;
        gtk_widget_get_allocation(GTK_WIDGET(s.view), &allocation);
        return Size { double(allocation.width), double(allocation.height) };
    });
}

Result<> Window::with_webview(std::function<void(WebKitWebView*)> fn)
{
    auto state = m_state;
    auto run = [state, fn = std::move(fn)]() {
        if (state->alive && state->view)
            fn(state->view);
    };
    if (is_main_thread()) {
        if (!state->alive || !state->view)
            return tl::unexpected(gone(*state));
        run();
        return {};
    }
    post_to_main(std::move(run));
    return {};
}

Result<> Window::listen(std::function<void(const WindowEvent&)> fn)
{
    auto state = m_state;
    if (!state->alive)
        return tl::unexpected(gone(*state));
    post_to_main([state, fn = std::move(fn)]() mutable {
        if (state->alive)
            state->listeners.push_back(std::move(fn));
    });
    return {};
}

Result<Window> build_window_on_main(const std::shared_ptr<AppState>& app, WindowSettings settings)
{
    if (settings.label.empty())
        return fail("a window needs a label");
    auto state = std::make_shared<WindowState>();
    state->label = settings.label;
    state->app = app;
    {
        std::lock_guard lock(app->mutex);
        if (app->windows.count(settings.label))
            return fail("a window with the label `" + settings.label + "` already exists");
        app->windows.emplace(settings.label, state);
    }

    GObjectRef<WebKitUserContentManager> manager(webkit_user_content_manager_new());
    // The page API comes first (its private half in its own world), then the window's
    // own scripts; top frame only.
    auto add_script = [&manager](const std::string& source, const char* world) {
        auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
        auto when = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
        Ref<WebKitUserScript, webkit_user_script_unref> script(world
                ? webkit_user_script_new_for_world(source.c_str(), frames, when, world, nullptr, nullptr)
                : webkit_user_script_new(source.c_str(), frames, when, nullptr, nullptr));
        webkit_user_content_manager_add_script(manager.get(), script.get());
    };
    // The context holds the page API's page half when its configuration asks for the
    // API; without it the private half would only be a way in with nothing to use it.
    if (!app->context.page_api_scripts.empty())
        add_script(make_page_api_world_script(app->key), page_api_world);
    for (std::string_view source : app->context.page_api_scripts)
        add_script(std::string(source), nullptr);
    for (auto& source : settings.init_scripts)
        add_script(source, nullptr);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", app->web_context, "user-content-manager", manager.get(), nullptr));
    attach_ipc(*app, *state, manager.get());

    auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    state->window = window;
    state->view = view;
    gtk_window_set_title(window, settings.title.c_str());
    gtk_window_set_default_size(window, to_pixels(settings.inner_size.width), to_pixels(settings.inner_size.height));
    if (settings.min_inner_size) {
        GdkGeometry hints {};
        hints.min_width = to_pixels(settings.min_inner_size->width);
        hints.min_height = to_pixels(settings.min_inner_size->height);
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(window, settings.resizable);
    gtk_window_set_decorated(window, settings.decorations);
    gtk_window_set_focus_on_map(window, settings.focus);
    if (settings.center)
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (settings.maximized)
        gtk_window_maximize(window);
    const Icon& icon = app->context.default_window_icon;
    if (icon.width && icon.height && icon.rgba.size() == size_t(icon.width) * icon.height * 4) {
        GObjectRef<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
            int(icon.width), int(icon.height), int(icon.width * 4), nullptr, nullptr));
        gtk_window_set_icon(window, pixbuf.get());
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    connect_load_tracking(*app, *state);

    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), state.get());
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), state.get());
    g_signal_connect(window, "unmap-event", G_CALLBACK(on_unmap), state.get());
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), state.get());
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), state.get());
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), state.get());
    g_signal_connect_data(
        window, "destroy", G_CALLBACK(on_destroy), new DestroyData { state }, free_destroy_data, GConnectFlags(0));
    if (settings.drag_drop)
        g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), state.get());

    std::string address = settings.app_page ? std::string(app_page_origin) + "/" + settings.url : settings.url;
    webkit_web_view_load_uri(view, address.c_str());

    if (settings.visible)
        gtk_widget_show_all(GTK_WIDGET(window));
    else
        gtk_widget_realize(GTK_WIDGET(window));
    if (settings.visible && settings.focus)
        gtk_widget_grab_focus(GTK_WIDGET(view));
    return Window(state);
}

} // namespace ovrel::fw
