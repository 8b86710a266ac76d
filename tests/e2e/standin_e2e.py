#!/usr/bin/env python3
"""The stand-in server of tests/standin, with what the end-to-end tests add on top.

Its /app/... pages carry a small script that drives the shell from inside the page:

  - on every load it reports {"shell", "event": "load", "href", "user"} ("user" is who
    the server saw in the page's session cookie; "shell" is the start address's `shell`
    query value, "-" without one);
  - it polls for actions queued for its shell, runs each as the body of an async
    function (so `return await window.__OVREL_SHELL__.core.invoke(...)` works) and
    reports {"shell", "event": "result", "id", "ok" | "error"}.

Extra controls:
  POST /__standin/report   what the page reports (stored with the server's clock)
  GET  /__standin/reports  every report, oldest first
  POST /__standin/queue    {"shell", "code"} -> {"id"}
  GET  /__standin/action?shell=..  the next action for that shell, or {}

Everything else, including the command line, is the stand-in's own.
"""

import json
import os
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standin"))
import standin  # noqa: E402

PAGE_SCRIPT = r"""
(async () => {
  const shell = new URLSearchParams(location.search).get('shell') || '-';
  const post = (body) => fetch('/__standin/report', {
    method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify(Object.assign({ shell }, body)) }).catch(() => {});
  const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
  const AsyncFunction = Object.getPrototypeOf(async function () {}).constructor;
  await post({ event: 'load', href: location.href, user: document.getElementById('user').textContent,
               api: !!(window.__OVREL_SHELL__ && window.__OVREL_SHELL__.core) });
  for (;;) {
    let action = {};
    try {
      action = await (await fetch('/__standin/action?shell=' + encodeURIComponent(shell))).json();
    } catch (e) {}
    if (!action.id) { await sleep(100); continue; }
    let result;
    try { result = { ok: await new AsyncFunction(action.code)() }; }
    catch (e) { result = { error: String(e) }; }
    await post(Object.assign({ event: 'result', id: action.id }, result));
  }
})();
"""

LOCK = threading.Lock()
REPORTS = []
ACTIONS = {}  # shell -> [action, ...]
NEXT_ID = [0]


class E2EHandler(standin.Handler):
    def page_app(self, path):
        user = self.session_user()
        html = ("<!doctype html><html><head><meta charset=\"utf-8\"><title>Ovrel stand-in</title></head>"
                "<body><h1>Stand-in panel</h1><p id=\"path\">%s</p><p id=\"user\">%s</p><script>%s</script>"
                "</body></html>" % (standin._html_escape(path), standin._html_escape(user or ""), PAGE_SCRIPT))
        self.send(200, html, "text/html; charset=utf-8", {"Cache-Control": "no-store"})

    def control(self, path, body):
        if path == "/__standin/report" and self.command == "POST":
            try:
                report = json.loads(body)
            except ValueError:
                return self.send(400, {"error": "body is not JSON"})
            report["at"] = time.time()
            with LOCK:
                REPORTS.append(report)
            return self.send(200, {"ok": True})
        if path == "/__standin/reports" and self.command == "GET":
            with LOCK:
                return self.send(200, {"reports": list(REPORTS)})
        if path == "/__standin/queue" and self.command == "POST":
            payload = json.loads(body)
            with LOCK:
                NEXT_ID[0] += 1
                action = {"id": NEXT_ID[0], "code": payload["code"]}
                ACTIONS.setdefault(payload["shell"], []).append(action)
            return self.send(200, {"id": action["id"]})
        if path == "/__standin/action" and self.command == "GET":
            shell = (urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query).get("shell") or ["-"])[0]
            with LOCK:
                queue = ACTIONS.get(shell) or []
                action = queue.pop(0) if queue else {}
            return self.send(200, action)
        return super().control(path, body)


standin.Handler = E2EHandler

if __name__ == "__main__":
    standin.main()
