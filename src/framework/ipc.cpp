// The IPC channel: page messages in, access check, routing, answers and events out.
//
// Trust boundary: everything a page sends is untrusted. The calling window, its
// label and the page's origin come from our own view of the web view, never from
// the message.
//
// The message handler exists only in the script world of the page API's private half,
// which runs in the top frame alone: no page script, in any frame, can post to it.
// Its messages also carry the per-process key, checked before anything else.
// The bytes channel (ovrel-ipc://) is reachable by any frame of the view, so a request
// is answered only when its Origin is the top document's and it carries the secret
// that the top frame's current document registered over the message handler.

#include <algorithm>
#include <cstring>

#include "base/gref.h"
#include "framework/framing.h"
#include "framework/internal.h"

namespace ovrel::fw {

extern const std::string_view page_api_template;
extern const std::string_view page_api_world_template;

namespace {

    bool key_matches(std::string_view key, std::string_view candidate) { return has_key_prefix(key, candidate); }

    std::string encode_answer(const Answer& answer)
    {
        if (answer)
            return "0" + json_compact(*answer);
        return "1" + answer.error();
    }

    // A page call's way back: its reply and the context its answer is made in. Shared,
    // because the answer closure is copied; released on the main thread as it is sent,
    // so that the last copy may go on any thread.
    struct ScriptReply {
        Ref<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply;
        GObjectRef<JSCContext> context;
    };

    void return_text(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text)
    {
        GBytesRef bytes(g_bytes_new(text.data(), text.size()));
        GObjectRef<JSCValue> value(jsc_value_new_string_from_bytes(context, bytes.get()));
        webkit_script_message_reply_return_value(reply, value.get());
    }

    void return_answer(WebKitScriptMessageReply* reply, JSCContext* context, const Answer& answer)
    {
        return_text(reply, context, encode_answer(answer));
    }

    // The way back of a message answered later, with the answer's text: held until it is
    // sent, on the main thread.
    std::function<void(const std::string&)> text_later(WebKitScriptMessageReply* reply, JSCValue* value)
    {
        auto held = std::make_shared<ScriptReply>();
        held->reply.reset(webkit_script_message_reply_ref(reply));
        held->context = ref_object(jsc_value_get_context(value));
        return [held](const std::string& text) {
            if (!held->reply)
                return;
            return_text(held->reply.get(), held->context.get(), text);
            held->reply.reset();
            held->context.reset();
        };
    }

    // The answer closure of a call answered later.
    std::function<void(const Answer&)> answer_later(WebKitScriptMessageReply* reply, JSCValue* value)
    {
        return [send = text_later(reply, value)](const Answer& answer) { send(encode_answer(answer)); };
    }

    struct IpcBinding {
        std::weak_ptr<AppState> app;
        std::weak_ptr<WindowState> window;
    };

    // The private half ends a long call with json_padding spaces: white space after the
    // value, which lets the parser read the arguments where they are instead of copying them.
    Result<Json> parse_arguments(std::string_view args)
    {
        if (args.size() >= json_padding
            && args.find_first_not_of(' ', args.size() - json_padding) == std::string_view::npos)
            return json_parse_padded(args.substr(0, args.size() - json_padding));
        return json_parse(args);
    }

    // An answer that came after its batch's reply: kept for the private half's collect, or
    // handed to the collect that is already waiting. Nothing of an older document.
    void keep_late_answer(
        const std::weak_ptr<WindowState>& weak, uint64_t generation, const std::string& id, std::string text)
    {
        auto window = weak.lock();
        if (!window || window->document_generation != generation)
            return;
        auto it = window->late_answers.find(id);
        if (it == window->late_answers.end())
            return;
        if (it->second.deliver) {
            auto deliver = std::move(it->second.deliver);
            window->late_answers.erase(it);
            deliver(text);
            return;
        }
        it->second.text = std::move(text);
    }

    // Short calls made together come as one message, "*" and the calls (read_call_batch).
    // Each is checked and routed as a call of its own, in order; the reply carries the
    // answers given while the batch is handled, as a JSON array of the id and the answer's
    // text for each call, or null for a call still running, whose answer the private half
    // collects with "?" and the id.
    void run_batch(const std::shared_ptr<AppState>& app, const std::shared_ptr<WindowState>& window,
        std::string_view text, WebKitScriptMessageReply* reply, JSCValue* value)
    {
        auto calls = read_call_batch(text);
        if (!calls) {
            webkit_script_message_reply_return_error_message(reply, "invalid IPC message");
            return;
        }
        struct Batch {
            std::vector<std::optional<std::string>> answers;
            bool open = true;
        };
        auto batch = std::make_shared<Batch>();
        batch->answers.resize(calls->size());
        uint64_t generation = window->document_generation;
        std::weak_ptr<WindowState> weak = window;
        for (size_t i = 0; i < calls->size(); ++i) {
            BatchCall& call = (*calls)[i];
            if (auto refusal = access_refusal(app, window, call.name)) {
                batch->answers[i] = "1" + *refusal;
                continue;
            }
            auto args = json_parse(call.args);
            if (!args) {
                batch->answers[i] = "2invalid IPC message: the arguments are not JSON";
                continue;
            }
            auto send = [batch, i, weak, generation, id = std::string(call.id)](const Answer& answer) {
                if (batch->open)
                    batch->answers[i] = encode_answer(answer);
                else
                    keep_late_answer(weak, generation, id, encode_answer(answer));
            };
            Responder responder(std::make_shared<CallState>(std::move(send)));
            route_call(app, window, std::move(call.name), Payload(std::move(*args)), std::move(responder));
        }
        batch->open = false;
        std::string out = "[";
        for (size_t i = 0; i < calls->size(); ++i) {
            if (i > 0)
                out += ',';
            out += '"';
            out += (*calls)[i].id;
            out += "\",";
            if (batch->answers[i]) {
                out += json_compact(Json(std::move(*batch->answers[i])));
            } else {
                out += "null";
                window->late_answers[std::string((*calls)[i].id)] = {};
            }
        }
        out += ']';
        return_text(reply, jsc_value_get_context(value), out);
    }

    // "?" and the id of a batched call that was still running: its answer, now or once it comes.
    void collect_answer(WindowState& window, std::string_view id, WebKitScriptMessageReply* reply, JSCValue* value)
    {
        auto it = window.late_answers.find(id);
        if (it == window.late_answers.end()) {
            webkit_script_message_reply_return_error_message(reply, "invalid IPC message");
            return;
        }
        if (it->second.text) {
            std::string text = std::move(*it->second.text);
            window.late_answers.erase(it);
            return_text(reply, jsc_value_get_context(value), text);
            return;
        }
        it->second.deliver = text_later(reply, value);
    }

    gboolean on_script_message(
        WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
    {
        auto* binding = static_cast<IpcBinding*>(data);
        auto app = binding->app.lock();
        auto window = binding->window.lock();
        if (!app || !window || !window->alive) {
            webkit_script_message_reply_return_error_message(reply, "the window is closing");
            return TRUE;
        }
        if (!jsc_value_is_string(value)) {
            webkit_script_message_reply_return_error_message(reply, "invalid IPC message");
            return TRUE;
        }
        // With its length: a NUL inside the text must not cut the message short.
        GBytesRef raw(jsc_value_to_string_as_bytes(value));
        gsize raw_size = 0;
        const char* raw_data = raw ? static_cast<const char*>(g_bytes_get_data(raw.get(), &raw_size)) : nullptr;
        std::string_view text(raw_data ? raw_data : "", raw_data ? raw_size : 0);
        if (!key_matches(app->key, text)) {
            webkit_script_message_reply_return_error_message(reply, "IPC message refused: invalid key");
            return TRUE;
        }
        text.remove_prefix(app->key.size());
        // "#" and 32 hex digits: the document's secret for the bytes channel. Only the page
        // API's private half posts here, in the top frame, once per document (and again
        // when the document comes back from the back/forward cache): the last one is the
        // current document's.
        if (!text.empty() && text[0] == '#') {
            std::string_view secret = text.substr(1);
            bool valid = secret.size() == 32 && secret.find_first_not_of("0123456789abcdef") == std::string_view::npos;
            if (!valid) {
                webkit_script_message_reply_return_error_message(reply, "invalid IPC message");
                return TRUE;
            }
            window->document_secret = std::string(secret);
            return_answer(reply, jsc_value_get_context(value), Answer(Json(nullptr)));
            return TRUE;
        }
        if (!text.empty() && text[0] == '*') {
            run_batch(app, window, text.substr(1), reply, value);
            return TRUE;
        }
        if (!text.empty() && text[0] == '?') {
            collect_answer(*window, text.substr(1), reply, value);
            return TRUE;
        }
        auto name = read_command_name(text);
        if (!name || name->second >= text.size() || text[name->second] != '\n') {
            webkit_script_message_reply_return_error_message(reply, "invalid IPC message");
            return TRUE;
        }

        // A refused call is answered before its arguments are even parsed.
        if (auto refusal = access_refusal(app, window, name->first)) {
            return_answer(reply, jsc_value_get_context(value), tl::unexpected(std::move(*refusal)));
            return TRUE;
        }
        auto args = parse_arguments(text.substr(name->second + 1));
        if (!args) {
            webkit_script_message_reply_return_error_message(reply, "invalid IPC message: the arguments are not JSON");
            return TRUE;
        }
        Responder responder(std::make_shared<CallState>(answer_later(reply, value)));
        route_call(app, window, std::move(name->first), Payload(std::move(*args)), std::move(responder));
        return TRUE;
    }

    void free_binding(gpointer data, GClosure*) { delete static_cast<IpcBinding*>(data); }

    void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
    {
        // A new document has its own listeners; ids of the old one must not reach it, and
        // the old one's secret opens nothing (the new document registers its own).
        if (event == WEBKIT_LOAD_COMMITTED) {
            if (auto window = static_cast<IpcBinding*>(data)->window.lock()) {
                window->page_listeners.clear();
                window->document_secret.clear();
                window->late_answers.clear();
                ++window->document_generation;
            }
        }
    }

    // `allow_origin`: the one origin that may read the answer across origins, or none.
    void finish_scheme_request(WebKitURISchemeRequest* request, int status, const std::string& body, const char* type,
        const std::string& allow_origin = {})
    {
        GObjectRef<GInputStream> stream(
            g_memory_input_stream_new_from_data(g_memdup2(body.data(), body.size()), gssize(body.size()), g_free));
        GObjectRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), gint64(body.size())));
        webkit_uri_scheme_response_set_status(response.get(), guint(status), nullptr);
        webkit_uri_scheme_response_set_content_type(response.get(), type);
        if (!allow_origin.empty()) {
            SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin.c_str());
            soup_message_headers_append(headers, "Vary", "Origin");
            webkit_uri_scheme_response_set_http_headers(response.get(), headers);
        }
        webkit_uri_scheme_request_finish_with_response(request, response.get());
    }

    void on_app_scheme(WebKitURISchemeRequest* request, gpointer data)
    {
        auto* app = static_cast<AppState*>(data);
        std::string path = webkit_uri_scheme_request_get_path(request);
        if (path.empty() || path == "/")
            path = "/index.html";
        auto page = app->context.assets.fetch(path);
        if (!page) {
            finish_scheme_request(request, 404, "not found", "text/plain");
            return;
        }
        const char* type = path.ends_with(".html") ? "text/html" : "application/octet-stream";
        finish_scheme_request(request, 200, *page, type);
    }

    std::shared_ptr<WindowState> window_of_view(AppState& app, WebKitWebView* view)
    {
        std::lock_guard lock(app.mutex);
        for (auto& [label, window] : app.windows) {
            if (window->view == view)
                return window;
        }
        return nullptr;
    }

    // The origin of the view's top document, as the Origin header of its requests names it;
    // empty when it is opaque.
    std::string top_origin(WindowState& window)
    {
        const char* uri = window.view ? webkit_web_view_get_uri(window.view) : nullptr;
        std::string_view address = uri ? uri : "";
        if (address.starts_with(std::string(app_page_origin) + "/"))
            return std::string(app_page_origin);
        auto url = parse_url(address);
        std::string origin = url ? url->origin() : "null";
        return origin == "null" ? std::string() : origin;
    }

    // The body's length as the request gives it, or 0 when it does not.
    size_t content_length(SoupMessageHeaders* headers)
    {
        goffset length = headers ? soup_message_headers_get_content_length(headers) : 0;
        return length > 0 ? size_t(length) : 0;
    }

    // The whole body, read straight into its buffer: sized once when its length is known,
    // so that it is neither moved nor over-allocated; doubled when it is not (or when more
    // comes than announced). A failed read gives nothing.
    std::optional<std::string> read_body(GInputStream* stream, size_t expected)
    {
        // An announced length sizes the buffer up to this much; more is read as it comes.
        constexpr size_t presize_limit = size_t(1) << 30;
        std::string bytes;
        bytes.resize(expected > 0 ? std::min(expected, presize_limit) : 65536);
        size_t used = 0;
        for (;;) {
            if (used == bytes.size()) {
                // Full: only grow when there is more, so that a body of the announced
                // length is never copied into a larger buffer.
                char probe[4096];
                gssize n = g_input_stream_read(stream, probe, sizeof probe, nullptr, nullptr);
                if (n < 0)
                    return std::nullopt;
                if (n == 0)
                    break;
                bytes.resize(bytes.size() * 2);
                std::memcpy(bytes.data() + used, probe, size_t(n));
                used += size_t(n);
                continue;
            }
            gssize n = g_input_stream_read(stream, bytes.data() + used, bytes.size() - used, nullptr, nullptr);
            if (n < 0)
                return std::nullopt;
            if (n == 0)
                break;
            used += size_t(n);
        }
        bytes.resize(used);
        return bytes;
    }

    void on_ipc_scheme(WebKitURISchemeRequest* request, gpointer data)
    {
        auto* app_raw = static_cast<AppState*>(data);
        auto app = app_raw->shared_from_this();
        WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
        auto window = view ? window_of_view(*app_raw, view) : nullptr;
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
        const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
        std::string allowed = window ? top_origin(*window) : std::string();
        // Only the top document's own requests may read an answer; any other gets none.
        if (!origin || allowed.empty() || origin != allowed)
            allowed.clear();
        auto refuse = [request, &allowed](const std::string& text) {
            finish_scheme_request(request, 200, "1" + text, "text/plain", allowed);
        };
        if (!app || !window || !method || std::strcmp(method, "POST") != 0) {
            refuse("invalid IPC request");
            return;
        }
        if (allowed.empty()) {
            refuse("IPC request refused: not the top document");
            return;
        }
        // The secret comes before the body is even looked at: the engine's reader of a body
        // that is not plain bytes (a Blob) is not safe to call on what any page may send.
        const char* accept = soup_message_headers_get_one(headers, "Accept");
        std::string_view secret = accept ? accept : "";
        constexpr std::string_view prefix = "ovrel-ipc/";
        if (!secret.starts_with(prefix) || !same_secret(window->document_secret, secret.substr(prefix.size()))) {
            refuse("IPC message refused: invalid key");
            return;
        }
        auto command = read_path_command(webkit_uri_scheme_request_get_path(request) ?: "");
        if (!command) {
            refuse("invalid IPC request: bad command name");
            return;
        }
        GObjectRef<GInputStream> body(webkit_uri_scheme_request_get_http_body(request));
        if (!body) {
            refuse("invalid IPC request");
            return;
        }
        auto bytes = read_body(body.get(), content_length(headers));
        body.reset();
        if (!bytes) {
            refuse("invalid IPC request: the body could not be read");
            return;
        }
        // Held until the answer is sent, on the main thread; the last copy of the closure
        // may go on any thread, so it holds nothing by then.
        auto held = std::make_shared<GObjectRef<WebKitURISchemeRequest>>(ref_object(request));
        Responder responder(std::make_shared<CallState>([held, allowed](const Answer& answer) {
            if (!*held)
                return;
            finish_scheme_request(held->get(), 200, encode_answer(answer), "text/plain; charset=utf-8", allowed);
            held->reset();
        }));
        dispatch_call(app, window, std::move(*command), Payload(std::move(*bytes)), std::move(responder));
    }

} // namespace

std::string make_page_api_world_script(std::string_view key)
{
    std::string script(page_api_world_template);
    auto at = script.find("@IPC_KEY@");
    script.replace(at, 9, key);
    return script;
}

std::string_view page_api_script() { return page_api_template; }

void register_schemes(AppState& app)
{
    webkit_web_context_register_uri_scheme(app.web_context, app_scheme, on_app_scheme, &app, nullptr);
    webkit_web_context_register_uri_scheme(app.web_context, ipc_scheme, on_ipc_scheme, &app, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(app.web_context);
    for (const char* scheme : { app_scheme, ipc_scheme }) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
}

void attach_ipc(AppState& app, WindowState& window, WebKitUserContentManager* manager)
{
    std::string name(ipc_handler_name);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, name.c_str(), page_api_world);
    std::string signal = "script-message-with-reply-received::" + name;
    auto* binding = new IpcBinding { app.shared_from_this(), window.shared_from_this() };
    g_signal_connect_data(
        manager, signal.c_str(), G_CALLBACK(on_script_message), binding, free_binding, GConnectFlags(0));
}

void connect_load_tracking(AppState& app, WindowState& window)
{
    auto* binding = new IpcBinding { app.shared_from_this(), window.shared_from_this() };
    g_signal_connect_data(
        window.view, "load-changed", G_CALLBACK(on_load_changed), binding, free_binding, GConnectFlags(0));
}

void deliver_event(WindowState& window, std::string_view name, const std::string& payload_json)
{
    auto it = window.page_listeners.find(std::string(name));
    if (it == window.page_listeners.end() || it->second.empty() || !window.view)
        return;
    Json ids = Json::array();
    for (uint64_t id : it->second)
        ids.push_back(id);
    std::string script = "(function(){var f=window.__OVREL_SHELL_EVENT__;if(f)f("
        + json_compact(Json(std::string(name))) + "," + json_compact(ids) + "," + payload_json + ");})();";
    webkit_web_view_evaluate_javascript(
        window.view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
}

std::optional<std::string> access_refusal(
    const std::shared_ptr<AppState>& app, const std::shared_ptr<WindowState>& window, const std::string& command)
{
    const char* uri = window->view ? webkit_web_view_get_uri(window->view) : nullptr;
    std::string_view address = uri ? uri : "";
    // The view's address changes only on navigation: parse it once per address, not on
    // every call (the parse is most of the channel's own cost per call). The cache holds
    // the parse of exactly this text, so the check sees what a fresh parse would give.
    if (address != window->ipc_address) {
        auto parsed = parse_url(address);
        window->ipc_address = std::string(address);
        window->ipc_url = parsed ? std::optional<Url>(std::move(*parsed)) : std::nullopt;
    }
    const std::optional<Url>& url = window->ipc_url;
    bool app_page = address.starts_with(std::string(app_page_origin) + "/");
    CallOrigin origin { window->label, app_page, url ? &*url : nullptr };

    switch (app->context.authority.check(command, origin)) {
    case AccessDecision::Unknown:
        return "Command " + command + " not found";
    case AccessDecision::Refused:
        return "Command " + command + " not allowed for window `" + window->label + "` on origin "
            + (app_page   ? std::string(app_page_origin)
                    : url ? url->origin()
                          : std::string("null"));
    case AccessDecision::Allowed:
        break;
    }
    return std::nullopt;
}

void dispatch_call(const std::shared_ptr<AppState>& app, const std::shared_ptr<WindowState>& window,
    std::string command, Payload body, Responder responder)
{
    if (auto refusal = access_refusal(app, window, command)) {
        responder.respond(tl::unexpected(std::move(*refusal)));
        return;
    }
    route_call(app, window, std::move(command), std::move(body), std::move(responder));
}

void route_call(const std::shared_ptr<AppState>& app, const std::shared_ptr<WindowState>& window, std::string command,
    Payload body, Responder responder)
{
    if (command.starts_with("plugin:")) {
        std::string_view rest = std::string_view(command).substr(7);
        auto bar = rest.find('|');
        std::string_view plugin = rest.substr(0, bar);
        std::string_view name = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
        if (!handle_plugin_call(app, window, plugin, name, body, responder))
            responder.respond(tl::unexpected("plugin " + std::string(plugin) + " not found"));
        return;
    }

    Invoke call { std::move(command), std::move(body), Window(window), app_handle(app), responder };
    bool handled = app->handler && app->handler(call);
    if (!handled)
        responder.respond(tl::unexpected("Command " + call.command + " not found"));
}

} // namespace ovrel::fw
