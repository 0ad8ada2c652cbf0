#!/usr/bin/env python3
"""The daemon's peak memory (VmHWM) when an ICAP service answers RESPMOD
with a large body: quorvanel with a download buffer of 1 MiB and one
RESPMOD service, the scripted ICAP server of the end-to-end tests, which
answers 200 with a body of the given size (sent as it is made, 1 MiB
chunks), and one GET of a small object. Each binary given is measured in
turn (default: build/quorvanel); it prints a table. Not a test. Run from
the source tree, on loopback only:

    /usr/bin/python3 bench/icap_reply_memory.py [--mib N] [BINARY ...]
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import harness  # noqa: E402
from clients import fetch_streamed  # noqa: E402
from configs import general_rule, icap_entry, icap_section, minimal_config  # noqa: E402
from daemon_lib import Daemon  # noqa: E402
from icap_stub import IcapStub, icap_reply, reply_204  # noqa: E402

ORIGINAL = b"the original response body"
HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n"
PIECE = os.urandom(1024 * 1024)


def big_reply(mib):
    """A RESPMOD 200 replacing the body with mib MiB, made piece by piece."""
    yield icap_reply(200, "OK", ['ISTag: "bench"'], "res-hdr=0, res-body=%d" % len(HEAD), HEAD)
    for _ in range(mib):
        yield b"%x\r\n" % len(PIECE)
        yield PIECE
        yield b"\r\n"
    yield b"0\r\n\r\n"


def get(proxy, url):
    """One GET read to the close: the body's length and the seconds it took."""
    started = time.monotonic()
    answer = fetch_streamed(proxy, url, timeout=300)
    next(answer)
    size = sum(len(piece) for piece in answer)
    return size, time.monotonic() - started


def measure(binary, mib):
    origin = harness.Origin()
    origin.routes["/plain"] = (200, {"Content-Type": "text/plain", "Cache-Control": "no-store"}, ORIGINAL)
    stub = IcapStub()
    daemon = Daemon("qv-bench-icap-")
    config = minimal_config(icap_section(icap_entry(stub.port)) + general_rule(maxdbuffer="1M", timeout=120))
    try:
        proxy = daemon.start(config, binary=binary)
        # A first exchange that changes nothing: the figure before is that
        # of a daemon that has served an ICAP request.
        stub.respond = lambda m: reply_204()
        get(proxy, origin.url("/plain"))
        before = harness.peak_memory_kib(proxy)
        stub.respond = lambda m: big_reply(mib)
        size, seconds = get(proxy, origin.url("/plain"))
        after = harness.peak_memory_kib(proxy)
        got = "the original (%d bytes)" % size if size == len(ORIGINAL) else "%.0f MiB" % (size / 1048576)
        return before, after, got, seconds
    finally:
        daemon.stop()
        stub.close()
        origin.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mib", type=int, default=512, help="size of the returned body (MiB)")
    parser.add_argument("binaries", nargs="*", default=[os.path.join(HERE, "..", "build", "quorvanel")])
    options = parser.parse_args()
    print("| binary | returned body | VmHWM before (MiB) | VmHWM after (MiB) | client got | seconds |")
    print("| --- | --- | --- | --- | --- | --- |")
    for binary in options.binaries:
        before, after, got, seconds = measure(os.path.abspath(binary), options.mib)
        print("| %s | %d MiB | %.1f | %.1f | %s | %.2f |" % (binary, options.mib, before / 1024, after / 1024, got,
                                                         seconds))


if __name__ == "__main__":
    main()
