// The engine's minimum: one GTK window with one WebKit web view that loads a page and
// reports load-finished. The shell's start-up and memory are measured against it.
//
//   bench_minimal URL          load URL, print "load-finished <monotonic seconds>"
//   bench_minimal --ipc URL    the same, plus bare script message handlers with reply and
//                              a bare scheme handler (rawipc://) that takes a POST body:
//                              the raw round trips that the shell's IPC is measured against
//
// It uses the default web context and the two engine switches the shell sets, so the
// difference to the shell is the shell's own work and nothing else.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>
#include <webkit2/webkit2.h>

namespace {

double monotonic_seconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer)
{
    if (event == WEBKIT_LOAD_FINISHED) {
        std::printf("load-finished %.6f\n", monotonic_seconds());
        std::fflush(stdout);
    }
}

void reply_text(WebKitScriptMessageReply* reply, JSCValue* message, const std::string& text)
{
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

// The raw round trip: the message's text is taken out of the engine, a small answer goes back.
gboolean on_raw(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer)
{
    g_autofree char* text = jsc_value_to_string(message);
    reply_text(reply, message, std::to_string(std::strlen(text)));
    return TRUE;
}

// The same, with the text parsed as a JSON object whose "data" member is a string: the
// transport of a large argument in the shell's encoding, with the fastest parser at hand.
gboolean on_raw_simdjson(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer)
{
    g_autofree char* text = jsc_value_to_string(message);
    simdjson::padded_string padded(text, std::strlen(text));
    simdjson::dom::parser parser;
    std::string_view data;
    if (parser.parse(padded)["data"].get_string().get(data)) {
        webkit_script_message_reply_return_error_message(reply, "bad message");
        return TRUE;
    }
    reply_text(reply, message, std::to_string(data.size()));
    return TRUE;
}

// The same with nlohmann's parser: the anchor as first measured on this machine.
gboolean on_raw_nlohmann(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer)
{
    g_autofree char* text = jsc_value_to_string(message);
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_object() || !value.contains("data") || !value["data"].is_string()) {
        webkit_script_message_reply_return_error_message(reply, "bad message");
        return TRUE;
    }
    reply_text(reply, message, std::to_string(value["data"].get_ref<const std::string&>().size()));
    return TRUE;
}

// A call in the text the shell's private half sends: a 32-character key, the name as a
// JSON string, a newline and the JSON arguments. The arguments are parsed with simdjson
// and their "data" string found: the least a message handler does with a large argument.
gboolean on_raw_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer)
{
    GBytes* bytes = jsc_value_to_string_as_bytes(message);
    gsize size = 0;
    const char* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string_view view(text ? text : "", text ? size : 0);
    auto newline = view.find('\n');
    std::string_view data;
    static simdjson::dom::parser parser; // kept, as a handler would keep it
    if (view.size() < 32 || newline == std::string_view::npos
        || parser.parse(simdjson::padded_string(view.substr(newline + 1)))["data"].get_string().get(data)) {
        g_bytes_unref(bytes);
        webkit_script_message_reply_return_error_message(reply, "bad message");
        return TRUE;
    }
    reply_text(reply, message, "0" + std::to_string(data.size()));
    g_bytes_unref(bytes);
    return TRUE;
}

// The bare scheme handler: the POST body read into one buffer (sized once when the
// engine gives its length), a small answer back.
void on_raw_scheme(WebKitURISchemeRequest* request, gpointer)
{
    std::string body;
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    goffset length = headers ? soup_message_headers_get_content_length(headers) : 0;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (stream) {
        size_t used = 0;
        body.resize(length > 0 ? size_t(length) : 65536);
        for (;;) {
            if (used == body.size())
                body.resize(body.size() * 2);
            gssize n = g_input_stream_read(stream, body.data() + used, body.size() - used, nullptr, nullptr);
            if (n <= 0)
                break;
            used += size_t(n);
        }
        body.resize(used);
        g_object_unref(stream);
    }
    std::string answer = "0" + std::to_string(body.size());
    GInputStream* out = g_memory_input_stream_new_from_data(g_strdup(answer.c_str()), gssize(answer.size()), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(out, gint64(answer.size()));
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    if (origin) {
        SoupMessageHeaders* reply = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(reply, "Access-Control-Allow-Origin", origin);
        webkit_uri_scheme_response_set_http_headers(response, reply);
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(out);
}

void add_handler(WebKitUserContentManager* manager, const char* name, GCallback callback)
{
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, name, nullptr);
    std::string signal = std::string("script-message-with-reply-received::") + name;
    g_signal_connect(manager, signal.c_str(), callback, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    bool ipc = argc == 3 && std::strcmp(argv[1], "--ipc") == 0;
    if (argc != 2 && !ipc) {
        std::fprintf(stderr, "usage: %s [--ipc] URL\n", argv[0]);
        return 64;
    }
    const char* url = argv[argc - 1];

    // The shell's own engine switches, set the same way (only when unset).
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    gtk_init(&argc, &argv);

    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    if (ipc) {
        add_handler(manager, "raw", G_CALLBACK(on_raw));
        add_handler(manager, "raw_simdjson", G_CALLBACK(on_raw_simdjson));
        add_handler(manager, "raw_nlohmann", G_CALLBACK(on_raw_nlohmann));
        add_handler(manager, "raw_call", G_CALLBACK(on_raw_call));
        WebKitWebContext* context = webkit_web_context_get_default();
        webkit_web_context_register_uri_scheme(context, "rawipc", on_raw_scheme, nullptr, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, "rawipc");
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "rawipc");
    }
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(manager);
    g_object_unref(manager);

    // The shell's main window geometry: 1280 by 800, maximized.
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "minimal");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    gtk_window_maximize(GTK_WINDOW(window));
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
    gtk_main();
    return 0;
}
