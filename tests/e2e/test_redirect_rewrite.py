"""Redirect and rewrite rules in the running daemon: a 302 answer that keeps
the request's URL commands, a request quietly sent elsewhere, a server's
Location rewritten, words changed in a held HTML body and in headers both
ways, rules that would split a message, and the bypass letters."""
import socket
import time

from clients import BOUND, fetch, parse_head, read_until
from configs import (access_rule, access_section, general_rule, minimal_config, redirect_rule, redirect_section,
                     rewrite_rule, rewrite_section)
from peers import local_names  # noqa: F401


def escaped(text):
    """A literal text as a pattern: the extended option ignores blanks."""
    return "".join("\\" + c if not c.isalnum() else c for c in text)


def raw_request(proxy, text):
    """The status line, headers and body of one raw request."""
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=BOUND) as sock:
        sock.sendall(text.encode("latin-1"))
        data = read_until(sock, b"", lambda data: False)
    head, _, body = data.partition(b"\r\n\r\n")
    status, headers = parse_head(head)
    return status, headers, body, head


def test_redirect_answers_302_or_sends_the_request_elsewhere(proxy_factory, origin, local_names):
    host = local_names.add("redirect")
    origin.routes["/new/a"] = (200, {"Content-Type": "text/plain"}, b"new place")
    rules = redirect_section(
        redirect_rule(pattern="^http://%s/old/(.*)$" % escaped(host),
                      replacement="http://%s:%d/new/$1" % (host, origin.port), send_302="true"),
        redirect_rule(pattern="^http://127\\.0\\.0\\.1/quiet/(.*)$", replacement="http://127.0.0.1/new/$1",
                      port=origin.port))
    proxy = proxy_factory(minimal_config(general_rule() + rules)).start().wait_listening()

    status, headers, body = fetch(proxy, "http://xx--fresh.%s:%d/old/a" % (host, origin.port))
    assert status.startswith("HTTP/1.1 302 "), status
    assert headers["location"] == "http://xx--fresh.%s:%d/new/a" % (host, origin.port), headers
    assert body == b""
    assert not any(path.startswith("/old") for _, path, _, _ in origin.requests), origin.requests

    # The port of the request is not part of what the rule sees; the rule's
    # own port takes the request to the origin.
    status, _, body = fetch(proxy, "http://127.0.0.1:1/quiet/a")
    assert status.startswith("HTTP/1.1 200 "), status
    assert body == b"new place"
    assert origin.requests[-1][1] == "/new/a"
    proxy.assert_sane()


def test_a_servers_location_is_rewritten(proxy_factory, origin):
    origin.routes["/moved"] = (302, {"Location": "http://old.example/p?q=1"}, b"")
    rules = redirect_section(
        redirect_rule(pattern="request-only", replacement="http://wrong.example/", applies_to=1),
        redirect_rule(pattern="^http://old\\.example/(.*)$", replacement="http://new.example/$1", applies_to=0))
    proxy = proxy_factory(minimal_config(general_rule() + rules)).start().wait_listening()
    status, headers, _ = fetch(proxy, origin.url("/moved"))
    assert status.startswith("HTTP/1.1 302 "), status
    assert headers["location"] == "http://new.example/p?q=1", headers


def test_a_redirect_url_with_cr_or_lf_never_reaches_the_wire(proxy_factory, origin):
    origin.routes["/x\r\nSet-Cookie: a=b"] = (200, {}, b"")  # never asked for
    rules = redirect_section(
        # Decoding the new path would turn %0d%0a into a line break.
        redirect_rule(pattern="^http://127\\.0\\.0\\.1/(.*)$", replacement="http://127.0.0.1/$1",
                      send_302="true", url_coding=4),
        redirect_rule(pattern="^http://127\\.0\\.0\\.1/(.*)$", replacement="http://127.0.0.1/$1",
                      port=origin.port, url_coding=4))
    proxy = proxy_factory(minimal_config(general_rule() + rules)).start().wait_listening()
    status, headers, _, head = raw_request(
        proxy, "GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % origin.url("/x%0d%0aSet-Cookie:%20a=b"))
    assert status.startswith("HTTP/1.1 200 "), status  # no rule matched: the request went on as it was
    assert b"Set-Cookie" not in head, head
    assert origin.requests[-1][1] == "/x%0d%0aSet-Cookie:%20a=b"
    assert proxy.read_log().count("refused: its URL holds control characters") == 2
    proxy.assert_sane()


def test_a_redirect_url_with_a_decoded_nul_does_not_match(proxy_factory, origin):
    """A NUL in the decoded target would cut the Location (or the rewritten
    path) short: the rule does not match, as for CR and LF."""
    rules = redirect_section(
        redirect_rule(pattern="^http://127\\.0\\.0\\.1[^/]*/nul/(.*)$", replacement="http://127.0.0.1/nul/$1",
                      send_302="true", url_coding=4),
        redirect_rule(pattern="^http://127\\.0\\.0\\.1[^/]*/nul/(.*)$", replacement="http://127.0.0.1/nul/$1",
                      port=origin.port, url_coding=4),
        redirect_rule(pattern="^http://127\\.0\\.0\\.1[^/]*/sub/", replacement="http://127.0.0.1/elsewhere",
                      send_302="true", url_coding=2))
    proxy = proxy_factory(minimal_config(general_rule() + rules)).start().wait_listening()
    for path in ("/nul/a%00.evil.example/b", "/sub/a%00b"):
        origin.routes[path] = (200, {"Content-Type": "text/plain"}, b"as asked")
        status, headers, body, head = raw_request(
            proxy, "GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % origin.url(path))
        # No rule matched: the request went on as it was.
        assert status.startswith("HTTP/1.1 200 "), (path, status, headers)
        assert body == b"as asked"
        assert origin.requests[-1][1] == path
    log = proxy.read_log()
    assert log.count("refused: its URL holds control characters") == 2, log
    assert "refused: its decoded URL holds a NUL" in log
    proxy.assert_sane()


def test_rewrite_changes_a_held_html_body_and_headers_both_ways(proxy_factory, origin):
    origin.routes["/page"] = (200, {"Content-Type": "text/html", "X-Origin": "secret"},
                              b"<html><p>hello world</p></html>")
    origin.routes["/plain"] = (200, {"Content-Type": "text/plain"}, b"hello world")
    rules = rewrite_section(
        rewrite_rule(mime_type="^text/html", pattern="world", replacement="there"),
        rewrite_rule(mime_type="^text/html", pattern="there", replacement="everyone"),
        rewrite_rule(pattern="^X-Origin:\\ secret", replacement="X-Origin: public", applies_to=2),
        rewrite_rule(pattern="^X-Client:\\ a", replacement="X-Client: b", applies_to=1))
    proxy = proxy_factory(minimal_config(general_rule() + rules)).start().wait_listening()

    status, headers, body = fetch(proxy, origin.url("/page"), extra="X-Client: a\r\n")
    assert status.startswith("HTTP/1.1 200 "), status
    assert body == b"<html><p>hello everyone</p></html>"
    assert headers["content-length"] == str(len(body))
    assert headers["x-origin"] == "public", headers
    assert origin.requests[-1][2].get("X-Client") == "b", origin.requests[-1][2]

    status, _, body = fetch(proxy, origin.url("/plain"))
    assert body == b"hello world"  # not HTML: left alone
    proxy.assert_sane()


def test_a_pattern_of_empty_matches_does_not_stall(proxy_factory, origin):
    origin.routes["/page"] = (200, {"Content-Type": "text/html"}, b"abc" * 20000)
    rules = rewrite_section(rewrite_rule(pattern="z*", replacement=""), rewrite_rule(pattern="x?", replacement="-"))
    proxy = proxy_factory(minimal_config(general_rule() + rules)).start().wait_listening()
    started = time.monotonic()
    status, _, body = fetch(proxy, origin.url("/page"))
    assert status.startswith("HTTP/1.1 200 "), status
    assert body == b"-" + b"-".join(bytes([c]) for c in b"abc" * 20000) + b"-"
    assert time.monotonic() - started < BOUND


def test_bypass_letters_switch_redirect_and_rewrite_off_only_with_the_permission(proxy_factory, origin):
    origin.routes["/page"] = (200, {"Content-Type": "text/html"}, b"hello world")
    rules = (redirect_section(redirect_rule(pattern="/gone$", replacement="http://elsewhere.example/",
                                            send_302="true"))
             + rewrite_section(rewrite_rule(pattern="world", replacement="there")))
    origin.routes["/gone"] = (200, {"Content-Type": "text/plain"}, b"still here")
    url = "http://xx--bypass[rw].127.0.0.1:%d%%s" % origin.port
    for permissions, bypassed in ((127, True), (127 & ~0x20, False)):
        access = access_section(allow=[access_rule(permissions=permissions)])
        proxy = proxy_factory(minimal_config(access + general_rule() + rules)).start().wait_listening()
        status, _, body = fetch(proxy, url % "/page")
        assert body == (b"hello world" if bypassed else b"hello there"), (permissions, body)
        status, _, body = fetch(proxy, url % "/gone")
        assert status.startswith("HTTP/1.1 200 " if bypassed else "HTTP/1.1 302 "), (permissions, status)
        proxy.stop()


def test_rewrite_edits_the_request_line_and_a_held_request_body(proxy_factory, origin):
    origin.routes["/after"] = (200, {"Content-Type": "text/plain"}, b"after")
    rules = rewrite_section(
        rewrite_rule(pattern="^GET\\ (\\S+)/before", replacement="GET $1/after", applies_to=1),
        # Request bodies have no type: the condition must match the empty text.
        rewrite_rule(mime_type="^$", pattern="secret=\\w+", replacement="secret=hidden", applies_to=8),
        rewrite_rule(mime_type="^text/", pattern="keep", replacement="changed", applies_to=8))
    proxy = proxy_factory(minimal_config(general_rule() + rules)).start().wait_listening()

    status, _, body = fetch(proxy, origin.url("/before"))
    assert status.startswith("HTTP/1.1 200 ") and body == b"after", (status, body)
    assert origin.requests[-1][1] == "/after"

    form = "keep=1&secret=abc123"
    status, _, _, _ = raw_request(
        proxy, "POST %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: text/plain\r\n"
               "Content-Length: %d\r\n\r\n%s" % (origin.url("/form"), len(form), form))
    assert status.startswith("HTTP/1.1 200 "), status
    method, path, headers, sent = origin.requests[-1]
    assert (method, path, sent) == ("POST", "/form", b"keep=1&secret=hidden"), origin.requests[-1]
    assert headers["Content-Length"] == str(len(sent))
    proxy.assert_sane()
