"""The diagnostic pages of URL commands through the running daemon: each
command answers its page in place of the object, shows what the client and
the server sent escaped, and reaches only a client whose access rule grants
URL commands; "cache" never fetches or creates an object, and "proxytest"
through a squid upstream shows the request as it came back with the
credentials the forward rule added masked."""
import base64
import calendar
import re
import time

import pytest

from clients import Client, fetch
from configs import access_rule, access_section, forward_section, general_rule, minimal_config
from harness import cache_proxy
from peers import squid_upstream  # noqa: F401

HTML = (200, {"Content-Type": "text/html", "X-Origin": "<i>server</i>"},
        b'<html><body><p class="c&lt;">one  two</p><b>raw</b></body></html>')


def command_url(origin, command, path):
    return "http://xx--%s.127.0.0.1:%d%s" % (command, origin.port, path)


@pytest.fixture
def proxy(proxy_factory):
    p = proxy_factory(minimal_config(general_rule())).start().wait_listening()
    yield p
    p.assert_sane()


def page(proxy, url, extra=""):
    status, headers, body = fetch(proxy, url, extra)
    assert " 200 " in status, (status, body[:500])
    assert headers["content-type"] == "text/html"
    return body.decode("latin-1")


def test_profiles_answers_before_anything_is_fetched(proxy, origin):
    text = page(proxy, command_url(origin, "profiles", "/p<x>"))
    assert "<title>Active profiles for 127.0.0.1/p" in text, text
    assert "LDAP profiles for" in text and "<b>_NA_</b>" in text
    assert "<x>" not in text
    assert origin.requests == []


@pytest.mark.parametrize("command, title", [("mimeprofiles", "Active profiles for"), ("variables", "Variables for")])
def test_pages_after_the_response_header(proxy, origin, command, title):
    origin.routes["/page"] = HTML
    text = page(proxy, command_url(origin, command, "/page"))
    assert "<title>%s 127.0.0.1/page</title>" % title in text, text
    assert b"raw" not in text.encode() or "one  two" not in text
    assert [r[1] for r in origin.requests] == ["/page"]


def test_variables_are_escaped(proxy, origin):
    origin.routes["/v"] = HTML
    text = page(proxy, command_url(origin, "variables", "/v"), "X-Note: <script>n</script>\r\n")
    rows = re.findall(r'<tr class="list(?:even|odd)"><td>([^<]*)</td><td>(.*?)</td></tr>', text)
    assert rows and [name for name, _ in rows] == sorted(name for name, _ in rows), rows
    assert "<script>" not in text


def headers_page(proxy, origin, method):
    with Client(proxy.port) as client:
        client.send(("%s %s HTTP/1.1\r\nHost: x\r\nX-Client: <u>mine</u>\r\nConnection: close\r\n\r\n"
                     % (method, command_url(origin, "headers", "/h"))).encode())
        if method == "HEAD":
            return client.head() + (b"",)
        return client.answer()


@pytest.mark.parametrize("method", ["GET", "HEAD"])
def test_headers_shows_both_headers_escaped_and_not_the_object(proxy, origin, method):
    origin.routes["/h"] = HTML
    status, headers, body = headers_page(proxy, origin, method)
    assert " 200 " in status and headers["content-type"] == "text/html", (status, headers)
    assert [r[0] for r in origin.requests] == [method]
    if method == "HEAD":
        # The page's head only, announcing the page a GET shows.
        assert int(headers["content-length"]) > 200
        return
    text = body.decode("latin-1")
    assert "<title>HTTP headers to/from 127.0.0.1/h</title>" in text, text
    client_part, server_part = text.split("Server header")
    assert "X-Client: &lt;u&gt;mine&lt;/u&gt;" in client_part
    assert "X-Origin: &lt;i&gt;server&lt;/i&gt;" in server_part
    assert "<u>mine" not in text and "<i>server" not in text and "one  two" not in text


def test_raw_shows_the_processed_body_escaped(proxy, origin):
    origin.routes["/r"] = HTML
    text = page(proxy, command_url(origin, "raw", "/r"))
    assert "<title>Raw contents of 127.0.0.1/r</title>" in text
    assert "&lt;b&gt;raw&lt;/b&gt;" in text and "<b>raw</b>" not in text


def test_htmltree_shows_the_tree(proxy, origin):
    origin.routes["/t"] = HTML
    text = page(proxy, command_url(origin, "htmltree", "/t"))
    assert "<title>HTML tree for 127.0.0.1/t</title>" in text
    assert '"one&nbsp;&nbsp;two"' in text
    assert 'class="c&amp;lt;"' in text
    assert 'width="72"' in text  # p sits two levels down


def gmt_row(text, name):
    """The seconds of a "%a, %d %b %Y %T GMT" row of the cache page."""
    found = re.search(r"<td>%s</td><td>(\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT)</td>" % name, text)
    assert found, (name, text)
    return calendar.timegm(time.strptime(found.group(1), "%a, %d %b %Y %H:%M:%S GMT"))


# A summer and a winter date: one of them lies across a daylight-saving
# change from any day the tests run on.
SUMMER_MODIFIED = "Mon, 15 Jul 2024 00:00:00 GMT"
WINTER_EXPIRES = "Thu, 15 Jan 2099 00:00:00 GMT"


def test_cache_shows_nothing_found_then_the_stored_object(proxy_factory, workdir, origin, time_zone):
    p = cache_proxy(proxy_factory, workdir, {"TZ": time_zone})
    origin.routes["/c"] = (200, {"Content-Type": "text/plain", "Cache-Control": "max-age=600",
                                 "Last-Modified": SUMMER_MODIFIED}, b"cached body")
    origin.routes["/e"] = (200, {"Content-Type": "text/plain", "Expires": WINTER_EXPIRES}, b"until 2099")
    text = page(p, command_url(origin, "cache", "/c"))
    assert "Cache information for http://127.0.0.1:%d/c" % origin.port in text and "Nothing found" in text
    assert origin.requests == []
    began = int(time.time())
    assert fetch(p, origin.url("/c"))[2] == b"cached body"
    ended = time.time()
    text = page(p, command_url(origin, "cache", "/c"))
    assert "Nothing found" not in text, text
    assert re.search(r"<td>Size</td><td>\d+ bytes</td>", text), text
    # The times in GMT, whatever the daemon's zone.
    retrieved = gmt_row(text, "Retrieved")
    assert began <= retrieved <= ended, (began, retrieved, ended)
    assert "<td>Last modified</td><td>%s</td>" % SUMMER_MODIFIED in text, text
    assert gmt_row(text, "Expires") == retrieved + 600
    factor = int(re.search(r"<td>Last-Modified time factor</td><td>(\d+)</td>", text).group(1))
    modified = calendar.timegm(time.strptime(SUMMER_MODIFIED, "%a, %d %b %Y %H:%M:%S GMT"))
    assert gmt_row(text, "Fresh until") == retrieved + (retrieved - modified) * factor // 100
    assert "CACHE_" in text and "Content-Type: text/plain" in text
    assert len(origin.requests) == 1
    # The page took its hold and dropped it: the object is still served.
    assert fetch(p, origin.url("/c"))[2] == b"cached body"
    assert fetch(p, origin.url("/e"))[2] == b"until 2099"
    assert "<td>Expires</td><td>%s</td>" % WINTER_EXPIRES in page(p, command_url(origin, "cache", "/e"))
    p.assert_sane()


def test_proxytest_without_an_upstream_proxy(proxy, origin):
    text = page(proxy, command_url(origin, "proxytest", "/"))
    assert "<title>Proxy test for 127.0.0.1/</title>" in text and "Not forwarding through HTTP proxy" in text


def test_proxytest_through_squid_masks_the_credentials(proxy_factory, squid_upstream, origin):
    config = general_rule() + forward_section(squid_upstream.port, "http", squid_upstream.USER,
                                              squid_upstream.password)
    p = proxy_factory(minimal_config(config)).start().wait_listening()
    text = page(p, command_url(origin, "proxytest", "/"))
    assert "Headers received from 127.0.0.1:%d" % squid_upstream.port in text, (text[-300:], squid_upstream.log())
    secret = base64.b64encode(("%s:%s" % (squid_upstream.USER, squid_upstream.password)).encode()).decode()
    assert squid_upstream.password not in text and secret not in text
    p.assert_sane()


def test_commands_need_the_url_command_permission(proxy_factory, origin):
    rule = access_rule(permissions=127 & ~0x40)
    p = proxy_factory(minimal_config(general_rule() + access_section(allow=[rule]))).start().wait_listening()
    origin.routes["/n"] = HTML
    for command in ("profiles", "mimeprofiles", "variables", "headers", "raw", "htmltree", "cache", "proxytest"):
        status, _, body = fetch(p, command_url(origin, command, "/n"))
        assert " 200 " in status and b"one  two" in body, (command, body[:300])
    p.assert_sane()


def test_headers_shows_a_304_answer(proxy, origin):
    def not_modified(handler, _body):
        handler.send_response(304)
        handler.send_header("X-Origin", "<i>unchanged</i>")
        handler.end_headers()

    origin.routes["/same"] = not_modified
    text = page(proxy, command_url(origin, "headers", "/same"), "If-Modified-Since: Mon, 01 Jan 2024 00:00:00 GMT\r\n")
    server_part = text.split("Server header")[1]
    assert "304" in server_part and "X-Origin: &lt;i&gt;unchanged&lt;/i&gt;" in server_part, text
