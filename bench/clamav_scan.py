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
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("QUORVANEL_BIN", os.path.join(HERE, "..", "build", "quorvanel"))

from clients import fetch  # noqa: E402
from configs import clamav_section, general_rule, minimal_config  # noqa: E402
from harness import Origin, Proxy, free_port, wait_for  # noqa: E402
from peers import port_accepts, read_text, stop_process  # noqa: E402
from test_virus_clamav import Clamd  # noqa: E402

# The socket buffers bench/run.sh gives the daemon: its 8 KiB default holds
# loopback TCP back, which would be measured instead of the scan.
QUORVANEL_ARGS = os.environ.get("QUORVANEL_ARGS", "-b 131072:262144")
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


class Quorvanel:
    """The built daemon (with QUORVANEL_ARGS) with one general rule buffering
    up to 16 MiB, and the "clamav" section pointed at clamd's TCP port when
    one is given."""

    def __init__(self, clamd_port=None):
        self.dir = tempfile.mkdtemp(prefix="qv-bench-")
        section = clamav_section(clamd_port) if clamd_port else ""
        self.proxy = Proxy(self.dir, minimal_config(section + general_rule(maxdbuffer="16M", timeout=30)),
                           extra_args=QUORVANEL_ARGS.split())
        self.port = self.proxy.port

    def start(self):
        self.proxy.start().wait_listening()
        return self

    def stop(self):
        self.proxy.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def median_seconds(proxy, url, expected, rounds):
    times = []
    for _ in range(rounds):
        start = time.monotonic()
        _, _, body = fetch(proxy, url, timeout=120)
        times.append(time.monotonic() - start)
        assert body == expected, "%s: the body was changed" % url
    return statistics.median(times)


def blocks_the_sample(proxy, url, sample_body):
    """True when the signed sample does not come through: the scan ran."""
    _, _, body = fetch(proxy, url, timeout=120)
    return body != sample_body


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    # The signed sample is as large as the largest body, so that a scanner
    # that skipped large bodies would show by letting it through.
    with tempfile.NamedTemporaryFile(delete=False) as sample:
        sample.write(os.urandom(10 * 1024 * 1024))
    with open(sample.name, "rb") as f:
        sample_body = f.read()
    clamd = ClamdWithLocalSocket(sample.name).start()
    wait_for(lambda: os.path.exists(clamd.socket), 30, 0.2)
    origin = Origin()
    headers = {"Content-Type": "application/octet-stream", "Cache-Control": "no-store"}
    # No caching: every fetch goes to the origin and is scanned again.
    origin.routes["/sample"] = (200, headers, sample_body)
    bodies = {"100 KiB": os.urandom(100 * 1024), "10 MiB": os.urandom(10 * 1024 * 1024)}
    for name, body in bodies.items():
        origin.routes["/" + name.replace(" ", "")] = (200, headers, body)
    targets = (
        ("quorvanel, no scanner", lambda: Quorvanel(), False),
        ("quorvanel, clamd", lambda: Quorvanel(clamd.port), True),
        ("e2guardian, no scanner", lambda: E2guardian(), False),
        ("e2guardian, clamdscan", lambda: E2guardian(clamd.socket), True),
    )
    if not shutil.which("e2guardian"):
        print("e2guardian skipped: package not installed", file=sys.stderr)
        targets = [t for t in targets if not t[0].startswith("e2guardian")]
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
        clamd.close()
        os.unlink(sample.name)
    print("| proxy | body | median GET (ms) |\n| --- | --- | --- |")
    for label, name, seconds in rows:
        print("| %s | %s | %.1f |" % (label, name, seconds * 1000))


if __name__ == "__main__":
    main()
