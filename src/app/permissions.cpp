// The main window's media settings and permission policy.

#include "app/internal.h"
#include "base/url.h"

namespace ovrel::app {

void enable_media_capture(WebKitWebView* view)
{
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    if (!settings)
        return;
    webkit_settings_set_enable_webrtc(settings, TRUE);
    webkit_settings_set_enable_media_stream(settings, TRUE);
}

namespace {

    gboolean permission_request_handler(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data)
    {
        const auto* allowed_host = static_cast<const std::string*>(data);
        bool allow = false;
        // The page host is read afresh for every request: granted only while the view
        // shows a page on the allowed host.
        if (const char* uri = webkit_web_view_get_uri(view)) {
            auto url = parse_url(uri);
            if (url && url->host && allowed_host && *url->host == *allowed_host) {
                GType type = G_OBJECT_TYPE(request);
                allow = g_type_is_a(type, webkit_geolocation_permission_request_get_type())
                    || g_type_is_a(type, webkit_user_media_permission_request_get_type());
            }
        }
        if (allow)
            webkit_permission_request_allow(request);
        else
            webkit_permission_request_deny(request);
        return TRUE;
    }

    void release_host(gpointer data, GClosure*) { delete static_cast<std::string*>(data); }

} // namespace

void install_permission_policy(std::optional<std::string> allowed_host, WebKitWebView* view)
{
    // The handler owns its copy of the host (absent: every request is denied).
    auto* copy = allowed_host ? new std::string(*allowed_host) : nullptr;
    g_signal_connect_data(view, "permission-request", G_CALLBACK(permission_request_handler), copy,
        copy ? release_host : nullptr, GConnectFlags(0));
}

} // namespace ovrel::app
