"""The status pages of the web interface through the running daemon: each
shows data the test made (a slow download, a resolved name, a filtered
header, a log line, a pooled server connection, a queued URL, counters),
the log page's buffer controls need the form token and take only a whole
number, and every text a client or server chose is escaped."""
import re
import socket
import threading

import pytest

from clients import BOUND, Client, fetch, get_request
from configs import (general_rule, header_rule, headerfilter_section, minimal_config, prefetch_section)
from dns_server import NXDOMAIN, SILENT, dns_server, named_proxy  # noqa: F401
from forms import interface_get, interface_post, interface_token
from harness import wait_for


def rows(page):
    """The cell texts of every list row of a page."""
    found = []
    for row in re.findall(r'<tr class="list(?:even|odd)">(.*?)</tr>', page, re.S):
        found.append(re.findall(r"<td[^>]*>(.*?)</td>", row, re.S))
    return found


def page_of(proxy, path):
    status, _, page = interface_get(proxy, path)
    assert " 200 " in status, status
    return page


@pytest.fixture
def proxy(proxy_factory):
    p = proxy_factory(minimal_config(general_rule())).start().wait_listening()
    yield p
    p.assert_sane()


class SlowRoute:
    """An origin route that sends its header and part of the body, then
    waits until released."""

    def __init__(self, hold=BOUND):
        self.started = threading.Event()
        self.release = threading.Event()
        self.hold = hold  # the longest wait, should the test fail before it releases

    def __call__(self, handler, _body):
        handler.send_response(200)
        handler.send_header("Content-Type", "text/plain")
        handler.send_header("Content-Length", "20")
        handler.end_headers()
        handler.wfile.write(b"0123456789")
        handler.wfile.flush()
        self.started.set()
        self.release.wait(self.hold)
        handler.wfile.write(b"0123456789")


def background_fetch(proxy, url, timeout=BOUND):
    result = {}

    def run():
        try:
            result["answer"] = fetch(proxy, url, timeout=timeout)
        except OSError as error:
            result["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, result


def test_connections_lists_a_slow_download_with_its_url_escaped(proxy, origin):
    slow = SlowRoute()
    path = '/slow?a="<b>x</b>"'
    origin.routes[path] = slow
    thread, result = background_fetch(proxy, origin.url(path))
    try:
        assert slow.started.wait(BOUND)
        page = page_of(proxy, "/connections")
    finally:
        slow.release.set()
        thread.join(BOUND)
    listed = rows(page)
    urls = [r[4] for r in listed if len(r) == 6]
    assert any("/slow?a=&quot;&lt;b&gt;x&lt;/b&gt;&quot;" in u for u in urls), page
    assert "<b>x</b>" not in page
    methods = sorted(r[3] for r in listed if len(r) == 6)
    assert methods == ["GET", "GET"], listed
    assert "Total Active Connections: 2" in page
    assert "Client pool" in page
    assert result.get("answer") and result["answer"][2] == b"01234567890123456789"


def test_dnscache_shows_a_resolved_name(proxy, origin):
    status, _, _ = fetch(proxy, "http://localhost:%d/" % origin.port)
    assert " 200 " in status
    listed = rows(page_of(proxy, "/dnscache"))
    assert ["localhost", "127.0.0.1"] == [r[:2] for r in listed if r and r[0] == "localhost"][0][:2], listed


def test_headers_shows_what_the_browser_sent_and_what_the_filter_kept(proxy_factory):
    p = proxy_factory(minimal_config(general_rule() + headerfilter_section(deny=[header_rule(name="^x-secret$")])))
    p.start().wait_listening()
    with socket.create_connection(("127.0.0.1", p.port), timeout=BOUND) as sock:
        sock.sendall(b"GET http://quorvanel.cfg/headers HTTP/1.1\r\nHost: quorvanel.cfg\r\nConnection: close\r\n"
                     b"X-Secret: hidden\r\nX-Mark: <script>alert(1)</script>\r\n\r\n")
        data = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    page = data.decode("latin-1")
    assert "<b>Filtered</b>" in page, page[:3000]
    unfiltered, filtered = page.split("<b>Filtered</b>")
    assert "X-Secret" in unfiltered and "X-Secret" not in filtered
    assert "&lt;script&gt;alert(1)&lt;/script&gt;" in unfiltered and "<script>alert" not in page
    p.assert_sane()


def test_pool_shows_a_pooled_upstream_connection(proxy, origin):
    status, _, _ = fetch(proxy, origin.url("/pooled"))
    assert " 200 " in status
    listed = rows(page_of(proxy, "/pool"))
    assert ["http", "127.0.0.1", str(origin.port), "(none)"] in [r[:4] for r in listed], listed
    assert [r for r in listed if r[:2] == ["http", "127.0.0.1"]][0][5] == "common"


def test_stats_counts_the_requests_made(proxy, origin):
    fetch(proxy, origin.url("/counted"))
    page = page_of(proxy, "/stats")
    assert "127.0.0.1" in page and "smalldialog" in page


def network_failures(proxy):
    """The "DNS failures" and "failed connections" the statistics page shows."""
    shown = {row[0]: row[1] for row in rows(page_of(proxy, "/stats")) if len(row) == 2}
    return int(shown["DNS failures"]), int(shown["failed connections"])


@pytest.mark.parametrize("client_leaves", [True, False], ids=["client-left", "name-unknown"])
def test_a_lookup_its_client_ended_counts_no_failure(named_proxy, dns_server, origin, client_leaves):
    """A name the server does not know counts a DNS failure and a failed
    connection; a lookup given up because its client left is neither."""
    proxy = named_proxy(minimal_config(general_rule()), resolver_timeout=10).start().wait_listening()
    host = "stalled.test" if client_leaves else "unknown.test"
    url = "http://%s:%d/looked-up" % (host, origin.port)
    # Nor under the search domain the resolver tries after a failure.
    for name in (host, host + ".invalid"):
        dns_server.answers[name] = SILENT if client_leaves else NXDOMAIN
    before = network_failures(proxy)
    if client_leaves:
        with Client(proxy.port) as client:
            client.send(get_request(url))
            assert wait_for(lambda: host in [name for name, _, _ in dns_server.queries], BOUND), dns_server.queries
        left = "client left before %s/looked-up was forwarded" % host
        assert wait_for(lambda: left in proxy.read_log(), BOUND), proxy.read_log()
        assert network_failures(proxy) == before
    else:
        status, headers, _ = fetch(proxy, url)
        assert " 503 " in status and headers.get("x-template") == "nodns", (status, headers)
        assert network_failures(proxy) == (before[0] + 1, before[1] + 1)
    assert origin.requests == []


def log_lines(page):
    return [r[0] for r in rows(page)]


def test_log_lists_matches_and_its_buffer_is_resized_and_cleared_with_the_token(proxy, origin):
    fetch(proxy, origin.url("/logged-line-<marker>"))
    token = interface_token(proxy)
    _, _, page = interface_post(proxy, "/log", {"pattern": "LOGGED-LINE"})
    lines = log_lines(page)
    assert lines and all("logged-line" in line.lower() for line in lines), lines
    assert any("&lt;marker&gt;" in line for line in lines) and "<marker>" not in page
    assert 'value="LOGGED-LINE"' in page

    # A size that is not a whole number changes nothing.
    for size in ("abc", "12abc", "-5", "99999999999"):
        _, _, page = interface_post(proxy, "/log", {"size": size, "token": token})
        assert 'name="size" size="10" value="1000"' in page, size
        assert log_lines(page), size

    # Without the token neither clears nor resizes.
    _, _, page = interface_post(proxy, "/log", {"size": "0", "clear": "on"})
    assert "Nothing was changed" in page
    assert 'name="size" size="10" value="1000"' in interface_get(proxy, "/log")[2]

    _, _, page = interface_post(proxy, "/log", {"size": "50", "clear": "on", "token": token})
    assert 'name="size" size="10" value="50"' in page
    assert not any("logged-line" in line.lower() for line in log_lines(page))

    _, _, page = interface_post(proxy, "/log", {"size": "0", "token": token})
    fetch(proxy, origin.url("/after-stop"))
    assert not any("after-stop" in line for line in log_lines(interface_get(proxy, "/log")[2]))
    interface_post(proxy, "/log", {"size": "100", "token": token})
    fetch(proxy, origin.url("/after-start"))
    assert any("after-start" in line for line in log_lines(interface_get(proxy, "/log")[2]))


def test_prefetch_lists_a_queued_url_which_is_then_fetched(proxy_factory, workdir, origin):
    from configs import cache_section
    import os
    store = os.path.join(workdir, "store")
    os.makedirs(store)
    p = proxy_factory(minimal_config(general_rule() + cache_section(store) + prefetch_section(threads=1)))
    p.start().wait_listening()
    slow = SlowRoute()
    origin.routes["/first"] = slow
    origin.routes["/second<x>"] = (200, {"Content-Type": "text/plain", "Cache-Control": "max-age=600"}, b"second")
    token = interface_token(p)
    try:
        interface_post(p, "/prefetch", {"queue": origin.url("/first"), "token": token})
        assert slow.started.wait(BOUND)
        _, _, page = interface_post(p, "/prefetch", {"queue": origin.url("/second<x>"), "token": token})
        assert [r[0] for r in rows(page)] == [origin.url("/second&lt;x&gt;")], page
        _, _, refused = interface_post(p, "/prefetch", {"queue": origin.url("/third")})
        assert "Nothing was changed" in refused
    finally:
        slow.release.set()
    assert wait_for(lambda: any(r[1] == "/second%3Cx%3E" or r[1] == "/second<x>" for r in origin.requests), BOUND), \
        origin.requests
    assert wait_for(lambda: not rows(interface_get(p, "/prefetch")[2]), BOUND)
    assert not any(r[1] == "/third" for r in origin.requests)
    p.assert_sane()
