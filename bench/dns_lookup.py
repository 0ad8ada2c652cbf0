#!/usr/bin/env python3
"""What a name lookup costs a request, and how long a misbehaving resolver
holds one: each daemon given (by default build/quorvanel) runs with the DNS
block list on, resolving through the end-to-end tests' DNS server on a 127.x
address, in a mount namespace of its own (resolv.conf "timeout:2
attempts:1"), pinned with taskset. Not a test; it prints a table. Run as
root from the source tree:

    /usr/bin/python3 bench/dns_lookup.py [rounds] [label=binary ...]

Rows, for each daemon:
- "answered": the median and 90th percentile of a GET whose host is new to
  the daemon, so that it asks the zone (NXDOMAIN) and the host's address
  (answered) over UDP; "literal" is the same GET to 127.0.0.1, which asks
  nothing, and "per lookup" half their difference;
- "tc, tcp stalls", "no answer", "tc, tcp closed": one GET whose zone lookup
  is cut over UDP and then stalls over TCP, is never answered, or is cut and
  then closed over TCP: the time to the answer (at most BENCH_DNS_CAP
  seconds, then given up), and whether the daemon counted the lookup as a
  failure (its warning) rather than "not listed";
- "load, 4 stalled": a "/load" of the running configuration while four
  requests wait on stalled lookups (cut at the cap as well).
"""
import functools
import os
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("QUORVANEL_BIN", os.path.join(HERE, "..", "build", "quorvanel"))

import harness  # noqa: E402
from clients import fetch  # noqa: E402
from configs import elements, general_rule, minimal_config  # noqa: E402
from daemon_lib import Daemon  # noqa: E402
from dns_server import CLOSED, SILENT, STALLED, DnsServer, NamedProxy  # noqa: E402
from forms import interface_token, load_own_configuration  # noqa: E402
from harness import Origin  # noqa: E402

CAP = float(os.environ.get("BENCH_DNS_CAP", "15"))
CPUS = os.environ.get("BENCH_PROXY_CPUS", "0-1")
DNSBL = "<dnsbl>%s</dnsbl>\n" % elements({"enabled": "true", "template": "", "zone": "bl.test",
                                           "listed_ranges": "127.0.0.2-127.0.0.255"})


def timed_fetch(proxy, url):
    began = time.monotonic()
    try:
        status = fetch(proxy, url, timeout=CAP)[0].split()[1]
    except OSError:
        status = "none"
    return time.monotonic() - began, status


def seconds_text(seconds):
    return ">%.0f s (cut)" % CAP if seconds >= CAP else "%.3f s" % seconds


def measure(label, binary, rounds, dns, origin, serial):
    daemon = Daemon("qv-bench-dns-")
    rows = []
    try:
        proxy = daemon.start(minimal_config(general_rule() + DNSBL), binary=binary, cpus=CPUS,
                             make=functools.partial(NamedProxy, dns=dns))
        literal, answered = [], []
        for n in range(rounds):
            literal.append(timed_fetch(proxy, origin.url("/literal/%d" % n))[0])
            answered.append(timed_fetch(proxy, "http://www.%s-%d-%d.test:%d/" % (label, serial, n, origin.port))[0])
        literal_ms = statistics.median(literal) * 1000
        answered_ms = statistics.median(answered) * 1000
        p90 = sorted(answered)[int(len(answered) * 0.9) - 1] * 1000
        rows.append((label, "literal", "%.2f ms median" % literal_ms, ""))
        rows.append((label, "answered", "%.2f ms median, %.2f ms p90" % (answered_ms, p90),
                     "per lookup %.2f ms" % ((answered_ms - literal_ms) / 2)))
        for name, answer in (("tc, tcp stalls", STALLED), ("no answer", SILENT), ("tc, tcp closed", CLOSED)):
            zone_name = "%s-%d-%s.test" % (label, serial, answer.lower())
            dns.answers[zone_name + ".bl.test"] = answer
            took, status = timed_fetch(proxy, "http://www.%s:%d/" % (zone_name, origin.port))
            warned = "lookup of %s.bl.test failed" % zone_name in proxy.read_log()
            rows.append((label, name, seconds_text(took), "status %s, %s" % (
                status, "counted a failure" if warned else "no failure counted")))
            dns.release()
        token = interface_token(proxy)
        stalled = ["%s-%d-load%d.test" % (label, serial, i) for i in range(4)]
        for name in stalled:
            dns.answers[name + ".bl.test"] = STALLED
        held_before = dns.held_count()
        clients = [threading.Thread(target=timed_fetch, args=(proxy, "http://www.%s:%d/" % (name, origin.port)))
                   for name in stalled]
        for client in clients:
            client.start()
        harness.wait_for(lambda: dns.held_count() >= held_before + len(stalled), CAP)
        began = time.monotonic()
        try:
            loaded = "File loaded" in load_own_configuration(proxy, token)
        except OSError:
            loaded = False
        took = time.monotonic() - began
        rows.append((label, "load, 4 stalled", seconds_text(took), "loaded" if loaded else "not loaded"))
        dns.release()
        for client in clients:
            client.join(CAP)
    finally:
        daemon.stop()
    return rows


def main():
    args = sys.argv[1:]
    rounds = int(args.pop(0)) if args and args[0].isdigit() else 200
    targets = [a.split("=", 1) for a in args] or [["after", harness.BIN]]
    dns = DnsServer()
    # One segment per answer: a pooled server connection would otherwise wait
    # out a delayed acknowledgement on each request, and the lookups would
    # be lost in it.
    harness.OriginHandler.disable_nagle_algorithm = True
    origin = Origin()
    # A daemon that forwards a request after its client left meets a closed
    # socket here; that is measured above, not worth a trace.
    origin.server.handle_error = lambda *unused: None
    rows = []
    try:
        for serial, (label, binary) in enumerate(targets):
            rows += measure(label, binary, rounds, dns, origin, serial)
    finally:
        dns.close()
        origin.close()
    print("%d rounds; proxies on cores %s; the DNS server and the origin are Python threads here" % (
        rounds, CPUS or "any"))
    print("| daemon | case | time | note |")
    print("| --- | --- | --- | --- |")
    for row in rows:
        print("| %s |" % " | ".join(row))


if __name__ == "__main__":
    main()
