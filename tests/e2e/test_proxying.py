"""HTTP proxied end to end through the running daemon, driven by curl and a
socket client: large bodies byte for byte, request bodies, answers without a
body, reuse of origin connections, decoding for a client that cannot, and
requests sent on through squid, SOCKS servers and TLS, with the error pages
for names and ports that cannot be reached, and a real browser loading a page."""
import gzip
import os
import socket
import subprocess
import tempfile
import threading
import time

import pytest

import configs
from clients import Client, send_quietly
from configs import forward_section, minimal_config
from harness import lines_of, wait_for
from peers import chromium, dante_socks, local_names, squid_upstream, tls_origin  # noqa: F401
from test_request_road import RESEND_HELD

BOUND = 30
BIG = 10 * 1024 * 1024
BUFFERS = ("-b", "262144:262144")


def general_rule(cportrange="443", maxdbuffer="16M", compressin=0, compressout=0):
    """Everyone's rule with time for large bodies and text marked for coding."""
    return configs.general_rule(pooltimeout=30, timeout=30, keeptimeout=30, maxdbuffer=maxdbuffer, maxubuffer="1M",
                                cportrange=cportrange, encodemime="^text/.*", compressout=compressout,
                                compressin=compressin)


def start(proxy_factory, *sections):
    return proxy_factory(minimal_config("".join(sections) or general_rule()),
                         extra_args=BUFFERS).start().wait_listening()


class Answer:
    def __init__(self, code, head, body):
        self.code, self.head, self.body = code, head, body

    def header(self, name):
        for line in self.head.split("\r\n")[1:]:
            key, _, value = line.partition(":")
            if key.strip().lower() == name.lower():
                return value.strip()
        return None


def curl(proxy, url, *args):
    """Fetches url through the proxy; the last header block and the body."""
    with tempfile.TemporaryDirectory() as d:
        head_path, body_path = os.path.join(d, "head"), os.path.join(d, "body")
        r = subprocess.run(["curl", "-s", "-S", "--max-time", str(BOUND), "-x", "127.0.0.1:%d" % proxy.port,
                            "-D", head_path, "-o", body_path, "-w", "%{http_code}"] + list(args) + [url],
                           capture_output=True, text=True, timeout=BOUND + 5)
        head = open(head_path, "rb").read().decode("latin-1") if os.path.exists(head_path) else ""
        body = open(body_path, "rb").read() if os.path.exists(body_path) else b""
    blocks = [b for b in head.split("\r\n\r\n") if b.strip()]
    return Answer(int(r.stdout or 0), blocks[-1] if blocks else "", body)


def count_connections(origin):
    """Records the port of every connection the origin accepts."""
    ports = []
    accept = origin.server.get_request

    def get_request():
        sock, address = accept()
        ports.append(address[1])
        return sock, address
    origin.server.get_request = get_request
    return ports


def chunked_route(payload, piece=65536):
    def route(handler, _body):
        handler.send_response(200)
        handler.send_header("Content-Type", "application/octet-stream")
        handler.send_header("Transfer-Encoding", "chunked")
        handler.end_headers()
        for i in range(0, len(payload), piece):
            part = payload[i:i + piece]
            handler.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
        handler.wfile.write(b"0\r\n\r\n")
    return route


@pytest.fixture(scope="module")
def big():
    return os.urandom(BIG)


# ---------------------------------------------------------------- bodies


@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_large_body_arrives_byte_identical(proxy_factory, origin, big, framing):
    origin.routes["/big"] = (chunked_route(big) if framing == "chunked"
                             else (200, {"Content-Type": "application/octet-stream"}, big))
    p = start(proxy_factory)
    a = curl(p, origin.url("/big"))
    assert a.code == 200, a.head
    assert len(a.body) == BIG and a.body == big


@pytest.mark.parametrize("expect", [False, True])
def test_post_body_reaches_origin_intact(proxy_factory, origin, expect, tmp_path):
    payload = os.urandom(3 * 1024 * 1024)
    source = tmp_path / "post"
    source.write_bytes(payload)
    p = start(proxy_factory)
    args = ["--data-binary", "@%s" % source, "-H", "Content-Type: application/octet-stream",
            "-H", "Expect: 100-continue" if expect else "Expect:"]
    a = curl(p, origin.url("/post"), *args)
    assert a.code == 200 and a.body == b"hello from origin", a.head
    assert [(m, path, body == payload) for m, path, _, body in origin.requests] == [("POST", "/post", True)]
    # The origin's interim 100 is taken by the proxy, which then sends the body.
    assert origin.requests[0][2].get("Expect") == ("100-continue" if expect else None)


def body_less_304(handler, _body):
    handler.send_response(304)
    handler.send_header("ETag", '"v1"')
    handler.send_header("Content-Length", "5")  # of the entity; a 304 has no body
    handler.end_headers()


@pytest.mark.parametrize("method, path, route, status", [
    ("HEAD", "/head", (200, {"Content-Type": "text/plain"}, b"x" * 1000), 200),
    ("GET", "/nocontent", (204, {}, b""), 204),
    ("GET", "/notmodified", body_less_304, 304),
])
def test_answers_without_a_body(proxy_factory, origin, method, path, route, status):
    """The header alone comes back: the next answer on the same connection
    follows it directly."""
    origin.routes[path] = route
    origin.routes["/next"] = (200, {}, b"next")
    p = start(proxy_factory)
    host = "127.0.0.1:%d" % origin.port
    with Client(p.port, timeout=BOUND) as client:
        client.send(("%s %s HTTP/1.1\r\nHost: %s\r\nIf-None-Match: \"v1\"\r\n\r\n"
                     % (method, origin.url(path), host)).encode())
        # Only the header block: what follows it belongs to the next answer.
        head, _ = client.head()
        assert head.startswith("HTTP/1.1 %d " % status), head
        client.send(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (origin.url("/next"), host)).encode())
        head, _, body = client.answer()
        assert head.startswith("HTTP/1.1 200 "), (head, body)
        assert body == b"next" and client.pending == b"", (body, client.pending)


def test_origin_connections_are_reused_but_never_for_a_post(proxy_factory, origin):
    ports = count_connections(origin)
    used = []

    def record(handler, body):
        used.append((handler.command, handler.client_address[1]))
        handler.send_response(200)
        handler.send_header("Content-Length", "2")
        handler.end_headers()
        handler.wfile.write(b"ok")
    origin.routes["/r"] = record
    p = start(proxy_factory)
    for _ in range(3):
        assert curl(p, origin.url("/r")).code == 200
    assert len(ports) == 1 and [port for _, port in used] == ports * 3
    assert curl(p, origin.url("/r"), "--data-binary", "posted").code == 200
    assert used[-1][0] == "POST" and used[-1][1] != ports[0] and len(ports) == 2, used


@pytest.mark.parametrize("compressin, asked", [(0, None), (1, "gzip, deflate")])
def test_gzip_body_is_decoded_for_a_client_that_cannot(proxy_factory, origin, compressin, asked):
    """The body fits the download buffer, so it is read whole and decoded;
    with compressin the proxy itself asks the origin for the coding."""
    text = b"".join(b"line %d of a compressible page\n" % i for i in range(20000))
    origin.routes["/gz"] = (200, {"Content-Type": "text/plain", "Content-Encoding": "gzip"}, gzip.compress(text))
    p = start(proxy_factory, general_rule(compressin=compressin))
    a = curl(p, origin.url("/gz"))
    assert a.code == 200, a.head
    assert a.header("Content-Encoding") is None and a.body == text, a.head
    assert origin.requests[0][2].get("Accept-Encoding") == asked


@pytest.mark.parametrize("filtered", [False, True])
@pytest.mark.parametrize("compressin, asked", [(0, None), (1, "gzip, deflate")])
def test_coding_asked_by_the_proxy_goes_out_once(proxy_factory, origin, compressin, asked, filtered):
    """The proxy's own Accept-Encoding (or its removal) reaches the origin as
    one line, with or without header filtering's copy of the lines: a body in
    a coding the proxy cannot decode would pass its filters unread."""
    seen = []

    def record(handler, body):
        seen.append(handler.headers)
        handler.send_response(200)
        handler.send_header("Content-Length", "10")
        handler.end_headers()
        handler.wfile.write(b"plain page")
    origin.routes["/page"] = record
    rules = configs.headerfilter_section(deny=[configs.header_rule(name="^x-tracking")]) if filtered else ""
    p = start(proxy_factory, general_rule(compressin=compressin), rules)
    a = curl(p, origin.url("/page"), "-H", "Accept-Encoding: br", "-H", "X-Tracking: 1")
    assert a.code == 200 and a.body == b"plain page", a.head
    assert (seen[0].get("X-Tracking") is None) == filtered
    assert seen[0].get_all("Accept-Encoding") == ([asked] if asked else None)


def test_text_is_compressed_for_a_client_that_accepts_gzip(proxy_factory, origin):
    """The proxy asks the origin for no coding, yet compresses the buffered
    text for the client, which said it accepts gzip."""
    text = b"".join(b"line %d of a compressible page\n" % i for i in range(20000))
    origin.routes["/text"] = (200, {"Content-Type": "text/html"}, text)
    p = start(proxy_factory, general_rule(compressout=1))
    a = curl(p, origin.url("/text"), "-H", "Accept-Encoding: gzip")
    assert a.code == 200, a.head
    assert a.header("Content-Encoding") == "gzip", a.head
    assert gzip.decompress(a.body) == text
    assert origin.requests[0][2].get("Accept-Encoding") is None


def test_buffered_text_cut_short_is_logged_as_a_failure(proxy_factory, origin):
    """Text held whole to be compressed that the origin cuts short reaches
    the client as nothing, and the access log says so rather than recording
    the server's status as delivered."""
    def cut(handler, _body):
        handler.send_response(200)
        handler.send_header("Content-Type", "text/html")
        handler.send_header("Content-Length", "10000")
        handler.end_headers()
        handler.wfile.write(b"x" * 5000)
        handler.close_connection = True
    origin.routes["/cut-text"] = cut
    p = start(proxy_factory, general_rule(compressout=1))
    a = curl(p, origin.url("/cut-text"), "-H", "Accept-Encoding: gzip")
    assert a.code == 0 and a.body == b"", a.head
    line = wait_for(lambda: next(iter(lines_of(p.access_log, "/cut-text")), None), BOUND)
    assert line and "TCP_CONNECTION_FAILED/502 0 " in line, line


# ---------------------------------------------------------------- peers


def test_through_squid_with_the_rules_credentials(proxy_factory, squid_upstream, origin):
    origin.routes["/via"] = (200, {}, b"through squid")
    p = start(proxy_factory, general_rule(),
              forward_section(squid_upstream.port, "http", squid_upstream.USER, squid_upstream.password))
    a = curl(p, origin.url("/via"))
    log = squid_upstream.log()
    assert (a.code, a.body) == (200, b"through squid"), (a.head, log)
    assert "TCP_DENIED/407" in log and "/via" in log, log
    assert squid_upstream.password not in p.read_log()


SMALL, LARGE = 10_000, 5_000_000  # within and beyond the most held of a body to send again
# Failure guard only: squid on loopback answers within a fraction of this;
# a body waited for a second time took 5 s and more.
QUICK = 4.0
NOT_AGAIN = "cannot go again"


def post_request(url, body):
    return (b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
            b"Content-Length: %d\r\n\r\n" % (url.encode(), len(body))) + body


@pytest.mark.parametrize("sizes", [(SMALL, SMALL), (SMALL, LARGE), (LARGE,)],
                         ids=["10KB_then_10KB", "10KB_then_5MB", "5MB_first"])
def test_post_through_squid_that_wants_credentials(proxy_factory, squid_upstream, origin, sizes):
    """Bodies above the upload buffer through a parent that answers 407
    until it gets the rule's credentials, as the first and a later request
    of one connection. Within the bound a body goes again with them and the
    origin gets it exactly; beyond it the body, relayed once, cannot go
    again: the client gets squid's refusal at once, the log says why, and
    the connection ends, since the rest of the body was never read."""
    assert SMALL < RESEND_HELD < LARGE
    p = start(proxy_factory, configs.general_rule(maxubuffer="1K", timeout=30),
              forward_section(squid_upstream.port, "http", squid_upstream.USER, squid_upstream.password))
    with Client(p.port, timeout=BOUND) as client:
        for i, size in enumerate(sizes):
            path, body = "/upload%d" % i, bytes([65 + i]) * size
            started = time.monotonic()
            sender = threading.Thread(target=send_quietly, args=(client.sock, post_request(origin.url(path), body)))
            sender.start()
            status, headers, _ = client.answer()
            took = time.monotonic() - started
            sender.join(BOUND)
            assert took < QUICK, (i, size, took, status)
            got = [r[3] for r in origin.requests if r[1] == path]
            if size == SMALL:
                assert status.split()[1] == "200", (i, status, squid_upstream.log())
                assert got == [body], (i, [len(g) for g in got])
            else:
                assert status.split()[1] == "407" and "proxy-authenticate" not in headers, (i, status, headers)
                assert got == []
                assert client.closed_by_proxy()
    # squid saw each request once without credentials, and only a held body a second time.
    for i, size in enumerate(sizes):
        url = origin.url("/upload%d" % i)
        seen = lambda: [line for line in squid_upstream.log().splitlines() if url in line]  # noqa: E731
        wanted = ["TCP_DENIED/407"] + (["/200"] if size == SMALL else [])
        assert wait_for(lambda: len(seen()) >= len(wanted), BOUND), squid_upstream.log()
        assert len(seen()) == len(wanted) and all(w in line for w, line in zip(wanted, seen())), seen()
    assert wait_for(lambda: len(lines_of(p.log, NOT_AGAIN)) == sizes.count(LARGE), BOUND), p.read_log()[-3000:]
    assert all("(%d bytes)" % LARGE in line for line in lines_of(p.log, NOT_AGAIN))
    assert len(lines_of(p.log, "forced buffering")) == sizes.count(SMALL)


def test_post_cut_short_while_held_for_squid_gets_badrequest(proxy_factory, squid_upstream, origin):
    """A body held to go again that stops halfway (silent for the rule's
    ctimeout) goes nowhere: the client gets the "badrequest" page and squid
    never sees the request."""
    p = start(proxy_factory, configs.general_rule(maxubuffer="1K", timeout=30, ctimeout=1),
              forward_section(squid_upstream.port, "http", squid_upstream.USER, squid_upstream.password))
    with Client(p.port, timeout=BOUND) as client:
        client.send(post_request(origin.url("/cut"), b"x" * SMALL)[:-SMALL // 2])
        status, headers, _ = client.answer()
        assert status.split()[1] == "400" and headers["x-template"] == "badrequest", (status, headers)
        assert client.closed_by_proxy()
    assert origin.requests == [] and "/cut" not in squid_upstream.log()


def owner_of_peer(handler):
    """The program holding the other end of the origin's connection."""
    r = subprocess.run(["ss", "-tnpH", "state", "established", "( sport = :%d )" % handler.client_address[1]],
                       capture_output=True, text=True, timeout=BOUND)
    return r.stdout


@pytest.mark.parametrize("peer_type", ["socks5", "socks4"])
def test_through_dante(proxy_factory, dante_socks, origin, peer_type):
    owners = []

    def route(handler, _body):
        owners.append(owner_of_peer(handler))
        handler.send_response(200)
        handler.send_header("Content-Length", "13")
        handler.end_headers()
        handler.wfile.write(b"through dante")
    origin.routes["/socks"] = route
    p = start(proxy_factory, general_rule(), forward_section(dante_socks.port, peer_type))
    a = curl(p, origin.url("/socks"))
    assert (a.code, a.body) == (200, b"through dante"), (a.head, dante_socks.log())
    assert len(owners) == 1 and '"danted"' in owners[0], owners


@pytest.fixture
def tls_proxy(proxy_factory, tls_origin, monkeypatch):
    """A proxy that trusts the test CA (through the system store's variable)
    and may tunnel to the TLS origin's port."""
    monkeypatch.setenv("SSL_CERT_FILE", tls_origin.ca)
    return start(proxy_factory, general_rule(str(tls_origin.port)))


def test_https_command_reaches_the_tls_origin(tls_proxy, tls_origin):
    tls_origin.routes["/secure"] = (200, {}, b"over tls")
    a = curl(tls_proxy, "http://xx--https.%s:%d/secure" % (tls_origin.name, tls_origin.port))
    assert (a.code, a.body) == (200, b"over tls"), a.head
    assert [path for _, path, _, _ in tls_origin.requests] == ["/secure"]


def test_https_command_to_a_wrong_name_gets_noconnect(tls_proxy, tls_origin):
    a = curl(tls_proxy, "http://xx--https.%s:%d/secure" % (tls_origin.bad_name, tls_origin.port))
    assert a.code == 503 and a.header("X-Template") == "noconnect", a.head
    assert tls_origin.requests == []


def test_curl_tunnels_through_connect(tls_proxy, tls_origin):
    tls_origin.routes["/tunnel"] = (200, {}, b"tunnelled")
    a = curl(tls_proxy, tls_origin.url("/tunnel"), "-p", "--cacert", tls_origin.ca)
    assert (a.code, a.body) == (200, b"tunnelled"), a.head


def refused_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("where, template", [
    ("name", "nodns"),
    ("port", "noconnect"),
])
def test_unreachable_server_pages(proxy_factory, local_names, where, template):
    url = ("http://%s/" % local_names.invalid("nodns") if where == "name"
           else "http://127.0.0.1:%d/" % refused_port())
    p = start(proxy_factory)
    a = curl(p, url)
    assert a.code == 503 and a.header("X-Template") == template, a.head


# ---------------------------------------------------------------- browser


PAGE = b"""<!DOCTYPE html><html><head><link rel="stylesheet" href="/style.css">
<script src="/script.js"></script></head>
<body><img id="pic" src="/pic.gif" onload="document.body.dataset.pic='loaded'">
<p id="p">page text</p></body></html>"""
SCRIPT = b"""window.addEventListener('load', function () {
  var p = document.getElementById('p');
  p.setAttribute('data-colour', getComputedStyle(p).color);
  p.setAttribute('data-script', 'ran');
});"""
GIF = bytes.fromhex("47494638396101000100800000000000ffffff21f90401000000002c00000000010001000002024401003b")


def test_chromium_loads_a_page_with_its_parts(proxy_factory, origin, chromium, local_names):
    origin.routes.update({
        "/page.html": (200, {"Content-Type": "text/html"}, PAGE),
        "/style.css": (200, {"Content-Type": "text/css"}, b"#p { color: rgb(1, 2, 3); }"),
        "/script.js": (200, {"Content-Type": "application/javascript"}, SCRIPT),
        "/pic.gif": (200, {"Content-Type": "image/gif"}, GIF),
    })
    p = start(proxy_factory)
    r = chromium.dump_dom("127.0.0.1:%d" % p.port, "http://%s:%d/page.html" % (local_names.add("page"), origin.port))
    dom = r.stdout
    assert 'data-script="ran"' in dom and 'data-colour="rgb(1, 2, 3)"' in dom, (dom, r.stderr[-2000:])
    assert 'data-pic="loaded"' in dom, dom
    assert {"/page.html", "/style.css", "/script.js", "/pic.gif"} <= {path for _, path, _, _ in origin.requests}
