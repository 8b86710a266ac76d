"""The benchmark's loopback server: a stand-in of the panel's host over HTTPS.

It serves the stand-in panel page (bench/panel.html) under /app/, takes the page's
beacons and results, and answers the sign-in requests of the start-up hand-off:

  GET  /app/<anything>                 the panel page
  GET  /__bench/beacon?...             the page's "loaded and painted" report; 204
  POST /__bench/result                 a JSON result of a page-side loop; 204
  GET  /__bench/wait?phase=...         a stop of the page's loop: answered (204) once the
                                       driver has done its measurement and calls release()
  POST /api/auth/refresh               {"refreshToken"} -> {"token","refreshToken"} (tokens rotate)
  POST /api/sso/ticket                 bearer access token -> {"ticket"}
  GET  /api/sso/session?ticket&next    the hand-off page: takes the ticket, 302 to next

Every request that matters is put on `events` with its arrival time on the monotonic
clock, the same clock the driver reads when it starts a program, so that start-up is
measured the same way for every program: from process start to the page's beacon.
"""

import http.server
import json
import os
import queue
import secrets
import ssl
import threading
import time
import urllib.parse

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "panel.html")


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.events = queue.Queue()
        self.refresh = {}  # live refresh token -> user
        self.access = {}  # live access token -> user
        self.tickets = {}  # unused ticket -> user
        self.released = threading.Semaphore(0)  # one per stop at /__bench/wait
        with open(PAGE, "rb") as f:
            self.page = f.read()

    def issue(self, prefix, table, user):
        token = prefix + secrets.token_urlsafe(24)
        table[token] = user
        return token

    def login(self, user):
        """A signed-in user: the refresh token the driver puts in the shared record."""
        with self.lock:
            return self.issue("rt-", self.refresh, user)

    def release(self):
        """Lets the page's loop go on from its stop at /__bench/wait."""
        self.released.release()

    def drain(self):
        while True:
            try:
                self.events.get_nowait()
            except queue.Empty:
                return


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # http.server otherwise adds ~40 ms per reply
    server_version = "OvrelBench/1.0"

    def log_message(self, format, *args):
        pass

    def event(self, kind, **fields):
        self.server.state.events.put(dict(kind=kind, t=time.monotonic(), ua=self.headers.get("User-Agent", ""), **fields))

    def send(self, status, body=b"", content_type="application/json", headers=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        self.send_response(status)
        if status != 204:
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        if status != 204 and self.command != "HEAD":
            self.wfile.write(body)

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def do_GET(self):
        state = self.server.state
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path.startswith("/app/"):
            self.event("page", path=self.path)
            return self.send(200, state.page, "text/html; charset=utf-8")
        if url.path == "/__bench/beacon":
            self.event("beacon", query={k: v[0] for k, v in query.items()})
            return self.send(204)
        if url.path == "/__bench/wait":
            self.event("wait", phase=(query.get("phase") or [""])[0])
            state.released.acquire(timeout=120)
            return self.send(204)
        if url.path == "/api/sso/session":
            ticket = (query.get("ticket") or [""])[0]
            target = (query.get("next") or ["/"])[0]
            if not target.startswith("/") or target.startswith("//"):
                target = "/"
            headers = {"Location": target}
            with state.lock:
                user = state.tickets.pop(ticket, None)
            if user is not None:
                headers["Set-Cookie"] = "session=%s; Path=/; Secure; HttpOnly; SameSite=Lax" % secrets.token_urlsafe(16)
            self.event("session", accepted=user is not None)
            return self.send(302, b"", "text/plain", headers)
        self.send(404, {"error": "not found"})

    def do_POST(self):
        state = self.server.state
        path = urllib.parse.urlsplit(self.path).path
        raw = self.body()
        if path == "/__bench/result":
            try:
                result = json.loads(raw)
            except ValueError:
                return self.send(400, {"error": "not JSON"})
            self.event("result", result=result)
            return self.send(204)
        try:
            payload = json.loads(raw) if raw else {}
        except ValueError:
            return self.send(400, {"error": "not JSON"})
        if not isinstance(payload, dict):
            payload = {}
        if path == "/api/auth/refresh":
            token = payload.get("refreshToken")
            with state.lock:
                user = state.refresh.pop(token, None) if isinstance(token, str) else None
                if user is not None:
                    reply = {"token": state.issue("at-", state.access, user),
                             "refreshToken": state.issue("rt-", state.refresh, user)}
            self.event("refresh", accepted=user is not None)
            if user is None:
                return self.send(401, {"error": "unknown refresh token"})
            return self.send(200, reply)
        if path == "/api/sso/ticket":
            auth = self.headers.get("Authorization") or ""
            token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
            with state.lock:
                user = state.access.pop(token, None) if token else None
                ticket = state.issue("tk-", state.tickets, user) if user is not None else None
            self.event("ticket", accepted=user is not None)
            if user is None:
                return self.send(401, {"error": "unknown access token"})
            return self.send(200, {"ticket": ticket})
        self.send(404, {"error": "not found"})


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, cert, key):
        self.state = State()
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(cert, key)
        super().__init__(address, Handler)

    def finish_request(self, request, client_address):
        # The handshake runs on the request's own thread, not in the accept loop.
        request.settimeout(10)
        try:
            conn = self.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            conn.settimeout(60)
            Handler(conn, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass


def start(host, port, cert, key):
    server = Server((host, port), cert, key)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server
