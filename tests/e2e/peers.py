"""Real peers for end-to-end tests: an upstream squid with Basic
authentication, a Dante SOCKS server, an HTTPS origin with its own test CA,
test host names resolved through /etc/hosts, a headless Chromium, and clamd
with a one-signature database (which the ClamAV and the ICAP tests share).

Each fixture starts its peer on free loopback ports in a private directory
and stops it afterwards. It skips the test (with the reason) only when the
package is not installed or the machine cannot give what the peer needs
(root, a writable /etc/hosts); a peer that is installed but does not come
up, or a set-up step that fails, fails the test with the peer's own log.
Import the fixtures a test needs:

    from peers import squid_upstream, dante_socks  # noqa: F401
"""
import base64
import fcntl
import json
import os
import pwd
import secrets
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time

import pytest

from dns_server import TEST_DOMAINS, names_resolver_required
from harness import Origin, confined, free_port, process_alive, read_text, wait_for

BOUND = 15.0

SQUID = "/usr/sbin/squid"
SQUID_BASIC_AUTH = "/usr/lib/squid/basic_ncsa_auth"
DANTED = "/usr/sbin/danted"
CHROMIUM_CANDIDATES = ("/usr/bin/chromium", "/usr/lib/chromium/chromium")
HOSTS_FILE = "/etc/hosts"
HOSTS_MARK = "# quorvanel-e2e"


def port_accepts(port, host="127.0.0.1"):
    try:
        socket.create_connection((host, port), timeout=0.2).close()
        return True
    except OSError:
        return False


def stop_process(proc, sig=signal.SIGTERM, timeout=10.0):
    """Ends a peer we started (only that process), killing it past the bound."""
    if proc is None or proc.poll() is not None:
        return
    try:
        proc.send_signal(sig)
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def start_and_wait(args, port, log_path, what, **popen_kw):
    """Starts a peer, confined to the tests' DNS server, and waits for its
    port; fails the test when it dies or never listens, showing the tail of
    its log: it is installed, so a peer that does not start is a fault."""
    out = open(log_path + ".out", "wb")
    try:
        proc = subprocess.Popen(confined(args), stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, **popen_kw)
    except OSError as e:
        out.close()
        pytest.fail("%s cannot start: %s" % (what, e), pytrace=False)
    out.close()
    up = wait_for(lambda: proc.poll() is not None or port_accepts(port), BOUND)
    if not up or proc.poll() is not None:
        stop_process(proc)
        tail = (read_text(log_path) + read_text(log_path + ".out"))[-2000:]
        pytest.fail("%s did not start on port %d:\n%s" % (what, port, tail), pytrace=False)
    return proc


def make_private_dir(prefix, owner=None):
    d = tempfile.mkdtemp(prefix=prefix)
    if owner is not None:
        os.chown(d, owner.pw_uid, owner.pw_gid)
    return d


# ---------------------------------------------------------------- squid


def apr1_hash(password):
    """An htpasswd-style MD5 hash, which squid's NCSA helper accepts."""
    if shutil.which("htpasswd"):
        out = subprocess.run(["htpasswd", "-nbm", "u", password], capture_output=True,
                             text=True, timeout=30, check=True).stdout
        return out.strip().split(":", 1)[1]
    return subprocess.run(["openssl", "passwd", "-apr1", "-stdin"], input=password,
                          capture_output=True, text=True, timeout=30, check=True).stdout.strip()


def squid_owner():
    """The user squid drops to when started as root (None otherwise); the
    package creates it, so its absence fails the test."""
    if os.geteuid() != 0:
        return None
    try:
        return pwd.getpwnam("proxy")
    except KeyError:
        pytest.fail("squid's effective user 'proxy' does not exist (scripts/install-deps.sh installs squid)",
                    pytrace=False)


class SquidUpstream:
    """squid as a non-caching upstream proxy that wants Basic credentials.
    It reads /etc/hosts only when (re)configured: after adding test names,
    call reconfigure() before sending requests for them."""

    USER = "qvtest"
    # Paths under this one squid lets through without credentials.
    OPEN_PATH = "/open/"

    def __init__(self, extra_lines=()):
        """extra_lines: more lines of squid's configuration."""
        if not os.access(SQUID, os.X_OK) or not os.access(SQUID_BASIC_AUTH, os.X_OK):
            pytest.skip("squid is not installed")
        # Started as root, squid drops to its own effective user, which must
        # own everything it writes.
        self.owner = squid_owner()
        self.dir = make_private_dir("qv-squid-", self.owner)
        self.password = secrets.token_hex(8)
        self.port = free_port()
        self.conf = os.path.join(self.dir, "squid.conf")
        self.cache_log = os.path.join(self.dir, "cache.log")
        self.access_log = os.path.join(self.dir, "access.log")
        self.pidfile = os.path.join(self.dir, "squid.pid")
        passwd = os.path.join(self.dir, "passwd")
        with open(passwd, "w") as f:
            f.write("%s:%s\n" % (self.USER, apr1_hash(self.password)))
        self._write_conf(passwd, extra_lines)
        if self.owner is not None:
            for name in os.listdir(self.dir):
                os.chown(os.path.join(self.dir, name), self.owner.pw_uid, self.owner.pw_gid)
        self.proc = None

    def _write_conf(self, passwd, extra_lines):
        lines = [
            "http_port 127.0.0.1:%d" % self.port,
            "pid_filename %s" % self.pidfile,
            "cache_log %s" % self.cache_log,
            "access_log stdio:%s squid" % self.access_log,
            "cache_store_log none",
            "netdb_filename none",
            "coredump_dir %s" % self.dir,
            "cache deny all",
            "cache_mem 0 MB",
            "pinger_enable off",
            "shutdown_lifetime 0 seconds",
            "auth_param basic program %s %s" % (SQUID_BASIC_AUTH, passwd),
            "auth_param basic children 2 startup=1 idle=1",
            "auth_param basic realm quorvanel-test",
            "acl open_path urlpath_regex ^%s" % self.OPEN_PATH,
            "http_access allow open_path",
            "acl authed proxy_auth REQUIRED",
            "http_access allow authed",
            "http_access deny all",
        ] + list(extra_lines)
        if self.owner is not None:
            lines.append("cache_effective_user %s" % self.owner.pw_name)
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")

    # squid names its shared memory segments after the service: squids
    # started side by side need names of their own, or all but one die.
    @property
    def service(self):
        return "qv%d" % self.port

    def start(self):
        self.proc = start_and_wait([SQUID, "-N", "-n", self.service, "-f", self.conf], self.port,
                                   self.cache_log, "squid")
        return self

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port

    @property
    def credentials(self):
        return "%s:%s" % (self.USER, self.password)

    def proxy_url(self, with_credentials=False):
        auth = self.credentials + "@" if with_credentials else ""
        return "http://%s%s" % (auth, self.address)

    def log(self):
        return read_text(self.access_log)

    def reconfigure(self):
        """Makes squid read its configuration and /etc/hosts again, and waits
        until it listens again."""
        accepting = read_text(self.cache_log).count("Accepting HTTP Socket connections")
        subprocess.run(confined([SQUID, "-n", self.service, "-f", self.conf, "-k", "reconfigure"]),
                       capture_output=True, timeout=30, check=True)
        assert wait_for(lambda: read_text(self.cache_log).count(
            "Accepting HTTP Socket connections") > accepting, BOUND), read_text(self.cache_log)[-2000:]

    def stop(self):
        stop_process(self.proc)
        self.proc = None
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def squid_upstream():
    """A running SquidUpstream: address, port, USER, password, credentials,
    proxy_url(), log(), reconfigure()."""
    s = SquidUpstream()
    try:
        yield s.start()
    finally:
        s.stop()


class SlowParent:
    """An upstream proxy that wants credentials and, once it has them, takes
    the request body slowly and never answers (nor sends the 100 that an
    Expect line asks for): a request without credentials gets a 407 with a
    Basic challenge at once."""

    USER, PASSWORD = "slow", "parent"
    RECEIVE_BUFFER = 16384

    def __init__(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # Small, so that a body sent to it fills its queue and the sender waits.
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.RECEIVE_BUFFER)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.with_credentials = 0
        self.conns, self.lock = [], threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                data += chunk
            if b"proxy-authorization:" not in data.split(b"\r\n\r\n")[0].lower():
                conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                             b"Proxy-Authenticate: Basic realm=\"slow\"\r\n"
                             b"Content-Length: 0\r\nConnection: close\r\n\r\n")
                return
            with self.lock:
                self.with_credentials += 1
            while conn.recv(1024):
                time.sleep(0.5)
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.listener.close()
        with self.lock:
            for conn in self.conns:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


@pytest.fixture
def slow_parent():
    """A running SlowParent: port, USER, PASSWORD, with_credentials."""
    s = SlowParent()
    try:
        yield s
    finally:
        s.close()


# ---------------------------------------------------------------- dante


class DanteSocks:
    """danted offering SOCKS4 and SOCKS5 CONNECT without authentication."""

    def __init__(self):
        if not os.access(DANTED, os.X_OK):
            pytest.skip("dante-server is not installed")
        if os.geteuid() != 0:
            pytest.skip("danted needs root")
        self.dir = make_private_dir("qv-dante-")
        self.port = free_port()
        self.conf = os.path.join(self.dir, "danted.conf")
        self.log_path = os.path.join(self.dir, "danted.log")
        self.pidfile = os.path.join(self.dir, "danted.pid")
        with open(self.conf, "w") as f:
            f.write("logoutput: %s\n" % self.log_path
                    + "internal: 127.0.0.1 port = %d\n" % self.port
                    + "external: 127.0.0.1\n"
                    + "clientmethod: none\n"
                    + "socksmethod: none\n"
                    + "user.privileged: root\n"
                    + "user.unprivileged: nobody\n"
                    + "client pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                    + "socks pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n"
                    + " command: connect\n protocol: tcp\n}\n")
        self.proc = None

    def start(self):
        self.proc = start_and_wait([DANTED, "-f", self.conf, "-N", "1", "-p", self.pidfile],
                                   self.port, self.log_path, "danted")
        return self

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port

    def log(self):
        return read_text(self.log_path)

    def stop(self):
        stop_process(self.proc)
        self.proc = None
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def dante_socks():
    """A running DanteSocks: address, port, log()."""
    d = DanteSocks()
    try:
        yield d.start()
    finally:
        d.stop()


# ---------------------------------------------------------------- local names


class LocalNames:
    """Fresh host names under ".test" that the system resolver maps to
    127.0.0.1, through marked lines appended to /etc/hosts. Every line this
    object adds is removed by close(); lines left behind by a test process
    that died are removed the next time any LocalNames opens."""

    def __init__(self, hosts_file=HOSTS_FILE):
        self.hosts_file = hosts_file
        self.mark = "%s pid=%d id=%s" % (HOSTS_MARK, os.getpid(), secrets.token_hex(4))
        self.names = []
        if not os.access(hosts_file, os.W_OK):
            pytest.skip("%s is not writable; test names cannot be added" % hosts_file)
        if "files" not in self._nss_hosts():
            pytest.skip("the resolver does not read %s" % hosts_file)
        self._edit(self._drop_stale)

    @staticmethod
    def _nss_hosts():
        for line in read_text("/etc/nsswitch.conf").splitlines():
            if line.split(":", 1)[0].strip() == "hosts":
                return line.split(":", 1)[1].split()
        return ["files"]  # glibc's default without nsswitch.conf

    def _edit(self, change):
        """Rewrites the hosts file in place (it may be a bind mount, so no
        rename) under an exclusive lock; change maps the list of lines."""
        with open(self.hosts_file, "r+") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            try:
                lines = f.read().splitlines()
                new = change(lines)
                if new != lines:
                    f.seek(0)
                    f.write("".join(line + "\n" for line in new))
                    f.truncate()
            finally:
                fcntl.flock(f, fcntl.LOCK_UN)

    @staticmethod
    def _drop_stale(lines):
        def stale(line):
            if HOSTS_MARK not in line:
                return False
            for word in line.split(HOSTS_MARK, 1)[1].split():
                if word.startswith("pid="):
                    try:
                        return not process_alive(int(word[4:]))
                    except ValueError:
                        return False
            return False
        return [line for line in lines if not stale(line)]

    def add(self, label="host"):
        """Returns a new unique name that resolves to 127.0.0.1."""
        name = "qv-%s-%s.test" % (label, secrets.token_hex(5))
        self._edit(lambda lines: lines + ["127.0.0.1 %s %s" % (name, self.mark)])
        self.names.append(name)
        return name

    @staticmethod
    def invalid(label="host"):
        """A fresh name that no resolver knows."""
        return "qv-%s-%s.invalid" % (label, secrets.token_hex(5))

    def close(self):
        if self.names:
            self._edit(lambda lines: [line for line in lines if not line.endswith(self.mark)])
            self.names = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


@pytest.fixture
def local_names():
    """A LocalNames: add(label) gives a resolvable name, invalid(label) one
    that fails; all added names are gone after the test."""
    names = LocalNames()
    try:
        yield names
    finally:
        names.close()


# ---------------------------------------------------------------- TLS origin


def openssl(*args, cwd):
    r = subprocess.run(["openssl"] + list(args), cwd=cwd, capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        pytest.fail("openssl %s failed: %s" % (args[0], r.stderr[-500:]), pytrace=False)


def make_test_ca(d):
    """A throw-away CA (EC keys, quick to make): returns (cert, key) paths."""
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=quorvanel test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    return os.path.join(d, "ca.pem"), os.path.join(d, "ca.key")


def make_server_cert(d, name, stem="server"):
    """A server certificate for name, signed by the CA in d."""
    with open(os.path.join(d, stem + ".ext"), "w") as f:
        f.write("subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n" % name)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", stem + ".key", "-out", stem + ".csr", "-subj", "/CN=%s" % name, cwd=d)
    openssl("x509", "-req", "-in", stem + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", stem + ".ext", "-out", stem + ".pem", cwd=d)
    return os.path.join(d, stem + ".pem"), os.path.join(d, stem + ".key")


def tls_server_context(certificate, highest=None):
    """A server context with certificate (cert, key paths), speaking TLS
    versions up to highest (an ssl.TLSVersion; None: what OpenSSL offers)."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(*certificate)
    if highest:
        context.maximum_version = highest
    return context


class TlsOrigin(Origin):
    """An HTTPS origin on a free loopback port whose certificate, signed by a
    test CA, names only `name`. `bad_name` also resolves to 127.0.0.1 but is
    not in the certificate. Routes work as for harness.Origin."""

    def __init__(self, names):
        self.dir = tempfile.mkdtemp(prefix="qv-tls-")
        self.name = names.add("tls")
        self.bad_name = names.add("tls-wrong")
        try:
            self.ca, _ = make_test_ca(self.dir)
            cert, key = make_server_cert(self.dir, self.name)
        except BaseException:  # pytest.fail included
            shutil.rmtree(self.dir, ignore_errors=True)
            raise
        super().__init__(tls_context=tls_server_context((cert, key)))

    def url(self, path="/", name=None):
        return "https://%s:%d%s" % (name or self.name, self.port, path)

    def client_context(self):
        """A client context that trusts only the test CA."""
        return ssl.create_default_context(cafile=self.ca)

    def close(self):
        super().close()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def tls_origin():
    """A running TlsOrigin: ca (PEM path), name, bad_name, port, url(),
    routes, requests, client_context()."""
    # Its own names, so a test needs no other fixture imported to use it.
    with LocalNames() as names:
        o = TlsOrigin(names)
        try:
            yield o
        finally:
            o.close()


# ---------------------------------------------------------------- chromium


# What keeps a headless Chromium from sending traffic of its own (updates,
# sign-in, time queries, hints, the new tab page's search site) through the
# proxy under test, whose lookups of those names would leave the machine.
# What no switch turns off is sent to a loopback port where nothing listens,
# straight rather than through the proxy.
CHROMIUM_DEAD_END = "127.0.0.1:9"
CHROMIUM_QUIET_FLAGS = (
    "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--disable-default-apps", "--disable-domain-reliability",
    "--disable-client-side-phishing-detection", "--metrics-recording-only", "--no-pings", "--disable-extensions",
    "--disable-breakpad",
    "--disable-features=OptimizationHints,OptimizationGuideModelDownloading,OptimizationHintsFetching,"
    "OptimizationTargetPrediction,NetworkTimeServiceQuerying,Translate,MediaRouter,DialMediaRouteProvider,"
    "AutofillServerCommunication,CertificateTransparencyComponentUpdater",
    "--gaia-url=http://%s/" % CHROMIUM_DEAD_END,
    "--component-updater=url-source=http://%s/" % CHROMIUM_DEAD_END,
)


def chromium_proxy(address):
    """The switch that sends the tests' own names and the web interface
    through the proxy at address ("host:port") and any other name to the
    dead end: what Chromium fetches for itself, by a feature no switch
    turns off, never reaches the proxy, whose lookup of the name would ask
    for one outside the tests' own. Loopback addresses go straight, as
    Chromium sends them whatever a proxy script says."""
    own = ["." + domain for domain in TEST_DOMAINS] + ["quorvanel.cfg"]
    script = ("function FindProxyForURL(url, host) {"
              " var own = %s;"
              " for (var i = 0; i < own.length; i++)"
              "  if (host == own[i] || host == own[i].substring(1) || dnsDomainIs(host, own[i]))"
              "   return 'PROXY %s';"
              " return 'PROXY %s'; }" % (json.dumps(own), address, CHROMIUM_DEAD_END))
    return "--proxy-pac-url=data:application/x-ns-proxy-autoconfig;base64," + \
        base64.b64encode(script.encode()).decode()


# The profile's preferences: a start page and a search engine without a
# site of their own, which the new tab page would otherwise load, and no
# check of the passwords a form sends against a leak service.
CHROMIUM_PREFERENCES = {
    "session": {"restore_on_startup": 4, "startup_urls": ["about:blank"]},
    "credentials_enable_service": False,
    "profile": {"password_manager_leak_detection": False},
    "default_search_provider_data": {"template_url_data": {
        "keyword": "none", "short_name": "none", "url": "http://%s/?q={searchTerms}" % CHROMIUM_DEAD_END}},
}


def chromium_profile(prefix):
    """A fresh profile directory holding CHROMIUM_PREFERENCES."""
    profile = tempfile.mkdtemp(prefix=prefix)
    os.makedirs(os.path.join(profile, "Default"))
    with open(os.path.join(profile, "Default", "Preferences"), "w") as f:
        json.dump(CHROMIUM_PREFERENCES, f)
    return profile


class Chromium:
    """Headless Chromium set up to send the tests' own names through a
    proxy (chromium_proxy), with a fresh profile."""

    FLAGS = ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic") + CHROMIUM_QUIET_FLAGS

    def __init__(self, path):
        self.path = path
        self.profile = chromium_profile("qv-chromium-")

    def command(self, proxy, *extra):
        """The argument list for a run through proxy ("host:port"); add e.g.
        "--dump-dom", url."""
        return [self.path] + list(self.FLAGS) + [
            "--user-data-dir=%s" % self.profile,
            chromium_proxy(proxy)] + list(extra)

    def dump_dom(self, proxy, url, timeout=60):
        """Loads url through proxy and returns the CompletedProcess (the DOM on stdout)."""
        return subprocess.run(self.command(proxy, "--dump-dom", url), capture_output=True,
                              text=True, timeout=timeout, stdin=subprocess.DEVNULL)

    def close(self):
        shutil.rmtree(self.profile, ignore_errors=True)


def chromium_path():
    for path in CHROMIUM_CANDIDATES:
        if os.access(path, os.X_OK):
            return path
    return None


@pytest.fixture
def chromium(names_resolver):
    """A Chromium: path, profile, command(proxy, *extra), dump_dom(proxy, url).
    The test's daemons resolve through names_resolver, and the test fails
    when one of them asked for a name outside the tests' own."""
    names_resolver_required(names_resolver)
    path = chromium_path()
    if path is None:
        pytest.skip("chromium is not installed")
    c = Chromium(path)
    try:
        yield c
    finally:
        c.close()


# ---------------------------------------------------------------- clamd

CLAMD = "/usr/sbin/clamd"
SIGTOOL = "/usr/bin/sigtool"
# The name clamd reports for the sample's signature.
CLAMD_SIGNATURE = "quorvanel-sample.bin.UNOFFICIAL"
CLAMD_START_BOUND = 120.0


class Clamd:
    """clamd with a one-signature database, TCP on loopback. read_timeout
    makes it drop idle sessions after that many seconds. It is needed, not
    optional: a missing package fails the test."""

    def __init__(self, sample, read_timeout=None):
        self.dir = make_private_dir("qv-clamd-")
        shutil.copy(sample, os.path.join(self.dir, "quorvanel-sample.bin"))
        signature = subprocess.run([SIGTOOL, "--md5", "quorvanel-sample.bin"], cwd=self.dir,
                                   capture_output=True, text=True, timeout=60, check=True).stdout
        self.db = os.path.join(self.dir, "db")
        os.mkdir(self.db)
        with open(os.path.join(self.db, "sample.hdb"), "w") as f:
            f.write(signature)
        self.port = free_port()
        self.log = os.path.join(self.dir, "clamd.log")
        self.conf = os.path.join(self.dir, "clamd.conf")
        lines = ["Foreground yes", "DatabaseDirectory %s" % self.db, "TCPSocket %d" % self.port,
                 "TCPAddr 127.0.0.1", "LogFile %s" % self.log, "PidFile %s" % os.path.join(self.dir, "pid"),
                 "StreamMaxLength 64M", "MaxScanSize 64M", "MaxFileSize 64M", "User root",
                 "SelfCheck 0"]
        if read_timeout:
            lines += ["ReadTimeout %d" % read_timeout, "CommandReadTimeout %d" % read_timeout]
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.proc = None

    def start(self):
        if not (os.path.exists(CLAMD) and os.path.exists(SIGTOOL)):
            pytest.fail("clamav-daemon and clamav must be installed (scripts/install-deps.sh)")
        out = open(self.log + ".out", "wb")
        self.proc = subprocess.Popen(confined([CLAMD, "--foreground", "-c", self.conf]), stdout=out,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        out.close()
        up = wait_for(lambda: self.proc.poll() is not None or port_accepts(self.port), CLAMD_START_BOUND, 0.2)
        assert up and self.proc.poll() is None, read_text(self.log) + read_text(self.log + ".out")
        return self

    def stop(self):
        stop_process(self.proc)
        self.proc = None

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def sample():
    """An infected-looking file: random bytes whose MD5 becomes the signature."""
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(os.urandom(6000))
    yield f.name
    os.unlink(f.name)


@pytest.fixture
def clamd(sample):
    """A Clamd whose signature is the sample's."""
    daemon = Clamd(sample).start()
    yield daemon
    daemon.close()
