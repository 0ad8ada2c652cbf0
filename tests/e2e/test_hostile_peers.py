"""Clients and servers that do not play along: a request header that never
ends, a server slower than the read timeout on a pooled connection, servers
that are silent, refuse, do not resolve or answer garbage, and a request
with two Host lines. Every failure of the proxy's own fetch reaches the
client as a server error, never as a success, and nothing reaches a server
that the client did not finish asking for or asked for once."""
import gzip
import random
import socket
import threading

import pytest

from clients import BOUND, Client, connect_request, has_head, parse_head, read_until
from configs import forward_section, general_rule, minimal_config
from harness import wait_for
from test_request_road import records

TIMEOUT = 2  # the proxy's read timeout in these tests, seconds


class RawOrigin:
    """A scripted server on a loopback port. Each connection runs
    `script(conn, origin)`; the request lines (the first line of each header
    block) and the connections are counted."""

    def __init__(self, script):
        self.script = script
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.requests = []
        self.connections = 0
        self.done = threading.Event()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while not self.done.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
            threading.Thread(target=self.run, args=(conn,), daemon=True).start()

    def run(self, conn):
        try:
            self.script(conn, self)
        except OSError:
            pass
        finally:
            conn.close()

    def read_request(self, conn):
        """One request header block (its first line recorded), or None when
        the proxy closed first."""
        data = read_until(conn, b"", has_head)
        if not has_head(data):
            return None
        line = data.split(b"\r\n", 1)[0].decode("latin-1")
        with self.lock:
            self.requests.append(line)
        return line

    def seen(self):
        with self.lock:
            return list(self.requests)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def close(self):
        self.done.set()
        self.listener.close()


def hold(conn):
    """Keeps a connection open, saying nothing, until the proxy closes it."""
    conn.settimeout(BOUND * 2)
    try:
        while conn.recv(65536):
            pass
    except (OSError, socket.timeout):
        pass


@pytest.fixture
def raw_origin():
    made = []

    def make(script):
        made.append(RawOrigin(script))
        return made[-1]
    yield make
    for origin in made:
        origin.close()


@pytest.fixture
def proxy(proxy_factory):
    p = proxy_factory(minimal_config(general_rule(timeout=TIMEOUT))).start().wait_listening()
    yield p
    p.assert_sane()


def ask(proxy, text):
    """Sends one request on its own connection: its status as a number and
    the headers of the answer."""
    with Client(proxy.port) as client:
        client.send(text.encode() if isinstance(text, str) else text)
        status, headers = client.head()
    return int(status.split()[1]), headers


def get_text(url, method="GET"):
    host = url.split("/")[2]
    return "%s %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (method, url, host)


# --- a request header that never ends ------------------------------------

@pytest.mark.parametrize("cut", [
    'If-Match: "v1',  # inside a line
    "",               # after whole lines, before the empty one
])
def test_request_header_cut_by_the_timeout_gets_408_and_reaches_nobody(proxy, raw_origin, cut):
    origin = raw_origin(lambda conn, o: (o.read_request(conn), conn.sendall(
        b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")))
    with Client(proxy.port) as client:
        client.send(("DELETE %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s"
                     % (origin.url("/doc"), origin.port, cut)).encode())
        status, headers, _ = client.answer()
        assert status.startswith("HTTP/1.1 408 "), status
        assert client.closed_by_proxy(BOUND)
    assert origin.seen() == [] and origin.connections == 0
    assert wait_for(lambda: "TCP_DENIED/408 " in open(proxy.access_log, errors="replace").read(), BOUND)


# --- requests sent once ---------------------------------------------------

def keepalive_then_silent(conn, origin):
    """Answers /warm on a kept-alive connection; to anything else it says
    nothing at all."""
    while True:
        line = origin.read_request(conn)
        if line is None:
            return
        if " /warm " not in line:
            hold(conn)
            return
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok")


def warm_then(proxy, origin, url, method):
    """A GET of /warm and then `method` of url on one client connection, so
    that the server connection of the first is back in the pool when the
    second is read; the second's status and headers."""
    host = "127.0.0.1:%d" % origin.port
    with Client(proxy.port) as client:
        client.send(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (origin.url("/warm"), host)).encode())
        status, _, _ = client.answer()
        assert status.startswith("HTTP/1.1 200 "), status
        client.send(get_text(url, method).encode())
        status, headers = client.head()
    return int(status.split()[1]), headers


@pytest.mark.parametrize("method", ["POST", "PATCH", "DELETE", "GET"])
def test_slow_pooled_server_gets_the_request_once_and_the_client_504(proxy, raw_origin, method):
    origin = raw_origin(keepalive_then_silent)
    # No body: the request may take the pooled connection the GET left.
    status, headers = warm_then(proxy, origin, origin.url("/act"), method)
    assert status == 504, (status, headers)
    assert headers.get("x-template") == "noconnect"
    assert origin.seen() == ["GET /warm HTTP/1.1", "%s /act HTTP/1.1" % method]
    assert origin.connections == 1


def keepalive_then_close(conn, origin):
    """Answers one request with keep-alive and then closes the connection,
    which the proxy learns of only when it uses it again."""
    if origin.read_request(conn):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok")


@pytest.mark.parametrize("method, status, sent", [
    ("GET", 200, 2),   # safe: the pooled connection was dead, the request goes out again
    ("POST", 502, 1),  # not safe: the first sending may have been carried out
])
def test_dead_pooled_connection_resends_only_safe_requests(proxy, raw_origin, method, status, sent):
    origin = raw_origin(keepalive_then_close)
    answered, headers = warm_then(proxy, origin, origin.url("/again"), method)
    assert answered == status, headers
    again = [line for line in origin.seen() if "/again" in line]
    # A request to a connection already closed never reaches the script.
    assert len(again) == sent - 1, origin.seen()
    assert origin.connections == sent


# --- failures answered as failures ---------------------------------------

GARBAGE_ANSWERS = [
    b"HTTP/1.1 200 OK\r\nContent-Length: nope\r\n\r\n",
    b"HTTP/1.1 0 Zero\r\nContent-Length: 2\r\n\r\nok",
    b"HTTP/1.1 200 OK\r\nX-Bad: a\x00b\r\n\r\n",
]


def answering(answer):
    """Reads a request and sends `answer`, or (None) stays silent."""
    def script(conn, origin):
        origin.read_request(conn)
        if answer is None:
            hold(conn)
        else:
            conn.sendall(answer)
    return script


def closing(conn, origin):
    origin.read_request(conn)


@pytest.mark.parametrize("script, status", [
    (answering(None), 504),
    (closing, 502),
] + [(answering(a), 502) for a in GARBAGE_ANSWERS], ids=["silent", "closed", "bad-length", "status-zero", "nul"])
def test_server_failures_get_server_error_statuses(proxy, raw_origin, script, status):
    origin = raw_origin(script)
    answered, headers = ask(proxy, get_text(origin.url("/fail")))
    assert answered == status, headers
    assert headers.get("x-template") in ("noconnect", "badresponse"), headers


# Answers that are no HTTP: a status code that is not three digits from 100
# to 599, an interim answer whose body runs into the final one or that no
# final one follows, a protocol switch the server was never asked for (a
# client's Upgrade goes no further than the proxy). Beside each, its
# readable neighbour.
CONTINUE_WITH_LENGTH = b"HTTP/1.1 100 Continue\r\nContent-Length: 5\r\n\r\n"
OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"
SWITCH = b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"


def asking(kind, url):
    """A GET, a POST with a small body, or a GET asking for a WebSocket."""
    host = url.split("/")[2]
    if kind == "GET":
        return get_text(url)
    if kind == "POST":
        return "POST %s HTTP/1.1\r\nHost: %s\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc" % (url, host)
    return ("GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" % (url, host))


@pytest.mark.parametrize("kind, answer, status, page", [
    ("GET", b"HTTP/1.1 1000 Unknown\r\nContent-Length: 2\r\n\r\nok", 502, "badresponse"),
    ("GET", b"HTTP/1.1 10 Ten\r\nContent-Length: 2\r\n\r\nok", 502, "badresponse"),
    ("GET", b"HTTP/1.1 600 Past\r\nContent-Length: 2\r\n\r\nok", 502, "badresponse"),
    ("GET", b"HTTP/1.1 599 Last\r\nContent-Length: 2\r\n\r\nok", 599, None),
    ("POST", CONTINUE_WITH_LENGTH + b"hello" + OK, 502, "badresponse"),
    ("POST", CONTINUE_WITH_LENGTH + b"hello\r\n" + OK, 502, "badresponse"),
    ("POST", b"HTTP/1.1 100 Continue\r\n\r\n", 502, "noconnect"),
    ("POST", CONTINUE_WITH_LENGTH + OK, 200, None),
    ("POST", SWITCH, 502, "badresponse"),
    ("UPGRADE", SWITCH, 502, "badresponse"),
], ids=["1000", "10", "600", "599", "interim-body", "interim-body-line", "interim-then-close",
        "interim-then-200", "switch-unasked", "switch-asked"])
def test_answers_that_are_not_http_get_502(proxy, raw_origin, kind, answer, status, page):
    origin = raw_origin(answering(answer))
    answered, headers = ask(proxy, asking(kind, origin.url("/odd")))
    assert (answered, headers.get("x-template")) == (status, page), headers


def test_unresolvable_and_refused_servers_get_503(proxy):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        refused = probe.getsockname()[1]
    for url, page in [("http://qv-fail.invalid/", "nodns"), ("http://127.0.0.1:%d/" % refused, "noconnect")]:
        status, headers = ask(proxy, get_text(url))
        assert (status, headers.get("x-template")) == (503, page), url


def test_upstream_proxy_failures_get_server_error_statuses(proxy_factory, raw_origin):
    for script, status in [(answering(None), 504), (answering(GARBAGE_ANSWERS[0]), 502)]:
        upstream = raw_origin(script)
        config = general_rule(timeout=TIMEOUT) + forward_section(upstream.port, "http")
        p = proxy_factory(minimal_config(config)).start().wait_listening()
        try:
            answered, headers = ask(p, get_text("http://upstream-target.test/x"))
            assert answered == status, headers
            assert [line.replace(":80/", "/") for line in upstream.seen()] == \
                ["GET http://upstream-target.test/x HTTP/1.1"]
            p.assert_sane()
        finally:
            p.stop()


def connect_status(proxy, target):
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=BOUND) as client:
        client.sendall(connect_request(target))
        head = read_until(client, b"", has_head)
    status, headers = parse_head(head.partition(b"\r\n\r\n")[0])
    return int(status.split()[1]), headers


def test_connect_failures_get_server_error_statuses(proxy_factory, raw_origin):
    p = proxy_factory(minimal_config(general_rule(timeout=TIMEOUT))).start().wait_listening()
    try:
        status, headers = connect_status(p, "qv-tunnel.invalid:443")
        assert (status, headers.get("x-template")) == (503, "nodns")
        p.assert_sane()
    finally:
        p.stop()
    # Through an upstream proxy that stays silent, or refuses the tunnel.
    for script, status in [(answering(None), 504),
                           (answering(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"), 502)]:
        upstream = raw_origin(script)
        config = general_rule(timeout=TIMEOUT) + forward_section(upstream.port, "http")
        p = proxy_factory(minimal_config(config)).start().wait_listening()
        try:
            answered, headers = connect_status(p, "tunnel-target.test:443")
            assert answered == status, headers
            assert upstream.seen() == ["CONNECT tunnel-target.test:443 HTTP/1.1"]
            p.assert_sane()
        finally:
            p.stop()


# --- a buffered body the server cuts ---------------------------------------

# A gzip page of 300,000 bytes (stored blocks) that a client without
# Accept-Encoding gets decoded, so the proxy holds it whole first.
CODED_PAGE = gzip.compress(random.Random(47).randbytes(300000 - 48), 0)


def coded_page_sending(sent):
    """Answers with the whole coded page announced, of which `sent` bytes go
    out before the connection closes."""
    def script(conn, origin):
        origin.read_request(conn)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\n"
                     b"Content-Length: %d\r\n\r\n" % len(CODED_PAGE) + CODED_PAGE[:sent])
    return script


@pytest.mark.parametrize("sent", [len(CODED_PAGE) // 2, len(CODED_PAGE) - 1, len(CODED_PAGE)],
                         ids=["half", "one-byte-short", "whole"])
def test_a_buffered_body_the_server_cuts_is_recorded_as_a_failure(proxy, raw_origin, sent):
    """A body held to be decoded that does not arrive whole gets the client
    no answer (the connection closes), and its record says so: no 2xx, and
    the bytes the client got. One that arrives whole is answered decoded and
    recorded as delivered."""
    origin = raw_origin(coded_page_sending(sent))
    path = "/coded-%d" % sent
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=BOUND) as client:
        client.sendall(get_text(origin.url(path)).encode())
        answer = read_until(client, b"", lambda data: False)
    native, _ = records(proxy, path)
    if sent < len(CODED_PAGE):
        assert answer == b"", answer[:200]
        assert " TCP_CONNECTION_FAILED/502 0 GET " in native[0], native
    else:
        head, _, body = answer.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 ") and body == gzip.decompress(CODED_PAGE), head
        assert " TCP_MISS/200 %d GET " % len(CODED_PAGE) in native[0], native


# --- two Host lines --------------------------------------------------------

def test_two_host_lines_are_refused_with_400(proxy, raw_origin):
    origin = raw_origin(answering(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"))
    with Client(proxy.port) as client:
        client.send(("GET /page HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nHost: elsewhere.test\r\n\r\n"
                     % origin.port).encode())
        status, headers, _ = client.answer()
        assert status.startswith("HTTP/1.1 400 "), status
        assert headers.get("x-template") == "badrequest"
        assert client.closed_by_proxy(BOUND)
    assert origin.connections == 0
