#!/usr/bin/env python3
"""A local stand-in of the ecosystem's server, for tests only.

HTTPS on loopback with a throwaway test CA. It serves:

  sign-in endpoints (POST, JSON):
    /api/sso/ticket          bearer access token -> {"ticket"}
    /api/sso/client-session  {"ticket"} -> {"user":{"id"},"token","refreshToken"}; each ticket redeems once
    /api/auth/refresh        {"refreshToken"} -> {"token","refreshToken"}; the old refresh token is revoked
    /api/auth/logout         {"everywhere":true,"refreshToken"} -> revokes that user's tokens
  pages (GET):
    /api/sso/session?ticket=..&next=..  redeems the ticket, sets the "session" cookie, 302 to next
    /api/whoami                          {"user": id or null} for the session cookie
    /app/<anything>                      a small HTML page
  test controls:
    POST /__standin/mode     {"<endpoint>": switch, ...}; null removes a switch
    POST /__standin/reset    removes every switch and the request log
    POST /__standin/login    {"user"} -> {"token","refreshToken"}: a signed-in user
    POST /__standin/ticket   {"user"} -> {"ticket"}: a ticket for the hand-off page
    GET  /__standin/requests the request log (method, path, headers, body)
    GET  /__standin/tokens   every token, ticket and session id it issued, and the live ones
    ANY  /__standin/echo     logged, answers 200 with a body that satisfies every endpoint

Endpoint names for switches: ticket, client-session, refresh, logout, session, whoami, app.
A switch is a status number (401, 403, 500, ...), "garbage" (200, not JSON), "empty" (200, no
body), "silent" (reads the request, never answers), "slow" (200 headers, then a trickle of body
that takes about 30 s), or an object {"status", "body", "headers", "delay_ms", "times"}; "times"
makes the switch apply that many times only.

Output: the port on the first line, then "ca=<path of the test CA>" and "tarpit=<port>" (a plain
TCP listener that accepts and never answers). With --exit-on-stdin-eof it ends when its standard
input closes, so it never outlives the test that started it.
"""

import argparse
import http.server
import json
import os
import secrets
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

ENDPOINTS = {
    "/api/sso/ticket": "ticket",
    "/api/sso/client-session": "client-session",
    "/api/auth/refresh": "refresh",
    "/api/auth/logout": "logout",
    "/api/sso/session": "session",
    "/api/whoami": "whoami",
}

ECHO_BODY = {
    "ticket": "echo-ticket-0123456789",
    "token": "echo-access-token",
    "refreshToken": "echo-refresh-token-0123456789",
    "user": {"id": "echo-user"},
}


def make_certificates(directory):
    """A P-256 test CA and a server certificate for the panel's names and loopback."""
    ca_key = os.path.join(directory, "ca.key")
    ca_pem = os.path.join(directory, "ca.pem")
    key = os.path.join(directory, "server.key")
    csr = os.path.join(directory, "server.csr")
    pem = os.path.join(directory, "server.pem")
    ext = os.path.join(directory, "server.ext")
    if all(os.path.exists(p) for p in (ca_pem, key, pem)):
        return ca_pem, pem, key

    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    run("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", ca_key)
    run("req", "-x509", "-new", "-key", ca_key, "-sha256", "-days", "7", "-subj", "/CN=Ovrel stand-in test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
        "-out", ca_pem)
    run("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key)
    run("req", "-new", "-key", key, "-subj", "/CN=app.ovrel.io", "-out", csr)
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:app.ovrel.io,DNS:www.ovrel.io,DNS:x.ovrel.io,DNS:localhost,IP:127.0.0.1\n"
                "basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial", "-days", "7", "-sha256",
        "-extfile", ext, "-out", pem)
    return ca_pem, pem, key


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.access = {}  # access token -> user
        self.refresh = {}  # live refresh token -> user
        self.tickets = {}  # unredeemed ticket -> user
        self.sessions = {}  # session cookie -> user
        self.issued = []  # everything ever handed out, in order
        self.requests = []
        self.modes = {}

    def new(self, prefix, table, user):
        value = prefix + secrets.token_urlsafe(24)
        table[value] = user
        self.issued.append(value)
        return value

    def login(self, user):
        return {"token": self.new("at-", self.access, user), "refreshToken": self.new("rt-", self.refresh, user)}

    def revoke_user(self, user):
        for table in (self.access, self.refresh):
            for token in [t for t, u in table.items() if u == user]:
                del table[token]

    def take_mode(self, endpoint):
        """The switch for this endpoint, counting down a limited one."""
        with self.lock:
            mode = self.modes.get(endpoint)
            if isinstance(mode, dict) and "times" in mode:
                mode["times"] -= 1
                if mode["times"] <= 0:
                    del self.modes[endpoint]
            return mode


STATE = State()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # http.server otherwise adds ~40 ms per reply
    timeout = 60
    server_version = "OvrelStandin/1.0"

    def log_message(self, format, *args):
        pass  # tokens travel in these requests: nothing is logged

    # ---- plumbing

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def send(self, status, body=b"", content_type="application/json", headers=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        bodiless = status in (204, 304) or 100 <= status < 200  # HTTP allows these no body at all
        self.send_response(status)
        if not bodiless:
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD" and not bodiless:
            self.wfile.write(body)

    def record(self, body):
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": [[k.lower(), v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
        }
        with STATE.lock:
            STATE.requests.append(entry)

    def hold_silently(self):
        """Never answer; wait until the client gives up (or a minute passes)."""
        self.close_connection = True
        self.connection.settimeout(1.0)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                if self.connection.recv(1) == b"":
                    return
            except (socket.timeout, TimeoutError):
                continue
            except (OSError, ssl.SSLError):
                return

    def trickle(self):
        """200 headers at once, then one body byte every half second."""
        self.close_connection = True
        body = b'{"ticket":"' + b"t" * 50 + b'"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.flush()
        try:
            for i in range(len(body)):
                time.sleep(0.5)
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
        except (OSError, ssl.SSLError):
            pass

    def apply_mode(self, mode):
        """Answers as the switch says; False when there is no switch."""
        if mode is None:
            return False
        if isinstance(mode, int):
            self.send(mode, {"error": "switched to %d" % mode})
        elif mode == "garbage":
            self.send(200, "<html>this is not json</html>", "text/html")
        elif mode == "empty":
            self.send(200, b"")
        elif mode == "silent":
            self.hold_silently()
        elif mode == "slow":
            self.trickle()
        elif isinstance(mode, dict):
            if mode.get("delay_ms"):
                time.sleep(mode["delay_ms"] / 1000)
            if "status" not in mode and "body" not in mode:
                return False  # only a delay
            self.send(int(mode.get("status", 200)), mode.get("body", ""), mode.get("content_type", "application/json"),
                      mode.get("headers"))
        else:
            return False
        return True

    # ---- dispatch

    def do_GET(self):
        self.dispatch(b"")

    def do_POST(self):
        self.dispatch(self.read_body())

    def do_PUT(self):
        self.dispatch(self.read_body())

    def dispatch(self, body):
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        if path.startswith("/__standin/") and path != "/__standin/echo":
            return self.control(path, body)
        self.record(body)
        if path == "/__standin/echo":
            return self.send(200, ECHO_BODY)
        endpoint = ENDPOINTS.get(path) or ("app" if path.startswith("/app/") else None)
        if endpoint and self.apply_mode(STATE.take_mode(endpoint)):
            return
        try:
            payload = json.loads(body) if body and self.command == "POST" else {}
        except ValueError:
            return self.send(400, {"error": "body is not JSON"})
        if not isinstance(payload, dict):
            payload = {}
        if self.command == "POST" and endpoint in ("ticket", "client-session", "refresh", "logout"):
            return getattr(self, "api_" + endpoint.replace("-", "_"))(payload)
        if self.command == "GET" and endpoint == "session":
            return self.page_session(urllib.parse.parse_qs(url.query))
        if self.command == "GET" and endpoint == "whoami":
            return self.api_whoami()
        if self.command == "GET" and endpoint == "app":
            return self.page_app(path)
        self.send(404, {"error": "not found"})

    # ---- sign-in endpoints

    def api_ticket(self, payload):
        auth = self.headers.get("Authorization") or ""
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
        with STATE.lock:
            user = STATE.access.get(token) if token else None
            if user is None:
                return self.send(401, {"error": "unknown access token"})
            ticket = STATE.new("tk-", STATE.tickets, user)
        self.send(200, {"ticket": ticket})

    def api_client_session(self, payload):
        with STATE.lock:
            user = STATE.tickets.pop(payload.get("ticket"), None) if isinstance(payload.get("ticket"), str) else None
            if user is None:
                return self.send(401, {"error": "unknown or used ticket"})
            reply = STATE.login(user)
        reply["user"] = {"id": user}
        self.send(200, reply)

    def api_refresh(self, payload):
        token = payload.get("refreshToken")
        with STATE.lock:
            user = STATE.refresh.pop(token, None) if isinstance(token, str) else None
            if user is None:
                return self.send(401, {"error": "unknown refresh token"})
            reply = STATE.login(user)
        self.send(200, reply)

    def api_logout(self, payload):
        token = payload.get("refreshToken")
        with STATE.lock:
            user = STATE.refresh.get(token) if isinstance(token, str) else None
            if user is None:
                return self.send(401, {"error": "unknown refresh token"})
            if payload.get("everywhere") is True:
                STATE.revoke_user(user)
            else:
                del STATE.refresh[token]
        self.send(200, {"ok": True})

    # ---- pages

    def session_user(self):
        for part in (self.headers.get("Cookie") or "").split(";"):
            name, _, value = part.strip().partition("=")
            if name == "session":
                with STATE.lock:
                    return STATE.sessions.get(value)
        return None

    def page_session(self, query):
        ticket = (query.get("ticket") or [""])[0]
        target = (query.get("next") or ["/"])[0]
        if not target.startswith("/") or target.startswith("//"):
            target = "/"
        headers = {"Location": target}
        with STATE.lock:
            user = STATE.tickets.pop(ticket, None)
            if user is not None:
                sid = STATE.new("sid-", STATE.sessions, user)
                headers["Set-Cookie"] = "session=%s; Path=/; Secure; HttpOnly; SameSite=Lax" % sid
        self.send(302, b"", "text/plain", headers)

    def api_whoami(self):
        self.send(200, {"user": self.session_user()})

    def page_app(self, path):
        user = self.session_user()
        html = ("<!doctype html><html><head><meta charset=\"utf-8\"><title>Ovrel stand-in</title></head>"
                "<body><h1>Stand-in panel</h1><p id=\"path\">%s</p><p id=\"user\">%s</p></body></html>"
                % (_html_escape(path), _html_escape(user or "")))
        self.send(200, html, "text/html; charset=utf-8")

    # ---- controls

    def control(self, path, body):
        try:
            payload = json.loads(body) if body else {}
        except ValueError:
            return self.send(400, {"error": "body is not JSON"})
        if path == "/__standin/mode" and self.command == "POST":
            with STATE.lock:
                for endpoint, mode in payload.items():
                    if mode is None:
                        STATE.modes.pop(endpoint, None)
                    else:
                        STATE.modes[endpoint] = mode
            return self.send(200, {"ok": True})
        if path == "/__standin/reset" and self.command == "POST":
            with STATE.lock:
                STATE.modes.clear()
                STATE.requests.clear()
            return self.send(200, {"ok": True})
        if path == "/__standin/login" and self.command == "POST":
            with STATE.lock:
                reply = STATE.login(str(payload.get("user", "user-1")))
            return self.send(200, reply)
        if path == "/__standin/ticket" and self.command == "POST":
            with STATE.lock:
                ticket = STATE.new("tk-", STATE.tickets, str(payload.get("user", "user-1")))
            return self.send(200, {"ticket": ticket})
        if path == "/__standin/requests" and self.command == "GET":
            with STATE.lock:
                return self.send(200, {"requests": list(STATE.requests)})
        if path == "/__standin/tokens" and self.command == "GET":
            with STATE.lock:
                reply = {"issued": list(STATE.issued), "access": sorted(STATE.access), "refresh": sorted(STATE.refresh),
                         "tickets": sorted(STATE.tickets), "sessions": sorted(STATE.sessions)}
            return self.send(200, reply)
        self.send(404, {"error": "unknown control"})


def _html_escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


class TlsServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, context):
        self.context = context
        super().__init__(address, Handler)

    def finish_request(self, request, client_address):
        # The handshake runs on the request's own thread, so that a client that never
        # completes it cannot hold up the accept loop.
        request.settimeout(10)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            tls.settimeout(None)
            Handler(tls, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            try:
                tls.close()
            except OSError:
                pass


def tarpit(listener):
    """Accepts connections and never says a word: the TLS handshake never starts."""
    held = []
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        held.append(conn)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--dir", help="where the test CA and certificate live (default: a temporary directory)")
    parser.add_argument("--exit-on-stdin-eof", action="store_true")
    args = parser.parse_args()

    own_dir = args.dir is None
    directory = tempfile.mkdtemp(prefix="ovrel-standin-") if own_dir else args.dir
    os.makedirs(directory, exist_ok=True)

    def finish(code=0):
        if own_dir:
            shutil.rmtree(directory, ignore_errors=True)
        sys.stdout.flush()
        os._exit(code)

    try:
        ca_pem, cert, key = make_certificates(directory)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server = TlsServer((args.host, args.port), context)
        pit = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        pit.bind((args.host, 0))
        pit.listen(64)
    except Exception as error:  # noqa: BLE001 - any start-up failure ends the process plainly
        print("stand-in failed to start: %s" % error, file=sys.stderr)
        finish(1)

    threading.Thread(target=tarpit, args=(pit,), daemon=True).start()
    print(server.server_address[1])
    print("ca=%s" % os.path.abspath(ca_pem))
    print("tarpit=%d" % pit.getsockname()[1])
    sys.stdout.flush()

    if args.exit_on_stdin_eof:
        def watch_stdin():
            while sys.stdin.buffer.read(4096):
                pass
            finish(0)
        threading.Thread(target=watch_stdin, daemon=True).start()

    import signal
    signal.signal(signal.SIGTERM, lambda *_: finish(0))
    signal.signal(signal.SIGINT, lambda *_: finish(0))
    server.serve_forever()


if __name__ == "__main__":
    main()
