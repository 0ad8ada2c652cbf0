#!/usr/bin/env python3
"""What N clients that trickle their request bodies cost, beside ordinary
fetches: the daemon with the end-to-end tests' general rule (upload buffer
64 KiB, timeouts 10 s), and N clients that each send the header of a POST
announcing 1 MiB (relayed to a sink origin that reads and drops) and then a
byte of the body every --interval seconds for --burst seconds, whatever
the daemon answers. Meanwhile a normal client fetches 1 KiB on a fresh
connection every 0.2 s (a failure: no whole 200 within 10 s). Prints how
many tricklers got 408 and when, when the daemon let each go (its end
closed or reset), the daemon's threads and VmRSS (peak, and every 10 s),
its VmHWM, and the normal client's fetches before, during and after. Not a
test. Run from the source tree, on loopback only:

    /usr/bin/python3 bench/slow_bodies.py [--clients N] [--stop-when-answered] [BINARY ...]
"""
import argparse
import os
import resource
import selectors
import socket
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import harness  # noqa: E402
from configs import general_rule, minimal_config  # noqa: E402
from daemon_lib import QUORVANEL_ARGS, Daemon, proc_status  # noqa: E402

ANNOUNCED = 1 << 20
PROBE_EVERY = 0.2
PROBE_BOUND = 10.0
SAMPLE_EVERY = 0.5
SERIES_EVERY = 10


class Sink(threading.Thread):
    """An origin for the trickled bodies: accepts, reads and drops, never
    answers; one thread for every connection."""

    def __init__(self):
        super().__init__(daemon=True)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4096)
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.listener, selectors.EVENT_READ)
        self.stopping = False

    def run(self):
        while not self.stopping:
            for key, _ in self.selector.select(0.5):
                if key.fileobj is self.listener:
                    try:
                        sock, _ = self.listener.accept()
                    except OSError:
                        continue
                    sock.setblocking(False)
                    self.selector.register(sock, selectors.EVENT_READ)
                    continue
                try:
                    data = key.fileobj.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    self.selector.unregister(key.fileobj)
                    key.fileobj.close()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)


def fetch_seconds(port, url):
    start = time.monotonic()
    data = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=PROBE_BOUND) as s:
            s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % url).encode())
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError:
        return None
    return time.monotonic() - start if data.startswith(b"HTTP/1.1 200") and data.endswith(b"x" * 16) else None


class Probe(threading.Thread):
    """The normal client: one fetch every PROBE_EVERY seconds, each tagged
    with the phase current when it started."""

    def __init__(self, port, url, pid):
        super().__init__(daemon=True)
        self.port, self.url, self.pid = port, url, pid
        self.phase = "before"
        self.results = {}
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            phase, started = self.phase, time.monotonic()
            self.results.setdefault(phase, []).append(fetch_seconds(self.port, self.url))
            self.stopping.wait(max(0.0, PROBE_EVERY - (time.monotonic() - started)))


def held_ports(port):
    """Client ports of the connections the daemon listening on port still
    holds (one it closed is gone or orphaned, inode 0): a lingering close
    shuts the daemon's side long before it lets the client go."""
    held = set()
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port and fields[9] != "0":
                held.add(int(fields[2].split(":")[1], 16))
    return held


class Sampler(threading.Thread):
    """The daemon's threads and VmRSS, and when each client connection was
    last seen held, every SAMPLE_EVERY seconds."""

    def __init__(self, pid, port):
        super().__init__(daemon=True)
        self.pid, self.port = pid, port
        self.samples = []  # (seconds from start, threads, VmRSS KiB)
        self.last_held = {}  # client port: monotonic time last seen held
        self.started = time.monotonic()
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.wait(SAMPLE_EVERY):
            now = time.monotonic()
            self.samples.append((now - self.started, proc_status(self.pid, "Threads"),
                                 proc_status(self.pid, "VmRSS")))
            for held in held_ports(self.port):
                self.last_held[held] = now

    def series(self, since):
        """Threads and VmRSS (MiB) every SERIES_EVERY seconds after `since`."""
        points, next_at = [], 0
        for at, threads, rss in self.samples:
            if at - since >= next_at:
                points.append("%d:%d/%.0f" % (next_at, threads, rss / 1024))
                next_at += SERIES_EVERY
        return " ".join(points)


class Trickler:
    """One client: its socket and local port, when its header went, when
    its answer began and with what status."""

    def __init__(self, port, url):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.sendall(("POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
                           "Content-Length: %d\r\n\r\n" % (url, ANNOUNCED)).encode())
        self.sock.setblocking(False)
        self.local = self.sock.getsockname()[1]
        self.started = time.monotonic()
        self.answered = None
        self.status = None
        self.received = b""
        self.reading = self.sending = True

    def poll(self, now):
        """Takes what came: the answer's status line, then the daemon's end."""
        try:
            while self.reading:
                data = self.sock.recv(65536)
                if not data:
                    self.reading = False
                elif self.answered is None:
                    self.received += data
                    if b"\r\n" in self.received:
                        self.answered = now
                        self.status = self.received.split(b"\r\n", 1)[0].split(b" ")[1].decode("latin-1")
        except BlockingIOError:
            pass
        except (OSError, IndexError):
            self.reading = self.sending = False

    def drip(self):
        try:
            self.sock.send(b"y")
        except BlockingIOError:
            pass
        except OSError:
            self.sending = False


def trickle(tricklers, interval, until, stop_when_answered):
    """Every interval seconds each trickler sends a byte, whatever it was
    answered (or, told so, until it has its answer)."""
    while True:
        now = time.monotonic()
        for t in tricklers:
            t.poll(now)
        if now >= until:
            return
        for t in tricklers:
            if t.sending and not (stop_when_answered and t.answered is not None):
                t.drip()
        time.sleep(min(interval, max(0.0, until - time.monotonic())))


def median_max(values):
    return ("%.1f/%.1f" % (statistics.median(values), max(values))) if values else "-"


def summary(name, latencies):
    done = [x for x in latencies if x is not None]
    failed = len(latencies) - len(done)
    if not done:
        return "%-7s fetches=%d failed=%d" % (name, len(latencies), failed)
    return ("%-7s fetches=%d failed=%d median_ms=%.1f max_ms=%.1f"
            % (name, len(latencies), failed, 1000 * statistics.median(done), 1000 * max(done)))


def measure(binary, args):
    origin = harness.Origin()
    origin.routes["/small"] = (200, {"Content-Type": "text/plain"}, b"x" * 1024)
    sink = Sink()
    sink.start()
    daemon = Daemon("qv-bench-trickle-")
    tricklers = []
    try:
        proxy = daemon.start(minimal_config(general_rule()), binary=binary, extra_args=QUORVANEL_ARGS.split())
        pid = proxy.proc.pid
        probe, sampler = Probe(proxy.port, origin.url("/small"), pid), Sampler(pid, proxy.port)
        probe.start()
        sampler.start()
        time.sleep(args.phase)
        probe.phase = "during"
        burst_start = time.monotonic() - sampler.started
        failed = 0
        for _ in range(args.clients):
            try:
                tricklers.append(Trickler(proxy.port, sink.url("/up")))
            except OSError:
                failed += 1
        opened = time.monotonic() - sampler.started - burst_start
        burst_end = time.monotonic() + args.burst
        trickle(tricklers, args.interval, burst_end, args.stop_when_answered)
        at_end = proc_status(pid, "Threads")
        for t in tricklers:
            t.sock.close()
        probe.phase = "after"
        time.sleep(args.phase)
        probe.stopping.set()
        sampler.stopping.set()
        probe.join(PROBE_BOUND + 1)
        sampler.join(SAMPLE_EVERY + 1)
        during = [s for s in sampler.samples if s[0] >= burst_start]
        answered = [t.answered - t.started for t in tricklers if t.answered is not None]
        statuses = {}
        for t in tricklers:
            if t.status:
                statuses[t.status] = statuses.get(t.status, 0) + 1
        # Let go: no longer held a second before the burst ended.
        let_go = [sampler.last_held.get(t.local, t.started) - t.started for t in tricklers
                  if sampler.last_held.get(t.local, t.started) < burst_end - 1]
        print("BINARY %s" % (binary or harness.BIN))
        print("TRICKLERS clients=%d not_opened=%d seconds_to_open=%.1f answered=%d %s answered_s=%s "
              "let_go=%d let_go_s=%s"
              % (args.clients, failed, opened, len(answered), statuses, median_max(answered), len(let_go),
                 median_max(let_go)))
        print("DAEMON threads_peak=%d threads_at_burst_end=%d rss_peak_MiB=%.0f hwm_MiB=%.0f"
              % (max((s[1] for s in during), default=0), at_end, max((s[2] for s in during), default=0) / 1024,
                 proc_status(pid, "VmHWM") / 1024))
        print("SERIES seconds:threads/MiB %s" % sampler.series(burst_start))
        for phase in ("before", "during", "after"):
            print("PHASE " + summary(phase, probe.results.get(phase, [])))
        sys.stdout.flush()
    finally:
        for t in tricklers:
            t.sock.close()
        daemon.stop()
        sink.stopping = True
        origin.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--clients", type=int, default=3000)
    ap.add_argument("--interval", type=float, default=2.0, help="seconds between a trickler's bytes")
    ap.add_argument("--burst", type=float, default=90.0, help="seconds the tricklers go on")
    ap.add_argument("--phase", type=float, default=5.0, help="seconds before and after the burst")
    ap.add_argument("--stop-when-answered", action="store_true",
                    help="a trickler sends no more once it has its answer")
    ap.add_argument("binaries", nargs="*")
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = args.clients * 4 + 256
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, want), hard))
    for binary in args.binaries or [None]:
        measure(binary, args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
