"""The object cache on the request road: a cacheable response is stored and
the next request for its URL is answered from the cache; responses meant for
one client are never shared; a stale object is revalidated with the origin."""
import gzip
import os
import re
import socket
import threading

import pytest

from clients import BOUND, body_of, fetch, get_request, has_head, read_until
from configs import cache_config
from harness import cache_proxy, wait_for
from test_request_road import records


@pytest.fixture
def proxy(proxy_factory, workdir):
    p = cache_proxy(proxy_factory, workdir)
    yield p
    p.assert_sane()


@pytest.fixture
def zoned_proxy(proxy_factory, workdir, time_zone):
    """The cache in each of the zones its clock is tested in."""
    p = cache_proxy(proxy_factory, workdir, {"TZ": time_zone})
    yield p
    p.assert_sane()


def send_cacheable_start(handler, length, first_piece, header_sent):
    """The origin's side of a slow cacheable answer: its header and the first
    piece of its body, then header_sent is set."""
    handler.send_response(200)
    handler.send_header("Content-Type", "application/octet-stream")
    handler.send_header("Cache-Control", "max-age=3600")
    handler.send_header("Content-Length", str(length))
    handler.end_headers()
    handler.wfile.write(first_piece)
    handler.wfile.flush()
    header_sent.set()


def requests_for(origin, path):
    return [r for r in origin.requests if r[1] == path]


def test_fresh_response_is_served_from_the_cache(zoned_proxy, origin):
    proxy = zoned_proxy
    origin.routes["/fresh"] = (200, {"Content-Type": "text/plain", "Cache-Control": "max-age=3600"}, b"kept body")
    status, headers, body = fetch(proxy, origin.url("/fresh"))
    assert " 200 " in status and body == b"kept body"
    assert headers.get("x-cache", "").startswith("MISS from Quorvanel")
    status, headers, body = fetch(proxy, origin.url("/fresh"))
    assert " 200 " in status and body == b"kept body"
    assert headers.get("x-cache", "").startswith("HIT from Quorvanel"), headers
    assert len(requests_for(origin, "/fresh")) == 1
    # The hit's record counts the body it sent, though none came from the origin.
    with open(proxy.access_log) as log:
        sizes = [m.group(1) for m in (re.search(r"_HIT/200 (\d+) ", line) for line in log if "/fresh" in line) if m]
    assert sizes == ["9"], sizes


@pytest.mark.parametrize("headers", [
    {"Cache-Control": "private, max-age=3600"},
    {"Cache-Control": "max-age=3600", "Set-Cookie": "session=1"},
], ids=["private", "set-cookie"])
def test_response_for_one_client_is_not_shared(proxy, origin, headers):
    path = "/personal-%d" % len(headers)
    origin.routes[path] = (200, dict(headers, **{"Content-Type": "text/plain"}), b"mine")
    for _ in range(2):
        status, answer, body = fetch(proxy, origin.url(path))
        assert " 200 " in status and body == b"mine"
        assert answer.get("x-cache", "").startswith("MISS from Quorvanel")
    assert len(requests_for(origin, path)) == 2


def test_stale_object_is_revalidated_and_refreshed(zoned_proxy, origin):
    proxy = zoned_proxy
    modified = "Mon, 01 Jan 2024 00:00:00 GMT"

    def answer(handler, _body):
        if handler.headers.get("If-Modified-Since"):
            handler.send_response(304)
            handler.send_header("Last-Modified", modified)
            handler.end_headers()
            return
        payload = b"validated body"
        handler.send_response(200)
        handler.send_header("Content-Type", "text/plain")
        handler.send_header("Last-Modified", modified)
        handler.send_header("Expires", modified)
        handler.send_header("Content-Length", str(len(payload)))
        handler.end_headers()
        handler.wfile.write(payload)

    origin.routes["/stale"] = answer
    assert fetch(proxy, origin.url("/stale"))[2] == b"validated body"
    # Its Expires lies in the past: the stored copy is stale at once.
    status, headers, body = fetch(proxy, origin.url("/stale"))
    assert " 200 " in status and body == b"validated body"
    seen = requests_for(origin, "/stale")
    assert len(seen) == 2
    assert "If-Modified-Since" in seen[1][2], seen[1][2]
    assert headers.get("x-cache", "").startswith("HIT from Quorvanel"), headers


# Only a whole "%a, %d %b %Y %T GMT" date is an expiry; any other Expires,
# and a response with two, leaves the stored copy stale, so the next
# request is sent to the origin. The whole date is the control: a hit.
@pytest.mark.parametrize("expires, asked_again", [
    (["Thu, 18 Aug 2050 02:01:18 GMT"], False),
    (["Thu, 18 Aug 2050 02:01:18 UTC"], True),
    (["Thu, 18 Aug 2050 02:01:18 AEST"], True),
    (["Thu, 18 Aug 2050 2:01:18 GMT"], True),
    (["Thu, 18 Aug 2050 02.01.18 GMT"], True),
    (["Thu, 18 Aug 2050 02:01:18 GMT", "Thu, 18 Aug 2050 02:01:18 GMT"], True),
], ids=["whole", "utc", "aest", "one-digit-hour", "dots", "two-lines"])
def test_expires_that_does_not_read_leaves_the_copy_stale(proxy, origin, expires, asked_again):
    def answer(handler, _body):
        payload = b"dated body"
        handler.send_response(200)
        handler.send_header("Content-Type", "text/plain")
        for value in expires:
            handler.send_header("Expires", value)
        handler.send_header("Content-Length", str(len(payload)))
        handler.end_headers()
        handler.wfile.write(payload)

    origin.routes["/dated"] = answer
    for _ in range(2):
        status, headers, body = fetch(proxy, origin.url("/dated"))
        assert " 200 " in status and body == b"dated body", (status, headers)
    assert len(requests_for(origin, "/dated")) == (2 if asked_again else 1)
    assert headers.get("x-cache", "").startswith("MISS" if asked_again else "HIT"), headers


def age_lines(proxy, url):
    """The values of every Age line of one answer, and its X-Cache."""
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=BOUND) as sock:
        sock.sendall(get_request(url))
        data = read_until(sock, b"", lambda data: False)
    head = data.partition(b"\r\n\r\n")[0].decode("latin-1")
    lines = [line.partition(":") for line in head.split("\r\n")[1:]]
    ages = [value.strip() for name, _, value in lines if name.lower() == "age"]
    xcache = [value.strip() for name, _, value in lines if name.lower() == "x-cache"]
    return ages, xcache


def test_a_hit_carries_one_age_that_counts_the_upstream_age(proxy, origin):
    """A response that an upstream cache had held for 30 seconds is, when
    served from here, 30 seconds plus its time here old, in one Age line."""
    origin.routes["/aged"] = (200, {"Content-Type": "text/plain", "Cache-Control": "max-age=3600", "Age": "30"},
                              b"aged body")
    ages, xcache = age_lines(proxy, origin.url("/aged"))
    assert ages == ["30"] and xcache[0].startswith("MISS"), (ages, xcache)
    ages, xcache = age_lines(proxy, origin.url("/aged"))
    assert xcache[0].startswith("HIT"), xcache
    assert len(ages) == 1, ages
    assert 30 <= int(ages[0]) <= 30 + BOUND, ages
    assert len(requests_for(origin, "/aged")) == 1


# A response an upstream cache had held is as old as its Age says when it
# arrives: a lifetime shorter than that leaves it stale at once, and the
# next request goes to the origin. An Age that is no number counts as none.
@pytest.mark.parametrize("cache_control, age, asked_again", [
    ("max-age=60", "7200", True),
    ("max-age=3600", "7200", True),
    ("max-age=3600", "3601", True),
    ("max-age=3600", "3500", False),
    ("max-age=3600", "two hours", False),
], ids=["minute-two-hours", "hour-two-hours", "just-older", "younger", "not-a-number"])
def test_a_response_older_than_its_lifetime_is_not_served_as_fresh(proxy, origin, cache_control, age, asked_again):
    path = "/aged-%s-%s" % (cache_control.split("=")[1], age.replace(" ", "-"))
    origin.routes[path] = (200, {"Content-Type": "text/plain", "Cache-Control": cache_control, "Age": age},
                           b"aged body")
    for _ in range(2):
        status, headers, body = fetch(proxy, origin.url(path))
        assert " 200 " in status and body == b"aged body", (status, headers)
    assert len(requests_for(origin, path)) == (2 if asked_again else 1)
    if not asked_again:
        assert headers.get("x-cache", "").startswith("HIT from Quorvanel"), headers


def test_second_request_follows_the_writer(proxy, origin):
    """A request that arrives while the first one's response is still coming
    in is served from the object being written, piece by piece as the origin
    sends them, and the origin is asked once."""
    pieces = [bytes([ord("a") + n]) * 4000 for n in range(8)]
    whole = b"".join(pieces)
    header_sent = threading.Event()
    # Piece n + 1 goes out once go[n] is set.
    go = [threading.Event() for _ in pieces[1:]]

    def slow(handler, _body):
        send_cacheable_start(handler, len(whole), pieces[0], header_sent)
        for n, piece in enumerate(pieces[1:]):
            if not go[n].wait(BOUND):
                return
            handler.wfile.write(piece)
            handler.wfile.flush()

    origin.routes["/slow"] = slow
    request = get_request(origin.url("/slow"))
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=BOUND) as first, \
            socket.create_connection(("127.0.0.1", proxy.port), timeout=BOUND) as second:
        try:
            first.sendall(request)
            assert header_sent.wait(BOUND)
            # The first client's header is out: the object is being written.
            # (Its body may be held back until a socket block is full.)
            got_first = read_until(first, b"", has_head)
            assert has_head(got_first), got_first
            second.sendall(request)
            got_second = b""
            for n in range(len(pieces)):
                if n > 0:
                    go[n - 1].set()
                # The follower has each piece before the origin sends the next.
                wanted = len(b"".join(pieces[:n + 1]))
                got_second = read_until(second, got_second, lambda data: len(body_of(data)) >= wanted)
                assert body_of(got_second) == whole[:wanted], (n, len(body_of(got_second)))
        finally:
            for event in go:
                event.set()
        got_first = read_until(first, got_first, lambda data: False)
        got_second = read_until(second, got_second, lambda data: False)
    for answer in (got_first, got_second):
        head, _, body = answer.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200"), head
        assert body == whole, (len(body), len(whole))
    # Served from the object, with its age, while the writer was filling it.
    assert b"\r\nAge: " in got_second.partition(b"\r\n\r\n")[0]
    assert len(requests_for(origin, "/slow")) == 1


def test_follower_keeps_the_download_when_the_first_client_leaves(proxy, origin):
    """The first client hangs up after its header while a second one follows
    the object: the download goes on into the cache for the follower, and
    the finished object serves later requests."""
    pieces = [bytes([ord("a") + n]) * 4000 for n in range(6)]
    whole = b"".join(pieces)
    header_sent = threading.Event()
    rest = threading.Event()

    def slow(handler, _body):
        send_cacheable_start(handler, len(whole), pieces[0], header_sent)
        if rest.wait(BOUND):
            for piece in pieces[1:]:
                handler.wfile.write(piece)
                handler.wfile.flush()

    origin.routes["/left"] = slow
    request = get_request(origin.url("/left"))
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=BOUND) as second:
        try:
            with socket.create_connection(("127.0.0.1", proxy.port), timeout=BOUND) as first:
                first.sendall(request)
                assert header_sent.wait(BOUND)
                assert has_head(read_until(first, b"", has_head))
                second.sendall(request)
                got_second = read_until(second, b"", lambda data: len(body_of(data)) >= len(pieces[0]))
                assert body_of(got_second) == pieces[0]
            # The first client is gone; the origin goes on.
        finally:
            rest.set()
        got_second = read_until(second, got_second, lambda data: False)
    assert body_of(got_second) == whole, len(body_of(got_second))
    status, _, body = fetch(proxy, origin.url("/left"))
    assert " 200 " in status and body == whole
    assert len(requests_for(origin, "/left")) == 1


@pytest.mark.parametrize("pieces_sent", [0, 1, 3, 6], ids=["cut-at-once", "cut-after-one", "cut-after-three",
                                                         "whole"])
def test_a_follower_is_recorded_with_the_bytes_it_got(proxy, origin, pieces_sent):
    """A request that follows an object being written, whose server then
    fails, has every byte that arrived, and its record counts them, as the
    first client's does; a whole object is counted whole."""
    pieces = [bytes([ord("a") + n]) * 4000 for n in range(6)]
    whole = b"".join(pieces)
    sent = whole[:4000 * pieces_sent]
    header_sent = threading.Event()
    rest = threading.Event()

    def failing(handler, _body):
        send_cacheable_start(handler, len(whole), sent[:4000], header_sent)
        if rest.wait(BOUND):
            handler.wfile.write(sent[4000:])
            handler.wfile.flush()
        # Short of its length, the connection ends: the server failed.
        handler.close_connection = True

    path = "/failing-%d" % pieces_sent
    origin.routes[path] = failing
    request = get_request(origin.url(path))
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=BOUND) as first, \
            socket.create_connection(("127.0.0.1", proxy.port), timeout=BOUND) as second:
        try:
            first.sendall(request)
            assert header_sent.wait(BOUND)
            got_first = read_until(first, b"", has_head)
            assert has_head(got_first), got_first
            second.sendall(request)
            # Its header out, the follower is following the writer.
            got_second = read_until(second, b"", lambda data: has_head(data) and len(body_of(data)) >= len(sent[:4000]))
            assert got_second.startswith(b"HTTP/1.1 200 "), got_second[:200]
        finally:
            rest.set()
        got_first = read_until(first, got_first, lambda data: False)
        got_second = read_until(second, got_second, lambda data: False)
    assert body_of(got_first) == sent and body_of(got_second) == sent, (len(body_of(got_first)),
                                                                        len(body_of(got_second)))
    native, _ = records(proxy, path, count=2)
    assert [line for line in native if " TCP_MISS/200 %d GET " % len(sent) in line], native
    assert [line for line in native if " TCP_HIT/200 %d GET " % len(sent) in line], native
    assert len(requests_for(origin, path)) == 1


# Debug lines of the cache (a reader waiting on a writer), warnings, errors.
FOLLOW_LOG_LEVELS = str((1 << 27) | (1 << 11) | (1 << 24) | (1 << 25) | 1)


def test_a_follower_holding_the_body_gets_nothing_whole_from_a_cut_download(proxy_factory, workdir, origin):
    """A second client that needs the body whole (coded, and it takes no
    coding) reads it from the object the first client's download fills.
    The server cuts that download: the second client must not get an
    answer that passes for the whole body, as the empty 200 it once got."""
    store = os.path.join(workdir, "store")
    os.makedirs(store)
    proxy = proxy_factory(cache_config(store), extra_args=["-d", FOLLOW_LOG_LEVELS]).start().wait_listening()
    payload = gzip.compress(os.urandom(40000), 0)
    header_sent, cut = threading.Event(), threading.Event()

    def cut_short(handler, _body):
        handler.send_response(200)
        for name, value in (("Content-Type", "text/html"), ("Content-Encoding", "gzip"),
                            ("Cache-Control", "max-age=3600"), ("Content-Length", str(len(payload)))):
            handler.send_header(name, value)
        handler.end_headers()
        handler.wfile.write(payload[:1000])
        handler.wfile.flush()
        header_sent.set()
        cut.wait(BOUND)
        handler.close_connection = True

    origin.routes["/cut"] = cut_short
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=BOUND) as first, \
            socket.create_connection(("127.0.0.1", proxy.port), timeout=BOUND) as second:
        try:
            first.sendall(get_request(origin.url("/cut"), "Accept-Encoding: gzip\r\n"))
            assert header_sent.wait(BOUND)
            assert has_head(read_until(first, b"", has_head))
            second.sendall(get_request(origin.url("/cut")))
            assert wait_for(lambda: "reading file while being written" in proxy.read_log(), BOUND)
        finally:
            cut.set()
        got = read_until(second, b"", lambda data: False)
    assert not got.startswith(b"HTTP/1.1 200"), got[:300]
    assert len(requests_for(origin, "/cut")) == 1


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def test_cached_objects_hold_no_descriptors(proxy, origin):
    """A stored object once kept its store file open while it stayed in
    memory: the daemon's descriptors grew with the number of cached objects."""
    def fill(first, count):
        for n in range(first, first + count):
            path = "/descriptor-%d" % n
            origin.routes[path] = (200, {"Content-Type": "text/plain", "Cache-Control": "max-age=3600"},
                                   b"body %d " % n * 50)
            status, _, body = fetch(proxy, origin.url(path))
            assert " 200 " in status and body == b"body %d " % n * 50
    fill(0, 10)
    before = open_descriptors(proxy.pid())
    fill(10, 200)
    # Connections that just ended may still be closing; stored objects stay.
    assert wait_for(lambda: open_descriptors(proxy.pid()) < before + 20, timeout=BOUND), \
        (before, open_descriptors(proxy.pid()))
    status, headers, _ = fetch(proxy, origin.url("/descriptor-150"))
    assert headers.get("x-cache", "").startswith("HIT from Quorvanel"), headers
