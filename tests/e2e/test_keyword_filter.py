"""The keyword filter in the running daemon: a page scoring over the
threshold is blocked with a denied record, one under it passes byte for
byte, keywords split across chunks and pages holding a NUL byte are scored,
and the "score" URL command shows the score instead of the page."""
import re
import time

from clients import BOUND, fetch
from configs import general_rule, keyword_rule, keyword_section, minimal_config
from harness import wait_for

RULES = keyword_section(
    keyword_rule(comment="gambling", keyword="casino", score=6),
    keyword_rule(comment="cards", keyword="poker", score=4),
    keyword_rule(comment="pictures", mime_type="^image/", keyword="casino", score=100),
    threshold=10)


def extended_line(proxy, url):
    def line():
        try:
            with open(proxy.ext_log, errors="replace") as f:
                return next((l for l in f.read().splitlines() if " %s\"" % url in l), None)
        except FileNotFoundError:
            return None
    found = wait_for(line, BOUND)
    assert found, "no extended access-log line for %s" % url
    return found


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
