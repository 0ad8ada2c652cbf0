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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from scan_lib import Quorvanel, ScanBench, print_table, rounds_argument  # noqa: E402
from configs import clamav_section, icap_entry, icap_section  # noqa: E402
from peers import Clamd  # noqa: E402
from test_icap_cicap import CIcap  # noqa: E402


def main():
    rounds = rounds_argument()
    bench = ScanBench()
    clamd = icap = None
    try:
        clamd = Clamd(bench.sample).start()
        icap = CIcap(clamd_port=clamd.port).start()
        targets = (
            ("quorvanel, no scanner", lambda: Quorvanel(), False),
            ("quorvanel, clamd", lambda: Quorvanel(clamav_section(clamd.port)), True),
            ("quorvanel, c-icap RESPMOD (clamd)",
             lambda: Quorvanel(icap_section(icap_entry(icap.port, service="/avscan"))), True),
        )
        rows = bench.measure(targets, rounds)
    finally:
        if icap:
            icap.close()
        if clamd:
            clamd.close()
        bench.close()
    print_table(rows)


if __name__ == "__main__":
    shutil.which("c-icap") or sys.exit("c-icap is not installed")
    main()
