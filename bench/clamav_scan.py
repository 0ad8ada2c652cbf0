#!/usr/bin/env python3
"""The cost of scanning a buffered body through clamd: the median time of a
GET of a 100 KiB and a 10 MiB body through quorvanel with and without the
"clamav" section, against one clamd started here with a one-signature
database. Not a test; it prints a table. Run as root from the source tree:

    /usr/bin/python3 bench/clamav_scan.py [rounds]
"""
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("QUORVANEL_BIN", os.path.join(HERE, "..", "build", "quorvanel"))

from clients import fetch  # noqa: E402
from configs import clamav_section, general_rule, minimal_config  # noqa: E402
from harness import Origin, Proxy  # noqa: E402
from test_virus_clamav import Clamd  # noqa: E402


def median_seconds(proxy, url, expected, rounds):
    times = []
    for _ in range(rounds):
        start = time.monotonic()
        _, _, body = fetch(proxy, url, timeout=120)
        times.append(time.monotonic() - start)
        assert body == expected
    return statistics.median(times)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    with tempfile.NamedTemporaryFile(delete=False) as sample:
        sample.write(os.urandom(6000))
    clamd = Clamd(sample.name).start()
    origin = Origin()
    bodies = {"100 KiB": os.urandom(100 * 1024), "10 MiB": os.urandom(10 * 1024 * 1024)}
    for name, body in bodies.items():
        # No Cache-Control: every fetch goes to the origin and is scanned again.
        origin.routes["/" + name.replace(" ", "")] = (200, {"Content-Type": "application/octet-stream",
                                                             "Cache-Control": "no-store"}, body)
    rows = []
    try:
        for label, section in (("no scanner", ""), ("clamd", clamav_section(clamd.port))):
            workdir = tempfile.mkdtemp(prefix="qv-bench-")
            proxy = Proxy(workdir, minimal_config(section + general_rule(maxdbuffer="16M", timeout=30)))
            proxy.start().wait_listening()
            try:
                for name, body in bodies.items():
                    url = origin.url("/" + name.replace(" ", ""))
                    rows.append((label, name, median_seconds(proxy, url, body, rounds)))
            finally:
                proxy.stop()
    finally:
        origin.close()
        clamd.close()
        os.unlink(sample.name)
    print("| proxy | body | median GET (ms) |\n| --- | --- | --- |")
    for label, name, seconds in rows:
        print("| quorvanel, %s | %s | %.1f |" % (label, name, seconds * 1000))


if __name__ == "__main__":
    main()
