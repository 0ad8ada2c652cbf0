"""A DNS server the tests control, and a daemon that uses it.

DnsServer answers UDP and TCP queries on port 53 of its own 127.x address
from a per-test table (an address, MX records, NXDOMAIN, SERVFAIL, raw
answer bytes, or a misbehaving exchange: truncated over UDP, then a TCP
exchange that stalls or is closed; or no answer at all)
and records every query, so a test can also show that no lookup was made.
NamedProxy starts the daemon in a mount namespace of its own where a
resolv.conf naming that server is bound over /etc/resolv.conf: the
machine's resolver is never touched (the hosts file still comes first, so
the names tests add there resolve as before).

Every other daemon and peer the tests start is confined the same way to the
test process's own server (worker_resolver), which refuses every name; a
test fails when a daemon under it asked that server for a name outside the
tests' own (names_resolver). Where the namespace or the port cannot be had,
the tests that need a server of their own, or a browser, skip with the
reason, and the others run with the machine's resolver, under a warning."""
import os
import random
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import warnings

import pytest

from harness import Proxy, confine_by_default, wait_for

NXDOMAIN = "NXDOMAIN"
SERVFAIL = "SERVFAIL"
TRUNCATED = "TRUNCATED"  # (TRUNCATED, address): cut over UDP, whole over TCP
STALLED = "STALLED"  # cut over UDP; over TCP the query is read and never answered
CLOSED = "CLOSED"  # cut over UDP; over TCP the connection is closed once the query is read
SILENT = "SILENT"  # never answered, over either transport
RCODES = {NXDOMAIN: 3, SERVFAIL: 2}
HOLD = object()  # a reply that holds the TCP connection open without an answer
# Seconds the daemons' resolver waits for one answer; a lookup gets one try.
RESOLVER_TIMEOUT = 2
# A lookup's deadline is the resolver file's timeout for its one try; the
# bound leaves room for a busy machine, far below what a stalled exchange
# without a deadline holds (minutes).
LOOKUP_BOUND = RESOLVER_TIMEOUT + 4
TYPE_A = 1
TYPE_MX = 15


def mx(*records):
    """An answer of MX records, each (preference, exchange name)."""
    return ("MX", tuple(records))


def name_encode(dotted):
    out = b""
    for label in dotted.split("."):
        if label:
            out += bytes([len(label)]) + label.encode("ascii")
    return out + b"\0"


def question_read(packet):
    """(name in lower case without the final dot, qtype, end offset) of the
    first question, or None for a packet that does not hold one."""
    labels, at = [], 12
    while at < len(packet):
        length = packet[at]
        at += 1
        if length == 0:
            if at + 4 > len(packet):
                return None
            qtype = struct.unpack("!H", packet[at:at + 2])[0]
            return ".".join(labels).lower(), qtype, at + 4
        if length & 0xC0 or at + length > len(packet):
            return None
        labels.append(packet[at:at + length].decode("ascii", "replace"))
        at += length
    return None


def answer_make(query, answer, transport="udp"):
    """The reply to one query: answer is a dotted address, mx(...),
    NXDOMAIN, SERVFAIL, (TRUNCATED, address), STALLED, CLOSED, SILENT, or
    bytes sent as they are after the query's id. An address answers only A
    queries and MX records only MX queries; other types get an empty answer.
    None sends nothing (over TCP the connection is closed); HOLD keeps a TCP
    connection open without answering."""
    if answer == SILENT or (answer == STALLED and transport == "tcp"):
        return HOLD if transport == "tcp" else None
    if answer == CLOSED and transport == "tcp":
        return None
    if answer in (STALLED, CLOSED):
        answer = (TRUNCATED, "127.0.0.1")
    truncated = isinstance(answer, tuple) and answer[0] == TRUNCATED
    exchanges = answer[1] if isinstance(answer, tuple) and answer[0] == "MX" else None
    if truncated:
        answer = answer[1]
    if isinstance(answer, bytes):
        return query[:2] + answer
    parsed = question_read(query)
    if parsed is None:
        return None
    name, qtype, end = parsed
    question = query[12:end]
    flags = 0x8180 | (struct.unpack("!H", query[2:4])[0] & 0x0100)
    records = b""
    count = 0
    if truncated and transport == "udp":
        flags |= 0x0200
    elif exchanges is not None:
        if qtype == TYPE_MX:
            for preference, exchange in exchanges:
                data = struct.pack("!H", preference) + name_encode(exchange)
                records += struct.pack("!HHHIH", 0xC00C, TYPE_MX, 1, 60, len(data)) + data
            count = len(exchanges)
    elif answer in RCODES:
        flags |= RCODES[answer]
    elif qtype == TYPE_A:
        records = struct.pack("!HHHIH", 0xC00C, TYPE_A, 1, 60, 4) + socket.inet_aton(answer)
        count = 1
    return query[:2] + struct.pack("!HHHHH", flags, 1, count, 0, 0) + question + records


# The names the tests use: the top-level names reserved for testing (RFC
# 2606, RFC 6761). Any other name would be looked up outside the machine.
TEST_DOMAINS = ("test", "invalid", "localhost", "example")


def outside_name(name):
    """True for a name that is none of the tests' own."""
    name = name.rstrip(".").lower()
    return not any(name == domain or name.endswith("." + domain) for domain in TEST_DOMAINS)


class DnsServer:
    """answers[name] gives the answer for a name; names under `zone` that
    are not in the table are NXDOMAIN, every other name is `default`."""

    def __init__(self, zone="bl.test", default="127.0.0.1"):
        self.zone = zone
        self.default = default
        self.answers = {}
        self.queries = []  # (name, qtype, "udp" or "tcp"), in arrival order
        self.held = []  # TCP connections held without an answer, while they last
        self.lock = threading.Lock()
        self.udp = self.tcp = None
        for _ in range(20):
            self.address = "127.53.%d.%d" % (random.randint(0, 255), random.randint(1, 254))
            try:
                self._bind()
                break
            except PermissionError as e:
                self.close()
                pytest.skip("cannot bind a DNS server on port 53: %s" % e)
            except OSError:
                self.close()
        else:
            pytest.skip("no free 127.x address for a DNS server on port 53")
        self.running = True
        for target in (self._serve_udp, self._serve_tcp):
            threading.Thread(target=target, daemon=True).start()

    def _bind(self):
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((self.address, 53))
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind((self.address, 53))
        self.tcp.listen(16)

    def answer_for(self, name):
        if name in self.answers:
            return self.answers[name]
        # Names the resolver made by appending a search domain are no
        # block-list answer either.
        if name == self.zone or name.endswith("." + self.zone) or ("." + self.zone + ".") in name:
            return NXDOMAIN
        return self.default

    def reply(self, query, transport):
        parsed = question_read(query)
        if parsed is None:
            return None
        with self.lock:
            self.queries.append((parsed[0], parsed[1], transport))
        return answer_make(query, self.answer_for(parsed[0]), transport)

    def zone_queries(self):
        """Names asked under the zone (each A query once per lookup)."""
        with self.lock:
            return [name for name, qtype, _ in self.queries
                    if qtype == TYPE_A and (name == self.zone or name.endswith("." + self.zone))]

    def query_count(self):
        with self.lock:
            return len(self.queries)

    def outside_names(self, since=0):
        """The names asked (from the since-th query on) that are none of the
        tests' own, each once."""
        with self.lock:
            return sorted({name for name, _, _ in self.queries[since:] if outside_name(name)})

    def assert_no_outside_names(self, since=0):
        outside = self.outside_names(since)
        assert not outside, "a daemon under test looked up names outside the tests' own: %s" % outside

    @staticmethod
    def launcher(resolv):
        """The words that run a command in a mount namespace of its own where
        the resolver file resolv stands for /etc/resolv.conf."""
        return ["unshare", "--mount", "sh", "-c", WRAPPER, resolv]

    def confine(self, proxy, timeout=RESOLVER_TIMEOUT):
        """Makes the proxy (not started yet) resolve through this server only,
        in a mount namespace of its own; skips the test where there is none."""
        proxy.resolv = resolv_conf(proxy.dir, self, timeout)
        namespace_check(proxy.resolv)
        proxy.launcher = self.launcher(proxy.resolv)
        proxy.resolver = self

    def mx_queries(self):
        """Names asked for MX records, in arrival order."""
        with self.lock:
            return [name for name, qtype, _ in self.queries if qtype == TYPE_MX]

    def held_count(self):
        """TCP exchanges held open without an answer at this moment."""
        with self.lock:
            return len(self.held)

    def release(self):
        """Closes the held TCP connections: their lookups see a broken exchange."""
        with self.lock:
            held, self.held = self.held, []
        for conn in held:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _serve_udp(self):
        while self.running:
            try:
                query, peer = self.udp.recvfrom(4096)
            except OSError:
                return
            reply = self.reply(query, "udp")
            if isinstance(reply, bytes):
                self.udp.sendto(reply, peer)

    def _serve_tcp(self):
        while self.running:
            try:
                conn, _ = self.tcp.accept()
            except OSError:
                return
            threading.Thread(target=self._serve_tcp_client, args=(conn,), daemon=True).start()

    def _serve_tcp_client(self, conn):
        with conn:
            conn.settimeout(5)
            try:
                while True:
                    head = conn.recv(2, socket.MSG_WAITALL)
                    if len(head) < 2:
                        return
                    query = conn.recv(struct.unpack("!H", head)[0], socket.MSG_WAITALL)
                    reply = self.reply(query, "tcp")
                    if reply is HOLD:
                        self._hold(conn)
                        return
                    if reply is None:
                        return
                    conn.sendall(struct.pack("!H", len(reply)) + reply)
            except OSError:
                return

    def _hold(self, conn):
        """Keeps the connection open, unanswered, until the resolver closes
        its end, release() is called or the server stops."""
        with self.lock:
            self.held.append(conn)
        conn.settimeout(None)
        try:
            while self.running and conn.recv(4096):
                pass
        except OSError:
            pass
        with self.lock:
            if conn in self.held:
                self.held.remove(conn)

    def close(self):
        self.running = False
        self.release()
        for s in (self.udp, self.tcp):
            if s is not None:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()


def while_lookups_stall(dns, requests, action, bound=15.0):
    """Runs each of requests (callables, each a request whose lookup the
    server stalls over TCP) on a thread of its own, waits until every one's
    exchange is held, runs action() and returns its result with whether every
    exchange was still held when it ended; then breaks the held exchanges
    and waits for the requests. results[i] is what requests[i] returned."""
    results = [None] * len(requests)

    def run(i):
        results[i] = requests[i]()
    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(requests))]
    for thread in threads:
        thread.start()
    try:
        assert wait_for(lambda: dns.held_count() == len(requests), bound), dns.queries
        outcome = action()
        still_held = dns.held_count() == len(requests)
    finally:
        dns.release()
        for thread in threads:
            thread.join(bound)
    return outcome, still_held, results


def resolv_conf(workdir, dns, timeout=RESOLVER_TIMEOUT):
    """A resolver file naming only dns. Its search domain is there to be
    tried after a failed lookup of a relative name: a lookup that must not
    fall back to it has to ask for the absolute name."""
    path = os.path.join(workdir, "resolv.conf")
    with open(path, "w") as f:
        f.write("nameserver %s\nsearch invalid\noptions timeout:%d attempts:1\n" % (dns.address, timeout))
    return path


# Binds the resolver file over the machine's in a private mount namespace,
# then becomes the command.
WRAPPER = 'mount --bind "$0" /etc/resolv.conf && exec "$@"'


_namespace = {}


def namespace_missing(resolv):
    """Why a resolver file cannot be bound over the machine's in a private
    mount namespace here, or None; tried once a test process."""
    if "reason" not in _namespace:
        r = subprocess.run(DnsServer.launcher(resolv) + ["true"], capture_output=True, text=True, timeout=30)
        _namespace["reason"] = None if r.returncode == 0 else (r.stderr.strip() or "status %d" % r.returncode)
    return _namespace["reason"]


def namespace_check(resolv):
    reason = namespace_missing(resolv)
    if reason:
        pytest.skip("no private mount namespace for the resolver file: %s" % reason)


class NamedProxy(Proxy):
    """A Proxy whose resolver is the given DnsServer."""

    def __init__(self, workdir, config_xml, dns, extra_args=(), env=None, resolver_timeout=RESOLVER_TIMEOUT):
        super().__init__(workdir, config_xml, extra_args, env=env)
        dns.confine(self, resolver_timeout)


@pytest.fixture(scope="session")
def worker_resolver():
    """The DnsServer that every daemon and peer of this test process resolves
    through, unless its test confines it to a server of its own: it refuses
    every name (NXDOMAIN) and records it. None, with a warning, where there
    is no port 53 for it or no private mount namespace."""
    server, workdir, reason = None, tempfile.mkdtemp(prefix="qv-resolver-"), None
    try:
        server = DnsServer(default=NXDOMAIN)
        resolv = resolv_conf(workdir, server)
        reason = namespace_missing(resolv)
    except pytest.skip.Exception as e:  # no port 53
        reason = str(e)
    if reason:
        warnings.warn("the daemons of the tests resolve through the machine's resolver: %s" % reason)
    else:
        confine_by_default(server.launcher(resolv), server)
    yield None if reason else server
    confine_by_default([], None)
    if server is not None:
        server.close()
    shutil.rmtree(workdir, ignore_errors=True)


@pytest.fixture(autouse=True)
def names_resolver(worker_resolver):
    """The test process's DnsServer (None where it has none). The test fails
    when a daemon or peer under it asked that server for a name outside the
    tests' own."""
    if worker_resolver is None:
        yield None
        return
    mark = worker_resolver.query_count()
    yield worker_resolver
    worker_resolver.assert_no_outside_names(since=mark)


def names_resolver_required(names_resolver):
    """Skips a test whose daemons must resolve through a DNS server of the
    tests (the browser tests) where the test process has none."""
    if names_resolver is None:
        pytest.skip("no DNS server of the tests for the daemons to resolve through (see the warning)")


@pytest.fixture
def dns_server():
    server = DnsServer()
    yield server
    server.close()


@pytest.fixture
def named_proxy(workdir, dns_server):
    """Makes daemons that resolve through dns_server; stops them afterwards."""
    made = []

    def make(config_xml, resolver_timeout=RESOLVER_TIMEOUT):
        p = NamedProxy(workdir, config_xml, dns_server, resolver_timeout=resolver_timeout)
        made.append(p)
        return p

    yield make
    for p in made:
        p.stop()
        p.assert_sane()
