"""Request bodies through the "https" URL command to a real TLS server
(Python's ssl module on OpenSSL 3): one speaking TLS 1.3, whose session
tickets wait on the connection, unread and without application data,
before its answer, and the same server capped at TLS 1.2, which sends
nothing after its handshake; straight, and inside a CONNECT tunnel through
a squid parent (a forward rule of peer type "connect"). The daemon's upload
buffer is the sample configuration's 1 MB, so the small bodies are held
whole and the large ones relayed. Every body is sent without Expect, as a
client whose wait for a 100 would hide the fault, unless its row names it;
each must reach the origin byte for byte (the origin answers with the
length and SHA-256 it read) and its answer the client within a bound.
Over TLS 1.3 too: a body goes on past a 100 Continue the origin sends
unasked, and an origin's refusal at once, of a body it never reads,
reaches a client that is still sending.

One squid, one set of origins and two daemons serve every case; the rows
of a table run side by side."""
import collections
import concurrent.futures
import hashlib
import os
import select
import shutil
import ssl
import tempfile
import threading
import time
import uuid

import pytest

import configs
from clients import Client, chunked_body, send_quietly
from configs import forward_section, minimal_config
from harness import BodySink, Origin, Proxy, sink_answer
from peers import LocalNames, SquidUpstream, make_server_cert, make_test_ca, tls_server_context
from test_upstream_uploads import InterimHandler, RefusingHandler

pytestmark = pytest.mark.xdist_group("tls-uploads")

KB, MB = 1024, 1024 * 1024
ANSWER_WITHIN = 10.0   # from the request's first byte to the whole answer
REFUSED_WITHIN = 3.0   # an origin's refusal at once, at a client still sending
EXPECT_WAIT = 1.0      # as curl: the body goes after a second without a 100
DAEMON_TIMEOUT = 5     # the rule's timeouts: a stalled body ends within the bound
SIDE_BY_SIDE = 8
WAYS = ("straight", "tunnel")
# TLS 1.3 is what OpenSSL offers unless capped.
VERSIONS = {"TLS 1.3": None, "TLS 1.2": ssl.TLSVersion.TLSv1_2}


class Http10BodySink(BodySink):
    """The same sink as Python's server speaks by default: HTTP/1.0, which
    never sends a 100, whatever the request's Expect line asks."""
    protocol_version = "HTTP/1.0"


class RefusingWithPage(RefusingHandler):
    PAGE = b"<html><body>Too large for this server</body></html>"


class Row:
    def __init__(self, size, tries=1, chunked=False, expect=False):
        self.size, self.tries, self.chunked, self.expect = size, tries, chunked, expect

    def __repr__(self):
        size = "%d MB" % (self.size // MB) if self.size >= MB else "%d KB" % (self.size // KB)
        return size + (" chunked" if self.chunked else "") + (" with Expect" if self.expect else "")


BODIES = [Row(1 * KB, tries=3), Row(300 * KB, tries=3), Row(2 * MB), Row(8 * MB), Row(300 * KB, chunked=True),
          Row(2 * MB, expect=True)]


def tls_server(certificate, handler, highest=None):
    return Origin(tls_context=tls_server_context(certificate, highest), handler=handler)


class Servers:
    """The TLS origins under one certificate, squid, and a daemon for each
    way: straight to the origin, and through squid with CONNECT; both
    trust the test CA through the system store's variable."""

    def __init__(self):
        self.names = LocalNames()
        self.dir = tempfile.mkdtemp(prefix="qv-e2e-tls-uploads-")
        self.origins, self.proxies, self.squid = [], {}, None
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def _start(self):
        self.name = self.names.add("tls-upload")  # before squid starts, which reads /etc/hosts once
        ca, _ = make_test_ca(self.dir)
        certificate = make_server_cert(self.dir, self.name)
        self.sinks = {}
        for version, cap in VERSIONS.items():
            for handler in (BodySink, Http10BodySink):
                self.sinks[version, handler] = self._origin(tls_server(certificate, handler, cap))
        self.interim = self._origin(tls_server(certificate, InterimHandler))
        self.interim.server.interim = b"HTTP/1.1 100 Continue\r\n\r\n"
        self.refusing = self._origin(tls_server(certificate, RefusingWithPage))
        self.squid = SquidUpstream().start()
        rule = configs.general_rule(maxubuffer="1M", timeout=DAEMON_TIMEOUT, ctimeout=DAEMON_TIMEOUT,
                                    keeptimeout=DAEMON_TIMEOUT)
        tunnel = forward_section(self.squid.port, "connect", self.squid.USER, self.squid.password)
        for way, upstream in (("straight", ""), ("tunnel", tunnel)):
            home = os.path.join(self.dir, way)
            os.makedirs(os.path.join(home, "modules"))
            self.proxies[way] = Proxy(home, minimal_config(rule + upstream), env={"SSL_CERT_FILE": ca}).start()
        for proxy in self.proxies.values():
            proxy.wait_listening()

    def _origin(self, origin):
        self.origins.append(origin)
        return origin

    def url(self, origin, what):
        return "http://xx--https.%s:%d/%s-%s" % (self.name, origin.port, what, uuid.uuid4().hex)

    def logs(self):
        return "".join("\n--- %s daemon:\n%s" % (way, proxy.read_log()[-3000:]) for way, proxy in self.proxies.items())

    def close(self):
        for proxy in self.proxies.values():
            proxy.stop()
        try:
            for proxy in self.proxies.values():
                proxy.assert_sane()
        finally:
            for origin in self.origins:
                origin.close()
            if self.squid:
                self.squid.stop()
            self.names.close()
            shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="module")
def servers():
    s = Servers()
    yield s
    s.close()


Sent = collections.namedtuple("Sent", "status page took still_sending error")


def upload(port, url, body, chunked=False, expect=False, bound=ANSWER_WITHIN):
    """A POST of body through the daemon at port, the body sent from a
    thread of its own while the client reads, as a browser does; with
    Expect, the body goes after the 100 or after EXPECT_WAIT without one.
    What came of it: the final answer's status line and page, the seconds
    from the request's first byte to the whole answer, whether the body was
    still being sent then, and the error that ended the exchange instead."""
    framing = "Transfer-Encoding: chunked" if chunked else "Content-Length: %d" % len(body)
    head = ("POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n%s\r\n%s\r\n"
            % (url, framing, "Expect: 100-continue\r\n" if expect else "")).encode()
    started = time.monotonic()
    try:
        with Client(port, timeout=bound) as client:
            client.send(head)
            if expect and select.select([client.sock], [], [], EXPECT_WAIT)[0]:
                status, _, page = client.answer()
                if not status.split()[1].startswith("1"):
                    return Sent(status, page, time.monotonic() - started, True, None)
            sender = threading.Thread(target=send_quietly, args=(client.sock, chunked_body(body) if chunked else body),
                                      daemon=True)
            sender.start()
            status, _, page = client.answer()
            while status.split()[1].startswith("1"):
                status, _, page = client.answer()
            return Sent(status, page, time.monotonic() - started, sender.is_alive(), None)
    except (AssertionError, OSError, IndexError) as e:
        return Sent(None, b"", time.monotonic() - started, None, "%s: %s" % (type(e).__name__, e))


def delivery_fault(sent, wanted_page, bound=ANSWER_WITHIN):
    """What is wrong with an upload that should have been answered with
    200 and wanted_page, or None."""
    if sent.error:
        return sent.error
    if sent.status.split()[1] != "200" or sent.page != wanted_page:
        return "%s %r" % (sent.status, sent.page[:200])
    if sent.took > bound:
        return "answered after %.2f s" % sent.took
    return None


def run_side_by_side(servers, cases, run):
    """run(case) for every case, SIDE_BY_SIDE at a time; fails with each
    case whose run gave a fault, and prints every case's seconds."""
    with concurrent.futures.ThreadPoolExecutor(SIDE_BY_SIDE) as pool:
        outcomes = list(pool.map(run, cases))
    for case, (took, fault) in zip(cases, outcomes):
        print("%-50s %6.2f s  %s" % (case, took, fault or "ok"))
    failed = ["%s: %s (%.2f s)" % (case, fault, took) for case, (took, fault) in zip(cases, outcomes) if fault]
    if failed:
        pytest.fail("\n".join(failed) + servers.logs(), pytrace=False)


def test_bodies_reach_tls_origins_byte_for_byte(servers):
    cases = [(way, version, row, attempt) for way in WAYS for version in VERSIONS for row in BODIES
             for attempt in range(row.tries)]

    def run(case):
        way, version, row, _ = case
        # An Expect line goes to an HTTP/1.0 server, which never answers it with a 100.
        origin = servers.sinks[version, Http10BodySink if row.expect else BodySink]
        body = os.urandom(row.size)
        sent = upload(servers.proxies[way].port, servers.url(origin, "sink"), body, row.chunked, row.expect)
        return sent.took, delivery_fault(sent, sink_answer(len(body), hashlib.sha256(body)))

    run_side_by_side(servers, cases, run)


def test_body_goes_on_past_an_unasked_100_over_tls13(servers):
    cases = [(way, size) for way in WAYS for size in (300 * KB, 2 * MB)]

    def run(case):
        way, size = case
        body = os.urandom(size)
        url = servers.url(servers.interim, "interim")
        sent = upload(servers.proxies[way].port, url, body)
        fault = delivery_fault(sent, b"hello from origin")
        path = url.split(str(servers.interim.port), 1)[1]
        got = [r[3] for r in servers.interim.requests if r[1] == path]
        if not fault and got != [body]:
            fault = "origin got %s bytes" % [len(g) for g in got]
        return sent.took, fault

    run_side_by_side(servers, cases, run)


REFUSED_SIZE = 5 * MB


def test_refusal_at_once_over_tls13_reaches_a_client_still_sending(servers):
    """The origin answers 413 without reading a byte of the body, and
    closes only seconds later: its page reaches the client while the body
    is still going."""
    def run(way):
        sent = upload(servers.proxies[way].port, servers.url(servers.refusing, "refuse"), os.urandom(REFUSED_SIZE),
                      bound=REFUSED_WITHIN)
        if sent.error:
            return sent.took, sent.error
        if sent.status.split()[1] != "413" or sent.page != RefusingWithPage.PAGE:
            return sent.took, "%s %r" % (sent.status, sent.page[:200])
        if sent.took > REFUSED_WITHIN or not sent.still_sending:
            return sent.took, "refusal after %.2f s, body %s" % (
                sent.took, "still going" if sent.still_sending else "sent whole")
        return sent.took, None

    run_side_by_side(servers, list(WAYS), run)
