#!/usr/bin/env python3
"""Throughput and CPU time of a large upload relayed by the daemon: a POST
of N MiB (default 200, past the upload buffer of 1 MiB, so it is relayed,
not held) through the "https" URL command to a TLS origin speaking TLS 1.3,
to the same origin capped at TLS 1.2, and to a plain origin; with, as the
ceiling, the same upload straight to each origin. The origins (Python's
ssl module, the end-to-end tests' BodySink) read the body piece by piece
and answer with its length and SHA-256, which the client checks. Each
binary given (label=path, default build/quorvanel) runs beside the others,
and each round measures every target in turn (a target that fails is not
tried again); a row gives the medians over the rounds of the seconds from
the request's first byte to the answer, MiB/s, and the user and system CPU
seconds of the daemon (all its threads, from /proc/PID/stat). The daemons
run pinned to BENCH_PROXY_CPUS (default: the first two cores), the client
to the next core and the origins to the one after. Not a test: all traffic
stays on 127.0.0.1.

    /usr/bin/python3 bench/tls_uploads.py [--mib 200] [--rounds 5] [label=BINARY ...]
"""
import argparse
import contextlib
import functools
import hashlib
import multiprocessing
import os
import shutil
import ssl
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("QUORVANEL_BIN", os.path.join(HERE, "..", "build", "quorvanel"))

import harness  # noqa: E402
from clients import Client  # noqa: E402
from configs import general_rule, minimal_config  # noqa: E402
from daemon_lib import QUORVANEL_ARGS, Daemon  # noqa: E402
from peers import make_server_cert, make_test_ca, tls_server_context  # noqa: E402

NAME = "localhost"  # the certificate's name; resolves without touching /etc/hosts
PIECE = 1 << 20
TIMEOUT = 20        # the daemon's timeouts
CLIENT_BOUND = 40   # the client's bound on each read: past the daemon's, to see its answer
ORIGINS = {"TLS 1.3": None, "TLS 1.2": ssl.TLSVersion.TLSv1_2, "plain": "plain"}


def cores():
    """The daemon's cores (a taskset list), the client's and the origins'."""
    own = sorted(os.sched_getaffinity(0))
    proxy = os.environ.get("BENCH_PROXY_CPUS", ",".join(map(str, own[:2])))
    taken = set()
    for part in proxy.split(","):
        low, _, high = part.partition("-")
        taken.update(range(int(low), int(high or low) + 1))
    rest = [core for core in own if core not in taken] or own
    return proxy, rest[0], rest[1 % len(rest)]


def serve_origins(certificate, cpu, ports):
    """In a process of its own on its core: the TLS origins and the plain
    one; their ports go to the parent, then it serves until killed."""
    os.sched_setaffinity(0, {cpu})
    # A connection the daemon gives up on is no news here.
    sys.stderr = open(os.devnull, "w")
    found = {}
    for label, highest in ORIGINS.items():
        context = None if highest == "plain" else tls_server_context(certificate, highest)
        found[label] = harness.Origin(tls_context=context, handler=harness.BodySink).port
    ports.send(found)
    while True:
        time.sleep(3600)


def cpu_seconds(pid):
    """User and system CPU seconds of the process, all its threads."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def upload(port, target, mib, context=None):
    """One POST of mib MiB (a random MiB repeated) to target on port, TLS
    with context when given; (seconds to the whole answer, fault or None)."""
    block = os.urandom(PIECE)
    digest = hashlib.sha256()
    for _ in range(mib):
        digest.update(block)
    head = ("POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n"
            % (target, NAME, mib * PIECE)).encode()
    started = time.monotonic()
    try:
        with Client(port, timeout=CLIENT_BOUND) as client:
            if context:
                client.sock = context.wrap_socket(client.sock, server_hostname=NAME)
            client.send(head)
            for _ in range(mib):
                client.send(block)
            status, _, answer = client.answer()
    except (AssertionError, OSError) as e:
        return time.monotonic() - started, "%s after %.1f s" % (type(e).__name__, time.monotonic() - started)
    took = time.monotonic() - started
    if status.split()[1] != "200" or answer != harness.sink_answer(mib * PIECE, digest):
        return took, "%s after %.1f s" % (status, took)
    return took, None


class Target:
    """One row: an upload run() and, for a daemon, its pid for the CPU time."""

    def __init__(self, binary, origin, run, pid=None):
        self.binary, self.origin, self.run, self.pid = binary, origin, run, pid
        self.times, self.cpus, self.fault = [], [], None

    def measure(self):
        """One run, unless an earlier one failed."""
        if self.fault:
            return
        before = cpu_seconds(self.pid) if self.pid else 0
        took, self.fault = self.run()
        if not self.fault:
            self.times.append(took)
            self.cpus.append(cpu_seconds(self.pid) - before if self.pid else 0)

    def row(self, mib):
        if not self.times:
            return "| %s | %s | | | | %s |" % (self.binary, self.origin, self.fault)
        seconds = statistics.median(self.times)
        cpu = "%.2f" % statistics.median(self.cpus) if self.pid else ""
        return "| %s | %s | %.2f | %.0f | %s | %s |" % (self.binary, self.origin, seconds, mib / seconds, cpu,
                                                    self.fault or "ok, %d runs" % len(self.times))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mib", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("binaries", nargs="*", default=["quorvanel=" + os.environ["QUORVANEL_BIN"]])
    args = parser.parse_args()

    proxy_cpus, client_cpu, origin_cpu = cores()
    directory = tempfile.mkdtemp(prefix="qv-bench-tls-")
    origins = None
    try:
        with contextlib.ExitStack() as daemons:
            ca, _ = make_test_ca(directory)
            certificate = make_server_cert(directory, NAME)
            receiving, sending = multiprocessing.Pipe(duplex=False)
            origins = multiprocessing.Process(target=serve_origins, args=(certificate, origin_cpu, sending),
                                              daemon=True)
            origins.start()
            ports = receiving.recv()
            os.sched_setaffinity(0, {client_cpu})
            client_context = ssl.create_default_context(cafile=ca)

            targets = []
            for label, port in ports.items():
                tls = client_context if ORIGINS[label] != "plain" else None
                targets.append(Target("straight", label, functools.partial(upload, port, "/sink", args.mib, tls)))
            rule = general_rule(maxubuffer="1M", timeout=TIMEOUT, ctimeout=TIMEOUT, keeptimeout=TIMEOUT)
            make = functools.partial(harness.Proxy, env={"SSL_CERT_FILE": ca})
            for binary in args.binaries:
                name, _, path = binary.rpartition("=")
                daemon = daemons.enter_context(Daemon("qv-bench-tls-up-"))
                proxy = daemon.start(minimal_config(rule), binary=path, cpus=proxy_cpus,
                                     extra_args=QUORVANEL_ARGS.split(), make=make)
                for label, port in ports.items():
                    scheme = "http://" if ORIGINS[label] == "plain" else "http://xx--https."
                    run = functools.partial(upload, proxy.port, "%s%s:%d/sink" % (scheme, NAME, port), args.mib)
                    targets.append(Target(name or path, label, run, proxy.pid()))

            # Round after round over every target, so that a passing
            # disturbance of the machine is spread over all of them.
            for _ in range(args.rounds):
                for target in targets:
                    target.measure()
            print("daemon cores: %s, client core: %d, origin core: %d; %s; %d MiB per upload, medians of %d rounds"
                  % (proxy_cpus, client_cpu, origin_cpu, ssl.OPENSSL_VERSION, args.mib, args.rounds))
            print("| binary | origin | seconds | MiB/s | daemon CPU s | result |")
            print("| --- | --- | --- | --- | --- | --- |")
            for target in targets:
                print(target.row(args.mib))
    finally:
        if origins:
            origins.kill()
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
