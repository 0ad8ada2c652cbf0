#!/usr/bin/env python3
"""Throughput and CPU time of a large upload relayed by the daemon: a POST
of N MiB (default 200, past the upload buffer of 1 MiB, so it is relayed,
not held) through the "https" URL command to a TLS origin speaking TLS 1.3,
to the same origin capped at TLS 1.2, and to a plain origin; with, as the
ceiling, the same upload straight to each origin. The origins (Python's
ssl module, the end-to-end tests' BodySink) read the body piece by piece
and answer with its length and SHA-256, which the client checks. Each
binary given (label=path, default build/quorvanel) is measured in turn,
each target --rounds times (a target that fails is not tried again); a row
gives the medians of the seconds from the request's first byte to the
answer, MiB/s, and the user and system CPU seconds of the daemon (all its
threads, from /proc/PID/stat). The daemon runs pinned to BENCH_PROXY_CPUS
(default: the first two cores), the client to the next core and the
origins to the one after. Not a test: all traffic stays on 127.0.0.1.

    /usr/bin/python3 bench/tls_uploads.py [--mib 200] [--rounds 3] [label=BINARY ...]
"""
import argparse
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
        return took, "%s %r" % (status, answer[:80])
    return took, None


def measure(run, rounds, mib, pid=None):
    """run() rounds times, or until it fails: a table row's figures."""
    times, cpus, fault = [], [], None
    for _ in range(rounds):
        before = cpu_seconds(pid) if pid else 0
        took, fault = run()
        if fault:
            break
        times.append(took)
        cpus.append(cpu_seconds(pid) - before if pid else None)
    if not times:
        return "| | | | %s |" % fault
    seconds = statistics.median(times)
    cpu = "%.2f" % statistics.median(cpus) if pid else ""
    return "| %.2f | %.0f | %s | %s |" % (seconds, mib / seconds, cpu, fault or "ok, %d runs" % len(times))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mib", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("binaries", nargs="*", default=["quorvanel=" + os.environ["QUORVANEL_BIN"]])
    args = parser.parse_args()

    proxy_cpus, client_cpu, origin_cpu = cores()
    directory = tempfile.mkdtemp(prefix="qv-bench-tls-")
    origins = None
    try:
        ca, _ = make_test_ca(directory)
        certificate = make_server_cert(directory, NAME)
        receiving, sending = multiprocessing.Pipe(duplex=False)
        origins = multiprocessing.Process(target=serve_origins, args=(certificate, origin_cpu, sending), daemon=True)
        origins.start()
        ports = receiving.recv()
        os.sched_setaffinity(0, {client_cpu})
        client_context = ssl.create_default_context(cafile=ca)

        print("daemon cores: %s, client core: %d, origin core: %d; %s; %d MiB per upload, median of %d runs"
              % (proxy_cpus, client_cpu, origin_cpu, ssl.OPENSSL_VERSION, args.mib, args.rounds))
        print("| binary | origin | seconds | MiB/s | daemon CPU s | result |")
        print("| --- | --- | --- | --- | --- | --- |")
        for label, port in ports.items():
            tls = client_context if ORIGINS[label] != "plain" else None
            row = measure(functools.partial(upload, port, "/sink", args.mib, tls), args.rounds, args.mib)
            print("| straight | %s %s" % (label, row), flush=True)
        rule = general_rule(maxubuffer="1M", timeout=TIMEOUT, ctimeout=TIMEOUT, keeptimeout=TIMEOUT)
        for binary in args.binaries:
            name, _, path = binary.rpartition("=")
            with Daemon("qv-bench-tls-up-") as daemon:
                make = functools.partial(harness.Proxy, env={"SSL_CERT_FILE": ca})
                proxy = daemon.start(minimal_config(rule), binary=path, cpus=proxy_cpus,
                                     extra_args=QUORVANEL_ARGS.split(), make=make)
                for label, port in ports.items():
                    scheme = "http://" if ORIGINS[label] == "plain" else "http://xx--https."
                    target = "%s%s:%d/sink" % (scheme, NAME, port)
                    row = measure(functools.partial(upload, proxy.port, target, args.mib), args.rounds, args.mib,
                                  proxy.pid())
                    print("| %s | %s %s" % (name or path, label, row), flush=True)
    finally:
        if origins:
            origins.kill()
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
