#!/usr/bin/env python3
"""The stand-in server of tests/standin, with the faults the reliability tests add on top.

Extra switches (POST /__standin/mode, per endpoint, as the stand-in's own):
  "kill"      the server process is killed (SIGKILL) once the request has been read: no
              reply, and every open connection goes with it
  "reset"     the connection is reset (RST) once the request has been read
  "truncate"  200 with a Content-Length for a whole reply, half of the body, then the
              connection is closed

Extra controls:
  GET  /__standin/inflight  {"max", "now", "total"}: sign-in requests being served at once.
                            Every shell makes its sign-in requests while it holds the
                            device lock, so "max" stays 1 unless two shells hold it at once.
  POST /__standin/inflight  starts counting afresh

Every token, ticket and session id the stand-in issues is also appended, one a line, to the
file named by OVREL_STANDIN_TOKEN_LOG (when set) the moment it is made, so that the tests can
scan for them even after the server was killed.

Everything else, including the command line, is the stand-in's own.
"""

import json
import os
import shutil
import signal
import socket
import ssl
import struct
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standin"))
import standin  # noqa: E402

SIGNIN_PATHS = ("/api/sso/ticket", "/api/sso/client-session", "/api/auth/refresh", "/api/auth/logout")

LOCK = threading.Lock()
INFLIGHT = {"max": 0, "now": 0, "total": 0}
CERT_DIR = [None]

TOKEN_LOG = os.environ.get("OVREL_STANDIN_TOKEN_LOG")
_new = standin.State.new


def logged_new(self, prefix, table, user):
    value = _new(self, prefix, table, user)
    if TOKEN_LOG:
        # Written and closed before the value leaves the server: a kill cannot lose it.
        with open(TOKEN_LOG, "a") as out:
            out.write(value + "\n")
    return value


standin.State.new = logged_new

_make_certificates = standin.make_certificates


def remembered_certificates(directory):
    CERT_DIR[0] = directory
    return _make_certificates(directory)


standin.make_certificates = remembered_certificates


class FaultHandler(standin.Handler):
    def dispatch(self, body):
        path = self.path.split("?", 1)[0]
        self.counted = path in SIGNIN_PATHS
        if self.counted:
            with LOCK:
                INFLIGHT["now"] += 1
                INFLIGHT["total"] += 1
                INFLIGHT["max"] = max(INFLIGHT["max"], INFLIGHT["now"])
        try:
            return super().dispatch(body)
        finally:
            self.leave()

    def leave(self):
        # Before the reply goes out: the client may take its next step only after it.
        if getattr(self, "counted", False):
            self.counted = False
            with LOCK:
                INFLIGHT["now"] -= 1

    def send(self, status, body=b"", content_type="application/json", headers=None):
        self.leave()
        return super().send(status, body, content_type, headers)

    def apply_mode(self, mode):
        if mode == "kill":
            self.leave()
            if CERT_DIR[0]:
                shutil.rmtree(CERT_DIR[0], ignore_errors=True)
            sys.stdout.flush()
            os.kill(os.getpid(), signal.SIGKILL)
        if mode == "reset":
            self.leave()
            self.close_connection = True
            try:
                # Linger 0: the close that follows this request sends RST instead of FIN.
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
            return True
        if mode == "truncate":
            self.leave()
            self.close_connection = True
            body = json.dumps({"ticket": "t" * 40, "token": "x", "refreshToken": "r" * 40,
                               "user": {"id": "u"}}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                self.wfile.write(body[:len(body) // 2])
                self.wfile.flush()
                self.connection.shutdown(socket.SHUT_RDWR)
            except (OSError, ssl.SSLError):
                pass
            return True
        return super().apply_mode(mode)

    def control(self, path, body):
        if path == "/__standin/inflight":
            with LOCK:
                if self.command == "POST":
                    INFLIGHT.update({"max": 0, "now": 0, "total": 0})
                reply = dict(INFLIGHT)
            return self.send(200, reply)
        return super().control(path, body)


standin.Handler = FaultHandler

if __name__ == "__main__":
    standin.main()
