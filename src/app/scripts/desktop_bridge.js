// Desktop bridge: the panel's pages ask their embedding frame for speech with
// "ovrel.tts.*" messages. In the shell the page is the top frame, so those messages
// reach this window; the bridge answers them through the shell's speech commands.
// When the shell cannot speak it stays silent, and the page falls back to its own
// speech. Nothing here ever throws into the page or tells it about a failure.
(function () {
    'use strict';
    try {
        if (window.__OVREL_DESKTOP_BRIDGE_INSTALLED__)
            return;
        window.__OVREL_DESKTOP_BRIDGE_INSTALLED__ = true;
        window.__OVREL_DESKTOP__ = true;
    } catch (e) {
        return;
    }

    var MAX_TEXT = 400;
    var ECOSYSTEM_DOMAIN = 'ovrel.io';
    var PREFIX = 'ovrel.tts.';

    // Messages are handled long after the page's own scripts have run: keep our own
    // references to the built-ins we rely on.
    var PromiseType = Promise;
    var URLType = URL;
    var slice = String.prototype.slice;
    var trim = String.prototype.trim;
    var indexOf = String.prototype.indexOf;
    var charCodeAt = String.prototype.charCodeAt;
    var ignore = function () {};

    function resolved(value) {
        return new PromiseType(function (resolve) { resolve(value); });
    }

    var nativeTtsProbed = false;
    var nativeTtsAvailable = false;

    // The page API's command call, looked up at each call; null when it is missing or throws.
    function invoke(command, args) {
        try {
            var shell = window.__OVREL_SHELL__;
            var core = shell && shell.core;
            var call = core && core.invoke;
            if (typeof call !== 'function')
                return null;
            return call.call(core, command, args);
        } catch (e) {
            return null;
        }
    }

    function isThenable(value) {
        try {
            return !!value && typeof value.then === 'function';
        } catch (e) {
            return false;
        }
    }

    // Fire and forget; a rejection must not surface in the page as an unhandled one.
    function send(command, args) {
        var pending = invoke(command, args);
        if (isThenable(pending)) {
            try {
                pending.then(ignore, ignore);
            } catch (e) {
            }
        }
    }

    function isTrustedOrigin(origin) {
        if (origin === window.location.origin)
            return true;
        var host;
        try {
            host = new URLType(origin).hostname;
        } catch (e) {
            return false;
        }
        var suffix = '.' + ECOSYSTEM_DOMAIN;
        return host === ECOSYSTEM_DOMAIN
            || (host.length > suffix.length && slice.call(host, host.length - suffix.length) === suffix)
            || host === 'localhost' || host === '127.0.0.1';
    }

    // Asks the shell once per document. A call made while the first is outstanding
    // gets the current answer (false) at once rather than waiting for it.
    function probeNativeTts() {
        if (nativeTtsProbed)
            return resolved(nativeTtsAvailable);
        nativeTtsProbed = true;
        var pending = invoke('tts_available', {});
        if (!isThenable(pending)) {
            nativeTtsAvailable = false;
            return resolved(false);
        }
        return new PromiseType(function (resolve) {
            try {
                pending.then(function (answer) {
                    nativeTtsAvailable = !!answer;
                    resolve(nativeTtsAvailable);
                }, function () {
                    nativeTtsAvailable = false;
                    resolve(false);
                });
            } catch (e) {
                nativeTtsAvailable = false;
                resolve(false);
            }
        });
    }

    function speechText(text) {
        if (typeof text !== 'string')
            return '';
        var end = MAX_TEXT;
        // Never cut a surrogate pair in two: a lone half cannot travel as text.
        if (text.length > end) {
            var last = charCodeAt.call(text, end - 1);
            var next = charCodeAt.call(text, end);
            if (last >= 0xD800 && last <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF)
                end -= 1;
        }
        return trim.call(slice.call(text, 0, end));
    }

    function speak(data) {
        var text = speechText(data.text);
        if (!text)
            return;
        var lang = typeof data.lang === 'string' ? data.lang : 'fa-IR';
        var rate = data.rate;
        if (!(typeof rate === 'number' && rate > 0 && rate <= 2))
            rate = 1.0;
        probeNativeTts().then(function (available) {
            if (available)
                send('tts_speak', { text: text, lang: lang, rate: rate });
        });
    }

    function stop() {
        if (nativeTtsAvailable)
            send('tts_stop', {});
    }

    function ping(event) {
        var source = event.source;
        var origin = event.origin;
        probeNativeTts().then(function (available) {
            if (!available)
                return;
            try {
                (source || window).postMessage({ type: 'ovrel.tts.pong' }, origin === 'null' ? '*' : origin);
            } catch (e) {
            }
        });
    }

    function onMessage(event) {
        try {
            var data = event.data;
            var type = data ? data.type : undefined;
            if (typeof type !== 'string' || indexOf.call(type, PREFIX) !== 0)
                return;
            if (!isTrustedOrigin(event.origin))
                return;
            if (type === 'ovrel.tts.speak')
                speak(data);
            else if (type === 'ovrel.tts.stop')
                stop();
            else if (type === 'ovrel.tts.ping')
                ping(event);
        } catch (e) {
        }
    }

    try {
        window.addEventListener('message', onMessage);
    } catch (e) {
    }
})();
