"""What the scanner benchmarks (clamav_scan.py, icap_scan.py) share: the
built daemon with one section of scanning, a signed sample as large as the
largest body, an origin serving it and the measured bodies without caching,
the rounds over the targets and the table they print. Not a test."""
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("QUORVANEL_BIN", os.path.join(HERE, "..", "build", "quorvanel"))

from clients import fetch  # noqa: E402
from configs import general_rule, minimal_config  # noqa: E402
from daemon_lib import QUORVANEL_ARGS, Daemon  # noqa: E402
from harness import Origin  # noqa: E402

SAMPLE_SIZE = 10 * 1024 * 1024
BODIES = {"100 KiB": 100 * 1024, "10 MiB": 10 * 1024 * 1024}


class Quorvanel:
    """The built daemon (with QUORVANEL_ARGS) with one general rule buffering
    up to 16 MiB, and the configuration section of the scan when one is
    given."""

    def __init__(self, section=""):
        self.config = minimal_config(section + general_rule(maxdbuffer="16M", timeout=30))
        self.daemon = Daemon()

    def start(self):
        self.port = self.daemon.start(self.config, extra_args=QUORVANEL_ARGS.split()).port
        return self

    def stop(self):
        self.daemon.stop()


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


class ScanBench:
    """The signed sample (a file for the scanner's signature, removed by
    close) and an origin serving it at "/sample" and the measured bodies, all
    uncached so that every fetch goes to the origin and is scanned again.
    The sample is as large as the largest body, so that a scanner that
    skipped large bodies would show by letting it through."""

    def __init__(self):
        with tempfile.NamedTemporaryFile(delete=False) as f:
            f.write(os.urandom(SAMPLE_SIZE))
        self.sample = f.name
        with open(self.sample, "rb") as f:
            self.sample_body = f.read()
        self.origin = Origin()
        headers = {"Content-Type": "application/octet-stream", "Cache-Control": "no-store"}
        self.origin.routes["/sample"] = (200, headers, self.sample_body)
        self.bodies = {name: os.urandom(size) for name, size in BODIES.items()}
        for name, body in self.bodies.items():
            self.origin.routes[self.path(name)] = (200, headers, body)

    @staticmethod
    def path(name):
        return "/" + name.replace(" ", "")

    def measure(self, targets, rounds):
        """Rows (label, body name, median seconds) for targets of (label, a
        function making the proxy, whether it scans); a scanner that lets the
        sample through, or a proxy without one that blocks it, is reported."""
        rows = []
        for label, make, scans in targets:
            proxy = make().start()
            try:
                blocked = blocks_the_sample(proxy, self.origin.url("/sample"), self.sample_body)
                if blocked != scans:
                    print("%s: the signed sample was %s" % (label, "blocked" if blocked else "let through"),
                          file=sys.stderr)
                for name, body in self.bodies.items():
                    rows.append((label, name, median_seconds(proxy, self.origin.url(self.path(name)), body, rounds)))
            finally:
                proxy.stop()
        return rows

    def close(self):
        self.origin.close()
        os.unlink(self.sample)


def print_table(rows):
    print("| proxy | body | median GET (ms) |\n| --- | --- | --- |")
    for label, name, seconds in rows:
        print("| %s | %s | %.1f |" % (label, name, seconds * 1000))


def rounds_argument():
    return int(sys.argv[1]) if len(sys.argv) > 1 else 20
