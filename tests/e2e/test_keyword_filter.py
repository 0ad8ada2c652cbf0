"""The keyword filter in the running daemon: a page scoring over the
threshold is blocked with a denied record, one under it passes byte for
byte, keywords split across chunks and pages holding a NUL byte are scored,
the "score" URL command shows the score instead of the page, a body beyond
the download buffer reaches the client whole, unscored, and so does a coded
body that would decode past it."""
import gzip
import hashlib
import os
import re
import socket
import time

import pytest

from clients import BOUND, extended_line, fetch, parse_head, read_until
from configs import general_rule, keyword_rule, keyword_section, minimal_config, rewrite_rule, rewrite_section
from harness import peak_memory_kib, wait_for

RULES = keyword_section(
    keyword_rule(comment="gambling", keyword="casino", score=6),
    keyword_rule(comment="cards", keyword="poker", score=4),
    keyword_rule(comment="pictures", mime_type="^image/", keyword="casino", score=100),
    threshold=10)


def started(proxy_factory):
    return proxy_factory(minimal_config(general_rule() + RULES)).start().wait_listening()


def chunked(pieces):
    """A route that sends the pieces as separate chunks, apart in time, so
    that they reach the proxy in separate reads."""
    def send(handler, _body):
        handler.send_response(200)
        handler.send_header("Content-Type", "text/html")
        handler.send_header("Transfer-Encoding", "chunked")
        handler.end_headers()
        for piece in pieces:
            handler.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            handler.wfile.flush()
            time.sleep(0.2)
        handler.wfile.write(b"0\r\n\r\n")
        handler.wfile.flush()
    return send


def test_over_the_threshold_is_blocked_and_under_it_passes_untouched(proxy_factory, origin):
    over = b"<html><body>casino night with poker</body></html>"
    under = b"<html><body>casino night\x00 only</body></html>" + bytes(range(256))
    origin.routes["/over"] = (200, {"Content-Type": "text/html"}, over)
    origin.routes["/under"] = (200, {"Content-Type": "text/html"}, under)
    proxy = started(proxy_factory)

    url = origin.url("/over")
    status, headers, body = fetch(proxy, url)
    assert status.startswith("HTTP/1.1 200 ") and headers.get("x-template") == "blocked", (status, headers)
    assert b"poker" not in body
    line = extended_line(proxy, url)
    assert re.search(r'" 403 \d+ ', line) and '"keyword-filter 10"' in line, line
    assert "blocked: [IP: 127.0.0.1] score:10 threshold:10" in proxy.read_log()

    status, headers, body = fetch(proxy, origin.url("/under"))
    assert status.startswith("HTTP/1.1 200 ") and "x-template" not in headers, (status, headers)
    assert body == under


def test_split_keywords_and_nul_bytes_are_still_scored(proxy_factory, origin):
    origin.routes["/split"] = chunked([b"<p>cas", b"ino</p><p>po", b"ker</p>"])
    origin.routes["/nul"] = (200, {"Content-Type": "text/html"}, b"\x00\x00binary head\x00 casino poker")
    origin.routes["/clean"] = chunked([b"<p>nothing ", b"to see</p>"])
    proxy = started(proxy_factory)

    for path in ("/split", "/nul"):
        _, headers, body = fetch(proxy, origin.url(path))
        assert headers.get("x-template") == "blocked", (path, headers, body)
    status, headers, body = fetch(proxy, origin.url("/clean"))
    assert status.startswith("HTTP/1.1 200 ") and body == b"<p>nothing to see</p>", (status, headers, body)


def test_the_score_command_shows_the_score_instead_of_blocking(proxy_factory, origin):
    origin.routes["/over"] = (200, {"Content-Type": "text/html"}, b"casino poker")
    proxy = started(proxy_factory)
    status, headers, body = fetch(proxy, "http://xx--score.127.0.0.1:%d/over" % origin.port)
    assert status.startswith("HTTP/1.1 200 ") and headers.get("content-type") == "text/html", (status, headers)
    assert b"Keyword score for 127.0.0.1/over" in body and b">10</td>" in body, body
    assert b"casino poker" not in body


def dechunked_whole(data):
    """The payload of a chunked body that must be complete and end exactly
    after its last chunk."""
    payload = b""
    while True:
        size_line, _, data = data.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            assert data == b"\r\n", data[:64]
            return payload
        assert len(data) >= size + 2 and data[size:size + 2] == b"\r\n", "chunk cut short"
        payload += data[:size]
        data = data[size + 2:]


def large_page(framing, payload, piece=50000):
    """A route sending payload with a length, or chunked in pieces that do not
    line up with the download buffer."""
    if framing == "length":
        return (200, {"Content-Type": "text/html"}, payload)

    def send(handler, _body):
        handler.send_response(200)
        handler.send_header("Content-Type", "text/html")
        handler.send_header("Transfer-Encoding", "chunked")
        handler.end_headers()
        for at in range(0, len(payload), piece):
            part = payload[at:at + piece]
            handler.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
        handler.wfile.write(b"0\r\n\r\n")
        handler.wfile.flush()
    return send


def fetch_http10(proxy, url):
    """One HTTP/1.0 GET read until the proxy closes: status, headers, body."""
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=BOUND) as sock:
        sock.sendall(("GET %s HTTP/1.0\r\n\r\n" % url).encode())
        data = read_until(sock, b"", lambda data: False)
    head, _, body = data.partition(b"\r\n\r\n")
    status, headers = parse_head(head)
    return status, headers, body


# A body beyond the download buffer is not held whole for scoring: with a
# length it is relayed as it comes; a chunked one is buffered up to the
# buffer's size and then relayed the same way. Either way the client gets
# every byte, and the keywords in it go unscored.
@pytest.mark.parametrize("framing,client", [("length", "1.1"), ("chunked", "1.1"), ("chunked", "1.0")])
def test_a_body_beyond_the_download_buffer_is_relayed_whole_and_unscored(proxy_factory, origin, framing, client):
    payload = b"<html><body>casino poker " + os.urandom(1024 * 1024) + b"</body></html>"
    origin.routes["/large"] = large_page(framing, payload)
    proxy = proxy_factory(minimal_config(general_rule(maxdbuffer="64K") + RULES)).start().wait_listening()

    url = origin.url("/large")
    status, headers, body = fetch(proxy, url, timeout=60) if client == "1.1" else fetch_http10(proxy, url)
    assert status.startswith("HTTP/1.1 200 ") and "x-template" not in headers, (status, headers)
    if framing == "chunked" and client == "1.1":
        assert headers.get("transfer-encoding") == "chunked", headers
        body = dechunked_whole(body)
    else:
        assert "transfer-encoding" not in headers, headers
    assert hashlib.sha256(body).hexdigest() == hashlib.sha256(payload).hexdigest(), len(body)
    if framing == "chunked":
        assert wait_for(lambda: "buffering stopped after 65536 bytes, rest relayed unfiltered" in proxy.read_log(),
                        BOUND), proxy.read_log()[-2000:]
    proxy.assert_sane()


def gzip_page(payload):
    return (200, {"Content-Type": "text/html", "Content-Encoding": "gzip"}, gzip.compress(payload, 9))


REWRITE_RULES = rewrite_section(rewrite_rule(pattern="casino", replacement="c*sino"))


# A small body that decodes far past the download buffer is not decoded
# past it: the client gets it as it came, coded, and the daemon's memory
# does not grow by the decoded size.
@pytest.mark.parametrize("rules", [RULES, REWRITE_RULES], ids=["keyword", "rewrite"])
def test_a_gzip_bomb_is_not_decoded_past_the_download_buffer(proxy_factory, origin, rules):
    origin.routes["/bomb"] = gzip_page(b"casino poker " + bytes(64 * 1024 * 1024))
    coded = origin.routes["/bomb"][2]
    assert len(coded) < 200 * 1024
    proxy = proxy_factory(minimal_config(general_rule(maxdbuffer="1M") + rules)).start().wait_listening()
    url = origin.url("/bomb")
    # The resident size the daemon settles at, with its threads and buffers.
    fetch(proxy, origin.url("/warm"), "Accept-Encoding: gzip\r\n")
    before = peak_memory_kib(proxy)
    for _ in range(3):
        status, headers, body = fetch(proxy, url, "Accept-Encoding: gzip\r\n", timeout=60)
        assert status.startswith("HTTP/1.1 200 ") and "x-template" not in headers, (status, headers)
        assert headers.get("content-encoding") == "gzip", headers
        assert body == coded, len(body)
    grown = peak_memory_kib(proxy) - before
    assert grown < 32 * 1024, "peak resident size grew by %d KiB" % grown
    assert "exceeds maximum download buffer size: sent as received" in proxy.read_log()
    proxy.assert_sane()


# The "process" command asks for a body processed whole past the download
# buffer: its decode is bounded only by the fixed limit of every decode.
def test_the_process_command_decodes_past_the_download_buffer(proxy_factory, origin):
    payload = b"<html><body>casino poker " + bytes(3 * 1024 * 1024) + b"</body></html>"
    origin.routes["/big"] = gzip_page(payload)
    proxy = proxy_factory(minimal_config(general_rule(maxdbuffer="1M") + RULES)).start().wait_listening()

    status, headers, body = fetch(proxy, origin.url("/big"), "Accept-Encoding: gzip\r\n")
    assert status.startswith("HTTP/1.1 200 ") and "x-template" not in headers, (status, headers)
    assert headers.get("content-encoding") == "gzip" and gzip.decompress(body) == payload

    _, headers, body = fetch(proxy, "http://xx--process.127.0.0.1:%d/big" % origin.port,
                             "Accept-Encoding: gzip\r\n")
    assert headers.get("x-template") == "blocked", (headers, body[:200])
    proxy.assert_sane()
