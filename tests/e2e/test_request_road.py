"""The road of a request through the running daemon: answers the driver
makes itself (template command, refusals, the page of an unreachable
server), request bodies that must not be taken for the next request, header
faults that end the connection, and the access-log records of each answer."""
import os
import select
import socket
import subprocess
import time

import pytest

from clients import BOUND, Client
from configs import general_rule, minimal_config
from harness import lines_of, wait_for


@pytest.fixture
def proxy(proxy_factory):
    p = proxy_factory(minimal_config(general_rule())).start().wait_listening()
    yield p
    p.assert_sane()


def records(proxy, needle, count=1):
    """The native and extended access-log lines naming needle, once count of
    each have been written."""
    assert wait_for(lambda: len(lines_of(proxy.access_log, needle)) >= count and
                    len(lines_of(proxy.ext_log, needle)) >= count, BOUND), \
        (open(proxy.access_log).read() if os.path.exists(proxy.access_log) else "no access log")
    return lines_of(proxy.access_log, needle), lines_of(proxy.ext_log, needle)


def test_template_command_answers_with_the_tiny_gif(proxy):
    result = subprocess.run(
        ["curl", "-s", "-D", "-", "-o", "/dev/null", "-w", "%{size_download}", "-x", "127.0.0.1:%d" % proxy.port,
         "--request-target", "http://xx--template[tinygif].a.test/", "http://a.test/"],
        capture_output=True, text=True, timeout=BOUND)
    out = result.stdout
    lines = out.splitlines()
    assert lines[0].startswith("HTTP/1.1 200 "), out
    assert "X-Template: tinygif" in lines, out
    assert "Content-Type: image/gif" in lines, out
    assert lines[-1] == "43", out
    native, extended = records(proxy, "http://a.test:80/")
    assert "TCP_MISS/200 43 GET http://a.test:80/" in native[0], native
    assert " 200 43 " in extended[0], extended


def test_connect_outside_the_port_ranges_is_refused(proxy):
    client = Client(proxy.port)
    try:
        client.send(b"CONNECT a.test:25 HTTP/1.1\r\nHost: a.test:25\r\n\r\n")
        status, headers, _ = client.answer()
        assert status.startswith("HTTP/1.1 404 "), status
        assert headers["x-template"] == "noaccess"
        assert client.closed_by_proxy()
    finally:
        client.close()
    native, extended = records(proxy, "a.test:25")
    assert "TCP_DENIED/403 0 CONNECT" in native[0], native
    assert '"security-restrictions CONNECT:25"' in extended[0], extended


def test_origin_form_without_a_host_gets_nofile(proxy):
    client = Client(proxy.port)
    try:
        client.send(b"GET /nowhere HTTP/1.0\r\n\r\n")
        status, headers, body = client.answer()
        assert status.startswith("HTTP/1.1 404 "), status
        assert headers["x-template"] == "nofile"
        assert b"/nowhere" in body
    finally:
        client.close()
    # Without a host the request names no URL; its record says why.
    assert wait_for(lambda: lines_of(proxy.access_log, "TCP_DENIED/403 "), BOUND)
    assert wait_for(lambda: [line for line in lines_of(proxy.ext_log, '"security malformatted request"')
                             if " 403 " in line], BOUND)


@pytest.mark.parametrize("host,page", [
    ("b.invalid", "nodns"),         # the name does not resolve
    ("127.0.0.1:1", "noconnect"),   # nothing listens there: refused
])
def test_unreachable_server_gets_the_page_of_its_failure(proxy, host, page):
    client = Client(proxy.port)
    try:
        client.send(("GET http://%s/page HTTP/1.1\r\nHost: %s\r\n\r\n" % (host, host)).encode())
        status, headers, _ = client.answer()
        assert status.startswith("HTTP/1.1 503 "), status
        assert headers["x-template"] == page
    finally:
        client.close()
    url = "http://%s/page" % (host if ":" in host else host + ":80")
    native, _ = records(proxy, url)
    assert "/503 " in native[0], native


def test_chunked_body_is_not_taken_for_the_next_request(proxy):
    client = Client(proxy.port)
    # A body whose bytes would read as a request of their own.
    smuggled = b"GET http://xx--template[tinygif].evil.test/ HTTP/1.1\r\nHost: evil.test\r\n\r\n"
    body = b"%x\r\n%s\r\n0\r\n\r\n" % (len(smuggled), smuggled)
    try:
        client.send(b"POST http://c.test/form HTTP/1.1\r\nHost: c.test\r\nTransfer-Encoding: chunked\r\n\r\n" + body +
                    b"GET http://xx--template[tinygif].d.test/ HTTP/1.1\r\nHost: d.test\r\n\r\n")
        first, _, _ = client.answer()
        second, headers, gif = client.answer()
        assert first.startswith("HTTP/1.1 503 "), first
        assert second.startswith("HTTP/1.1 200 ") and headers["x-template"] == "tinygif", second
        assert len(gif) == 43
    finally:
        client.close()
    records(proxy, "http://d.test:80/")
    assert not lines_of(proxy.access_log, "evil.test")


# The most of a request body the daemon holds to send it again after an
# upstream 407, whatever the upload buffer says (README, "What it does").
RESEND_HELD = 4 * 1024 * 1024


@pytest.mark.parametrize("size", [200, RESEND_HELD, RESEND_HELD + 1],
                         ids=["beyond_the_upload_buffer_held", "at_the_resend_bound_held", "beyond_it_relayed"])
def test_chunked_body_with_credentials_is_held_up_to_its_bound(proxy_factory, size):
    # Credentials may need the body sent again, so it is held whole, up to
    # the bound of such bodies however small the upload buffer; beyond it,
    # it is relayed once, as a body announced beyond it is, and never
    # refused for it. Without them it would be relayed (test_uploads).
    p = proxy_factory(minimal_config(general_rule(maxubuffer="100")),
                      extra_args=("-d", "268435455")).start().wait_listening()  # every level: the debug lines
    client = Client(p.port)
    try:
        client.send(b"POST http://e.test/up HTTP/1.1\r\nHost: e.test\r\nTransfer-Encoding: chunked\r\n"
                    b"Authorization: Basic dTpw\r\n\r\n%x\r\n%s\r\n0\r\n\r\n" % (size, b"x" * size))
        status, headers, _ = client.answer()
        # It goes on to e.test, which is nowhere: that page answers.
        assert headers["x-template"] == "nodns", (status, headers)
    finally:
        client.close()
    held = lines_of(p.log, "buffered %d bytes of chunked POSTDATA" % size)
    relayed = lines_of(p.log, "chunked content exceeds maximum upload buffer size")
    assert (len(held), len(relayed)) == ((1, 0) if size <= RESEND_HELD else (0, 1)), p.read_log()[-3000:]
    p.assert_sane()


HEADERS = "invalid headers"
BODY = "invalid request body"
CHUNKED_POST = b"POST http://f.test/ HTTP/1.1\r\nHost: f.test\r\nTransfer-Encoding: chunked\r\n\r\n"
NEXT_REQUEST = b"GET http://xx--template[tinygif].f.test/ HTTP/1.1\r\nHost: f.test\r\n\r\n"


@pytest.mark.parametrize("request_text,reason", [
    (b"POST http://f.test/ HTTP/1.1\r\nHost: f.test\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"0\r\n\r\nGET http://xx--template[tinygif].f.test/ HTTP/1.1\r\nHost: f.test\r\n\r\n", HEADERS),
    (b"POST http://f.test/ HTTP/1.1\r\nHost: f.test\r\nContent-Length: 5\r\nContent-Length: 40\r\n\r\n"
     b"GET http://xx--template[tinygif].f.test/ HTTP/1.1\r\nHost: f.test\r\n\r\n", HEADERS),
    # A coding folded onto a line of its own must not leave the body framed
    # by its length, with the rest served as a second request.
    (b"POST http://f.test/ HTTP/1.1\r\nHost: f.test\r\nTransfer-Encoding:\r\n chunked\r\nContent-Length: 5\r\n\r\n"
     b"0\r\n\r\nGET http://xx--template[tinygif].f.test/ HTTP/1.1\r\nHost: f.test\r\n\r\n", HEADERS),
    (b"GET http://f.test/ HTTP/1.1\r\nHost: f.test\r\nX-A: b\rTransfer-Encoding: chunked\r\n\r\n", HEADERS),
    (b"POST http://f.test/ HTTP/1.1\r\nHost: f.test\r\nContent-Length: 5x\r\n\r\nhello", HEADERS),
    (b"POST http://f.test/ HTTP/1.1\r\nHost: f.test\r\nTransfer-Encoding: gzip\r\n\r\n", HEADERS),
    (b"POST http://f.test/ HTTP/1.1\r\nHost: f.test\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
     HEADERS),
    (b"GET http://f.test/ HTTP/1.1\r\nHost: f.test\r\nX-A: a\0b\r\n\r\n", HEADERS),
    (b"GET http://f.test/ HTTP/1.1\r\nHost: f.test\r\nX-A: " + b"a" * 100000 + b"\r\n\r\n", HEADERS),
    (b"GET http://f.test/ HTTP/1.1\r\nHost: f.test\r\n" + b"X-Field: value\r\n" * 10000 + b"\r\n", HEADERS),
    (b"GET http://[::1]:1/ HTTP/1.1\r\nHost: [::1]:1\r\n\r\n", HEADERS),
    (b"CONNECT a.test:0 HTTP/1.1\r\nHost: a.test:0\r\n\r\n", HEADERS),
    (b"CONNECT a.test:65536 HTTP/1.1\r\nHost: a.test:65536\r\n\r\n", HEADERS),
    (CHUNKED_POST + b"zz\r\nhello\r\n0\r\n\r\n" + NEXT_REQUEST, BODY),
    (CHUNKED_POST + b"ffffffffffffffffffff\r\nhello\r\n0\r\n\r\n" + NEXT_REQUEST, BODY),
    (CHUNKED_POST + b"5\r\nhelloXX0\r\n\r\n" + NEXT_REQUEST, BODY),
], ids=["length-and-chunked", "two-lengths", "folded-coding", "bare-cr", "malformed-length", "unknown-coding",
        "repeated-coding", "nul-byte", "100k-line", "10000-fields", "ipv6-literal", "connect-port-0",
        "connect-port-65536", "bad-chunk-size", "chunk-size-overflow", "chunk-without-its-end"])
def test_header_that_does_not_parse_is_answered_and_ends_the_connection(proxy, request_text, reason):
    client = Client(proxy.port)
    try:
        client.send(request_text)
        status, headers, _ = client.answer()
        assert status.split()[1] == "400", status
        assert headers.get("x-template") == "badrequest"
        assert "close" in (headers.get("connection", "") + headers.get("proxy-connection", "")).lower()
        assert client.closed_by_proxy()
        assert client.pending == b""
    finally:
        client.close()
    assert wait_for(lambda: any('"security-restrictions %s"' % reason in line
                                for line in lines_of(proxy.ext_log, " 400 ")), BOUND)
    assert wait_for(lambda: lines_of(proxy.access_log, "TCP_DENIED/400 "), BOUND)
    assert not lines_of(proxy.access_log, "TCP_MISS/200")


@pytest.mark.parametrize("version", ["HTTP/9.9", "HTTP/2.0", "HTTP/0.9", "HTTP/3"])
def test_a_major_version_other_than_one_gets_505(proxy, origin, version):
    """Only HTTP/1.x is spoken: any other major version is refused with 505
    before anything is forwarded, and logged as a refusal."""
    client = Client(proxy.port)
    try:
        client.send(("GET %s %s\r\nHost: 127.0.0.1\r\n\r\n" % (origin.url("/versioned"), version)).encode())
        status, headers, _ = client.answer()
        assert status.startswith("HTTP/1.1 505 "), status
        assert client.closed_by_proxy()
    finally:
        client.close()
    native, extended = records(proxy, "/versioned")
    assert "TCP_DENIED/505 " in native[0], native
    assert '"security HTTP version"' in extended[0], extended
    assert origin.requests == []
    # HTTP/1.0 is still served.
    client = Client(proxy.port)
    try:
        client.send(("GET %s HTTP/1.0\r\n\r\n" % origin.url("/versioned")).encode())
        status, _, body = client.answer()
        assert status.startswith("HTTP/1.1 200 ") and body == b"hello from origin", status
    finally:
        client.close()


def test_client_trickling_its_header_is_cut_off_at_the_timeout(proxy_factory):
    timeout = 2
    p = proxy_factory(minimal_config(general_rule(timeout=timeout))).start().wait_listening()
    sock = socket.create_connection(("127.0.0.1", p.port), timeout=BOUND)
    started = time.monotonic()
    try:
        # A byte every half second, never the end of the block.
        sock.sendall(b"GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\nX-Slow: ")
        while time.monotonic() - started < BOUND:
            readable, _, _ = select.select([sock], [], [], 0.5)
            if readable:
                try:
                    if not sock.recv(65536):
                        break
                except ConnectionResetError:
                    break
                continue
            try:
                sock.send(b"x")
            except OSError:
                break
        took = time.monotonic() - started
    finally:
        sock.close()
    assert took < timeout + 3, "connection held for %.1f s" % took
    p.assert_sane()


@pytest.mark.parametrize("half_closed", [True, False], ids=["half-closed", "waiting"])
def test_a_client_that_half_closes_after_its_request_leaves_no_record(proxy, origin, half_closed):
    """A client that shuts its sending side after the request (nc -N, a
    script) counts as gone: nothing is fetched for it and its request leaves
    the activity log's line but no access-log record, which would say it was
    answered. A client that stays is answered and recorded."""
    path = "/half-closed" if half_closed else "/waiting"
    sock = socket.create_connection(("127.0.0.1", proxy.port), timeout=BOUND)
    try:
        # Corked, the request and the end of the client's side leave in one
        # segment: the proxy sees both when it reads the header.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
        sock.sendall(("GET %s HTTP/1.0\r\n\r\n" % origin.url(path)).encode())
        if half_closed:
            sock.shutdown(socket.SHUT_WR)
        else:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)
        answer = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            answer += chunk
    finally:
        sock.close()
    if not half_closed:
        assert answer.startswith(b"HTTP/1.1 200 ") and answer.endswith(b"hello from origin"), answer
        native, extended = records(proxy, path)
        assert " TCP_MISS/200 17 GET " in native[0], native
        return
    assert answer == b""
    assert wait_for(lambda: "client left before 127.0.0.1%s was forwarded" % path in proxy.read_log(), BOUND), \
        proxy.read_log()
    assert origin.requests == []
    # A request made after it is recorded; the one the client left is not.
    client = Client(proxy.port)
    try:
        client.send(("GET %s HTTP/1.0\r\n\r\n" % origin.url("/after")).encode())
        assert client.answer()[0].startswith("HTTP/1.1 200 ")
    finally:
        client.close()
    records(proxy, "/after")
    assert lines_of(proxy.access_log, path) == [] and lines_of(proxy.ext_log, path) == [], \
        open(proxy.access_log).read()
