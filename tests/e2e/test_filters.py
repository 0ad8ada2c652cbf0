"""The URL, header and cookie filters in the running daemon, against the
harness origin: block pages and the rule that decides, header lines removed
and added on their way, cookie lines removed or passed exactly as received,
the two diagnostic pages, the bypass command under its permission, and an
address rule whose lookup stalls holding no lock a configuration load waits
for."""
import re
import socket

from clients import BOUND, fetch, get_request, read_until
from configs import (access_rule, access_section, cookie_rule, cookiefilter_section, general_rule, header_rule,
                     headerfilter_section, minimal_config, redirect_rule, redirect_section, rewrite_rule,
                     rewrite_section, urlfilter_rule, urlfilter_section)
from browser import browser  # noqa: F401
from dns_server import STALLED, dns_server, named_proxy, while_lookups_stall  # noqa: F401
from forms import interface_token, load_own_configuration
from harness import wait_for
from peers import local_names  # noqa: F401


def start(proxy_factory, sections, access=None):
    body = (access or "") + general_rule() + sections
    return proxy_factory(minimal_config(body)).start().wait_listening()


def blocked(status, headers):
    return status.split()[1] == "200" and headers.get("x-template") == "blocked"


def test_url_rules_block_allow_and_name_the_deciding_rule(proxy_factory, origin, local_names):
    bad = local_names.add("bad")
    good = local_names.add("good")
    sections = urlfilter_section(
        allow=[urlfilter_rule(comment="saved path", host=re.escape(bad), path="^/open")],
        deny=[urlfilter_rule(comment="bad host", host=re.escape(bad))])
    proxy = start(proxy_factory, sections)

    status, headers, body = fetch(proxy, "http://%s:%d/x" % (bad, origin.port))
    assert blocked(status, headers), (status, headers)
    assert not origin.requests
    status, _, body = fetch(proxy, "http://%s:%d/open/x" % (bad, origin.port))
    assert status.split()[1] == "200" and body == b"hello from origin"
    status, headers, _ = fetch(proxy, "http://%s:%d/x" % (good, origin.port))
    assert not blocked(status, headers)
    # A percent-coded path is no way around a deny rule.
    status, headers, _ = fetch(proxy, "http://%s:%d/%%6fpen/x" % (bad, origin.port))
    assert blocked(status, headers)

    _, _, page = fetch(proxy, "http://xx--filter.%s:%d/x" % (bad, origin.port))
    assert b"URL filter match for" in page and b"bad host" in page
    _, _, page = fetch(proxy, "http://xx--filter.%s:%d/x" % (good, origin.port))
    assert b">None<" in page
    assert wait_for(lambda: "blocked: %s/x" % bad in proxy.read_log(), BOUND)
    assert wait_for(lambda: re.search(r" 403 .*url-filter", open(proxy.ext_log).read()), BOUND)


def test_policy_refuses_what_no_allow_rule_can_vouch_for(proxy_factory, origin, local_names):
    """Under policy 1 an address rule lets through only a host that resolves
    into its range: an unresolvable host, an offline request or a pattern
    that does not compile must not open the filter."""
    near = local_names.add("near")
    nowhere = local_names.invalid("nowhere")
    sections = urlfilter_section(policy=1, allow=[
        urlfilter_rule(comment="loopback", ip_ranges="127.0.0.1"),
        urlfilter_rule(comment="typo", host="(unclosed")])
    proxy = start(proxy_factory, sections)

    status, headers, body = fetch(proxy, "http://%s:%d/" % (near, origin.port))
    assert status.split()[1] == "200" and body == b"hello from origin"
    status, headers, _ = fetch(proxy, "http://%s:%d/" % (nowhere, origin.port))
    assert blocked(status, headers)
    status, headers, _ = fetch(proxy, "http://xx--offline.%s:%d/" % (near, origin.port))
    assert blocked(status, headers)
    _, _, page = fetch(proxy, "http://xx--filter.%s:%d/" % (nowhere, origin.port))
    assert b"Global Policy" in page


def test_an_address_rule_looks_up_without_holding_a_configuration_load(named_proxy, dns_server, origin):
    sections = urlfilter_section(deny=[urlfilter_rule(comment="far", ip_ranges="10.0.0.0-10.255.255.255")])
    # Lookups that would stall far longer than a load takes.
    proxy = named_proxy(minimal_config(general_rule() + sections), resolver_timeout=30)
    proxy.start().wait_listening()
    token = interface_token(proxy)
    hosts = ["stall%d.filter.test" % n for n in range(2)]
    for host in hosts:
        dns_server.answers[host] = STALLED
    requests = [lambda host=host: fetch(proxy, "http://%s:%d/" % (host, origin.port))[1] for host in hosts]
    page, still_held, answers = while_lookups_stall(dns_server, requests, lambda: load_own_configuration(proxy, token))
    assert "File loaded" in page, page[-2000:]
    assert still_held
    # A host that does not resolve holds for a deny rule on addresses.
    assert [headers.get("x-template") for headers in answers] == ["blocked"] * len(hosts), answers


def test_header_rules_remove_insert_and_keep_what_the_writer_owns(proxy_factory, origin):
    sections = headerfilter_section(
        deny=[header_rule(name="^x-secret$", direction=1)],
        insert=[header_rule(name="X-Filtered", value="yes", direction=2)])
    proxy = start(proxy_factory, sections)
    status, headers, _ = fetch(proxy, origin.url("/h"), "X-Secret: 1\r\nX-Open: 2\r\n"
                               "Authorization: Basic dXNlcjpzM2NyZXQ=\r\n")
    assert status.split()[1] == "200"
    assert headers.get("x-filtered") == "yes"
    seen = origin.requests[-1][2]
    assert "X-Secret" not in seen and seen.get("X-Open") == "2"

    # An allow list under policy 1 drops every other ordinary line; the lines
    # the proxy writes itself still go out and are not reported as removed.
    strict = start(proxy_factory, headerfilter_section(policy=1, allow=[header_rule(name="^x-keep")]))
    fetch(strict, origin.url("/s"), "X-Keep: 1\r\nX-Drop: 2\r\nCookie: sid=s3cret\r\n"
                                    "Authorization: Basic dXNlcjpzM2NyZXQ=\r\n")
    seen = origin.requests[-1][2]
    assert seen.get("X-Keep") == "1" and "X-Drop" not in seen and "Cookie" not in seen
    assert "Host" in seen
    assert wait_for(lambda: "removed: from client: X-Drop: 2" in strict.read_log(), BOUND)
    log = strict.read_log()
    assert "removed: from client: Host" not in log
    assert "s3cret" not in log and "dXNlcjpzM2NyZXQ=" not in log
    assert "removed: from client: Cookie: sid=..." in log


def set_cookies(handler, body):
    handler.send_response(200)
    handler.send_header("Set-Cookie", "track=1; domain=ads.example; Secure; HttpOnly")
    handler.send_header("Set-Cookie", "sid=2; path=/; Secure; HttpOnly")
    handler.send_header("Content-Length", "2")
    handler.end_headers()
    handler.wfile.write(b"ok")


def set_cookie_lines(proxy, url, extra=""):
    """The Set-Cookie values of the answer to a GET of url, in order."""
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=BOUND) as sock:
        sock.sendall(get_request(url, extra))
        data = read_until(sock, b"", lambda data: False)
    head = data.partition(b"\r\n\r\n")[0].decode("latin-1")
    return [line.split(": ", 1)[1] for line in head.split("\r\n") if line.lower().startswith("set-cookie:")]


def test_cookie_rules_remove_one_and_pass_the_other_as_received(proxy_factory, origin):
    origin.routes["/c"] = set_cookies
    sections = cookiefilter_section(deny=[cookie_rule(cookie_domain="^ads\\.", direction="incoming"),
                                          cookie_rule(direction="outgoing")])
    proxy = start(proxy_factory, sections)
    lines = set_cookie_lines(proxy, origin.url("/c"), "Cookie: sid=9; theme=dark\r\n")
    assert lines == ["sid=2; path=/; Secure; HttpOnly"]
    assert "Cookie" not in origin.requests[-1][2]
    assert wait_for(lambda: "blocked: incoming from 127.0.0.1" in proxy.read_log(), BOUND)

    # With no rule that touches them both directions pass unchanged.
    open_proxy = start(proxy_factory, cookiefilter_section())
    lines = set_cookie_lines(open_proxy, origin.url("/c"), "Cookie: sid=9;theme=dark\r\n")
    assert lines == ["track=1; domain=ads.example; Secure; HttpOnly", "sid=2; path=/; Secure; HttpOnly"]
    assert origin.requests[-1][2].get("Cookie") == "sid=9;theme=dark"

    _, headers, page = fetch(proxy, "http://xx--cookies.127.0.0.1:%d/c" % origin.port, "Cookie: sid=9\r\n")
    assert headers.get("content-type", "").startswith("text/html")
    assert b"Sent cookie" in page and b"<td>sid</td><td>9</td>" in page
    assert page.count(b"Received cookie") == 2 and b"<td>Domain</td><td>ads.example</td>" in page


def test_bypass_letters_need_the_bypass_permission(proxy_factory, origin, local_names):
    bad = local_names.add("bypass")
    origin.routes["/c"] = set_cookies
    sections = (urlfilter_section(deny=[urlfilter_rule(host=re.escape(bad))]) +
                headerfilter_section(deny=[header_rule(name="^x-secret$")]) +
                cookiefilter_section(deny=[cookie_rule(direction="incoming")]))
    url = "http://xx--bypass[fhc].%s:%d/c" % (bad, origin.port)

    trusted = start(proxy_factory, sections)
    lines = set_cookie_lines(trusted, url, "X-Secret: 1\r\n")
    assert len(lines) == 2
    assert origin.requests[-1][2].get("X-Secret") == "1"

    untrusted = start(proxy_factory, sections, access_section(allow=[access_rule(permissions=127 - 32)]))
    status, headers, _ = fetch(untrusted, url, "X-Secret: 1\r\n")
    assert blocked(status, headers)
    lines = set_cookie_lines(untrusted, "http://xx--bypass[hc].127.0.0.1:%d/c" % origin.port, "X-Secret: 1\r\n")
    assert lines == []
    assert "X-Secret" not in origin.requests[-1][2]


# A 1x1 PNG, so that an allowed image has a size the browser can report.
PIXEL = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                      "1f15c4890000000d49444154789c6360f8cfc0f01f0005000201a3f1"
                      "7e2e0000000049454e44ae426082")


def test_browser_page_through_the_filters(proxy_factory, origin, browser, local_names):  # noqa: F811
    """Chromium loads a page through the five filters: the banner image is
    blocked, the other image and the page load, a moved image is fetched
    from its new place, the page's text is rewritten, the response gets the
    inserted header line and only the allowed cookie reaches the page."""
    # A name of the tests' own: the browser sends loopback addresses
    # straight to the origin, past the proxy.
    host = local_names.add("filters")

    def page(handler, body):
        html = (b"<html><body><p id='text'>filtered page</p>"
                b"<img id='banner' src='/ads/banner.png'><img id='pixel' src='/pixel.png'>"
                b"<img id='moved' src='/moved.png'></body></html>")
        handler.send_response(200)
        handler.send_header("Content-Type", "text/html")
        handler.send_header("Set-Cookie", "track=1; domain=%s; path=/ads" % host)
        handler.send_header("Set-Cookie", "theme=dark; path=/")
        handler.send_header("Content-Length", str(len(html)))
        handler.end_headers()
        handler.wfile.write(html)
    origin.routes["/page"] = page
    origin.routes["/pixel.png"] = (200, {"Content-Type": "image/png"}, PIXEL)
    origin.routes["/ads/banner.png"] = (200, {"Content-Type": "image/png"}, PIXEL)
    sections = (urlfilter_section(deny=[urlfilter_rule(path="^/ads/")]) +
                headerfilter_section(insert=[header_rule(name="X-Filtered", value="yes", direction=2)]) +
                cookiefilter_section(deny=[cookie_rule(cookie_path="^/ads", direction="incoming")]) +
                redirect_section(redirect_rule(pattern="^http://%s/moved\\.png$" % re.escape(host),
                                               replacement="http://%s/pixel.png" % host, port=origin.port)) +
                rewrite_section(rewrite_rule(mime_type="^text/html", pattern="filtered\\ page",
                                             replacement="rewritten page")))
    proxy = start(proxy_factory, sections)
    view = browser(proxy)
    view.get("http://%s:%d/page" % (host, origin.port))
    driver = view.driver
    assert driver.find_element("id", "text").text == "rewritten page"
    moved = lambda: driver.execute_script(  # noqa: E731
        "var m = document.getElementById('moved'); return m.complete && m.naturalWidth")
    assert wait_for(lambda: moved() == 1, BOUND)
    sizes = lambda: driver.execute_script(  # noqa: E731
        "return [document.getElementById('banner').complete && document.getElementById('pixel').complete,"
        " document.getElementById('banner').naturalWidth, document.getElementById('pixel').naturalWidth]")
    assert wait_for(lambda: sizes()[0], BOUND)
    assert sizes()[1:] == [0, 1]
    assert driver.execute_script("return document.cookie") == "theme=dark"
    view.shot("filtered-page")
    assert wait_for(lambda: "blocked: %s/ads/banner.png" % host in proxy.read_log(), BOUND)
    _, headers, _ = fetch(proxy, origin.url("/pixel.png"))
    assert headers.get("x-filtered") == "yes"
