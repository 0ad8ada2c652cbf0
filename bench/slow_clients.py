#!/usr/bin/env python3
"""Measures what a normal client waits for while a proxy holds many slow and
idle clients: one fetch a second before, during and after a burst of slow
clients (each sends its request header one byte every few seconds) and idle
keep-alive clients (one request answered, then silence). Prints the normal
client's median and maximum latency per phase."""
import argparse
import resource
import socket
import statistics
import sys
import threading
import time


def fetch_seconds(proxy, url, timeout):
    """One request on a fresh connection; returns its latency in seconds,
    or None when it failed or the answer was not a whole 200."""
    host, port = proxy
    start = time.monotonic()
    try:
        with socket.create_connection((host, port), timeout=timeout) as s:
            s.sendall(request_bytes(url, close=True))
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError:
        return None
    head, _, body = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200") and not head.startswith(b"HTTP/1.0 200"):
        return None
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length" and int(value) != len(body):
            return None
    return time.monotonic() - start


def request_bytes(url, close=False):
    hostport = url.split("/")[2]
    extra = "Connection: close\r\n" if close else ""
    return ("GET %s HTTP/1.1\r\nHost: %s\r\n%s\r\n" % (url, hostport, extra)).encode()


class Probe(threading.Thread):
    """The normal client: one fetch a second, each tagged with the phase
    current when it started."""

    def __init__(self, proxy, url, timeout):
        super().__init__(daemon=True)
        self.proxy, self.url, self.timeout = proxy, url, timeout
        self.phase = "before"
        self.results = {}
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            phase, started = self.phase, time.monotonic()
            self.results.setdefault(phase, []).append(fetch_seconds(self.proxy, self.url, self.timeout))
            self.stopping.wait(max(0.0, 1.0 - (time.monotonic() - started)))


def open_idle(proxy, url, count, deadline):
    """Keep-alive clients that got one answer and stay silent; returns the
    sockets and how many could not be opened in time."""
    socks, failed = [], 0
    request = request_bytes(url)
    for _ in range(count):
        if time.monotonic() > deadline:
            failed += 1
            continue
        try:
            s = socket.create_connection(proxy, timeout=10)
            s.sendall(request)
            s.recv(65536)  # the 1 KiB answer fits one read; only its arrival matters
            socks.append(s)
        except OSError:
            failed += 1
    return socks, failed


def open_slow(proxy, count):
    socks, failed = [], 0
    for _ in range(count):
        try:
            s = socket.create_connection(proxy, timeout=10)
            s.setblocking(False)
            socks.append(s)
        except OSError:
            failed += 1
    return socks, failed


def trickle(socks, header, interval, until):
    """Sends each slow client the next byte of its header every interval
    seconds until the time is up; returns how many the proxy closed."""
    position = [0] * len(socks)
    alive = [True] * len(socks)
    while time.monotonic() < until:
        for i, s in enumerate(socks):
            if not alive[i]:
                continue
            try:
                s.send(header[position[i] % len(header):][:1])
                position[i] += 1
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                alive[i] = False
        time.sleep(min(interval, max(0.0, until - time.monotonic())))
    return alive.count(False)


def closed_by_peer(sock):
    """Whether the proxy has closed this connection (what is left of its
    answer is read and dropped)."""
    sock.setblocking(False)
    try:
        while sock.recv(65536):
            pass
        return True
    except BlockingIOError:
        return False
    except OSError:
        return True


def summary(name, latencies):
    done = [x for x in latencies if x is not None]
    failed = len(latencies) - len(done)
    if not done:
        return "%-7s fetches=%d failed=%d" % (name, len(latencies), failed)
    return ("%-7s fetches=%d failed=%d median_ms=%.1f max_ms=%.1f over_1s=%d"
            % (name, len(latencies), failed, 1000 * statistics.median(done), 1000 * max(done),
               sum(1 for x in done if x > 1.0)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--proxy", required=True, help="host:port")
    ap.add_argument("--url", required=True, help="absolute URL of a small object")
    ap.add_argument("--slow", type=int, default=2000, help="slow clients")
    ap.add_argument("--idle", type=int, default=5000, help="idle keep-alive clients")
    ap.add_argument("--byte-interval", type=float, default=3.0, help="seconds between a slow client's bytes")
    ap.add_argument("--phase", type=float, default=20.0, help="seconds before and after the burst")
    ap.add_argument("--burst", type=float, default=60.0, help="seconds the slow and idle clients are held")
    ap.add_argument("--timeout", type=float, default=10.0, help="the normal client's bound per fetch")
    args = ap.parse_args()

    want = args.slow + args.idle + 256
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, want), hard))

    host, port = args.proxy.rsplit(":", 1)
    proxy = (host, int(port))
    probe = Probe(proxy, args.url, args.timeout)
    probe.start()
    time.sleep(args.phase)

    probe.phase = "during"
    burst_end = time.monotonic() + args.burst
    started = time.monotonic()
    slow, slow_failed = open_slow(proxy, args.slow)
    # Long enough that no slow client finishes its header within the burst.
    header = request_bytes(args.url)[:-2] + b"X-Padding: " + b"s" * 4096 + b"\r\n\r\n"
    results = []
    trickler = threading.Thread(target=lambda: results.append(trickle(slow, header, args.byte_interval, burst_end)))
    trickler.start()
    idle, idle_failed = open_idle(proxy, args.url, args.idle, burst_end)
    opened = time.monotonic() - started
    trickler.join()
    slow_closed = results[0] if results else 0
    idle_closed = 0
    for s in idle:
        idle_closed += closed_by_peer(s)
    for s in slow + idle:
        s.close()

    probe.phase = "after"
    time.sleep(args.phase)
    probe.stopping.set()
    probe.join(args.timeout + 1)

    print("BURST slow=%d slow_not_opened=%d slow_closed_by_proxy=%d idle=%d idle_not_opened=%d "
          "idle_closed_by_proxy=%d seconds_to_open=%.1f"
          % (args.slow, slow_failed, slow_closed, args.idle, idle_failed, idle_closed, opened))
    for phase in ("before", "during", "after"):
        print("PHASE " + summary(phase, probe.results.get(phase, [])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
