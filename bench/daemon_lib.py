"""How the benchmarks run the built daemon: in a directory of its own with
a module directory, pinned to cores by taskset when given some, and on
leaving stopped and the directory removed. A bench puts tests/e2e on its
path first (and QUORVANEL_BIN in its environment, where it takes it from
there). Not a test."""
import os
import shutil
import tempfile

import harness

# The socket buffers bench/run.sh gives the daemon: its 8 KiB default holds
# loopback TCP back, which would be measured instead of the daemon.
QUORVANEL_ARGS = os.environ.get("QUORVANEL_ARGS", "-b 131072:262144")


class Daemon:
    """One daemon's directory (dir, with dir/modules), made at once, and the
    daemon that start() runs there; leaving the with block, or stop(), stops
    it and removes the directory."""

    def __init__(self, prefix="qv-bench-"):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        os.makedirs(os.path.join(self.dir, "modules"))
        self.proxy = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self, config, binary=None, cpus=None, extra_args=(), make=harness.Proxy):
        """Starts make(dir, config, extra_args=...) on binary (default: the
        harness's), pinned to cpus (a taskset list) when given, and waits
        until it listens: the proxy."""
        if binary:
            harness.BIN = binary
        self.proxy = make(self.dir, config, extra_args=extra_args)
        if cpus:
            self.proxy.launcher += ["taskset", "-c", cpus]
        self.proxy.start().wait_listening()
        return self.proxy

    def stop(self):
        if self.proxy:
            self.proxy.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def proc_status(pid, field):
    """A number of /proc/PID/status (kB for sizes), 0 when unreadable."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0
