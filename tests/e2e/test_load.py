"""Many keep-alive clients at once through the cache: fresh objects, stale
ones revalidated with an origin that always answers 200 (with and without
validators), a large body, and clients that hang up mid-body. Every request
must be answered within a bound, and every body must arrive whole."""
import hashlib
import os
import random
import socket
import threading
import time

import pytest

from clients import has_head, parse_head, read_until
from configs import cache_config

CLIENTS = 64
REQUESTS_PER_CLIENT = 25
ANSWER_BOUND = 10.0  # seconds; a client left without an answer waits far longer
RUN_BOUND = 120.0
STAMP = "Sun, 06 Nov 1994 08:49:37 GMT"


def payload(path, size):
    seed = hashlib.sha256(path.encode()).digest()
    return (seed * (size // len(seed) + 1))[:size]


ROUTES = {
    # path: (extra headers, body size)
    "/fresh": ({"Cache-Control": "max-age=3600", "Last-Modified": STAMP}, 2048),
    "/stale-validators": ({"Cache-Control": "max-age=0, must-revalidate", "Last-Modified": STAMP}, 4096),
    "/stale-plain": ({"Cache-Control": "max-age=0, must-revalidate"}, 1024),
    "/stale-large": ({"Cache-Control": "max-age=0, must-revalidate"}, 262144),
}


@pytest.fixture
def proxy(proxy_factory, workdir):
    store = os.path.join(workdir, "store")
    os.makedirs(store)
    p = proxy_factory(cache_config(store)).start().wait_listening()
    yield p
    p.assert_sane()


def install_routes(origin):
    for path, (headers, size) in ROUTES.items():
        origin.routes[path] = (200, dict(headers, **{"Content-Type": "application/octet-stream"}),
                               payload(path, size))


class Failures:
    def __init__(self):
        self.lock = threading.Lock()
        self.items = []

    def add(self, text):
        with self.lock:
            self.items.append(text)


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=ANSWER_BOUND)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def one_client(port, origin_port, number, failures, answered, paths):
    rng = random.Random(number)
    sock = connect(port)
    pending = b""
    try:
        for i in range(REQUESTS_PER_CLIENT):
            path = rng.choice(paths)
            hang_up = number % 8 == 0 and i % 5 == 4
            request = ("GET http://127.0.0.1:%d%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                       % (origin_port, path, origin_port)).encode()
            started = time.monotonic()
            try:
                sock.sendall(request)
                pending = read_until(sock, pending, has_head)
                if not has_head(pending):
                    raise EOFError("closed before the header")
                head, _, pending = pending.partition(b"\r\n\r\n")
                status, headers = parse_head(head)
                length = int(headers.get("content-length", "-1"))
                want = payload(path, ROUTES[path][1])
                if not status.startswith("HTTP/1.1 200 ") or length != len(want):
                    failures.add("%s: %s %r" % (path, status, headers))
                    return
                if hang_up:
                    # Half the body, then gone; a new connection goes on.
                    while len(pending) < length // 2:
                        chunk = sock.recv(65536)
                        if not chunk:
                            break
                        pending += chunk
                    sock.close()
                    sock, pending = connect(port), b""
                    answered.append(1)
                    continue
                while len(pending) < length:
                    chunk = sock.recv(65536)
                    if not chunk:
                        failures.add("%s: closed after %d of %d bytes" % (path, len(pending), length))
                        return
                    pending += chunk
                body, pending = pending[:length], pending[length:]
                if body != want:
                    failures.add("%s: body differs" % path)
                    return
                if headers.get("connection", headers.get("proxy-connection", "")).lower() == "close":
                    sock.close()
                    sock, pending = connect(port), b""
                answered.append(1)
            except (socket.timeout, OSError, EOFError) as e:
                failures.add("%s: no whole answer within %.0f s (%s, after %.1f s)"
                             % (path, ANSWER_BOUND, e, time.monotonic() - started))
                return
    finally:
        sock.close()


# One URL revalidated by every client at once, where each revalidation that
# brings a new body replaces the object under the others' feet; and a mix.
@pytest.mark.parametrize("paths", [["/stale-plain"], list(ROUTES)], ids=["one-url", "mixed"])
def test_every_request_is_answered_whole_under_load(proxy, origin, paths):
    install_routes(origin)
    failures, answered = Failures(), []
    threads = [threading.Thread(target=one_client, args=(proxy.port, origin.port, n, failures, answered, paths))
               for n in range(CLIENTS)]
    started = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join(max(1.0, RUN_BOUND - (time.monotonic() - started)))
    assert not any(t.is_alive() for t in threads), "clients still waiting after %.0f s" % RUN_BOUND
    assert not failures.items, failures.items[:10]
    assert len(answered) == CLIENTS * REQUESTS_PER_CLIENT
