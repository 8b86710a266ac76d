// The framework's page API: installed at the start of every document of a window's
// top frame, before the page's own scripts. The IPC key lives only in this closure.
(function () {
    'use strict';
    if (Object.prototype.hasOwnProperty.call(window, '__OVREL_SHELL__'))
        return;
    var KEY = '@IPC_KEY@';
    var handlers = window.webkit && window.webkit.messageHandlers;
    var channel = handlers && handlers.ovrel_ipc;
    if (!channel)
        return;
    // Take our own references now, so that page scripts that run later cannot
    // observe the key by replacing these functions.
    var post = channel.postMessage.bind(channel);
    var stringify = JSON.stringify;
    var parse = JSON.parse;
    var nativeFetch = typeof window.fetch === 'function' ? window.fetch.bind(window) : null;
    var encodeComponent = encodeURIComponent;
    var ArrayBufferType = ArrayBuffer;
    var isView = ArrayBuffer.isView;
    var Bytes = Uint8Array;
    var PromiseType = Promise;
    var apply = Reflect.apply;
    var setBytes = Object.getPrototypeOf(Uint8Array.prototype).set;
    var createObject = Object.create;
    var keyBytes = new Bytes(KEY.length);
    for (var i = 0; i < KEY.length; i++)
        keyBytes[i] = KEY.charCodeAt(i);

    // Answers come back as "0" + JSON text, or "1" + the error text.
    function decode(reply) {
        if (typeof reply !== 'string' || reply.length === 0)
            throw 'the shell gave no answer';
        if (reply.charCodeAt(0) === 48)
            return parse(reply.slice(1));
        throw reply.slice(1);
    }

    function invokeBytes(command, data) {
        if (!nativeFetch)
            return PromiseType.reject('raw bytes cannot be sent from this page');
        var view = data instanceof ArrayBufferType ? new Bytes(data)
            : new Bytes(data.buffer, data.byteOffset, data.byteLength);
        var body = new Bytes(keyBytes.length + view.length);
        // Nothing the page can replace may see the body: it starts with the key.
        apply(setBytes, body, [keyBytes, 0]);
        apply(setBytes, body, [view, keyBytes.length]);
        var init = createObject(null);
        init.method = 'POST';
        init.body = body;
        return nativeFetch('ovrel-ipc://localhost/' + encodeComponent(command), init)
            .then(function (response) { return response.text(); })
            .then(decode);
    }

    function invoke(command, args) {
        if (typeof command !== 'string')
            return PromiseType.reject('the command name must be a string');
        if (args instanceof ArrayBufferType || isView(args))
            return invokeBytes(command, args);
        var body;
        try {
            body = args === undefined ? '{}' : stringify(args);
        } catch (error) {
            return PromiseType.reject(String(error));
        }
        if (body === undefined)
            body = 'null';
        try {
            return post(KEY + stringify(command) + '\n' + body).then(decode);
        } catch (error) {
            return PromiseType.reject(String(error));
        }
    }

    var listeners = {};
    var nextListener = 1;

    function unlisten(event, id) {
        delete listeners[id];
        return invoke('plugin:event|unlisten', { event: event, eventId: id });
    }

    function listen(event, handler) {
        if (typeof handler !== 'function')
            return PromiseType.reject('the handler must be a function');
        var id = nextListener++;
        listeners[id] = handler;
        return invoke('plugin:event|listen', { event: event, handler: id }).then(function () {
            return function () { return unlisten(event, id); };
        }, function (error) {
            delete listeners[id];
            throw error;
        });
    }

    function emit(event, payload) {
        return invoke('plugin:event|emit', { event: event, payload: payload === undefined ? null : payload });
    }

    function emitTo(target, event, payload) {
        return invoke('plugin:event|emit_to',
            { target: target, event: event, payload: payload === undefined ? null : payload });
    }

    // Events from the shell arrive here, with the ids of this document's listeners.
    Object.defineProperty(window, '__OVREL_SHELL_EVENT__', {
        value: function (event, ids, payload) {
            for (var n = 0; n < ids.length; n++) {
                var handler = listeners[ids[n]];
                if (handler) {
                    try {
                        handler({ event: event, id: ids[n], payload: payload });
                    } catch (error) {
                        setTimeout(function () { throw error; }, 0);
                    }
                }
            }
        },
    });

    var api = {
        core: Object.freeze({ invoke: invoke }),
        event: Object.freeze({ listen: listen, unlisten: unlisten, emit: emit, emitTo: emitTo }),
    };
    Object.defineProperty(window, '__OVREL_SHELL__', { value: Object.freeze(api), enumerable: true });
})();
