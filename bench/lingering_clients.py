#!/usr/bin/env python3
"""What N clients refused with input left unread cost while they stall: the
daemon with an upload limit of 100 KiB, and N clients that each announce a
POST body of 50 MiB, send 64 KiB of it, read the upload-limit page and then
neither send nor close (with --drip: send a byte every 2 s, so that the
drain lasts until its total bound). The daemon drains each one after its
answer until it is quiet for the drain's wait; meanwhile a normal client
fetches 1 KiB on a fresh connection every 0.2 s. Prints how many stalled
clients got their page, when the daemon let each go (seconds after its
answer), its highest thread count and resident size, and the normal
client's fetches per phase. --threads T runs the daemon with -t T. Not a
test. Run from the source tree, on loopback only:

    /usr/bin/python3 bench/lingering_clients.py [--clients N] [--threads T] [--drip] [BINARY ...]
"""
import argparse
import os
import resource
import socket
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import harness  # noqa: E402
from configs import general_rule, limit_rule, limits_section, minimal_config  # noqa: E402
from daemon_lib import QUORVANEL_ARGS, Daemon, proc_status  # noqa: E402

ANNOUNCED = 50 << 20
SENT = 64 << 10
PAGE = b"Upload transfer limit exceeded"
LET_GO_WITHIN = 60   # seconds after the last answer the bench waits for the daemon
PROBE_EVERY = 0.2
PROBE_BOUND = 10.0
DRIP_EVERY = 2.0     # within the drain's quiet wait of 5 s


def proxy_sockets(port):
    """Client ports of the connections the daemon still holds on port (its
    closed ones are gone or orphaned, inode 0)."""
    held = set()
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port and fields[9] != "0":
                held.add(int(fields[2].split(":")[1], 16))
    return held


def threads_of(pid):
    return proc_status(pid, "Threads")


def fetch_seconds(port, url):
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=PROBE_BOUND) as s:
            s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % url).encode())
            data = harness_read(s)
    except OSError:
        return None
    return time.monotonic() - start if data.startswith(b"HTTP/1.1 200") and data.endswith(b"x" * 16) else None


def harness_read(sock):
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


class Probe(threading.Thread):
    def __init__(self, port, url, pid):
        super().__init__(daemon=True)
        self.port, self.url, self.pid = port, url, pid
        self.phase = "before"
        self.results = {}
        self.threads_peak = 0
        self.rss_peak_kb = 0
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            phase, started = self.phase, time.monotonic()
            self.results.setdefault(phase, []).append(fetch_seconds(self.port, self.url))
            self.threads_peak = max(self.threads_peak, threads_of(self.pid))
            self.rss_peak_kb = max(self.rss_peak_kb, proc_status(self.pid, "VmRSS"))
            self.stopping.wait(max(0.0, PROBE_EVERY - (time.monotonic() - started)))


class Dripper(threading.Thread):
    """Sends a byte every DRIP_EVERY s on each stalled client's socket."""

    def __init__(self, stalled):
        super().__init__(daemon=True)
        self.stalled = stalled
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.wait(DRIP_EVERY):
            for sock, _, _ in list(self.stalled):
                try:
                    sock.send(b"x", socket.MSG_DONTWAIT)
                except OSError:
                    pass


def stall(port, url, body, out):
    """One stalled client: its socket, when its page came (None: not), and
    its local port."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    head = ("POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (url, ANNOUNCED)).encode()
    answered = None
    try:
        sock.sendall(head + body)
        if PAGE in harness_read(sock):
            answered = time.monotonic()
    except OSError:
        pass
    out.append((sock, answered, sock.getsockname()[1]))


def summary(name, latencies):
    done = [x for x in latencies if x is not None]
    failed = len(latencies) - len(done)
    if not done:
        return "%-7s fetches=%d failed=%d" % (name, len(latencies), failed)
    return ("%-7s fetches=%d failed=%d median_ms=%.1f max_ms=%.1f"
            % (name, len(latencies), failed, 1000 * statistics.median(done), 1000 * max(done)))


def measure(binary, clients, thread_limit, drip):
    origin = harness.Origin()
    origin.routes["/small"] = (200, {"Content-Type": "text/plain"}, b"x" * 1024)
    daemon = Daemon("qv-bench-linger-")
    config = minimal_config(general_rule() + limits_section(limit_rule(upload_quota="100K")))
    stalled = []
    try:
        extra = QUORVANEL_ARGS.split() + (["-t", str(thread_limit)] if thread_limit else [])
        proxy = daemon.start(config, binary=binary, extra_args=extra)
        probe = Probe(proxy.port, origin.url("/small"), proxy.proc.pid)
        probe.start()
        time.sleep(2)
        probe.phase = "during"
        body = bytes(SENT)
        started = time.monotonic()
        senders = [threading.Thread(target=stall, args=(proxy.port, origin.url("/up"), body, stalled))
                   for _ in range(clients)]
        dripper = Dripper(stalled)
        if drip:
            dripper.start()
        for t in senders:
            t.start()
        for t in senders:
            t.join(60)
        answered = [a for _, a, _ in stalled if a is not None]
        last_answer = max(answered) if answered else time.monotonic()
        let_go = {}
        while len(let_go) < len(stalled) and time.monotonic() < last_answer + LET_GO_WITHIN:
            held = proxy_sockets(proxy.port)
            now = time.monotonic()
            for _, a, local in stalled:
                if local not in held and local not in let_go:
                    let_go[local] = now - (a or started)
            time.sleep(0.1)
        probe.phase = "after"
        dripper.stopping.set()
        time.sleep(2)
        probe.stopping.set()
        probe.join(PROBE_BOUND + 1)
        waits = sorted(let_go.values())
        print("BINARY %s threads_limit=%s drip=%s" % (binary or harness.BIN, thread_limit or "default", drip))
        print("STALLED clients=%d answered=%d let_go=%d let_go_s_median=%.1f let_go_s_max=%.1f "
              "answers_within_s=%.1f threads_peak=%d rss_peak_mb=%.0f"
              % (clients, len(answered), len(let_go), statistics.median(waits) if waits else -1,
                 waits[-1] if waits else -1, (last_answer - started) if answered else -1, probe.threads_peak,
                 probe.rss_peak_kb / 1024))
        for phase in ("before", "during", "after"):
            print("PHASE " + summary(phase, probe.results.get(phase, [])))
    finally:
        for sock, _, _ in stalled:
            sock.close()
        daemon.stop()
        origin.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--clients", type=int, default=300)
    ap.add_argument("--threads", type=int, default=0, help="the daemon's -t; 0: its default")
    ap.add_argument("--drip", action="store_true", help="stalled clients send a byte every 2 s")
    ap.add_argument("binaries", nargs="*")
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    # The bench's own sockets, and the daemon's (it inherits the limit),
    # which admits clients only while each has room for a server beside it.
    want = args.clients * 3 + 512
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, want), hard))
    for binary in args.binaries or [None]:
        measure(binary, args.clients, args.threads, args.drip)
    return 0


if __name__ == "__main__":
    sys.exit(main())
