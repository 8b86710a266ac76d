#!/usr/bin/env python3
"""End-to-end tests of the shared sign-in: the unmodified shell binary, as a user runs it.

Each case builds its own world inside private mount, network and process namespaces:
loopback only, /etc/hosts mapping the panel's host to 127.0.0.1, the system CA bundle
with the stand-in's test CA added (both bind-mounted), the stand-in on 127.0.0.1:443,
a private /tmp (what the run needs from the real one, such as a checkout under /tmp, bound back in),
an Xvfb display with a window manager, a session bus with an unlocked gnome-keyring,
and private HOME and XDG directories. Nothing started here outlives the namespace.

The stand-in's panel pages report their loads and run the shell's commands on request
(tests/e2e/standin_e2e.py). Every output of every process started here is scanned for
the tokens, tickets and session ids the stand-in issued: none may appear.

Usage: signin_e2e.py --case NAME --shell PATH --record-tool PATH
Exit status 0 passed, 1 failed, 77 skipped (this machine cannot make the namespaces).
"""

import argparse
import ctypes
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SKIP = 77
PANEL_HOST = "app.ovrel.io"
PANEL_URL = "https://app.ovrel.io/app/packaging?standalone=1&sv=1.0.0.12"
SIGNED_OUT_LINE = "[ovrel-signin] signed out elsewhere: clearing this app's cookies and showing the sign-in wall"
HANDOFF_LINE = "[ovrel-signin] start: shared session \u2192 ticket hand-off"


def own_line(reason):
    return "[ovrel-signin] start: own sign-in (%s)" % reason


def start_url(shell):
    return PANEL_URL + "&shell=" + shell


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


# ---------------------------------------------------------------------------
# Processes

class Proc:
    """A child process whose output lines are collected with the time they arrived."""

    def __init__(self, name, argv, env, stdin=subprocess.DEVNULL):
        self.name = name
        self.lines = []  # (time, stream, text)
        self.cond = threading.Condition()
        self.p = subprocess.Popen(argv, env=env, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.readers = [threading.Thread(target=self._read, args=(self.p.stdout, "out"), daemon=True),
                        threading.Thread(target=self._read, args=(self.p.stderr, "err"), daemon=True)]
        for reader in self.readers:
            reader.start()

    def _read(self, stream, which):
        for raw in iter(stream.readline, b""):
            with self.cond:
                self.lines.append((time.time(), which, raw.decode("utf-8", "replace").rstrip("\n")))
                self.cond.notify_all()

    def text(self, which=None):
        with self.cond:
            return "\n".join(t for _, w, t in self.lines if which is None or w == which)

    def matching(self, text, which="err"):
        with self.cond:
            return [(at, t) for at, w, t in self.lines if w == which and t == text]

    def wait_line(self, text, timeout, after=0.0, which="err"):
        """The time at which `text` came as a whole line after `after`."""
        deadline = time.time() + timeout
        with self.cond:
            while True:
                for at, w, t in self.lines:
                    if w == which and t == text and at > after:
                        return at
                left = deadline - time.time()
                if left <= 0 or (self.p.poll() is not None and all(not r.is_alive() for r in self.readers)):
                    raise Failure("%s: no line %r within %.1f s; its output:\n%s" % (
                        self.name, text, timeout, self.tail()))
                self.cond.wait(min(left, 0.1))

    def tail(self, n=25):
        with self.cond:
            return "\n".join("  [%s] %s" % (w, t) for _, w, t in self.lines[-n:])

    def finish(self, timeout=30):
        """Waits for the process to end by itself; its exit status."""
        try:
            code = self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            self.stop()
            raise Failure("%s did not end within %d s" % (self.name, timeout))
        for reader in self.readers:
            reader.join(5)
        return code

    def stop(self):
        if self.p.poll() is None:
            os.kill(self.p.pid, signal.SIGTERM)
            try:
                self.p.wait(5)
            except subprocess.TimeoutExpired:
                os.kill(self.p.pid, signal.SIGKILL)
                self.p.wait()
        for reader in self.readers:
            reader.join(2)


# ---------------------------------------------------------------------------
# The world of one case

class World:
    def __init__(self, shell_binary, record_tool):
        self.shell_binary = shell_binary
        self.record_tool = record_tool
        self.procs = []  # every process whose output is scanned
        self.services = []  # background processes, ended last
        self._private_tmp()
        os.environ["TMPDIR"] = "/tmp"
        tempfile.tempdir = None
        self.tmp = tempfile.mkdtemp(prefix="ovrel-e2e-")
        self._network()
        self._standin()
        self._system_files()
        self._session()

    # -- set-up

    def _private_tmp(self):
        """A private /tmp: the X server's lock files and sockets live there, and an X server in this
        process namespace must never judge another one's lock stale. What this run needs from the
        real /tmp (a checkout or a build there, the interpreter) is bound back in, entry by entry."""
        needed = set()
        for path in (HERE, self.shell_binary, self.record_tool, sys.executable, os.getcwd()):
            parts = os.path.realpath(path).split("/")
            if len(parts) > 2 and parts[1] == "tmp":
                needed.add(parts[2])
        # The real /tmp stays reachable through this descriptor once the tmpfs hides it.
        outer = os.open("/tmp", os.O_PATH | os.O_DIRECTORY)
        try:
            subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp"], check=True)
            libc = ctypes.CDLL(None, use_errno=True)
            ms_bind, ms_rec = 4096, 16384
            for name in sorted(needed):
                source = "/proc/self/fd/%d/%s" % (outer, name)
                target = os.path.join("/tmp", name)
                if os.path.isdir(source):
                    os.mkdir(target)
                else:
                    open(target, "w").close()
                # mount(8) would resolve the source's path afresh, to the new /tmp: bind by the descriptor.
                if libc.mount(source.encode(), target.encode(), None, ms_bind | ms_rec, None) != 0:
                    raise Failure("cannot bind %s into the private /tmp: %s" % (name, os.strerror(ctypes.get_errno())))
        finally:
            os.close(outer)

    def _network(self):
        # With 127.0.0.1 alone the web engine's name lookup finds no usable address.
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(["ip", "addr", "add", "127.0.0.2/8", "dev", "lo"], check=True)

    def _standin(self):
        self.standin = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "standin_e2e.py"), "--host", "127.0.0.1", "--port", "443",
             "--dir", os.path.join(self.tmp, "ca"), "--exit-on-stdin-eof"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.services.append(self.standin)
        port = self.standin.stdout.readline().decode().strip()
        check(port == "443", "the stand-in did not start on port 443 (%r)" % port)
        self.ca = self.standin.stdout.readline().decode().strip()[len("ca="):]
        self.standin.stdout.readline()  # tarpit
        self.ssl = ssl.create_default_context(cafile=self.ca)

    def _system_files(self):
        bundle = os.path.join(self.tmp, "bundle.crt")
        with open(bundle, "wb") as out:
            with open("/etc/ssl/certs/ca-certificates.crt", "rb") as system:
                out.write(system.read())
            with open(self.ca, "rb") as test_ca:
                out.write(b"\n" + test_ca.read())
        hosts = os.path.join(self.tmp, "hosts")
        with open(hosts, "w") as out:
            with open("/etc/hosts") as system:
                out.write(system.read())
            out.write("\n127.0.0.1 %s www.ovrel.io x.ovrel.io\n" % PANEL_HOST)
        subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True)
        subprocess.run(["mount", "--bind", bundle, "/etc/ssl/certs/ca-certificates.crt"], check=True)

    def _session(self):
        home = os.path.join(self.tmp, "home")
        runtime = os.path.join(self.tmp, "runtime")
        for d in (home, runtime, os.path.join(self.tmp, "config"), os.path.join(self.tmp, "data"),
                  os.path.join(self.tmp, "cache")):
            os.makedirs(d, mode=0o700, exist_ok=True)
        self.base_env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "XDG_RUNTIME_DIR": runtime,
            "XDG_CONFIG_HOME": os.path.join(self.tmp, "config"),
            "XDG_DATA_HOME": os.path.join(self.tmp, "data"),
            "XDG_CACHE_HOME": os.path.join(self.tmp, "cache"),
            "NO_AT_BRIDGE": "1",
            "LANG": "C.UTF-8",
            "TMPDIR": "/tmp",
        }
        # The shells' own sign-in directory: the runtime directory and a hash of HOME.
        h = 0x84222325
        for b in home.encode():
            h = ((h ^ b) * 0x1B3) & 0xFFFFFFFF
        self.signin_dir = os.path.join(runtime, "ovrel-signin-%08x" % h)

        read, write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.services.append(xvfb)
        os.close(write)
        display = b""
        while not display.endswith(b"\n"):
            chunk = os.read(read, 16)
            check(chunk, "Xvfb did not start")
            display += chunk
        os.close(read)
        self.base_env["DISPLAY"] = ":" + display.decode().strip()

        self.bus = self.start_bus("bus", activation=True)
        self.base_env["DBUS_SESSION_BUS_ADDRESS"] = self.bus
        keyring = subprocess.Popen(["gnome-keyring-daemon", "--unlock", "--components=secrets"], env=self.base_env,
                                   stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        keyring.communicate(b"throwaway-password", timeout=20)
        subprocess.run(["gdbus", "wait", "--session", "--timeout", "10", "org.freedesktop.secrets"], env=self.base_env,
                       check=True)
        if shutil.which("openbox"):
            self.services.append(subprocess.Popen(["openbox", "--sm-disable"], env=self.base_env,
                                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def start_bus(self, name, activation):
        """A session bus; without activation it has no service directories, so no Secret Service."""
        socket = os.path.join(self.tmp, name)
        config = os.path.join(self.tmp, name + ".conf")
        with open(config, "w") as out:
            out.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" '
                      '"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n<busconfig>\n'
                      '<type>session</type>\n<listen>unix:path=%s</listen>\n%s'
                      '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                      '<allow eavesdrop="true"/><allow own="*"/></policy>\n</busconfig>\n'
                      % (socket, "<standard_session_servicedirs/>\n" if activation else ""))
        self.services.append(subprocess.Popen(["dbus-daemon", "--nofork", "--config-file", config],
                                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        for _ in range(200):
            if os.path.exists(socket):
                return "unix:path=" + socket
            time.sleep(0.02)
        raise Failure("the session bus %s did not start" % name)

    def close(self):
        for proc in self.procs:
            proc.stop()
        for service in reversed(self.services):
            if service.poll() is None:
                service.terminate()
                try:
                    service.wait(5)
                except subprocess.TimeoutExpired:
                    service.kill()
                    service.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # -- the stand-in

    def http(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request("https://127.0.0.1" + path, data=data, method=method,
                                         headers={"content-type": "application/json"})
        with urllib.request.urlopen(request, context=self.ssl, timeout=20) as reply:
            return json.loads(reply.read() or b"null")

    def login(self, user):
        return self.http("POST", "/__standin/login", {"user": user})

    def live_refresh_tokens(self):
        return set(self.http("GET", "/__standin/tokens")["refresh"])

    def reports(self, shell=None, event=None, after=0.0):
        return [r for r in self.http("GET", "/__standin/reports")["reports"]
                if (shell is None or r["shell"] == shell) and (event is None or r["event"] == event)
                and r["at"] > after]

    def wait_load(self, shell, after=0.0, timeout=20.0, href=None):
        """The first load report of `shell` after `after` (at `href`, when given)."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            for report in self.reports(shell, "load", after):
                if href is None or report["href"] == href:
                    return report
            time.sleep(0.05)
        raise Failure("no page load from shell %r%s within %.1f s; loads seen: %s" % (
            shell, " at " + href if href else "", timeout, self.reports(event="load")))

    def run_in_page(self, shell, code, timeout=30.0):
        """Runs `code` as an async function body in the page of `shell`; its result."""
        action = self.http("POST", "/__standin/queue", {"shell": shell, "code": code})["id"]
        deadline = time.time() + timeout
        while time.time() < deadline:
            for report in self.reports(shell, "result"):
                if report["id"] == action:
                    return report
            time.sleep(0.05)
        raise Failure("the page of shell %r did not run %r" % (shell, code))

    def invoke(self, shell, command, args=None):
        report = self.run_in_page(shell, "return await window.__OVREL_SHELL__.core.invoke(%s, %s);" % (
            json.dumps(command), json.dumps(args or {})))
        return ("ok", report["ok"]) if "ok" in report else ("error", report["error"])

    # -- the shell and its helpers

    def env(self, **overrides):
        env = dict(self.base_env)
        for name, value in overrides.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        return env

    def shell(self, name, args=None, env=None):
        proc = Proc("shell " + name, [self.shell_binary] + (args or []), env or self.env())
        self.procs.append(proc)
        return proc

    def start_shell(self, name, expect_line, url=None, env=None):
        """A shell started on start_url(name) (or `url`); waits for its start-up line."""
        proc = self.shell(name, [url or start_url(name)], env)
        proc.wait_line(expect_line, 20)
        return proc

    def flag(self, flag, env=None, timeout=30):
        """Runs a maintenance flag without a display: (status, stdout, stderr, seconds)."""
        started = time.time()
        proc = Proc("flag " + flag, [self.shell_binary, flag], env or self.env(DISPLAY=None))
        self.procs.append(proc)
        code = proc.finish(timeout)
        return code, proc.text("out"), proc.text("err"), time.time() - started

    def tool(self, *args, env=None):
        done = subprocess.run([self.record_tool] + list(args), env=env or self.env(), capture_output=True, timeout=30)
        return done.stdout.decode().strip()

    def record(self):
        text = self.tool("get")
        check(text != "error", "the record tool could not read the store")
        return None if text == "none" else json.loads(text)

    def seed_record(self, user):
        """A live session of `user` at the stand-in, stored as the shared record."""
        refresh = self.login(user)["refreshToken"]
        check(self.tool("put", user, refresh) == "ok", "could not store the record")
        return refresh

    def stamp(self):
        """The sign-out stamp, in seconds."""
        with open(os.path.join(self.signin_dir, "signed-out-at")) as f:
            return int(f.read().strip()) / 1000.0

    def write_stamp(self, text):
        os.makedirs(self.signin_dir, mode=0o700, exist_ok=True)
        with open(os.path.join(self.signin_dir, "signed-out-at"), "w") as out:
            out.write(text)

    def check_no_secrets(self):
        tokens = self.http("GET", "/__standin/tokens")["issued"]
        for proc in self.procs:
            output = proc.text()
            for token in tokens:
                check(token not in output, "%s printed a secret the stand-in issued (%s...)" % (proc.name, token[:4]))


# ---------------------------------------------------------------------------
# Cases

def case_handoff(w):
    """No record: own sign-in; the page mints; the next shell starts through the hand-off, signed in."""
    first = w.shell("first")  # no argument: the built-in panel address
    first.wait_line(own_line("no-record"), 20)
    load = w.wait_load("-")
    check(load["href"] == PANEL_URL, "the first window opened %r, not the start address" % load["href"])
    check(load["user"] == "" and load["api"], "the first page: %r" % load)

    access = w.login("alice")["token"]
    check(w.invoke("-", "ovrel_signin_mint", {"access": access}) == ("ok", True), "mint did not answer true")
    first.wait_line("[ovrel-signin] mint: shared record written", 5)
    record = w.record()
    check(record and record["user_id"] == "alice", "the record after the mint: %r" % record)
    first_token = record["refresh_token"]
    check(first_token in w.live_refresh_tokens(), "the stored refresh token is not a live one")
    check(w.invoke("-", "ovrel_signin_state") == ("ok", {"signed_in": True}), "state after the mint")
    code, out, err, _ = w.flag("--ovrel-signin-state")
    check((code, out, err) == (0, "shared sign-in: signed in", ""), "state flag: %r" % ((code, out, err),))

    second = w.start_shell("B", HANDOFF_LINE)
    load = w.wait_load("B")
    check(load["href"] == start_url("B"), "the second window arrived at %r" % load["href"])
    check(load["user"] == "alice", "the second page is not signed in: %r" % load)
    handoffs = [r for r in w.http("GET", "/__standin/requests")["requests"]
                if r["method"] == "GET" and r["path"].startswith("/api/sso/session?ticket=")]
    check(len(handoffs) == 1, "the hand-off page was asked for %d times" % len(handoffs))
    record = w.record()
    live = w.live_refresh_tokens()
    check(record["user_id"] == "alice" and record["refresh_token"] != first_token, "the token did not rotate")
    check(record["refresh_token"] in live and first_token not in live, "the rotated token is not the live one")
    check(second.matching(own_line("no-record")) == [], "the second shell logged its own sign-in")


def signed_out_everywhere(w, shells):
    """Every shell logs the line, loses its cookie and shows its wall address, within 2 s
    of the sign-out (the moment the stamp names)."""
    after = w.stamp() - 0.002
    for name, proc in shells.items():
        logged = proc.wait_line(SIGNED_OUT_LINE, 5, after)
        load = w.wait_load(name, after, 5, href=start_url(name))
        check(load["user"] == "", "shell %s still sent its session cookie: %r" % (name, load))
        print("  shell %s: line after %.2f s, wall page after %.2f s" % (name, logged - after, load["at"] - after))
        check(logged - after <= 2.0 and load["at"] - after <= 2.0,
              "shell %s followed the sign-out after %.2f s / %.2f s" % (name, logged - after, load["at"] - after))


def case_signout_flag(w):
    """--ovrel-signout while two shells run: both follow; a garbage stamp at start changes nothing."""
    w.write_stamp("not a number\n")
    refresh = w.seed_record("bob")
    shells = {}
    for name in ("A", "B"):
        shells[name] = w.start_shell(name, HANDOFF_LINE)
        check(w.wait_load(name)["user"] == "bob", "shell %s did not arrive signed in" % name)
    # Both have seen the (garbage) stamp; nothing happens until it rises.
    time.sleep(1.7)
    for name, proc in shells.items():
        check(proc.matching(SIGNED_OUT_LINE) == [], "shell %s acted on an old stamp" % name)

    code, out, err, _ = w.flag("--ovrel-signout")
    check((code, out, err) == (0, "shared sign-in: signed out (record removed)", ""), "flag: %r" % ((code, out, err),))
    check(w.record() is None, "the record is still there")
    check(not (w.live_refresh_tokens() & {refresh}), "the server was not asked to sign out everywhere")
    signed_out_everywhere(w, shells)
    for name, proc in shells.items():
        check(len(proc.matching(SIGNED_OUT_LINE)) == 1, "shell %s acted more than once" % name)

    # A second sign-out, with no record, still reaches them.
    code, out, _, _ = w.flag("--ovrel-signout")
    check((code, out) == (0, "shared sign-in: signed out (no record)"), "second flag: %r" % ((code, out),))
    after = w.stamp() - 0.002
    for name, proc in shells.items():
        proc.wait_line(SIGNED_OUT_LINE, 5, after)
    code, out, _, _ = w.flag("--ovrel-signin-state")
    check((code, out) == (0, "shared sign-in: signed out"), "state flag: %r" % ((code, out),))


def case_forget_commands(w):
    """ovrel_signin_forget in one of three shells; then ovrel_signin_forget_here in another."""
    w.seed_record("carol")
    shells = {name: w.start_shell(name, HANDOFF_LINE) for name in ("A", "B", "C")}
    for name in shells:
        check(w.wait_load(name)["user"] == "carol", "shell %s did not arrive signed in" % name)

    check(w.invoke("C", "ovrel_signin_forget") == ("ok", True), "forget did not answer true")
    shells["C"].wait_line("[ovrel-signin] forget: record removed", 5)
    check(w.record() is None, "the record is still there")
    # The others follow; so does C itself, since forget leaves its last stamp alone.
    signed_out_everywhere(w, shells)

    # Forget here: A clears itself and loads the built-in panel address; its own watcher stays quiet.
    w.seed_record("carol")
    before = time.time()
    # The page that asked is replaced before the answer could reach it: watch the effects.
    w.http("POST", "/__standin/queue", {"shell": "A", "code": "window.__OVREL_SHELL__.core.invoke('ovrel_signin_forget_here', {});"})
    shells["A"].wait_line("[ovrel-signin] forget: this app clears its cookies now", 5, before)
    check(shells["A"].text("err").count("[ovrel-signin] forget: record removed") == 1, "A's job line")
    load = w.wait_load("-", before, 5, href=PANEL_URL)
    check(load["user"] == "", "A still sent its cookie: %r" % load)
    signed_out_everywhere(w, {"B": shells["B"], "C": shells["C"]})
    time.sleep(1.7)
    check(len(shells["A"].matching(SIGNED_OUT_LINE)) == 1, "A's watcher acted on its own forget-here")


def case_server_outcomes(w):
    """The server refusing, failing or gone at start-up; a corrupt record; a lock left by a dead shell."""
    rows = [
        # name, stand-in switches, start-up reason (None: hand-off), what becomes of the record
        ("refresh 401", {"refresh": 401}, "refused", "deleted"),
        ("ticket 403", {"ticket": 403}, "refused", "deleted"),
        ("refresh 500", {"refresh": 500}, "offline", "kept"),
        ("refresh not JSON", {"refresh": "garbage"}, "offline", "kept"),
        ("refresh redirected", {"refresh": {"status": 302, "headers": {"Location": "http://127.0.0.2/x"}}},
         "offline", "kept"),
        ("ticket 500", {"ticket": 500}, "offline", "rotated"),
    ]
    for index, (name, modes, reason, after) in enumerate(rows):
        shell = "s%d" % index
        w.http("POST", "/__standin/reset", {})
        token = w.seed_record("dave")
        w.http("POST", "/__standin/mode", modes)
        proc = w.start_shell(shell, own_line(reason))
        load = w.wait_load(shell)
        check(load["href"] == start_url(shell), "%s: the window opened %r" % (name, load["href"]))
        record = w.record()
        if after == "deleted":
            check(record is None, "%s: the record was kept" % name)
        elif after == "kept":
            check(record and record["refresh_token"] == token, "%s: the record changed" % name)
        else:
            check(record and record["refresh_token"] != token, "%s: the record was not rotated" % name)
        proc.stop()
        print("  %s: %s, record %s" % (name, reason, after))
    w.http("POST", "/__standin/reset", {})

    # A record that does not decode is no record, and the start-up leaves it alone.
    check(w.tool("put-raw", '{"v":1,"user_id":"x"') == "ok", "could not store a corrupt record")
    w.start_shell("corrupt", own_line("no-record")).stop()
    check(w.tool("get-raw") == '{"v":1,"user_id":"x"', "the corrupt record was touched")
    code, out, _, _ = w.flag("--ovrel-signin-state")
    check((code, out) == (0, "shared sign-in: signed out"), "state flag on a corrupt record: %r" % ((code, out),))

    # A lock file left by a shell that died 30 s ago is broken.
    w.seed_record("dave")
    os.makedirs(w.signin_dir, mode=0o700, exist_ok=True)
    lock = os.path.join(w.signin_dir, "device.lock")
    with open(lock, "w") as out:
        out.write("999999\n")
    os.utime(lock, (time.time() - 30, time.time() - 30))
    w.start_shell("stale", HANDOFF_LINE).stop()
    check(not os.path.exists(lock), "the stale lock is still there")

    # The server gone: offline, and the record stays for the next shell.
    token = w.record()["refresh_token"]
    w.check_no_secrets()  # the stand-in's list of tokens is needed once more before it goes
    w.standin.kill()
    w.standin.wait()
    w.start_shell("down", own_line("offline"), url=start_url("down")).stop()
    check(w.record()["refresh_token"] == token, "the record changed while the server was down")


def case_no_vault(w):
    """No Secret Service on the bus: no-vault at start, and the flags still answer."""
    bare = w.start_bus("bare-bus", activation=False)
    env = w.env(DBUS_SESSION_BUS_ADDRESS=bare)
    w.start_shell("nv", own_line("no-vault"), env=env)
    check(w.wait_load("nv")["href"] == start_url("nv"), "the window did not open the start address")
    code, out, err, _ = w.flag("--ovrel-signin-state", env=w.env(DBUS_SESSION_BUS_ADDRESS=bare, DISPLAY=None))
    check((code, out, err) == (0, "shared sign-in: signed out", ""), "state flag: %r" % ((code, out, err),))
    code, out, err, _ = w.flag("--ovrel-signout", env=w.env(DBUS_SESSION_BUS_ADDRESS=bare, DISPLAY=None))
    check((code, out, err) == (2, "", "shared sign-in: sign-out failed (no-vault)"), "sign-out: %r" % ((code, out, err),))
    # No session bus at all, and no display.
    nothing = w.env(DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(w.tmp, "no-such-bus"), DISPLAY=None)
    code, out, err, _ = w.flag("--ovrel-signin-state", env=nothing)
    check((code, out, err) == (0, "shared sign-in: signed out", ""), "state flag without a bus: %r" % ((code, out, err),))


def case_busy(w):
    """Another process holds the device lock for more than 3 s."""
    token = w.seed_record("erin")
    holder = Proc("lock holder", [w.record_tool, "hold-lock", w.signin_dir, "8"], w.env())
    w.procs.append(holder)
    holder.wait_line("held", 10, which="out")

    code, out, err, took = w.flag("--ovrel-signout")
    check((code, out, err) == (2, "", "shared sign-in: sign-out failed (busy)"), "sign-out: %r" % ((code, out, err),))
    check(took >= 3.0, "gave up after %.2f s, before the 3 s wait" % took)
    check(w.record()["refresh_token"] == token, "the record changed")
    w.start_shell("busy", own_line("busy")).stop()
    check(w.record()["refresh_token"] == token, "the record changed")
    print("  sign-out gave up after %.2f s" % took)

    holder.wait_line("released", 10, which="out")
    code, out, _, _ = w.flag("--ovrel-signout")
    check((code, out) == (0, "shared sign-in: signed out (record removed)"), "sign-out after: %r" % ((code, out),))


CASES = {
    "handoff": case_handoff,
    "signout_flag": case_signout_flag,
    "forget_commands": case_forget_commands,
    "server_outcomes": case_server_outcomes,
    "no_vault": case_no_vault,
    "busy": case_busy,
}


# ---------------------------------------------------------------------------

def inside(args):
    world = None
    started = time.time()
    try:
        world = World(args.shell, args.record_tool)
        CASES[args.case](world)
        if world.standin.poll() is None:
            world.check_no_secrets()
        print("PASS %s (%.1f s)" % (args.case, time.time() - started))
        return 0
    except Failure as failure:
        print("FAIL %s: %s" % (args.case, failure))
    except Exception:  # noqa: BLE001 - a broken set-up fails the case with its trace
        traceback.print_exc()
        print("FAIL %s: the test itself broke" % args.case)
    finally:
        if world:
            world.close()
    if world:
        for proc in world.procs:
            print("--- %s\n%s" % (proc.name, proc.tail()))
    return 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", required=True, choices=sorted(CASES))
    parser.add_argument("--shell", required=True)
    parser.add_argument("--record-tool", required=True)
    args = parser.parse_args()
    sys.stdout.reconfigure(line_buffering=True)

    if os.environ.get("OVREL_E2E_INSIDE") == "1":
        return inside(args)

    namespaces = ["unshare", "--mount", "--net", "--pid", "--fork", "--kill-child", "--mount-proc"]
    if os.geteuid() != 0:
        print("SKIPPED: the end-to-end tests need root to make a private mount namespace")
        return SKIP
    probe = subprocess.run(namespaces + ["true"], capture_output=True)
    if probe.returncode != 0:
        print("SKIPPED: this machine cannot make a private mount namespace: %s" % probe.stderr.decode().strip())
        return SKIP
    env = dict(os.environ, OVREL_E2E_INSIDE="1")
    return subprocess.run(namespaces + [sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
