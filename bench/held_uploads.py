#!/usr/bin/env python3
"""The daemon's peak memory (VmHWM) with many uploads held so that they can
go again: quorvanel with an upload buffer of 1 KiB forwarding through a
squid parent that wants Basic credentials (the forward rule has them), and
N clients that each announce a body of 4 MiB first on their connection,
send all but 304 bytes of it and stall. Each binary given is measured in
turn (default: build/quorvanel) with its own squid and daemon; it prints a
table. Not a test. Run from the source tree, on loopback only:

    /usr/bin/python3 bench/held_uploads.py [--clients N] [BINARY ...]
"""
import argparse
import os
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import harness  # noqa: E402
from configs import forward_section, general_rule, minimal_config  # noqa: E402
from daemon_lib import QUORVANEL_ARGS, Daemon  # noqa: E402
from peers import SquidUpstream  # noqa: E402

ANNOUNCED = 4 * 1024 * 1024
SENT = ANNOUNCED - 304
BODY = os.urandom(SENT)
HELD = "forced buffering"
NOT_HELD = "not held to go again"
REFUSED = "cannot go again"
DECIDED_WITHIN = 300


def stall(port, url, socks):
    sock = socket.create_connection(("127.0.0.1", port), timeout=DECIDED_WITHIN)
    socks.append(sock)
    head = ("POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (url, ANNOUNCED)).encode()
    try:
        sock.sendall(head + BODY)
    except OSError:
        pass  # answered and closed before the body was through


def count(proxy, needle):
    return len(harness.lines_of(proxy.log, needle))


def measure(binary, clients):
    squid = SquidUpstream().start()
    origin = harness.Origin()
    origin.routes["/warm"] = (200, {"Content-Type": "text/plain"}, b"warm")
    daemon = Daemon("qv-bench-held-")
    rule = general_rule(maxubuffer="1K", timeout=60, ctimeout=60)
    config = minimal_config(rule + forward_section(squid.port, "http", squid.USER, squid.password))
    socks, senders = [], []
    try:
        proxy = daemon.start(config, binary=binary, extra_args=QUORVANEL_ARGS.split())
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as warm:
            warm.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % origin.url("/warm")).encode())
            while warm.recv(65536):
                pass
        before = harness.peak_memory_kib(proxy)
        started = time.monotonic()
        for _ in range(clients):
            sender = threading.Thread(target=stall, args=(proxy.port, origin.url("/stalled"), socks), daemon=True)
            sender.start()
            senders.append(sender)
        # Every body either held (then waiting for its last bytes) or relayed once and refused.
        decided = harness.wait_for(lambda: count(proxy, HELD) + count(proxy, REFUSED) >= clients, DECIDED_WITHIN,
                                   interval=0.5)
        # What is held has been read by now: the last of it arrives within a read.
        time.sleep(2)
        seconds = time.monotonic() - started
        after = harness.peak_memory_kib(proxy)
        return before, after, count(proxy, HELD), count(proxy, REFUSED), decided, seconds
    finally:
        for sock in socks:
            sock.close()
        daemon.stop()
        origin.close()
        squid.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--clients", type=int, default=300, help="stalled uploads at once")
    parser.add_argument("binaries", nargs="*", default=[os.path.join(HERE, "..", "build", "quorvanel")])
    options = parser.parse_args()
    print("| binary | stalled uploads | VmHWM before (MiB) | VmHWM after (MiB) | held | relayed once, refused | "
          "seconds |")
    print("| --- | --- | --- | --- | --- | --- | --- |")
    for binary in options.binaries:
        before, after, held, refused, decided, seconds = measure(os.path.abspath(binary), options.clients)
        print("| %s | %d | %.1f | %.1f | %d | %d | %.1f%s |" % (binary, options.clients, before / 1024, after / 1024,
                                                             held, refused, seconds, "" if decided else " (cut)"),
              flush=True)


if __name__ == "__main__":
    main()
