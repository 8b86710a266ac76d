// Scope guard: a shell window stands for one panel. The panel's host also serves the
// launcher of the whole ecosystem at its root, and applications that do not know
// their own prefix sometimes send the window there; the launcher then moves on to a
// panel of its own choosing. Running before every page script of each new top-level
// document, the guard sends such a window back to its start address. At most three
// returns within 15 s of each other, so a start address that itself lands on the
// launcher cannot make the window bounce forever.
(function () {
    'use strict';
    try {
        if (window.__OV_SCOPE_GUARD__)
            return;
        window.__OV_SCOPE_GUARD__ = true;
    } catch (e) {
        return;
    }

    // Query keys of sign-in and hand-off addresses: they find their way back by themselves.
    var KEEP_PARAMS = ['auth', 'next', 'redirect', 'share', 'ovrel_sso', 'signin', 'login', 'ticket'];
    var LAUNCHER_ENTRIES = ['', '/', '/index.html', '/index.htm', '/home'];
    // The browser panel shows any address, so a window started on it is never guarded.
    var EXEMPT_PANEL = '/app/browser';
    var BOUNCE_KEY = 'ovrel.scope.bounce';
    var BOUNCE_WINDOW_MS = 15000;
    var MAX_STORED_RETURNS = 3;
    var MAX_ADDRESS_RETURNS = 2;
    var INT32_MAX = 2147483647;

    function isLauncherEntry(path) {
        return LAUNCHER_ENTRIES.indexOf(path) !== -1;
    }

    function parse(text) {
        try {
            return new URL(text);
        } catch (e) {
            return null;
        }
    }

    // Scheme, host and port. An opaque origin matches nothing, not even itself.
    function sameOrigin(a, b) {
        return a.origin !== 'null' && a.origin === b.origin;
    }

    // The address to send the window back to, or '' to leave it alone. Reads only its
    // arguments.
    function scopeTarget(start, here, referrer) {
        var startUrl = parse(start);
        var hereUrl = parse(here);
        if (!startUrl || !hereUrl)
            return '';
        if (!sameOrigin(startUrl, hereUrl))
            return '';
        var startPath = startUrl.pathname;
        if (startPath.indexOf('/app/') !== 0)
            return '';
        var segment = startPath.slice(5).split('/')[0];
        if (!segment)
            return '';
        var ownPanel = '/app/' + segment;
        if (ownPanel === EXEMPT_PANEL)
            return '';
        var herePath = hereUrl.pathname;
        if (herePath === ownPanel || herePath.indexOf(ownPanel + '/') === 0)
            return '';
        for (var i = 0; i < KEEP_PARAMS.length; i++) {
            if (hereUrl.searchParams.has(KEEP_PARAMS[i]))
                return '';
        }
        if (isLauncherEntry(herePath))
            return startUrl.href;
        if (typeof referrer === 'string' && referrer !== '') {
            // A document reached from the launcher's entry page is the launcher's doing.
            var from = parse(referrer);
            if (from && sameOrigin(from, startUrl) && isLauncherEntry(from.pathname))
                return startUrl.href;
        }
        return '';
    }

    // A count as a 32-bit integer, fraction dropped; out-of-range values saturate so a
    // huge count can never wrap round to a small one.
    function toCount(value) {
        if (typeof value !== 'number' || value !== value)
            return 0;
        if (value >= INT32_MAX)
            return INT32_MAX;
        if (value <= -INT32_MAX - 1)
            return -INT32_MAX - 1;
        return Math.trunc(value);
    }

    try {
        window.__ovScopeTarget = scopeTarget;
    } catch (e) {
    }

    try {
        // Frames are never redirected, even by a host that injects this into every frame.
        if (window.top !== window)
            return;
        var start = window.__OV_PANEL_URL;
        if (typeof start !== 'string' || start === '')
            return;
        var here = String(window.location.href);
        var referrer = '';
        try {
            referrer = document.referrer ? String(document.referrer) : '';
        } catch (e) {
            referrer = '';
        }
        var target = scopeTarget(start, here, referrer);
        if (!target)
            return;

        var stored = false;
        try {
            var count = 0;
            var text = window.sessionStorage.getItem(BOUNCE_KEY);
            if (text) {
                var record = JSON.parse(text);
                // A time in the future counts as recent.
                if (record && typeof record === 'object' && typeof record.t === 'number'
                    && Date.now() - record.t < BOUNCE_WINDOW_MS && typeof record.n === 'number')
                    count = toCount(record.n);
            }
            // Leave the record as it is, so counting starts afresh once it is old.
            if (count >= MAX_STORED_RETURNS)
                return;
            window.sessionStorage.setItem(BOUNCE_KEY, JSON.stringify({ n: count + 1, t: Date.now() }));
            stored = true;
        } catch (e) {
            stored = false;
        }
        if (stored) {
            window.location.replace(target);
            return;
        }

        // Session storage refused (the engine does at times in a shell window): the
        // address carries the count instead.
        try {
            var match = /[?&]ovb=([0-9]+)/.exec(here);
            var returns = match ? toCount(Number(match[1])) : 0;
            if (returns >= MAX_ADDRESS_RETURNS)
                return;
            var next = new URL(target);
            next.searchParams.set('ovb', String(returns + 1));
            window.location.replace(next.href);
        } catch (e) {
        }
    } catch (e) {
    }
})();
