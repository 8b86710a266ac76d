#!/usr/bin/env python3
"""Measures the shell's cost and prints each figure as a ratio against its anchors.

Run by scripts/bench, which builds the programs and starts this inside a private mount,
network and process namespace (loopback only, the panel's host mapped to 127.0.0.1 and a
test CA in the system bundle) and inside scripts/with-test-session (Xvfb, a window
manager, a session bus, an unlocked keyring). Every anchor is measured again in the same
run on the same machine. Nothing here asserts anything: the goals are printed beside
the figures, met or not.
"""

import argparse
import ctypes
import json
import os
import platform
import queue
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server as bench_server  # noqa: E402

MIB = 1024 * 1024
# Sizes (KiB) of the large-payload figures: up to 64 MiB.
PAYLOAD_KIB = (1, 64, 1024, 16384, 65536)


# ---------------------------------------------------------------------------
# Processes

def process_table():
    """pid -> (ppid, state, name) for every process this namespace shows."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                data = f.read()
        except OSError:
            continue
        name = data[data.index("(") + 1:data.rindex(")")]
        fields = data[data.rindex(")") + 2:].split()
        table[int(entry)] = (int(fields[1]), fields[0], name)
    return table


def descendants(root, table=None, include_root=True):
    """The live (not zombie) processes under `root`."""
    table = table if table is not None else process_table()
    children = {}
    for pid, (ppid, _, _) in table.items():
        children.setdefault(ppid, []).append(pid)
    found, stack = [], [root]
    while stack:
        pid = stack.pop()
        if pid in table and table[pid][1] != "Z" and (include_root or pid != root):
            found.append(pid)
        stack.extend(children.get(pid, []))
    return found


def memory_kib(pid):
    """Pss and Anonymous from smaps_rollup. PSS shares each file page among every process
    that maps it, so other programs on the machine that run the same engine lower it
    (and so they do Private_*); anonymous memory is the process's own whatever else runs."""
    out = {"pss": 0, "anon": 0}
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                name, _, rest = line.partition(":")
                if name == "Pss":
                    out["pss"] = int(rest.split()[0])
                elif name == "Anonymous":
                    out["anon"] = int(rest.split()[0])
    except OSError:
        pass
    return out


def rss_status(pid):
    """Resident memory now and at its peak (KiB), from /proc/<pid>/status."""
    out = {"rss": 0, "hwm": 0}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    out["rss"] = int(line.split()[1])
                elif line.startswith("VmHWM:"):
                    out["hwm"] = int(line.split()[1])
    except OSError:
        pass
    return out


def reset_peak(pid):
    """Sets the process's peak resident memory (VmHWM) to what it holds now."""
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
    except OSError:
        pass


def cpu_seconds(pids):
    """User + system CPU time of these processes and of their waited-for children."""
    ticks = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                data = f.read()
        except OSError:
            continue
        fields = data[data.rindex(")") + 2:].split()
        ticks += sum(int(x) for x in fields[11:15])
    return ticks / os.sysconf("SC_CLK_TCK")


def reap():
    """Collects exited children, including orphans handed to us as their subreaper."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def stop(proc):
    """Ends a program we started and everything it started, and waits until all are gone."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=3)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    # What is left below us now is only what our programs started (we are their subreaper).
    deadline = time.monotonic() + 5
    while True:
        reap()
        left = descendants(os.getpid(), include_root=False)
        if not left:
            return
        if time.monotonic() > deadline:
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + 5
        time.sleep(0.02)


# ---------------------------------------------------------------------------
# Statistics and formatting

def stats(values):
    values = sorted(values)
    if not values:
        return None
    n = len(values)
    return {"n": n, "median": statistics.median(values), "min": values[0], "max": values[-1],
            "q1": values[n // 4], "q3": values[(3 * n) // 4 if n > 1 else 0]}


def spread(s, fmt):
    if s["n"] == 1:
        return fmt(s["median"])
    return "%s (%s–%s)" % (fmt(s["median"]), fmt(s["min"]), fmt(s["max"]))


def fmt_ms(seconds):
    return "%.0f ms" % (seconds * 1000)


def fmt_mib(kib):
    return "%.0f MiB" % (kib / 1024)


def fmt_rate(value):
    return "{:,.0f}/s".format(value)


def fmt_mibs(value):
    return "%.0f MiB/s" % value


def fmt_size(size):
    return "%d MiB" % (size // MIB) if size >= MIB else "%d KiB" % (size // 1024)


def fmt_us(ns):
    return "%.1f µs" % (ns / 1000) if ns < 100000 else "%.0f µs" % (ns / 1000)


# ---------------------------------------------------------------------------
# The benchmark

class Bench:
    def __init__(self, args):
        self.args = args
        self.quick = args.quick
        self.host = args.host
        self.panel_url = "https://%s/app/packaging?standalone=1&sv=1.0.0.12" % self.host
        self.shell = os.path.join(args.build, "ovrel_packaging")
        self.minimal = os.path.join(args.build, "bench", "bench_minimal")
        self.inproc_bin = os.path.join(args.build, "bench", "bench_inproc")
        signin = os.path.join(args.build, "bench", "bench_signin")
        self.signin_bin = signin if os.access(signin, os.X_OK) else None
        self.chromium = shutil.which("chromium")
        self.work = tempfile.mkdtemp(prefix="ovrel-bench-")
        self.server = bench_server.start("127.0.0.1", 443, args.cert, args.key)
        self.results = {"samples": {}, "notes": []}
        self.rows = []
        self.run_count = 0

    # ---- one program run

    def fresh_env(self, extra=None, unset=()):
        """The session's environment with fresh data, cache and config directories: every
        run starts with an empty profile, as the browser's does with its fresh
        --user-data-dir."""
        self.run_count += 1
        run_dir = os.path.join(self.work, "run-%d" % self.run_count)
        env = dict(os.environ)
        for name in ("data", "cache", "config", "tmp"):
            os.makedirs(os.path.join(run_dir, name))
        env["XDG_DATA_HOME"] = os.path.join(run_dir, "data")
        env["XDG_CACHE_HOME"] = os.path.join(run_dir, "cache")
        env["XDG_CONFIG_HOME"] = os.path.join(run_dir, "config")
        env["TMPDIR"] = os.path.join(run_dir, "tmp")
        for name in unset:
            env.pop(name, None)
        env.update(extra or {})
        return env, run_dir

    def chromium_argv(self, url, run_dir):
        argv = [self.chromium, "--app=" + url, "--user-data-dir=" + os.path.join(run_dir, "chromium"),
                "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-gpu", "--start-maximized",
                # The stand-in's certificate comes from a test CA that the browser's own
                # trust store does not hold; this trusts exactly that one key.
                "--ignore-certificate-errors-spki-list=" + self.args.spki]
        if os.geteuid() == 0:
            argv.append("--no-sandbox")
        return argv

    def launch(self, name, url=None, ipc=False, extra_env=None, unset=()):
        """Starts one program on `url` and gives (process, start time, run directory, log path)."""
        url = url or self.panel_url
        env, run_dir = self.fresh_env(extra_env, unset)
        if name == "minimal":
            argv = [self.minimal] + (["--ipc"] if ipc else []) + [url]
        elif name == "chromium":
            argv = self.chromium_argv(url, run_dir)
        else:
            argv = [self.shell] + ([url] if url != self.panel_url else [])
        log_path = os.path.join(run_dir, "log")
        log = open(log_path, "wb")
        self.server.state.drain()
        start = time.monotonic()
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        return proc, start, run_dir, log_path

    def wait_for(self, proc, kind, timeout, log_path):
        """Collects the server's events until one of `kind` arrives; gives them all."""
        return self.wait_for_any(proc, (kind,), timeout, log_path)

    def wait_for_any(self, proc, kinds, timeout, log_path):
        """Collects the server's events until one whose kind is in `kinds` arrives; gives
        them all, that one last."""
        events = []
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError("no %s within %.0f s; log: %s" % (" or ".join(kinds), timeout, tail(log_path)))
            try:
                event = self.server.state.events.get(timeout=min(left, 0.25))
            except queue.Empty:
                if proc.poll() is not None:
                    raise RuntimeError("the program ended (status %s) before its %s; log: %s"
                                       % (proc.returncode, " or ".join(kinds), tail(log_path)))
                continue
            events.append(event)
            if event["kind"] in kinds:
                return events

    def startup_once(self, name, extra_env=None, unset=(), prepare=None):
        if prepare:
            prepare()
        proc, start, run_dir, log_path = self.launch(name, extra_env=extra_env, unset=unset)
        try:
            events = self.wait_for(proc, "beacon", 60, log_path)
            painted = events[-1]["t"]
            cpu = cpu_seconds(descendants(proc.pid))
            time.sleep(max(0.0, painted + 1.0 - time.monotonic()))
            pids = descendants(proc.pid)
            memory = [memory_kib(pid) for pid in pids]
        finally:
            stop(proc)
        with open(log_path, "rb") as f:
            log = f.read().decode("utf-8", "replace")
        shutil.rmtree(run_dir, ignore_errors=True)
        marks = {e["kind"]: e["t"] - start for e in events if e["kind"] in ("refresh", "ticket", "session", "page")}
        return {"startup_s": painted - start, "cpu_s": cpu, "pss_kib": sum(m["pss"] for m in memory),
                "anon_kib": sum(m["anon"] for m in memory), "processes": len(pids), "marks": marks,
                "signin": [line for line in log.splitlines() if line.startswith("[ovrel-signin]")]}

    # ---- the shared record

    def signin_tool(self, *argv):
        subprocess.run([self.signin_bin, *argv], check=True, capture_output=True, timeout=30)

    def clear_record(self):
        self.signin_tool("clear")

    def seed_record(self):
        """A shared session: a live refresh token of the stand-in in the shared record."""
        self.signin_tool("seed", "bench-user", self.server.state.login("bench-user"))

    # ---- figure 1 (and 4): start-up and memory

    def startup(self):
        reps = self.args.reps or (3 if self.quick else 11)
        configs = [
            ("shell, shared sign-in off", "shell", {"OVREL_SHARED_SIGNIN": "0"}, (), None),
            ("shell, shared sign-in on, no record", "shell", {}, ("OVREL_SHARED_SIGNIN",),
             self.clear_record if self.signin_bin else None),
            ("minimal program", "minimal", {}, (), None),
        ]
        if self.signin_bin:
            configs.append(("shell, shared session (hand-off)", "shell", {}, ("OVREL_SHARED_SIGNIN",), self.seed_record))
        else:
            self.results["notes"].append("no bench_signin (shared sign-in library missing): the hand-off is not measured")
        if self.chromium:
            configs.append(("chromium --app", "chromium", {}, (), None))
        else:
            self.results["notes"].append("chromium is not installed: its rows are skipped")
        samples = {c[0]: [] for c in configs}
        # One warm-up run each (page cache, font cache), then the runs in rotating order
        # so that a slow phase of the machine does not fall on one program only.
        for label, name, env, unset, prepare in configs:
            self.startup_once(name, env, unset, prepare)
        for rep in range(reps):
            order = configs[rep % len(configs):] + configs[:rep % len(configs)]
            for label, name, env, unset, prepare in order:
                samples[label].append(self.startup_once(name, env, unset, prepare))
        if self.signin_bin:
            self.clear_record()
        self.results["samples"]["startup"] = samples
        return samples

    def handoff_budget(self):
        """The hand-off's own steps, each in a fresh process as at start-up."""
        out = []
        for _ in range(self.args.reps or (3 if self.quick else 11)):
            self.seed_record()
            text = subprocess.run([self.signin_bin, "budget"], check=True, capture_output=True, text=True,
                                  timeout=60).stdout
            out.append(json.loads(text))
        self.clear_record()
        self.results["samples"]["handoff_budget"] = out
        return out

    # ---- figure 6: shells started at once

    def burst_once(self, name, count, extra_env=None, unset=(), prepare=None):
        """Starts `count` copies of one program at the same moment and waits until every
        one has painted: from the first start to the last beacon."""
        if prepare:
            prepare()
        self.server.state.drain()
        runs = []
        start = time.monotonic()
        for _ in range(count):
            env, run_dir = self.fresh_env(extra_env, unset)
            argv = [self.minimal, self.panel_url] if name == "minimal" else [self.shell]
            log_path = os.path.join(run_dir, "log")
            with open(log_path, "wb") as log:
                proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
            runs.append((proc, run_dir, log_path))
        pages, beacons = [], []
        deadline = time.monotonic() + 60
        try:
            while len(beacons) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError("%d of %d %s runs painted within 60 s; log: %s"
                                       % (len(beacons), count, name, tail(runs[0][2])))
                try:
                    event = self.server.state.events.get(timeout=min(left, 0.25))
                except queue.Empty:
                    for proc, _, log_path in runs:
                        if proc.poll() is not None:
                            raise RuntimeError("a %s run ended (status %s) before its beacon; log: %s"
                                               % (name, proc.returncode, tail(log_path)))
                    continue
                if event["kind"] == "page":
                    pages.append(event["t"] - start)
                elif event["kind"] == "beacon":
                    beacons.append(event["t"] - start)
        finally:
            for proc, _, _ in runs:
                if proc.poll() is None:
                    proc.send_signal(signal.SIGTERM)
            for proc, _, _ in runs:
                stop(proc)
        signin = []
        for _, run_dir, log_path in runs:
            with open(log_path, "rb") as f:
                signin += [line for line in f.read().decode("utf-8", "replace").splitlines()
                           if line.startswith("[ovrel-signin]")]
            shutil.rmtree(run_dir, ignore_errors=True)
        return {"all_painted_s": max(beacons), "first_painted_s": min(beacons), "pages_s": sorted(pages),
                "signin": signin}

    def burst(self):
        count = 8
        rounds = self.args.reps or (3 if self.quick else 11)
        configs = [
            ("shell, shared sign-in on, no record", "shell", {}, ("OVREL_SHARED_SIGNIN",),
             self.clear_record if self.signin_bin else None),
            ("shell, shared sign-in off", "shell", {"OVREL_SHARED_SIGNIN": "0"}, (), None),
            ("minimal program", "minimal", {}, (), None),
        ]
        samples = {c[0]: [] for c in configs}
        for label, name, env, unset, prepare in configs:
            self.burst_once(name, count, env, unset, prepare)
        for rnd in range(rounds):
            order = configs[rnd % len(configs):] + configs[:rnd % len(configs)]
            for label, name, env, unset, prepare in order:
                samples[label].append(self.burst_once(name, count, env, unset, prepare))
        self.results["samples"]["burst"] = samples
        return count, samples

    # ---- figures 2 and 3: IPC and the update chunk path, run by the page

    def page_loop(self, name, mode, query):
        url = self.panel_url + "&bench=" + mode + "".join("&%s=%s" % kv for kv in query.items())
        proc, _, run_dir, log_path = self.launch(name, url=url, ipc=(name == "minimal"),
                                                 extra_env={"OVREL_SHARED_SIGNIN": "0"})
        try:
            events = self.wait_for(proc, "result", 300, log_path)
        finally:
            stop(proc)
        shutil.rmtree(run_dir, ignore_errors=True)
        result = events[-1]["result"]
        if "error" in result:
            raise RuntimeError("%s page loop failed: %s" % (name, result["error"]))
        return result

    def ipc(self):
        # Sequential calls are bound by the wake-up latency between the UI and web
        # processes, which depends on where the scheduler puts them: each process run
        # has its own level, so many short runs, alternating, not a few long ones.
        runs = 2 if self.quick else 6
        query = {"rounds": 2, "seq": 500, "conc": 1000, "batches": 3} if self.quick else \
            {"rounds": 3, "seq": 2000, "conc": 1000, "batches": 10}
        out = {"shell": [], "minimal": []}
        for _ in range(runs):
            for name in ("minimal", "shell"):
                out[name].append(self.page_loop(name, "ipc", query))
        self.results["samples"]["ipc"] = out
        return out

    def chunk(self):
        runs = 1 if self.quick else 3
        query = {"groups": 3, "per": 2} if self.quick else {"groups": 8, "per": 4}
        out = {"shell": [], "minimal": []}
        for _ in range(runs):
            for name in ("minimal", "shell"):
                out[name].append(self.page_loop(name, "chunk", query))
        self.results["samples"]["chunk"] = out
        return out

    # ---- large payloads: raw bytes and a JSON string argument, and the memory they take

    def payloads(self, kind):
        """Calls carrying `kind` ("bytes" or "json") at each size, shell and minimal program
        in alternating process runs, the order swapped from run to run."""
        runs = 2 if self.quick else 4
        query = {"sizes": "1,1024,16384" if self.quick else ",".join(str(k) for k in PAYLOAD_KIB),
                 "groups": 3 if self.quick else 5}
        out = {"shell": [], "minimal": []}
        for run in range(runs):
            for name in (("minimal", "shell") if run % 2 == 0 else ("shell", "minimal")):
                out[name].append(self.page_loop(name, kind, query))
        self.results["samples"]["payload_" + kind] = out
        return out

    def memory_run(self, name, mib):
        """One program through the page's memory loop: at each stop, the peak resident
        memory of every process since the stop before (VmHWM, reset through clear_refs)
        less what it held at that stop."""
        url = self.panel_url + "&bench=memory&mib=%d" % mib
        proc, _, run_dir, log_path = self.launch(name, url=url, ipc=(name == "minimal"),
                                                 extra_env={"OVREL_SHARED_SIGNIN": "0"})
        phases, start = {}, None
        try:
            while True:
                event = self.wait_for_any(proc, ("wait", "result"), 300, log_path)[-1]
                if event["kind"] == "result":
                    result = event["result"]
                    break
                pids = descendants(proc.pid)
                status = {pid: rss_status(pid) for pid in pids}
                if start is not None:
                    phase = {"tree_kib": sum(status[p]["hwm"] - start.get(p, 0) for p in pids if p in status),
                             "ui_kib": status[proc.pid]["hwm"] - start.get(proc.pid, 0)}
                    phases[event["phase"]] = phase
                # The peak set to what each holds now, and then that read as the base: what
                # is freed in between cannot make a peak below its base.
                for pid in pids:
                    reset_peak(pid)
                start = {pid: rss_status(pid)["rss"] for pid in pids}
                self.server.state.release()
        finally:
            stop(proc)
        shutil.rmtree(run_dir, ignore_errors=True)
        if "error" in result:
            raise RuntimeError("%s memory loop failed: %s" % (name, result["error"]))
        return {"phases": phases, "answers": result["answers"], "size": result["size"]}

    def memory(self):
        mib = 16 if self.quick else 64
        out = {"shell": [], "minimal": [], "mib": mib}
        for _ in range(1 if self.quick else 2):
            for name in ("minimal", "shell"):
                out[name].append(self.memory_run(name, mib))
        self.results["samples"]["memory"] = out
        return out

    # ---- figure 5 and the access check: in-process

    def inproc(self, figure, reps, processes):
        out = []
        for _ in range(processes):
            text = subprocess.run([self.inproc_bin, figure, str(reps)], check=True, capture_output=True, text=True).stdout
            out.append(json.loads(text))
        return out

    def context_instructions(self):
        """Instructions of the first context build of a process, by callgrind: repeatable
        where wall time of a sub-millisecond step is not."""
        if self.quick or not shutil.which("valgrind"):
            return None
        out = os.path.join(self.work, "callgrind.out")
        subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, "--collect-atstart=no",
                        "--toggle-collect=ovrel::context::build_app_context*", self.inproc_bin, "context", "0"],
                       check=True, capture_output=True)
        with open(out) as f:
            for line in f:
                if line.startswith("summary:") or line.startswith("totals:"):
                    return int(line.split()[1])
        return None

    # ---- the table

    def row(self, figure, ours, anchor="—", ratio="—", goal="", met=None):
        verdict = "" if met is None else ("met" if met else "NOT met")
        self.rows.append((figure, ours, anchor, ratio, goal, verdict))

    def report_startup(self, samples):
        minimal = samples["minimal program"]
        chromium = samples.get("chromium --app")
        m_time = stats([s["startup_s"] for s in minimal])
        m_pss = stats([s["pss_kib"] for s in minimal])
        m_anon = stats([s["anon_kib"] for s in minimal])
        m_cpu = stats([s["cpu_s"] for s in minimal])
        c_time = stats([s["startup_s"] for s in chromium]) if chromium else None
        c_pss = stats([s["pss_kib"] for s in chromium]) if chromium else None
        c_anon = stats([s["anon_kib"] for s in chromium]) if chromium else None
        c_cpu = stats([s["cpu_s"] for s in chromium]) if chromium else None
        for label in ("shell, shared sign-in off", "shell, shared sign-in on, no record",
                      "shell, shared session (hand-off)"):
            if label not in samples:
                continue
            runs = samples[label]
            t = stats([s["startup_s"] for s in runs])
            p = stats([s["pss_kib"] for s in runs])
            u = stats([s["anon_kib"] for s in runs])
            cpu = stats([s["cpu_s"] for s in runs])
            lines = sorted({line for s in runs for line in s["signin"]})
            short = label.replace("shell, ", "")
            self.row("start-up to first paint: shell (%s) vs minimal" % short, spread(t, fmt_ms), spread(m_time, fmt_ms),
                     "%.2f" % (t["median"] / m_time["median"]), "≤ 1.10", t["median"] / m_time["median"] <= 1.10)
            if c_time:
                self.row("start-up to first paint: shell (%s) vs chromium --app" % short, spread(t, fmt_ms),
                         spread(c_time, fmt_ms), "%.2f" % (t["median"] / c_time["median"]), "< 1.00",
                         t["median"] < c_time["median"])
            self.row("CPU time to first paint: shell (%s) vs minimal" % short, spread(cpu, fmt_ms), spread(m_cpu, fmt_ms),
                     "%.2f" % (cpu["median"] / m_cpu["median"]))
            if c_cpu:
                self.row("CPU time to first paint: shell (%s) vs chromium --app" % short, spread(cpu, fmt_ms),
                         spread(c_cpu, fmt_ms), "%.2f" % (cpu["median"] / c_cpu["median"]))
            diff = (p["median"] - m_pss["median"]) / 1024
            self.row("PSS at paint + 1 s: shell (%s) vs minimal" % short, spread(p, fmt_mib), spread(m_pss, fmt_mib),
                     "%.2f (%+.0f MiB)" % (p["median"] / m_pss["median"], diff), "≤ +15 MiB", diff <= 15)
            if c_pss:
                self.row("PSS at paint + 1 s: shell (%s) vs chromium --app" % short, spread(p, fmt_mib),
                         spread(c_pss, fmt_mib), "%.2f" % (p["median"] / c_pss["median"]), "< 0.60",
                         p["median"] / c_pss["median"] < 0.6)
            udiff = (u["median"] - m_anon["median"]) / 1024
            self.row("anonymous memory at paint + 1 s: shell (%s) vs minimal" % short, spread(u, fmt_mib),
                     spread(m_anon, fmt_mib), "%.2f (%+.0f MiB)" % (u["median"] / m_anon["median"], udiff))
            if c_anon:
                self.row("anonymous memory at paint + 1 s: shell (%s) vs chromium --app" % short, spread(u, fmt_mib),
                         spread(c_anon, fmt_mib), "%.2f" % (u["median"] / c_anon["median"]))
            self.results["notes"].append("%s: sign-in log %s; %s processes; %s" % (
                label, " / ".join(lines) or "(none)", "/".join(str(n) for n in sorted({s["processes"] for s in runs})),
                marks_text(runs)))
        self.results["notes"].append("minimal program: %s processes; %s" % ("/".join(
            str(n) for n in sorted({s["processes"] for s in minimal})), marks_text(minimal)))
        if chromium:
            self.results["notes"].append("chromium --app: %s processes; %s" % ("/".join(
                str(n) for n in sorted({s["processes"] for s in chromium})), marks_text(chromium)))

    def report_ipc(self, out, access):
        def rates(name, key):
            return stats([r for run in out[name] for r in run[key]])
        first = out["shell"][0]["first"]
        pending = not first["ok"]
        tag = " [answers an error: %s]" % first["value"] if pending else ""
        for key, label in (("seq", "sequential"), ("conc", "1,000 concurrent")):
            ours, raw = rates("shell", key), rates("minimal", key)
            ratio = ours["median"] / raw["median"]
            self.row("IPC tts_available, %s: calls/s%s" % (label, tag), spread(ours, fmt_rate), spread(raw, fmt_rate),
                     "%.2f" % ratio, "≥ 0.90", ratio >= 0.9)
        raw_seq = rates("minimal", "seq")["median"]
        round_trip_ns = 1e9 / raw_seq
        for key, label in (("check_ns", "table lookup only"), ("per_call_ns", "per call: address compared + lookup"),
                           ("after_navigation_ns", "first call after a navigation: address parsed + lookup")):
            ns = statistics.median(a[key] for a in access)
            self.row("access check, %s" % label, "%.0f ns" % ns if ns < 1000 else fmt_us(ns),
                     "raw round trip %s" % fmt_us(round_trip_ns), "%.2f %%" % (100 * ns / round_trip_ns))

    def report_chunk(self, out):
        text_bytes = out["minimal"][0]["text_bytes"]
        decoded = out["minimal"][0]["decoded_bytes"]

        def speeds(name, key, size):
            return stats([size / MIB / (ms / 1000) for run in out[name] for ms in run["runs"][key]["ms"]])
        raw = speeds("minimal", "raw", text_bytes)
        simd = speeds("minimal", "simdjson", text_bytes)
        nlo = speeds("minimal", "nlohmann", text_bytes)
        shell_run = out["shell"][0]["runs"]
        ok = shell_run["begin"]["ok"] and shell_run["chunk"]["last"]["ok"]
        if not ok:
            answer = shell_run["chunk"]["last"]["value"] if shell_run["begin"]["ok"] else shell_run["begin"]["value"]
            tag = " [answers an error: %s]" % answer
        else:
            tag = ""
        ours = speeds("shell", "chunk", text_bytes)
        ours_decoded = speeds("shell", "chunk", decoded)
        self.row("update chunk, 1 MiB base64 text%s vs raw JSON object + simdjson" % tag, spread(ours, fmt_mibs),
                 spread(simd, fmt_mibs), "%.2f" % (ours["median"] / simd["median"]), "≥ 0.90",
                 ours["median"] / simd["median"] >= 0.9 if ok else False)
        self.row("update chunk, same, vs raw JSON object + nlohmann", spread(ours, fmt_mibs), spread(nlo, fmt_mibs),
                 "%.2f" % (ours["median"] / nlo["median"]))
        self.row("update chunk, same, vs raw string (no JSON)", spread(ours, fmt_mibs), spread(raw, fmt_mibs),
                 "%.2f" % (ours["median"] / raw["median"]))
        self.row("update chunk, decoded bytes", spread(ours_decoded, fmt_mibs))

    def report_payloads(self, kind, out):
        label = {"bytes": "raw bytes through ovrel-ipc://, vs a bare scheme handler",
                 "json": "JSON string argument, vs a bare message handler (simdjson)"}[kind]
        shell_first = out["shell"][0]["sizes"]
        for kib in sorted(shell_first, key=int):
            size = int(kib) * 1024

            # Small calls as calls per second, large ones as MiB per second.
            unit, fmt = (1, fmt_rate) if size < MIB else (size / MIB, fmt_mibs)

            def speeds(name):
                return stats([unit / (ms / 1000) for run in out[name] for ms in run["sizes"][kib]["ms"]])
            ours, bare = speeds("shell"), speeds("minimal")
            last = shell_first[kib]["last"]
            tag = "" if last["ok"] else " [answers an error: %s]" % last["value"]
            ratio = ours["median"] / bare["median"]
            self.row("%s, %s%s: %s" % (label, fmt_size(size), tag, "calls/s" if size < MIB else "MiB/s"),
                     spread(ours, fmt), spread(bare, fmt), "%.2f" % ratio, "≥ 0.90", ratio >= 0.9 and last["ok"])

    def report_memory(self, out):
        """The shell is its UI process: the goal is for it. The engine's own processes
        are shown beside it, with the bare program's."""
        size_kib = out["mib"] * 1024
        for phase, what in (("bytes", "raw bytes"), ("json", "JSON string")):
            ok = all(r["answers"][phase]["ok"] for r in out["shell"])
            for key, whose, goal in (("ui_kib", "the shell's process", True), ("tree_kib", "all processes", False)):
                ours = stats([r["phases"][phase][key] for r in out["shell"]])
                bare = stats([r["phases"][phase][key] for r in out["minimal"]])
                ratio = ours["median"] / size_kib
                self.row("memory during a %d MiB %s call: peak added, %s%s" % (
                    out["mib"], what, whose, "" if ok else " [answers an error]"), spread(ours, fmt_mib),
                    "bare %s" % spread(bare, fmt_mib), "%.2f × payload" % ratio,
                    "≤ 2.00 × payload" if goal else "", (ratio <= 2.0 and ok) if goal else None)

    def report_handoff(self, samples, budget):
        session = samples.get("shell, shared session (hand-off)")
        if not session or not budget:
            return
        steps = ("lock_ns", "load_ns", "refresh_ns", "save_ns", "ticket_ns")
        with_session = statistics.median(s["startup_s"] for s in session)
        # Against sign-in off the whole flow is extra; against no record, the lock and the
        # load are paid on both sides.
        for base_label, short, extra, what in (
                ("shell, shared sign-in off", "sign-in off", steps, "lock, keyring load + save, 2 requests"),
                ("shell, shared sign-in on, no record", "no record", steps[2:], "keyring save, 2 requests")):
            total = stats([sum(b[k] for k in extra) / 1e9 for b in budget])
            base = statistics.median(s["startup_s"] for s in samples[base_label])
            added = with_session - base
            self.row("hand-off: start-up added vs %s (budget: %s)" % (short, what), fmt_ms(added),
                     spread(total, fmt_ms), "%.2f" % (added / total["median"]), "≤ 1.00", added <= total["median"])
        parts = ", ".join("%s %s" % (k[:-3], fmt_ms(statistics.median(b[k] for b in budget) / 1e9))
                          for k in ("context_ns",) + steps)
        self.results["notes"].append("hand-off budget steps (median, fresh process each): " + parts)
        hop = [s["marks"]["page"] - s["marks"]["session"] for s in session
               if "page" in s["marks"] and "session" in s["marks"]]
        if hop:
            self.results["notes"].append("hand-off page hop (ticket page request to panel page request, the "
                                         "redirect the window follows): %s" % fmt_ms(statistics.median(hop)))

    def report_burst(self, count, samples):
        minimal = samples["minimal program"]
        m_all = stats([s["all_painted_s"] for s in minimal])
        for label in ("shell, shared sign-in on, no record", "shell, shared sign-in off"):
            runs = samples[label]
            t = stats([s["all_painted_s"] for s in runs])
            ratio = t["median"] / m_all["median"]
            short = label.replace("shell, shared ", "")
            self.row("%d at once, all painted: shell (%s) vs minimal" % (count, short), spread(t, fmt_ms),
                     spread(m_all, fmt_ms), "%.2f" % ratio, "≤ 1.05", ratio <= 1.05)
            # Rounds are interleaved, so a round's shells and minimal programs met the same machine.
            paired = stats([a["all_painted_s"] / b["all_painted_s"] for a, b in zip(runs, minimal)])
            lines = sorted({line for s in runs for line in s["signin"]})
            self.results["notes"].append("%d at once, %s: per-round ratio %s; sign-in log %s; %s" % (
                count, short, spread(paired, lambda r: "%.2f" % r), " / ".join(lines) or "(none)",
                pages_text(runs)))
        self.results["notes"].append("%d at once, minimal program: %s" % (count, pages_text(minimal)))

    def report_context(self, context, startup_samples):
        first = stats([c["first_ns"] for c in context])
        warm = statistics.median(c["warm_median_ns"] for c in context)
        startup = statistics.median(s["startup_s"] for s in startup_samples["shell, shared sign-in off"])
        share = first["median"] / 1e9 / startup
        self.row("context build, first in process (%d keys)" % context[0]["allowed_commands"], spread(first, fmt_us),
                 "shell start-up %s" % fmt_ms(startup), "%.2f %%" % (100 * share), "< 1 %", share < 0.01)
        self.row("context build, later builds (median)", fmt_us(warm))
        instructions = self.context_instructions()
        if instructions:
            self.row("context build, first in process: instructions (callgrind)", "{:,}".format(instructions))

    def print_table(self):
        headers = ("figure", "ours", "anchor", "ratio", "goal", "")
        widths = [max(len(str(r[i])) for r in self.rows + [headers]) for i in range(len(headers))]
        line = "  ".join("%-*s" % (w, h) for w, h in zip(widths, headers))
        print(line.rstrip())
        print("  ".join("-" * w for w in widths))
        for r in self.rows:
            print("  ".join("%-*s" % (w, c) for w, c in zip(widths, r)).rstrip())

    def environment(self):
        def version(argv):
            try:
                return subprocess.run(argv, capture_output=True, text=True, timeout=20).stdout.strip()
            except (OSError, subprocess.TimeoutExpired):
                return "?"
        cpu = "?"
        try:
            with open("/proc/cpuinfo") as f:
                cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
        except (OSError, StopIteration):
            pass
        info = {"cpu": cpu, "cores": os.cpu_count(), "kernel": platform.release(),
                "webkitgtk": version(["pkg-config", "--modversion", "webkit2gtk-4.1"]),
                "chromium": version([self.chromium, "--version"]) if self.chromium else "chromium not installed"}
        self.results["environment"] = info
        return info

    def run(self):
        info = self.environment()
        print("ovrel bench%s: %s, %s cores, WebKitGTK %s, %s" % (" --quick" if self.quick else "", info["cpu"],
              info["cores"], info["webkitgtk"], info["chromium"]), flush=True)
        load_before = os.getloadavg()[0]
        only = set(self.args.only.split(",")) if self.args.only else None

        def wanted(figure):
            return only is None or figure in only
        startup = ipc = chunk = context = budget = burst = None
        payloads, memory = {}, None
        if wanted("startup") or wanted("handoff") or wanted("context"):
            print("measuring start-up and memory ...", flush=True)
            startup = self.startup()
        if wanted("handoff") and self.signin_bin:
            print("measuring the hand-off's own steps ...", flush=True)
            budget = self.handoff_budget()
        if wanted("burst"):
            print("measuring shells started at once ...", flush=True)
            burst = self.burst()
        if wanted("ipc"):
            print("measuring IPC ...", flush=True)
            ipc = self.ipc()
            access = self.inproc("access", 5 if self.quick else 15, 1 if self.quick else 3)
        for kind in ("bytes", "json"):
            if wanted(kind):
                print("measuring %s payloads ..." % kind, flush=True)
                payloads[kind] = self.payloads(kind)
        if wanted("memory"):
            print("measuring the memory of a large call ...", flush=True)
            memory = self.memory()
        if wanted("chunk"):
            print("measuring the update chunk path ...", flush=True)
            chunk = self.chunk()
        if wanted("context"):
            print("measuring the context build ...", flush=True)
            context = self.inproc("context", 50 if self.quick else 200, 3 if self.quick else 11)

        if startup:
            self.report_startup(startup)
        if ipc:
            self.report_ipc(ipc, access)
        for kind, out in payloads.items():
            self.report_payloads(kind, out)
        if memory:
            self.report_memory(memory)
        if chunk:
            self.report_chunk(chunk)
        if startup and budget:
            self.report_handoff(startup, budget)
        if burst:
            self.report_burst(*burst)
        if context:
            self.report_context(context, startup)
        if self.args.other_engines:
            self.results["notes"].append(
                "%d WebKit processes of other programs were running on the machine at the start: they share the "
                "engine's pages and lower the Pss of the shell and the minimal program (not chromium's); anonymous "
                "memory does not depend on them" % self.args.other_engines)
        self.results["notes"].append("load average (1 min) of the machine: %.1f at the start, %.1f at the end, on %d "
                                     "cores; other work on the machine widens the spread" % (
                                         load_before, os.getloadavg()[0], os.cpu_count()))
        print()
        print("median (min–max) of %d start-ups per program; start-up is process start to the page's beacon "
              "after its first paint" % (self.args.reps or (3 if self.quick else 11)))
        self.print_table()
        if self.results["notes"]:
            print()
            for note in self.results["notes"]:
                print("note: " + note)
        self.results["rows"] = self.rows
        if self.args.json:
            with open(self.args.json, "w") as f:
                json.dump(self.results, f, indent=1)
            print("\nall samples: " + self.args.json)


def marks_text(runs):
    """When the server saw each request of a run, from process start (medians)."""
    names = ("refresh", "ticket", "session", "page")
    parts = []
    for name in names:
        values = [s["marks"][name] for s in runs if name in s["marks"]]
        if values:
            parts.append("%s at %s" % ("first page request" if name == "page" else name + " request",
                                       fmt_ms(statistics.median(values))))
    return ", ".join(parts) or "no requests seen"


def pages_text(runs):
    """How the first page requests of programs started together were spread (medians)."""
    gaps = [b - a for s in runs for a, b in zip(s["pages_s"], s["pages_s"][1:])]
    first = [s["pages_s"][0] for s in runs if s["pages_s"]]
    last = [s["pages_s"][-1] for s in runs if s["pages_s"]]
    if not gaps:
        return "no page requests seen"
    return "first page requests from %s to %s, %s apart (median gap)" % (
        fmt_ms(statistics.median(first)), fmt_ms(statistics.median(last)), fmt_ms(statistics.median(gaps)))


def tail(path, lines=15):
    try:
        with open(path, "rb") as f:
            return "\n" + "\n".join(f.read().decode("utf-8", "replace").splitlines()[-lines:])
    except OSError:
        return "(no log)"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the build directory with ovrel_packaging and bench/")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--spki", required=True, help="base64 SHA-256 of the server key, for the browser")
    parser.add_argument("--host", default="app.ovrel.io")
    parser.add_argument("--json", help="write every sample here")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only", help="comma-separated figures: startup, handoff, burst, ipc, bytes, json, memory, "
                                       "chunk, context")
    parser.add_argument("--other-engines", type=int, default=0,
                        help="WebKit processes of other programs running on the machine at the start")
    parser.add_argument("--reps", type=int, help="start-ups per program (default 11, 3 with --quick)")
    args = parser.parse_args()
    # Orphans of our programs (engine helpers whose parent ended) come to us, so that
    # nothing we started outlives a run unnoticed.
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    bench = Bench(args)
    try:
        bench.run()
    finally:
        shutil.rmtree(bench.work, ignore_errors=True)


if __name__ == "__main__":
    main()
