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

    // An answer is two events: the call's id, then the text ("0" + JSON, "1" + an error
    // text, "2" + the message of a failed transport). Strings cross worlds as they are.
    function answer(id, text) {
        window.dispatchEvent(new CustomEvent('ovrel-ipc-answer-id', { detail: id }));
        window.dispatchEvent(new CustomEvent('ovrel-ipc-answer', { detail: text }));
    }
    function failed(id) {
        return function (error) { answer(id, '2' + (error && error.message ? error.message : String(error))); };
    }

    // A call is two events as well: "<id> <kind><command>", then the body, so that a
    // large body is never copied to put a header in front of it.
    var header = null;
    window.addEventListener('ovrel-ipc-call', function (event) {
        event.stopImmediatePropagation();
        header = typeof event.detail === 'string' ? event.detail : null;
    }, true);
    window.addEventListener('ovrel-ipc-body', function (event) {
        event.stopImmediatePropagation();
        var call = header;
        header = null;
        if (call === null)
            return;
        var space = call.indexOf(' ');
        var id = call.slice(0, space), kind = call.charAt(space + 1), command = call.slice(space + 2);
        var body = event.detail;
        try {
            if (kind === 'j' && typeof body === 'string') {
                channel.postMessage(KEY + JSON.stringify(command) + '\n' + body).then(function (reply) {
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
    }, true);
})();
