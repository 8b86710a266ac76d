// The private half of the framework's page API. It runs in a script world of its own
// in a window's top frame, at the start of every document: no page script can enter
// this world, read its variables or replace its builtins, and the IPC message handler
// exists in this world only. The page's half (page_api.js) hands calls over through
// DOM events on `window` and gets the answers back the same way.
(function () {
    'use strict';
    var KEY = '@IPC_KEY@';
    var handlers = window.webkit && window.webkit.messageHandlers;
    var channel = handlers && handlers.ovrel_ipc;
    if (!channel)
        return;

    // The secret of this document: the bytes channel answers only requests that carry
    // the secret of the window's current document, so a copy outlives it by nothing.
    var random = new Uint8Array(16);
    crypto.getRandomValues(random);
    var secret = '';
    for (var i = 0; i < random.length; i++)
        secret += (random[i] + 256).toString(16).slice(1);
    var accept = 'ovrel-ipc/' + secret;
    function register() { channel.postMessage(KEY + '#' + secret).catch(function () {}); }
    register();
    // A document restored from the back/forward cache is current again.
    window.addEventListener('pageshow', function (event) {
        if (event.persisted)
            register();
    }, true);

    // An answer is one event, "<id> " + the text ("0" + JSON, "1" + an error text, "2" +
    // the message of a failed transport); a long one is two, the id and then the text,
    // so that it is never copied to put the id in front. Strings cross worlds as they are.
    var inline = 65536;
    function answer(id, text) {
        if (text.length < inline) {
            window.dispatchEvent(new CustomEvent('ovrel-ipc-answer', { detail: id + ' ' + text }));
            return;
        }
        window.dispatchEvent(new CustomEvent('ovrel-ipc-answer-id', { detail: id }));
        window.dispatchEvent(new CustomEvent('ovrel-ipc-answer', { detail: text }));
    }
    function failed(id) {
        return function (error) { answer(id, '2' + (error && error.message ? error.message : String(error))); };
    }

    // White space after a long JSON body, as many bytes as the shell's parser may read
    // past the end of a text: it then parses the body where it is, without a copy.
    var padding = '                                                                ';
    function run(id, kind, command, body) {
        try {
            if (kind === 'j' && typeof body === 'string') {
                var message = KEY + JSON.stringify(command) + '\n' + body;
                if (body.length >= 4096)
                    message += padding;
                channel.postMessage(message).then(function (reply) {
                    answer(id, typeof reply === 'string' ? reply : '');
                }, failed(id));
            } else if (kind === 'b' && body instanceof Uint8Array) {
                fetch('ovrel-ipc://localhost/' + encodeURIComponent(command),
                    { method: 'POST', body: body, headers: { Accept: accept }, cache: 'no-store' })
                    .then(function (response) { return response.text(); })
                    .then(function (text) { answer(id, text); }, failed(id));
            } else {
                answer(id, '1invalid IPC call');
            }
        } catch (error) {
            failed(id)(error);
        }
    }

    // A call is "<id> <kind><length of the command> <command>" and then, for kind "i",
    // the JSON body in the same text. A long JSON body (kind "j") or bytes (kind "b")
    // follow in a second event, so that a large body is never copied to put a header
    // in front of it.
    var pending = null;
    window.addEventListener('ovrel-ipc-call', function (event) {
        event.stopImmediatePropagation();
        pending = null;
        var call = event.detail;
        if (typeof call !== 'string')
            return;
        var space = call.indexOf(' ');
        var kind = call.charAt(space + 1);
        var end = call.indexOf(' ', space + 2);
        var length = +call.slice(space + 2, end);
        if (space < 1 || end < 0 || !(length >= 0))
            return;
        var id = call.slice(0, space), command = call.slice(end + 1, end + 1 + length);
        if (kind === 'i')
            run(id, 'j', command, call.slice(end + 1 + length));
        else
            pending = { id: id, kind: kind, command: command };
    }, true);
    window.addEventListener('ovrel-ipc-body', function (event) {
        event.stopImmediatePropagation();
        var call = pending;
        pending = null;
        if (call !== null)
            run(call.id, call.kind, call.command, event.detail);
    }, true);
})();
