#!/usr/bin/env python3
"""The cost of RESPMOD through an ICAP server next to the ClamAV scanner's:
the median time of a GET of a 100 KiB and a 10 MiB body through quorvanel
without a scanner, with its "clamav" section, and with one RESPMOD service
of c-icap's virus-scan module, both asking one clamd started here with a
one-signature database. Not a test; it prints a table. Run as root from the
source tree, with Debian's clamav-daemon, c-icap and
libc-icap-mod-virus-scan installed:

    /usr/bin/python3 bench/icap_scan.py [rounds]
"""
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("QUORVANEL_BIN", os.path.join(HERE, "..", "build", "quorvanel"))

from clamav_scan import QUORVANEL_ARGS, Quorvanel, blocks_the_sample, median_seconds  # noqa: E402
from configs import general_rule, icap_entry, icap_section, minimal_config  # noqa: E402
from harness import Origin, Proxy  # noqa: E402
from test_icap_cicap import CIcap  # noqa: E402
from test_virus_clamav import Clamd  # noqa: E402


class QuorvanelIcap(Quorvanel):
    """The daemon as clamav_scan.py runs it, with one RESPMOD service of
    c-icap instead of the "clamav" section."""

    def __init__(self, icap_port):
        self.dir = tempfile.mkdtemp(prefix="qv-bench-")
        section = icap_section(icap_entry(icap_port, service="/avscan"))
        self.proxy = Proxy(self.dir, minimal_config(section + general_rule(maxdbuffer="16M", timeout=30)),
                           extra_args=QUORVANEL_ARGS.split())
        self.port = self.proxy.port


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    # As large as the largest body, so that a scanner skipping large bodies shows.
    with tempfile.NamedTemporaryFile(delete=False) as sample:
        sample.write(os.urandom(10 * 1024 * 1024))
    with open(sample.name, "rb") as f:
        sample_body = f.read()
    clamd = Clamd(sample.name).start()
    icap = CIcap(clamd_port=clamd.port).start()
    origin = Origin()
    headers = {"Content-Type": "application/octet-stream", "Cache-Control": "no-store"}
    origin.routes["/sample"] = (200, headers, sample_body)
    bodies = {"100 KiB": os.urandom(100 * 1024), "10 MiB": os.urandom(10 * 1024 * 1024)}
    for name, body in bodies.items():
        origin.routes["/" + name.replace(" ", "")] = (200, headers, body)
    targets = (
        ("quorvanel, no scanner", lambda: Quorvanel(), False),
        ("quorvanel, clamd", lambda: Quorvanel(clamd.port), True),
        ("quorvanel, c-icap RESPMOD (clamd)", lambda: QuorvanelIcap(icap.port), True),
    )
    rows = []
    try:
        for label, make, scans in targets:
            proxy = make().start()
            try:
                blocked = blocks_the_sample(proxy, origin.url("/sample"), sample_body)
                if blocked != scans:
                    print("%s: the signed sample was %s" % (label, "blocked" if blocked else "let through"),
                          file=sys.stderr)
                for name, body in bodies.items():
                    url = origin.url("/" + name.replace(" ", ""))
                    rows.append((label, name, median_seconds(proxy, url, body, rounds)))
            finally:
                proxy.stop()
    finally:
        origin.close()
        icap.close()
        clamd.close()
        os.unlink(sample.name)
    print("| proxy | body | median GET (ms) |\n| --- | --- | --- |")
    for label, name, seconds in rows:
        print("| %s | %s | %.1f |" % (label, name, seconds * 1000))


if __name__ == "__main__":
    shutil.which("c-icap") or sys.exit("c-icap is not installed")
    main()
