/*
 * Records the web views that have finished loading a page with an address, through a hook on the
 * signal for the whole class, so no view needs connecting. The object must exist before the load
 * ends; wait then returns at once if the view is already recorded, or spins the main loop until it
 * is.
 */
#include "tests/support/settled_loads.h"

#include <webkit2/webkit2.h>

#include "tests/support/engine.h"

namespace ovrel::test {

namespace {

    guint load_changed_signal()
    {
        // The class registers its signals when first used.
        static gpointer klass = g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);
        (void)klass;
        return g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW);
    }

} // namespace

SettledLoads::SettledLoads()
    : m_hook(g_signal_add_emission_hook(load_changed_signal(), 0, on_load_changed, this, nullptr))
{
}

SettledLoads::~SettledLoads() { g_signal_remove_emission_hook(load_changed_signal(), m_hook); }

gboolean SettledLoads::on_load_changed(GSignalInvocationHint*, guint count, const GValue* values, gpointer self)
{
    // The first value is the view that sent the signal, the second its load event.
    if (count < 2 || g_value_get_enum(&values[1]) != WEBKIT_LOAD_FINISHED)
        return TRUE;
    auto* view = WEBKIT_WEB_VIEW(g_value_get_object(&values[0]));
    const char* uri = webkit_web_view_get_uri(view);
    if (uri && *uri)
        static_cast<SettledLoads*>(self)->m_settled.insert(view);
    // TRUE keeps the hook installed; FALSE would remove it after this emission.
    return TRUE;
}

bool SettledLoads::wait(fw::Window& window, std::chrono::milliseconds limit)
{
    WebKitWebView* view = nullptr;
    (void)window.with_webview([&](WebKitWebView* v) { view = v; });
    return Engine::get().spin_until([&] { return m_settled.count(view) > 0; }, limit);
}

} // namespace ovrel::test
