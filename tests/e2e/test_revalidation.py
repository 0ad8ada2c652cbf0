"""Revalidation of stale cached objects in the running daemon: the origin is
asked with the stored response's own validators, so a change within the
second of the last fetch is seen; a revalidated answer (a 304 from the
origin, a 200 from the cache to the client) leaves the client's connection
open for its next request; and expiry and the stored time are GMT in every
time zone of the daemon."""
import os
import threading
import time
from email.utils import formatdate, parsedate_to_datetime

import pytest

from clients import BOUND, Client, fetch
from configs import cache_config
from harness import cache_proxy, read_text, wait_for

# In the past: a stored copy is stale at once and revalidated at every hit.
EXPIRED = "Mon, 01 Jan 2024 00:00:00 GMT"


@pytest.fixture
def proxy(proxy_factory, workdir):
    p = cache_proxy(proxy_factory, workdir)
    yield p
    p.assert_sane()


class Document:
    """An origin document that changes without its Last-Modified moving:
    the change falls within the same second. The origin judges conditions
    as RFC 9110 says: If-None-Match first, else If-Modified-Since."""

    def __init__(self, body, etag):
        self.lock = threading.Lock()
        self.body, self.etag = body, etag
        self.modified = formatdate(usegmt=True)
        self.conditions = []  # (If-None-Match values, If-Modified-Since values) of each request

    def change(self, body, etag):
        with self.lock:
            self.body, self.etag = body, etag

    def answer(self, handler, _body):
        with self.lock:
            body, etag, modified = self.body, self.etag, self.modified
        none_match = handler.headers.get_all("If-None-Match") or []
        modified_since = handler.headers.get_all("If-Modified-Since") or []
        self.conditions.append((none_match, modified_since))
        if none_match:
            unchanged = etag in [tag.strip() for value in none_match for tag in value.split(",")]
        else:
            # Dates of one second compare equal: not modified since.
            unchanged = bool(modified_since) and modified_since[0] == modified
        if unchanged:
            handler.send_response(304)
            handler.send_header("ETag", etag)
            handler.send_header("Last-Modified", modified)
            handler.end_headers()
            return
        handler.send_response(200)
        handler.send_header("Content-Type", "text/plain")
        handler.send_header("Last-Modified", modified)
        handler.send_header("ETag", etag)
        handler.send_header("Expires", EXPIRED)
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)


def test_a_change_within_the_second_of_the_fetch_is_seen(proxy, origin):
    document = Document(b"first version", '"v1"')
    origin.routes["/same-second"] = document.answer
    assert fetch(proxy, origin.url("/same-second"))[2] == b"first version"
    document.change(b"second version", '"v2"')

    # The client's own tag names the new version: it must not validate the
    # stored old one.
    status, headers, body = fetch(proxy, origin.url("/same-second"), 'If-None-Match: "v2"\r\n')
    assert " 200 " in status and body == b"second version", (status, headers, body)
    assert len(document.conditions) == 2
    none_match, modified_since = document.conditions[1]
    assert none_match == ['"v1"'], document.conditions
    assert modified_since == [document.modified], document.conditions

    # The new version is what the cache holds now.
    assert fetch(proxy, origin.url("/same-second"))[2] == b"second version"
    assert document.conditions[2][0] == ['"v2"'], document.conditions


def test_the_client_connection_survives_a_refresh_hit(proxy, origin):
    document = Document(b"kept version", '"k1"')
    origin.routes["/refresh"] = document.answer
    origin.routes["/after"] = (200, {"Content-Type": "text/plain"}, b"next answer")
    request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % origin.url("/refresh")).encode()
    with Client(proxy.port) as client:
        client.send(request)
        status, _, body = client.answer()
        assert " 200 " in status and body == b"kept version"
        # Stale: revalidated, the origin answers 304, the client gets the
        # stored 200 and keeps its connection.
        client.send(request)
        status, headers, body = client.answer()
        assert " 200 " in status and body == b"kept version", (status, headers)
        assert headers.get("proxy-connection") == "keep-alive", headers
        assert len(document.conditions) == 2 and document.conditions[1][0] == ['"k1"'], document.conditions
        client.send(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % origin.url("/after")).encode())
        status, _, body = client.answer()
        assert " 200 " in status and body == b"next answer"
    assert wait_for(lambda: "TCP_REFRESH_HIT/200" in read_text(proxy.access_log), BOUND), \
        read_text(proxy.access_log)


def test_expiry_and_the_stored_time_are_gmt_in_every_zone(proxy_factory, workdir, origin, time_zone):
    proxy = cache_proxy(proxy_factory, workdir, {"TZ": time_zone})
    # Fresh for another minute: answered from the cache.
    origin.routes["/soon"] = (200, {"Content-Type": "text/plain", "Expires": formatdate(time.time() + 60, usegmt=True)},
                              b"fresh for a minute")
    assert fetch(proxy, origin.url("/soon"))[2] == b"fresh for a minute"
    status, headers, _ = fetch(proxy, origin.url("/soon"))
    assert headers.get("x-cache", "").startswith("HIT from Quorvanel"), (status, headers)
    assert len([r for r in origin.requests if r[1] == "/soon"]) == 1

    # Stale a minute ago and without a Last-Modified: asked again since the
    # time it was stored.
    def past(handler, _body):
        if handler.headers.get("If-Modified-Since"):
            handler.send_response(304)
            handler.end_headers()
            return
        handler.send_response(200)
        handler.send_header("Content-Type", "text/plain")
        handler.send_header("Expires", formatdate(time.time() - 60, usegmt=True))
        handler.send_header("Content-Length", "5")
        handler.end_headers()
        handler.wfile.write(b"stale")

    origin.routes["/past"] = past
    began = int(time.time())
    assert fetch(proxy, origin.url("/past"))[2] == b"stale"
    ended = time.time()
    assert fetch(proxy, origin.url("/past"))[2] == b"stale"
    asked = [r[2].get("If-Modified-Since") for r in origin.requests if r[1] == "/past"]
    assert len(asked) == 2 and asked[0] is None and asked[1], asked
    since = parsedate_to_datetime(asked[1]).timestamp()
    assert began <= since <= ended, (began, asked[1], ended)
    proxy.assert_sane()
