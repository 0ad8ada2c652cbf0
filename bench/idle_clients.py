#!/usr/bin/env python3
"""Opens N keep-alive client connections to a proxy, sends one request on
each and reads its answer, then leaves them all idle and reports the proxy
process's resident memory before and after (from /proc/PID/status)."""
import argparse
import resource
import socket
import sys
import time


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for pid %d" % pid)


def threads(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def read_answer(sock):
    """Reads one answer (header and a Content-Length body); returns
    (status line, whether the proxy keeps the connection)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return data.split(b"\r\n", 1)[0].decode("latin-1"), False
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip().lower()
    remaining = int(fields.get("content-length", "0")) - len(body)
    while remaining > 0:
        chunk = sock.recv(min(remaining, 65536))
        if not chunk:
            return lines[0], False
        remaining -= len(chunk)
    return lines[0], fields.get("connection") != "close"


def settle(pid, bound=10.0):
    """Waits (within a bound) until the resident size stops moving."""
    deadline = time.monotonic() + bound
    last = rss_kib(pid)
    while time.monotonic() < deadline:
        time.sleep(0.5)
        now = rss_kib(pid)
        if now == last:
            break
        last = now
    return last


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--proxy", required=True, help="host:port")
    ap.add_argument("--url", required=True, help="absolute URL to request")
    ap.add_argument("--pid", type=int, required=True, help="the proxy's process id")
    ap.add_argument("--count", type=int, default=1000)
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < args.count + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, args.count + 1024), hard))

    host, port = args.proxy.rsplit(":", 1)
    hostport = args.url.split("/")[2]
    request = ("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (args.url, hostport)).encode()

    before = settle(args.pid)
    socks, kept, statuses = [], 0, {}
    for _ in range(args.count):
        s = socket.create_connection((host, int(port)), timeout=30)
        s.sendall(request)
        status, keep = read_answer(s)
        statuses[status] = statuses.get(status, 0) + 1
        kept += keep
        socks.append(s)
    after = settle(args.pid)
    print("IDLE clients=%d kept_open=%d rss_before_kib=%d rss_after_kib=%d threads=%d answers=%s"
          % (args.count, kept, before, after, threads(args.pid),
             ";".join("%s x%d" % kv for kv in sorted(statuses.items()))))
    for s in socks:
        s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
