#pragma once
// Which web views have seen their first navigation come to rest. A new window's real
// address fails at the test proxy and the engine then shows its error page under that
// address; a test page loaded before that has finished could be replaced by it, so
// window tests wait for this before they load their own page.

#include <chrono>
#include <set>

#include <glib-object.h>

#include "framework/framework.h"

namespace ovrel::test {

// Watches every web view's finished loads (of a real address) while it lives.
class SettledLoads {
public:
    SettledLoads();
    ~SettledLoads();
    SettledLoads(const SettledLoads&) = delete;
    SettledLoads& operator=(const SettledLoads&) = delete;

    // Spins the main loop until the window's first navigation has come to rest; false
    // when it did not within `limit`.
    bool wait(fw::Window& window, std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    static gboolean on_load_changed(GSignalInvocationHint*, guint count, const GValue* values, gpointer self);

    std::set<WebKitWebView*> m_settled;
    gulong m_hook = 0;
};

} // namespace ovrel::test
