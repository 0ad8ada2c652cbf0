#!/usr/bin/env python3
"""The cost of scanning a buffered body through clamd: the median time of a
GET of a 100 KiB and a 10 MiB body through quorvanel with and without its
"clamav" section, and through e2guardian with and without its clamdscan
content scanner, all against one clamd started here with a one-signature
database (TCP for quorvanel, a local socket for e2guardian, which hands clamd
file paths). Not a test; it prints a table. Run as root from the source tree:

    /usr/bin/python3 bench/clamav_scan.py [rounds]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from scan_lib import Quorvanel, ScanBench, print_table, rounds_argument  # noqa: E402
from configs import clamav_section  # noqa: E402
from harness import free_port, wait_for  # noqa: E402
from peers import Clamd, port_accepts, read_text, stop_process  # noqa: E402

E2G_CONF = "/etc/e2guardian"
E2G_USER = "e2guardian"


class ClamdWithLocalSocket(Clamd):
    """clamd as the end-to-end tests start it, plus a local socket that only
    e2guardian's group may use, in a directory it can reach."""

    def __init__(self, sample):
        super().__init__(sample)
        self.socket_dir = tempfile.mkdtemp(prefix="qv-clamd-sock-")
        os.chmod(self.socket_dir, 0o755)
        self.socket = os.path.join(self.socket_dir, "clamd.ctl")
        with open(self.conf, "a") as f:
            f.write("LocalSocket %s\nLocalSocketGroup %s\nLocalSocketMode 660\n" % (self.socket, E2G_USER))

    def close(self):
        super().close()
        shutil.rmtree(self.socket_dir, ignore_errors=True)


def e2guardian_conf(packaged, workdir, port, scanner_conf):
    """The packaged main configuration, listening on port, writing into
    workdir, fetching from origins itself, and with the content scanner in
    scanner_conf when one is given."""
    subs = [
        (r"(?m)^filterip =.*", "filterip = 127.0.0.1"),
        (r"(?m)^filterports = .*", "filterports = %d" % port),
        (r"(?m)^transparenthttpsport = .*", "transparenthttpsport = %d" % free_port()),
        (r"(?m)^#?pidfilename = .*", "pidfilename = '%s/e2guardian.pid'" % workdir),
        (r"(?m)^#?loglocation = .*", "loglocation = '%s/access.log'" % workdir),
        (r"(?m)^#?proxyip = .*", "#proxyip ="),
        (r"(?m)^filecachedir = .*", "filecachedir = '%s/filecache'" % workdir),
        (r"(?m)^#?contentscanner = '[^']*clamdscan.conf'",
         "contentscanner = '%s'" % scanner_conf if scanner_conf else "#contentscanner ="),
    ]
    for pattern, replacement in subs:
        packaged = re.sub(pattern, replacement, packaged)
    return packaged


class E2guardian:
    """Debian's e2guardian with its packaged filter configuration, with or
    without the clamdscan plugin pointed at clamd's local socket."""

    def __init__(self, clamd_socket=None):
        self.dir = tempfile.mkdtemp(prefix="qv-bench-e2g-")
        os.chmod(self.dir, 0o755)
        os.mkdir(os.path.join(self.dir, "filecache"))
        self.port = free_port()
        scanner_conf = None
        if clamd_socket:
            scanner_conf = os.path.join(self.dir, "clamdscan.conf")
            with open(scanner_conf, "w") as f:
                f.write("plugname = 'clamdscan'\nclamdudsfile = '%s'\n" % clamd_socket)
        self.conf = os.path.join(self.dir, "e2guardian.conf")
        with open(os.path.join(E2G_CONF, "e2guardian.conf")) as f:
            packaged = f.read()
        with open(self.conf, "w") as f:
            f.write(e2guardian_conf(packaged, self.dir, self.port, scanner_conf))
        shutil.copy(os.path.join(E2G_CONF, "e2guardianf1.conf"), self.dir)
        # It drops to its own user, which must write its logs and file cache.
        for root, _, files in os.walk(self.dir):
            for name in [root] + [os.path.join(root, n) for n in files]:
                shutil.chown(name, E2G_USER, E2G_USER)
        self.proc = None

    def start(self):
        out = open(os.path.join(self.dir, "e2guardian.out"), "wb")
        self.proc = subprocess.Popen(["e2guardian", "-N", "-c", self.conf], stdout=out,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        out.close()
        up = wait_for(lambda: self.proc.poll() is not None or port_accepts(self.port), 30, 0.2)
        if not up or self.proc.poll() is not None:
            tail = read_text(os.path.join(self.dir, "e2guardian.out"))[-2000:]
            self.stop()
            raise RuntimeError("e2guardian did not start:\n" + tail)
        return self

    def stop(self):
        stop_process(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


def main():
    rounds = rounds_argument()
    bench = ScanBench()
    clamd = None
    try:
        clamd = ClamdWithLocalSocket(bench.sample).start()
        wait_for(lambda: os.path.exists(clamd.socket), 30, 0.2)
        targets = (
            ("quorvanel, no scanner", lambda: Quorvanel(), False),
            ("quorvanel, clamd", lambda: Quorvanel(clamav_section(clamd.port)), True),
            ("e2guardian, no scanner", lambda: E2guardian(), False),
            ("e2guardian, clamdscan", lambda: E2guardian(clamd.socket), True),
        )
        if not shutil.which("e2guardian"):
            print("e2guardian skipped: package not installed", file=sys.stderr)
            targets = [t for t in targets if not t[0].startswith("e2guardian")]
        rows = bench.measure(targets, rounds)
    finally:
        if clamd:
            clamd.close()
        bench.close()
    print_table(rows)


if __name__ == "__main__":
    main()
