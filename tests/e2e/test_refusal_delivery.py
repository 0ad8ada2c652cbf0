"""Refusals the proxy answers before it has read all the client sent (a
request or header line past its bound, a chunk-size line past its bound,
an upload past the user's limit, a parent's refusal of a body relayed once)
reach the client: the proxy reads and drops what still comes after its
answer instead of closing on it, so the client's send is never reset and
its answer never lost. Raw sockets with one blocking send, Python's
http.client and headless Chromium; a refusal that reads the body whole (a
blocked URL) is the guard. A client that sends without end, or stops and
never closes, holds its connection no longer than the drain's bounds."""
import concurrent.futures
import http.client
import os
import shutil
import socket
import tempfile
import threading
import time

import pytest

from browser import browser  # noqa: F401
from clients import answer_complete, parse_head, read_to_close, read_until
from configs import general_rule, limit_rule, limits_section, minimal_config, urlfilter_rule, urlfilter_section
from harness import Origin, Proxy, wait_for
from peers import local_names  # noqa: F401
from test_upstream_uploads import Parent

# The drain's bounds as the README gives them: between two reads, in all.
DRAIN_IDLE = 5
DRAIN_TOTAL = 30
MARGIN = 10
TRIES = 20
SIDE_BY_SIDE = 4
READ_BOUND = 30
UPLOAD_LIMIT = "100K"

BAD_REQUEST = b"Bad Request"
UPLOAD_PAGE = b"Upload transfer limit exceeded"


class Row:
    """One request a refusal answers: what goes on the wire and what comes back."""

    def __init__(self, name, proxy, method, path, headers, body, status, page, template=None):
        self.name, self.proxy, self.method, self.path = name, proxy, method, path
        self.headers, self.status, self.page, self.template = headers, status, page, template
        # Large bodies are made when a test sends them, not at collection.
        self.body = body if callable(body) else (lambda: body)

    def __repr__(self):
        return self.name


def rows():
    huge_hex = b"a" * 200_000
    return [
        Row("request-line", "limited", "GET", "/" + "a" * 300_000, [], b"", "400", BAD_REQUEST),
        Row("header-line", "limited", "GET", "/h", [("X-Long", "a" * 200_000)], b"", "400", BAD_REQUEST),
        Row("chunk-size-line", "limited", "POST", "/c", [("Transfer-Encoding", "chunked")], huge_hex + b"\r\n",
            "400", BAD_REQUEST),
        Row("upload-limit", "limited", "POST", "/u", [("Content-Length", str(50 << 20))], lambda: bytes(50 << 20),
            "200", UPLOAD_PAGE, "uploadlimit"),
        Row("parent-refusal", "parent", "POST", "/p", [("Content-Length", str(5 << 20))], lambda: bytes(5 << 20),
            "407", None),
        Row("blocked-url", "filtering", "POST", "/blocked/b", [("Content-Length", str(10 << 20))],
            lambda: bytes(10 << 20), "200", None, "blocked"),
    ]


class Proxies:
    """A proxy with an upload limit, one blocking a path, and one forwarding
    to a squid that wants credentials (its uploads held up to 1K)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qv-e2e-refusals-")
        self.origin = Origin()
        self.limited = self._start("limited", limits_section(limit_rule(upload_quota=UPLOAD_LIMIT)))
        self.filtering = self._start("filtering", urlfilter_section(deny=[urlfilter_rule(path="^/blocked/")]))
        self.parent = Parent()
        for p in (self.limited, self.filtering):
            p.wait_listening()

    def _start(self, name, sections):
        workdir = os.path.join(self.dir, name)
        os.makedirs(os.path.join(workdir, "modules"))
        return Proxy(workdir, minimal_config(general_rule() + sections)).start()

    def port(self, row):
        return {"limited": self.limited, "filtering": self.filtering, "parent": self.parent.proxy}[row.proxy].port

    def url(self, row):
        origin = self.parent.origin if row.proxy == "parent" else self.origin
        return origin.url(row.path)

    def close(self):
        try:
            for p in (self.limited, self.filtering):
                p.stop()
                p.assert_sane()
            self.parent.close()
        finally:
            self.origin.close()
            shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="module")
def proxies():
    made = Proxies()
    yield made
    made.close()


def wire(proxies, row, body):
    lines = ["%s %s HTTP/1.1" % (row.method, proxies.url(row)), "Host: x"]
    lines += ["%s: %s" % header for header in row.headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def answer_fault(row, status, headers, body):
    """What is wrong with an answer to row, or None."""
    if status.split()[1:2] != [row.status]:
        return "status %r" % status
    if row.template and headers.get("x-template") != row.template:
        return "template %r" % headers.get("x-template")
    if row.page and row.page not in body:
        return "page %r" % body[:200]
    if "content-length" in headers and len(body) != int(headers["content-length"]):
        return "%d bytes of a page of %s" % (len(body), headers["content-length"])
    return None


def raw_try(proxies, row, body):
    with socket.create_connection(("127.0.0.1", proxies.port(row)), timeout=READ_BOUND) as sock:
        sock.sendall(wire(proxies, row, body))
        # A refusal that read the body keeps the connection: its answer ends
        # with its length, the others' with the close.
        data = read_until(sock, b"", answer_complete)
    head, _, body = data.partition(b"\r\n\r\n")
    if not head:
        return "no answer"
    return answer_fault(row, *parse_head(head), body)


def http_client_try(proxies, row, body):
    conn = http.client.HTTPConnection("127.0.0.1", proxies.port(row), timeout=READ_BOUND)
    try:
        conn.putrequest(row.method, proxies.url(row), skip_host=True, skip_accept_encoding=True)
        conn.putheader("Host", "x")
        for name, value in row.headers:
            conn.putheader(name, value)
        conn.endheaders(body or None)
        response = conn.getresponse()
        headers = {name.lower(): value for name, value in response.getheaders()}
        return answer_fault(row, "HTTP/1.1 %d %s" % (response.status, response.reason), headers, response.read())
    finally:
        conn.close()


def outcome(way, proxies, row, body):
    try:
        return way(proxies, row, body)
    except OSError as e:
        return "%s: %s" % (type(e).__name__, e)


@pytest.mark.parametrize("way", [raw_try, http_client_try], ids=["one-send", "http-client"])
@pytest.mark.parametrize("row", rows(), ids=repr)
def test_refusal_reaches_a_client_still_sending(proxies, row, way):
    body = row.body()
    with concurrent.futures.ThreadPoolExecutor(SIDE_BY_SIDE) as pool:
        faults = list(pool.map(lambda _: outcome(way, proxies, row, body), range(TRIES)))
    failed = [fault for fault in faults if fault]
    assert not failed, "%d of %d tries: %s" % (len(failed), TRIES, failed[:3])


def upload_head(proxies, length):
    return ("POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" %
            (proxies.origin.url("/drain"), length)).encode()


def proxy_side_open(proxy_port, client_port):
    """True while the proxy holds its socket of the connection from
    client_port: one it has closed is gone, or orphaned (inode 0)."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, remote, inode = fields[1], fields[2], fields[9]
            if int(local.split(":")[1], 16) == proxy_port and int(remote.split(":")[1], 16) == client_port:
                return inode != "0"
    return False


def test_drain_of_a_client_sending_without_end_ends_within_its_bound(proxies):
    sock = socket.create_connection(("127.0.0.1", proxies.limited.port), timeout=READ_BOUND)
    ended = []

    def send_forever():
        piece = bytes(1 << 16)
        try:
            while True:
                sock.sendall(piece)
        except OSError:
            ended.append(time.monotonic())

    started = time.monotonic()
    sock.sendall(upload_head(proxies, 1 << 40))
    sender = threading.Thread(target=send_forever, daemon=True)
    sender.start()
    try:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            assert chunk, data
            data += chunk
        assert parse_head(data.partition(b"\r\n\r\n")[0])[1].get("x-template") == "uploadlimit", data[:300]
        sender.join(DRAIN_TOTAL + MARGIN)
        assert ended, "still sending after %d s" % (DRAIN_TOTAL + MARGIN)
        assert ended[0] - started <= DRAIN_TOTAL + MARGIN
    finally:
        sock.close()


def test_client_that_stops_sending_and_stays_is_let_go_within_the_wait(proxies):
    with socket.create_connection(("127.0.0.1", proxies.limited.port), timeout=READ_BOUND) as sock:
        sock.sendall(upload_head(proxies, 50 << 20) + bytes(1 << 20))
        data = read_to_close(sock)
        assert UPLOAD_PAGE in data, data[:300]
        client_port = sock.getsockname()[1]
        assert wait_for(lambda: not proxy_side_open(proxies.limited.port, client_port), DRAIN_IDLE + MARGIN)


FORM_TRIES = 10
FORM_UPLOAD = 20 << 20
FORM_PAGE = b"""<html><body>
<form id="f" method="post" enctype="multipart/form-data" action="/up"><input type="file" name="f" id="file"></form>
</body></html>"""


def test_browser_shows_the_upload_limit_page(proxies, browser, local_names, tmp_path):  # noqa: F811
    upload = tmp_path / "upload.bin"
    upload.write_bytes(bytes(FORM_UPLOAD))
    proxies.origin.routes["/form"] = (200, {"Content-Type": "text/html"}, FORM_PAGE)
    # A name of the tests' own: the browser sends loopback addresses
    # straight to the origin, past the proxy.
    form = "http://%s:%d/form" % (local_names.add("uploads"), proxies.origin.port)
    page = browser(proxies.limited)
    shown = []
    for _ in range(FORM_TRIES):
        page.get(form)
        page.driver.find_element("id", "file").send_keys(str(upload))
        page.driver.execute_script("document.getElementById('f').submit()")
        wait_for(lambda: "/up" in page.driver.current_url and page.driver.execute_script(
            "return document.readyState") == "complete", READ_BOUND)
        shown.append(UPLOAD_PAGE.decode() in page.driver.page_source)
    assert all(shown), "%d of %d: %s" % (shown.count(False), FORM_TRIES, page.driver.page_source[:500])

    page.get(form)
    status = page.driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "fetch('/up', {method: 'POST', body: new Uint8Array(%d)})"
        ".then(r => done(r.status), e => done(String(e)));" % FORM_UPLOAD)
    assert status == 200, status
