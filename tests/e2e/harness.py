"""Fixtures and helpers shared by the end-to-end tests."""
import fcntl
import glob
import hashlib
import http.server
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest

from configs import cache_config, minimal_config

BIN = os.environ.get("QUORVANEL_BIN", os.path.join(os.path.dirname(__file__), "../../build/quorvanel"))
SOURCE = os.environ.get("QUORVANEL_SOURCE", os.path.join(os.path.dirname(__file__), "../.."))
SECTION_XML = os.path.join(SOURCE, "conf", "section.xml")


# Ports handed out stay reserved, by a lock on a file named after the port,
# until the test that asked for them ends (release_ports); by then whatever
# was to listen on them has bound them.
PORT_LOCKS = os.path.join(tempfile.gettempdir(), "quorvanel-e2e-ports")
_reserved = {}


def _port_ranges():
    """Ports outside the kernel's ephemeral range: the source ports of
    outgoing connections come from that range, so a port picked there can be
    taken by any connection before the daemon binds it."""
    try:
        low, high = (int(n) for n in read_text("/proc/sys/net/ipv4/ip_local_port_range").split())
    except ValueError:
        low, high = 32768, 60999
    # From 20000 up: below are the fixed ports of peers the tests stand in
    # for (a virus scanner's 10200 to 10204, for one).
    ranges = [(lo, hi) for lo, hi in ((20000, low - 1), (high + 1, 65535)) if hi - lo >= 1000]
    return ranges or [(1024, 65535)]


def _bindable(port, kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def _reserve(port):
    """Takes the port's lock file; False when another test process holds it."""
    os.makedirs(PORT_LOCKS, exist_ok=True)
    fd = os.open(os.path.join(PORT_LOCKS, str(port)), os.O_RDWR | os.O_CREAT, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _reserved[port] = fd
    return True


def free_port(kind=socket.SOCK_STREAM):
    """A loopback TCP (or, with SOCK_DGRAM, UDP) port nothing uses, which
    neither an outgoing connection nor another test process (end-to-end tests
    run side by side) can take before the caller binds it."""
    ranges = _port_ranges()
    for _ in range(1000):
        low, high = random.choice(ranges)
        port = random.randint(low, high)
        if port in _reserved or not _reserve(port):
            continue
        if _bindable(port, kind):
            return port
        release_ports([port])
    raise RuntimeError("no free loopback port found")


def release_ports(ports=None):
    """Gives back the reservations of the ports named, or of all."""
    for port in list(_reserved if ports is None else ports):
        fd = _reserved.pop(port, None)
        if fd is not None:
            os.close(fd)


@pytest.fixture(autouse=True)
def reserved_ports():
    """Lets other test processes use this test's ports once it has ended."""
    yield
    release_ports()


def listening_inodes(port):
    """The socket inodes listening on a TCP port of this network namespace."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in read_text(table).splitlines()[1:]:
            fields = line.split()
            if len(fields) > 9 and fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                inodes.add(fields[9])
    return inodes


def wait_for(predicate, timeout=10.0, interval=0.05):
    """Waits until predicate() is true, within a bound."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


# The daemon's threads leave their log lines for whichever of them is
# writing, so a line may still be on its way to the file for a moment after
# the step that logged it: a log is read once it has stopped growing.
LOG_SETTLE = 0.02
LOG_SETTLE_BOUND = 1.0


def settled(read, quiet, bound):
    """What read() gives once two readings `quiet` seconds apart agree, or its
    last reading after `bound` seconds."""
    deadline = time.monotonic() + bound
    value = read()
    while time.monotonic() < deadline:
        time.sleep(quiet)
        latest = read()
        if latest == value:
            break
        value = latest
    return value


def file_text(path):
    """A file's text; empty while the file is not there."""
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def settled_text(path):
    """A log file's text once it has not grown for LOG_SETTLE seconds (at most
    LOG_SETTLE_BOUND seconds of waiting); empty while the file is not there."""
    return settled(lambda: file_text(path), LOG_SETTLE, LOG_SETTLE_BOUND)


def lines_of(path, needle):
    """The lines of a log file holding needle; none while the file is not there."""
    return [line for line in settled_text(path).splitlines() if needle in line]


def wait_lines(path, needle, timeout=15.0):
    assert wait_for(lambda: lines_of(path, needle), timeout), "%r not in %s" % (needle, path)
    return lines_of(path, needle)


def process_alive(pid):
    """True while the process exists and is not a zombie waiting to be reaped."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state != "Z"


def peak_memory_kib(proxy):
    """The daemon's peak resident size so far (VmHWM), in KiB."""
    with open("/proc/%d/status" % proxy.pid()) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for the daemon")


def read_text(path):
    """A file's text, or "" while it cannot be read (not there yet)."""
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


# The words that start a daemon or a peer so that it resolves names through
# a DNS server of the tests only, and that server: dns_server sets them for
# each test process (worker_resolver). Empty and None where the machine
# gives no private mount namespace; then lookups go where the machine's go.
_confinement = {"launcher": [], "resolver": None}


def confine_by_default(launcher, resolver):
    _confinement.update(launcher=list(launcher), resolver=resolver)


def confined(command):
    """The command, started so that its lookups reach the tests' DNS server
    only (the hosts file still comes first); the words it is run by must
    exec it, so that the pid stays its own."""
    return _confinement["launcher"] + list(command)


def run(args, **kw):
    """Runs the binary to completion and returns the CompletedProcess."""
    return subprocess.run(confined([BIN] + list(args)), capture_output=True, text=True, timeout=30, **kw)


class Proxy:
    """One running quorvanel with its own directory, logs and configuration."""

    def __init__(self, workdir, config_xml, extra_args=(), foreground=True, env=None):
        self.dir = workdir
        # Variables added to the daemon's environment (a PAM stack of the
        # tests, for one); the rest is inherited.
        self.env = dict(env or {})
        self.config = os.path.join(workdir, "quorvanel.xml")
        with open(self.config, "w") as f:
            f.write(config_xml)
        self.log = os.path.join(workdir, "activity.log")
        self.access_log = os.path.join(workdir, "access.log")
        self.ext_log = os.path.join(workdir, "extended.log")
        self.pidfile = os.path.join(workdir, "quorvanel.pid")
        self.port = free_port()
        # The access log first: the category feed file is named after the
        # access log given before -l, and each daemon needs its own.
        self.args = ["-s", SECTION_XML, "-c", self.config, "-a", self.access_log,
                     "-l", self.log, "-e", self.ext_log,
                     "-L", "127.0.0.1:%d" % self.port, "-m", os.path.join(workdir, "modules"),
                     "-r", os.path.join(workdir, "performance.log")] + list(extra_args)
        self.foreground = foreground
        # Words run before the binary, which they must exec in the end (a
        # private mount namespace, for one), so that the pid stays the daemon's.
        self.launcher = list(_confinement["launcher"])
        # The tests' DNS server the daemon resolves through: the test
        # process's, unless the test confines it to one of its own
        # (dns_server.DnsServer.confine); None: the machine's.
        self.resolver = _confinement["resolver"]
        self.proc = None

    def start(self):
        args = list(self.args)
        if self.foreground:
            args.append("-f")
        else:
            args += ["-p", self.pidfile]
        # Files, not pipes: a foreground daemon writes its activity log to
        # standard output too, and an undrained pipe would block every worker.
        workdir = os.path.dirname(self.log)
        with open(os.path.join(workdir, "stdout.txt"), "ab") as out, \
                open(os.path.join(workdir, "stderr.txt"), "ab") as err:
            self.proc = subprocess.Popen(self.launcher + [BIN] + args, stdout=out, stderr=err,
                                         env=dict(os.environ, **self.env))
        return self

    def accepts(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
            return True
        except OSError:
            return False

    def listens(self):
        """True when this daemon holds the listening socket of its port: a
        connection alone may reach whatever else took the port."""
        try:
            pid = self.pid()
        except (OSError, ValueError):
            return self.accepts()  # no pid file yet: the connection is all there is
        wanted = {"socket:[%s]" % inode for inode in listening_inodes(self.port)}
        try:
            fds = os.listdir("/proc/%d/fd" % pid)
        except OSError:
            return False
        for fd in fds:
            try:
                if os.readlink("/proc/%d/fd/%s" % (pid, fd)) in wanted:
                    return True
            except OSError:
                pass
        return False

    def bind_failed(self):
        return "failed to bind to 127.0.0.1:%d" % self.port in self.read_log()

    def wait_listening(self, timeout=10.0, tries=4):
        """Waits until the daemon accepts on its port. Should something else
        have taken the port after all, it is started again on a fresh one."""
        for _ in range(tries):
            wait_for(lambda: self.listens() or self.bind_failed(), timeout)
            if not self.bind_failed():
                break
            self.stop()
            self.port = free_port()
            self.args[self.args.index("-L") + 1] = "127.0.0.1:%d" % self.port
            self.start()
        assert self.listens() and self.accepts(), "proxy did not listen; log:\n" + self.read_log()
        return self

    def read_log(self):
        return settled_text(self.log)

    def pid(self):
        if self.foreground:
            return self.proc.pid
        with open(self.pidfile) as f:
            return int(f.read().strip())

    def stop(self):
        if self.proc is None:
            return
        if self.foreground and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        elif not self.foreground:
            try:
                os.kill(self.pid(), signal.SIGTERM)
            except (OSError, ValueError):
                pass
        self.proc = None

    def assert_sane(self):
        log = self.read_log()
        assert "ASSERTION" not in log and "System Unstable" not in log, log


def _log_paths_per_worker():
    """Side by side (pytest-xdist), each worker's daemons write their
    sanitizer reports under a name of that worker's own, so that a report
    fails the test that ran its daemon and no test running beside it."""
    worker = os.environ.get("PYTEST_XDIST_WORKER")
    if not worker:
        return
    for variable in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
        value = os.environ.get(variable)
        if value:
            os.environ[variable] = re.sub(r"(log_path=[^:\s]+)", r"\1." + worker, value)


_log_paths_per_worker()


def sanitizer_reports():
    """Report files that AddressSanitizer, UndefinedBehaviorSanitizer and
    ThreadSanitizer wrote (as log_path.PID) for an instrumented daemon; none
    without log_path."""
    found = set()
    for variable in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
        for option in re.split(r"[:\s]+", os.environ.get(variable, "")):
            if option.startswith("log_path="):
                found.update(glob.glob(glob.escape(option[len("log_path="):]) + ".*"))
    return found


@pytest.fixture(autouse=True)
def no_sanitizer_report():
    """Fails the test when a daemon it ran wrote a sanitizer report."""
    before = sanitizer_reports()
    yield
    new = sorted(sanitizer_reports() - before)
    texts = []
    for path in new:
        with open(path, errors="replace") as f:
            texts.append("%s:\n%s" % (path, f.read()))
    assert not new, "sanitizer report:\n" + "\n".join(texts)


@pytest.fixture
def workdir():
    d = tempfile.mkdtemp(prefix="qv-e2e-")
    os.makedirs(os.path.join(d, "modules"), exist_ok=True)
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def proxy_factory(workdir):
    """Makes proxies in the test's directory and stops them afterwards,
    failing the test when the activity log shows an assertion."""
    made = []

    def make(config_xml=None, extra_args=(), foreground=True, env=None):
        p = Proxy(workdir, config_xml or minimal_config(), extra_args, foreground, env)
        made.append(p)
        return p

    yield make
    for p in made:
        p.stop()
        p.assert_sane()


def cache_proxy(proxy_factory, workdir, env=None):
    """A started proxy of proxy_factory caching in a store of the test's directory."""
    store = os.path.join(workdir, "store")
    os.makedirs(store)
    return proxy_factory(cache_config(store), env=env).start().wait_listening()


# The preloaded library that shifts the daemon's local time; CMake names it,
# a hand-run pytest finds it beside the daemon's build.
CLOCK_SHIFT = os.environ.get("QUORVANEL_CLOCK_SHIFT",
                             os.path.join(os.path.dirname(BIN), "tests", "libqv_localtime_shift.so"))


@pytest.fixture
def clock_shift(workdir):
    """Writes the daemon's local-time shift: shift(hour, minute) sets it so
    that the daemon's local time is now at the given time of today, and
    shift.seconds(n) moves it n seconds from the real clock."""
    assert os.path.exists(CLOCK_SHIFT), "the clock-shift library is not built: %s" % CLOCK_SHIFT
    path = os.path.join(workdir, "clock_shift")

    def seconds(n):
        with open(path + ".new", "w") as f:
            f.write("%d\n" % n)
        os.replace(path + ".new", path)

    def shift(hour, minute):
        now = time.time()
        local = time.localtime(now)
        wanted = time.mktime((local.tm_year, local.tm_mon, local.tm_mday, hour, minute, 0, 0, 0, -1))
        seconds(int(wanted - now))

    shift.seconds = seconds
    shift.env = {"LD_PRELOAD": CLOCK_SHIFT, "QV_CLOCK_SHIFT_FILE": path}
    return shift


# The daemon's clock tests run in UTC, west of it with daylight-saving time,
# and east of it by a half hour: the cache keeps its times on a scale that
# moves with the zone, and what it shows or compares must not.
ZONES = ("UTC", "America/New_York", "Asia/Kolkata")


@pytest.fixture(params=ZONES)
def time_zone(request):
    """A time zone for the daemon's environment (its TZ value)."""
    assert os.path.exists(os.path.join("/usr/share/zoneinfo", request.param)), request.param
    return request.param


class OriginHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    routes = {}

    def log_message(self, *a):
        pass

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.server.requests.append((self.command, self.path, dict(self.headers), body))
        route = self.server.routes.get(self.path)
        if callable(route):
            route(self, body)
            return
        status, headers, payload = route or (200, {"Content-Type": "text/plain"}, b"hello from origin")
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = _serve


class BodySink(OriginHandler):
    """Reads a POST's whole body, with a length or chunked, piece by piece,
    and answers with the number of bytes it read and their SHA-256
    (sink_answer), so that a body of any size is checked byte for byte
    without being held."""
    timeout = 30  # a connection left hanging ends its thread

    def do_POST(self):
        digest, length = hashlib.sha256(), 0
        for piece in self._body_pieces():
            digest.update(piece)
            length += len(piece)
        answer = sink_answer(length, digest)
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def _body_pieces(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if not size:
                    break
                yield self.rfile.read(size)
                self.rfile.readline()
            while self.rfile.readline() not in (b"\r\n", b""):  # the trailer
                pass
            return
        left = int(self.headers.get("Content-Length") or 0)
        while left:
            piece = self.rfile.read(min(left, 1 << 20))
            if not piece:
                return
            left -= len(piece)
            yield piece


def sink_answer(length, digest):
    """What BodySink answers to a body of length bytes whose SHA-256 is
    digest (a hashlib object)."""
    return b"%d %s" % (length, digest.hexdigest().encode())


class OriginServer(http.server.ThreadingHTTPServer):
    # The default backlog of 5 drops connections a busy proxy opens at once,
    # and the kernel's SYN retries then stall them for seconds.
    request_queue_size = 1024


class Origin:
    """A small scriptable origin server on a free loopback port: set
    routes[path] = (status, headers, body) or a callable(handler, body);
    or a handler class of its own, derived from OriginHandler."""

    def __init__(self, tls_context=None, handler=OriginHandler):
        self.server = OriginServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = True
        self.server.routes = {}
        self.server.requests = []
        if tls_context:
            self.server.socket = tls_context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def routes(self):
        return self.server.routes

    @property
    def requests(self):
        return self.server.requests

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def streamed(headers, pieces, length=None):
    """A route of Origin answering 200 with the headers and the bytes that
    pieces() yields, each written as it comes, so that a large body is never
    held whole: announced by a Content-Length of length, or, without one,
    ending with the connection."""
    def send(handler, _body):
        handler.send_response(200)
        for name, value in headers.items():
            handler.send_header(name, value)
        if length is None:
            handler.send_header("Connection", "close")
            handler.close_connection = True
        else:
            handler.send_header("Content-Length", str(length))
        handler.end_headers()
        for piece in pieces():
            handler.wfile.write(piece)
        handler.wfile.flush()
    return send


@pytest.fixture
def origin():
    o = Origin()
    yield o
    o.close()
