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

    // An answer is "<id> <length of the text> <text>" ("0" + JSON, "1" + an error text, "2"
    // + the message of a failed transport). The answers that arrive together cross in one
    // event, once the replies that came with them are handled; a long one is two events
    // of its own, the id and then the text, so that it is never copied to put the id in
    // front. Strings cross worlds as they are.
    var inline = 65536;
    var answers = '';
    var answering = false;
    function sendAnswers() {
        answering = false;
        if (answers.length === 0)
            return;
        var batch = answers;
        answers = '';
        window.dispatchEvent(new CustomEvent('ovrel-ipc-answer', { detail: batch }));
    }
    function answer(id, text) {
        if (text.length < inline) {
            answers += id + ' ' + text.length + ' ' + text;
            if (!answering) {
                answering = true;
                queueMicrotask(sendAnswers);
            }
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
    // The message's head for the last command named: most calls name the one before's.
    var lastCommand = null, lastHead = '';
    function run(id, kind, command, body) {
        try {
            if (kind === 'j' && typeof body === 'string') {
                if (command !== lastCommand) {
                    lastHead = KEY + JSON.stringify(command) + '\n';
                    lastCommand = command;
                }
                var message = lastHead + body;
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

    // Short calls handed over together go to the shell together, in one message: "*" and,
    // for each, "<id>\n<command as JSON>\n<arguments>\n". The reply holds each call's
    // answer, or null for one still running, which is asked for on its own ("?" + id).
    // A call alone, or one whose arguments hold a newline, goes as a message of its own.
    function collect(id) {
        channel.postMessage(KEY + '?' + id).then(function (reply) {
            answer(id, typeof reply === 'string' ? reply : '');
        }, failed(id));
    }
    function runGroup(group) {
        if (group.length === 1) {
            run(group[0].id, 'j', group[0].command, group[0].body);
            return;
        }
        var message = KEY + '*', ids = [];
        for (var n = 0; n < group.length; n++) {
            var call = group[n];
            if (call.body.indexOf('\n') >= 0) {
                run(call.id, 'j', call.command, call.body);
                continue;
            }
            message += call.id + '\n' + JSON.stringify(call.command) + '\n' + call.body + '\n';
            ids.push(call.id);
        }
        if (ids.length === 0)
            return;
        channel.postMessage(message).then(function (reply) {
            var answers = null;
            try {
                answers = JSON.parse(reply);
            } catch (error) {
            }
            if (!Array.isArray(answers)) {
                for (var k = 0; k < ids.length; k++)
                    answer(ids[k], '2invalid IPC answer');
                return;
            }
            for (var m = 0; m + 1 < answers.length; m += 2) {
                if (typeof answers[m + 1] === 'string')
                    answer(String(answers[m]), answers[m + 1]);
                else
                    collect(String(answers[m]));
            }
        }, function (error) {
            for (var k = 0; k < ids.length; k++)
                failed(ids[k])(error);
        });
    }

    // Calls come in batches (see page_api.js): each "<id> i<length of the command>
    // <command><length of the body> <body>", and last, perhaps, the head of a call whose
    // body follows in an event of its own, "<id> <kind><length of the command> <command>"
    // with kind "j" (a long JSON body) or "b" (bytes). A malformed call ends the batch.
    var pending = null;
    function number(text, from, to) {
        return to > from ? +text.slice(from, to) : NaN;
    }
    window.addEventListener('ovrel-ipc-call', function (event) {
        event.stopImmediatePropagation();
        pending = null;
        var calls = event.detail;
        if (typeof calls !== 'string')
            return;
        var at = 0, group = [];
        while (at < calls.length) {
            var space = calls.indexOf(' ', at);
            var kind = calls.charAt(space + 1);
            var end = space < 0 ? -1 : calls.indexOf(' ', space + 2);
            var length = end < 0 ? NaN : number(calls, space + 2, end);
            if (space <= at || !(length >= 0) || end + 1 + length > calls.length)
                break;
            var id = calls.slice(at, space), command = calls.slice(end + 1, end + 1 + length);
            at = end + 1 + length;
            if (kind !== 'i') {
                if (at === calls.length)
                    pending = { id: id, kind: kind, command: command };
                break;
            }
            var bodyEnd = calls.indexOf(' ', at);
            var bodyLength = bodyEnd < 0 ? NaN : number(calls, at, bodyEnd);
            if (!(bodyLength >= 0) || bodyEnd + 1 + bodyLength > calls.length)
                break;
            group.push({ id: id, command: command, body: calls.slice(bodyEnd + 1, bodyEnd + 1 + bodyLength) });
            at = bodyEnd + 1 + bodyLength;
        }
        // Sent before the body of a call that ends the batch, so that the calls reach the
        // shell in the order they were made.
        if (group.length > 0)
            runGroup(group);
    }, true);
    window.addEventListener('ovrel-ipc-body', function (event) {
        event.stopImmediatePropagation();
        var call = pending;
        pending = null;
        if (call !== null)
            run(call.id, call.kind, call.command, event.detail);
    }, true);
})();
