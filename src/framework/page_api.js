// The page's half of the framework's page API, installed at the start of every document
// of a window's top frame, before the page's own scripts. It holds no secret: the IPC key
// and the document's secret live in the private half (page_api_world.js), in a script
// world the page cannot enter. Every builtin used here is taken now, so that what the
// page replaces later sees nothing of a call and cannot change what is sent.
(function () {
    'use strict';
    if (Object.prototype.hasOwnProperty.call(window, '__OVREL_SHELL__'))
        return;
    var apply = Reflect.apply;
    var getProto = Object.getPrototypeOf;
    var describe = Object.getOwnPropertyDescriptor;
    var define = Object.defineProperty;
    var freeze = Object.freeze;
    var createObject = Object.create;
    var objectProto = Object.prototype;
    var arrayProto = Array.prototype;
    var stringify = JSON.stringify;
    var parse = JSON.parse;
    var PromiseType = Promise;
    var ErrorType = Error;
    var StringType = String;
    var setTimer = setTimeout;
    var queueTask = queueMicrotask;
    // String methods as functions of the string: bound now, so that a call looks
    // nothing up, and without the argument array that Reflect.apply takes.
    var uncurry = Function.prototype.bind.bind(Function.prototype.call);
    var charCodeAt = uncurry(String.prototype.charCodeAt);
    var sliceString = uncurry(String.prototype.slice);
    var indexOf = uncurry(String.prototype.indexOf);
    var Bytes = Uint8Array;
    var isView = ArrayBuffer.isView;
    var typedProto = getProto(Uint8Array.prototype);
    var typedBuffer = describe(typedProto, 'buffer').get;
    var typedOffset = describe(typedProto, 'byteOffset').get;
    var typedLength = describe(typedProto, 'byteLength').get;
    var viewBuffer = describe(DataView.prototype, 'buffer').get;
    var viewOffset = describe(DataView.prototype, 'byteOffset').get;
    var viewLength = describe(DataView.prototype, 'byteLength').get;
    var bufferLength = describe(ArrayBuffer.prototype, 'byteLength').get;
    var setBytes = typedProto.set;
    var CustomEventType = CustomEvent;
    var detailOf = describe(CustomEvent.prototype, 'detail').get;
    var dispatch = EventTarget.prototype.dispatchEvent;
    var addListener = EventTarget.prototype.addEventListener;
    var stopImmediate = Event.prototype.stopImmediatePropagation;
    var target = window;

    function send(type, detail) {
        var init = createObject(null);
        init.detail = detail;
        apply(dispatch, target, [new CustomEventType(type, init)]);
    }

    // Calls waiting for their answer, by id.
    var waiting = createObject(null);
    var nextCall = 1;

    function settle(call, reply) {
        if (typeof reply !== 'string' || reply.length === 0) {
            call.reject('the shell gave no answer');
            return;
        }
        var kind = charCodeAt(reply, 0);
        var text = sliceString(reply, 1);
        if (kind === 48) {
            var value;
            try {
                value = parse(text);
            } catch (error) {
                call.reject(StringType(error));
                return;
            }
            call.resolve(value);
        } else if (kind === 49) {
            call.reject(text);
        } else {
            call.reject(new ErrorType(text));
        }
    }

    function answered(id, text) {
        var call = waiting[id];
        if (!call)
            return;
        delete waiting[id];
        settle(call, text);
    }

    // Answers come in batches, one event for all that arrived together: each
    // "<id> <length of the text> <text>". A long answer is two events of its own, the id
    // and then the text.
    var answerId = null;
    apply(addListener, target, ['ovrel-ipc-answer-id', function (event) {
        apply(stopImmediate, event, []);
        var id = apply(detailOf, event, []);
        answerId = typeof id === 'string' ? id : null;
    }, true]);
    apply(addListener, target, ['ovrel-ipc-answer', function (event) {
        apply(stopImmediate, event, []);
        var id = answerId, text = apply(detailOf, event, []);
        answerId = null;
        if (typeof text !== 'string')
            return;
        if (id !== null) {
            answered(id, text);
            return;
        }
        var at = 0;
        while (at < text.length) {
            var space = indexOf(text, ' ', at);
            var end = space < 0 ? -1 : indexOf(text, ' ', space + 1);
            var length = end > space + 1 ? +sliceString(text, space + 1, end) : NaN;
            if (space <= at || !(length >= 0) || end + 1 + length > text.length)
                return;
            id = sliceString(text, at, space);
            at = end + 1 + length;
            answered(id, sliceString(text, end + 1, at));
        }
    }, true]);

    // A Uint8Array of exactly the bytes of an ArrayBuffer or a view, or null.
    function bytesOf(data) {
        var buffer, offset, length;
        if (typeof data !== 'object' || data === null)
            return null;
        // Plain objects and arrays (nearly every call) hold no bytes: known without the
        // exception that the buffer test below throws for them.
        var proto = getProto(data);
        if (proto === objectProto || proto === arrayProto || proto === null)
            return null;
        if (!isView(data)) {
            try {
                length = apply(bufferLength, data, []);
            } catch (notBuffer) {
                return null;
            }
            return new Bytes(data);
        }
        try {
            buffer = apply(typedBuffer, data, []);
            offset = apply(typedOffset, data, []);
            length = apply(typedLength, data, []);
        } catch (notTyped) {
            buffer = apply(viewBuffer, data, []);
            offset = apply(viewOffset, data, []);
            length = apply(viewLength, data, []);
        }
        // The whole buffer crosses to the private half as it is; a part of one is copied.
        if (offset === 0 && length === apply(bufferLength, buffer, []))
            return new Bytes(buffer);
        var part = new Bytes(length);
        apply(setBytes, part, [new Bytes(buffer, offset, length)]);
        return part;
    }

    // Calls made in this task and not yet handed to the private half, in order.
    var outgoing = '';
    var flushing = false;

    function flush() {
        flushing = false;
        if (outgoing.length === 0)
            return;
        var batch = outgoing;
        outgoing = '';
        send('ovrel-ipc-call', batch);
    }

    function call(command, args, resolve, reject) {
        if (typeof command !== 'string') {
            reject('the command name must be a string');
            return;
        }
        var kind = 'j', body;
        try {
            body = bytesOf(args);
            if (body !== null)
                kind = 'b';
            else
                body = args === undefined ? '{}' : stringify(args);
        } catch (error) {
            reject(StringType(error));
            return;
        }
        if (body === undefined)
            body = 'null';
        var id = nextCall++;
        var entry = createObject(null);
        entry.resolve = resolve;
        entry.reject = reject;
        waiting[id] = entry;
        // Short JSON calls cross together, in one event, once the running script and the
        // promise reactions queued before them are done: each "<id> i<length of the command> <command><length of the body> <body>".
        // A long JSON body (kind "j") or bytes (kind "b") end the batch with the head of
        // their call, "<id> <kind><length of the command> <command>", and follow in an event
        // of their own, so that a large body is never copied to put a header in front of it.
        if (kind === 'j' && body.length < 65536) {
            outgoing += id + ' i' + command.length + ' ' + command + body.length + ' ' + body;
            if (!flushing) {
                flushing = true;
                apply(queueTask, target, [flush]);
            }
        } else {
            var head = outgoing + id + ' ' + kind + command.length + ' ' + command;
            outgoing = '';
            send('ovrel-ipc-call', head);
            send('ovrel-ipc-body', body);
        }
    }

    function invoke(command, args) {
        return new PromiseType(function (resolve, reject) { call(command, args, resolve, reject); });
    }

    // Arguments without a prototype: JSON.stringify finds no toJSON or getter of the page's on them.
    function record(names, values) {
        var object = createObject(null);
        for (var n = 0; n < names.length; n++)
            object[names[n]] = values[n];
        return object;
    }

    var listeners = createObject(null);
    var nextListener = 1;

    function unlisten(event, id) {
        delete listeners[id];
        return invoke('plugin:event|unlisten', record(['event', 'eventId'], [event, id]));
    }

    function listen(event, handler) {
        return new PromiseType(function (resolve, reject) {
            if (typeof handler !== 'function') {
                reject('the handler must be a function');
                return;
            }
            var id = nextListener++;
            listeners[id] = handler;
            call('plugin:event|listen', record(['event', 'handler'], [event, id]), function () {
                resolve(function () { return unlisten(event, id); });
            }, function (error) {
                delete listeners[id];
                reject(error);
            });
        });
    }

    function emit(event, payload) {
        return invoke('plugin:event|emit', record(['event', 'payload'], [event, payload === undefined ? null : payload]));
    }

    function emitTo(to, event, payload) {
        return invoke('plugin:event|emit_to',
            record(['target', 'event', 'payload'], [to, event, payload === undefined ? null : payload]));
    }

    // Events from the shell arrive here, with the ids of this document's listeners.
    define(window, '__OVREL_SHELL_EVENT__', {
        value: function (event, ids, payload) {
            for (var n = 0; n < ids.length; n++) {
                var handler = listeners[ids[n]];
                if (handler) {
                    try {
                        handler({ event: event, id: ids[n], payload: payload });
                    } catch (error) {
                        setTimer(function () { throw error; }, 0);
                    }
                }
            }
        },
    });

    var api = {
        core: freeze({ invoke: invoke }),
        event: freeze({ listen: listen, unlisten: unlisten, emit: emit, emitTo: emitTo }),
    };
    define(window, '__OVREL_SHELL__', { value: freeze(api), enumerable: true });
})();
