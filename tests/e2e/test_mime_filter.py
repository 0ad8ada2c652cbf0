"""The MIME filter in the running daemon: a denied type gets the block page
and a denied record, other types pass untouched, the "mime" URL command names
the deciding rule, and the policy that blocks what no rule allows."""
import re

from clients import extended_line, fetch
from configs import general_rule, mime_rule, mime_section, minimal_config
from peers import local_names  # noqa: F401

EXE = b"MZ\x90\x00 not really a program"
PAGE = b"<html><body>fine</body></html>"


def started(proxy_factory, section):
    return proxy_factory(minimal_config(general_rule() + section)).start().wait_listening()


def test_a_denied_type_is_blocked_and_others_pass(proxy_factory, origin):
    origin.routes["/setup.exe"] = (200, {"Content-Type": "application/x-msdownload"}, EXE)
    origin.routes["/page"] = (200, {"Content-Type": "text/html"}, PAGE)
    origin.routes["/blank"] = (200, {}, b"no type at all")
    proxy = started(proxy_factory, mime_section(deny=[
        mime_rule(comment="no programs", mime_type="^application/x-msdownload")]))

    url = origin.url("/setup.exe")
    status, headers, body = fetch(proxy, url)
    assert status.startswith("HTTP/1.1 200 "), status
    assert headers.get("x-template") == "blocked", headers
    assert EXE not in body
    line = extended_line(proxy, url)
    assert re.search(r'" 403 \d+ ', line), line
    assert '"mime-filter application/x-msdownload"' in line, line
    assert "blocked: mime-type application/x-msdownload from 127.0.0.1/setup.exe" in proxy.read_log()

    for path, payload in (("/page", PAGE), ("/blank", b"no type at all")):
        status, headers, body = fetch(proxy, origin.url(path))
        assert status.startswith("HTTP/1.1 200 "), (path, status)
        assert "x-template" not in headers and body == payload, (path, headers, body)


def test_the_mime_command_names_the_deciding_rule(proxy_factory, origin, local_names):
    host = local_names.add("mime")
    origin.routes["/video.mp4"] = (200, {"Content-Type": "video/mp4"}, b"frames")
    origin.routes["/page"] = (200, {"Content-Type": "text/html"}, PAGE)
    proxy = started(proxy_factory, mime_section(
        allow=[mime_rule(comment="media host", host="^media\\.")],
        deny=[mime_rule(comment="no video &amp; no films", mime_type="^video/", template="videoblock")]))

    status, headers, body = fetch(proxy, "http://xx--mime.%s:%d/video.mp4" % (host, origin.port))
    assert status.startswith("HTTP/1.1 200 ") and headers.get("content-type") == "text/html", (status, headers)
    assert b"MIME filter match for %s/video.mp4" % host.encode() in body, body
    # The rule's own listing, its comment escaped as every value shown.
    assert b"no video &amp; no films" in body and b"videoblock" in body, body
    assert b"frames" not in body

    _, _, body = fetch(proxy, "http://xx--mime.%s:%d/page" % (host, origin.port))
    assert b">None</td>" in body, body
    # The page blocks nothing and names no filter in the record.
    line = extended_line(proxy, "http://%s:%d/page" % (host, origin.port))
    assert "mime-filter" not in line, line


def test_block_unless_allowed_uses_the_global_policy(proxy_factory, origin, local_names):
    host = local_names.add("policy")
    origin.routes["/img.png"] = (200, {"Content-Type": "image/png"}, b"\x89PNG")
    origin.routes["/page"] = (200, {"Content-Type": "text/html; charset=utf-8"}, PAGE)
    proxy = started(proxy_factory, mime_section(policy="allow_listed", allow=[mime_rule(mime_type="^text/")]))

    _, headers, body = fetch(proxy, "http://%s:%d/img.png" % (host, origin.port))
    assert headers.get("x-template") == "blocked" and b"PNG" not in body, (headers, body)
    _, _, body = fetch(proxy, "http://%s:%d/page" % (host, origin.port))
    assert body == PAGE
    _, _, body = fetch(proxy, "http://xx--mime.%s:%d/img.png" % (host, origin.port))
    assert b">Global Policy</td>" in body, body
