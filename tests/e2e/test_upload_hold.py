"""Request bodies held so that they can go again, through the real squid
parent with Basic authentication and the forward rule's credentials: a
chunked body first on its connection is held like one with a length, up to
the hold's bound, and relayed once beyond it; every held body shares one
process-wide budget, past which a body is relayed once, and many stalled
uploads cost the daemon no more than that budget."""
import os
import socket
import threading
import time

import pytest

import configs
from clients import Client, chunked_body, send_quietly
from configs import forward_section, minimal_config
from harness import lines_of, peak_memory_kib, wait_for
from peers import squid_upstream  # noqa: F401
from test_body_bounds import sanitized
from test_request_road import RESEND_HELD

BOUND = 30
# A held body reaches the origin within this; squid on loopback answers in
# a fraction of it.
QUICK = 5.0
MiB = 1024 * 1024
# The process-wide budget of bodies held to go again (README, "What it does").
HOLD_BUDGET = 64 * MiB
HELD = "forced buffering"
NOT_HELD = "not held to go again"
NOT_AGAIN = "cannot go again"
# What the daemon's peak may grow by besides the bodies it holds: worker
# stacks, relay blocks and socket queues of some forty clients, and what
# the allocator keeps in the arena of each thread that read a held body
# (about 1.7 MiB each here).
SLACK_KIB = 32 * 1024


# AddressSanitizer sets freed memory aside (256 MiB by default); the peak
# would show that rather than what the daemon holds, so these daemons set
# little aside. Other builds ignore the variable.
QUARANTINE = "quarantine_size_mb=4"


def through_squid(proxy_factory, squid):
    """A daemon with an upload buffer of 1 KiB whose forward rule sends every
    request through squid with squid's credentials."""
    rule = configs.general_rule(maxubuffer="1K", timeout=BOUND, ctimeout=BOUND)
    options = ":".join(o for o in (os.environ.get("ASAN_OPTIONS", ""), QUARANTINE) if o)
    return proxy_factory(minimal_config(rule + forward_section(squid.port, "http", squid.USER, squid.password)),
                         extra_args=("-b", "262144:262144"), env={"ASAN_OPTIONS": options}).start().wait_listening()


def payload(size):
    """Bytes that differ along the body, so a shifted or repeated piece shows."""
    pattern = bytes(range(251))
    return (pattern * (size // len(pattern) + 1))[:size]


def post_head(url, extra=""):
    return ("POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n%s\r\n" % (url, extra)).encode()


def with_length(url, body):
    return post_head(url, "Content-Length: %d\r\n" % len(body)) + body


def chunked(url, body):
    return post_head(url, "Transfer-Encoding: chunked\r\n") + chunked_body(body)


def exchange(client, request):
    """Sends the request beside reading its answer: the status code, the
    headers and the seconds it took."""
    started = time.monotonic()
    sender = threading.Thread(target=send_quietly, args=(client.sock, request))
    sender.start()
    try:
        status, headers, _ = client.answer()
    finally:
        sender.join(BOUND)
    return int(status.split()[1]), headers, time.monotonic() - started


def bodies_at(origin, path):
    return [r[3] for r in origin.requests if r[1] == path]


def assert_held(client, origin, path, request, body):
    """A held body goes again with the credentials and reaches the origin
    byte for byte, quickly."""
    code, headers, took = exchange(client, request)
    assert code == 200, (path, code, headers)
    assert took < QUICK, (path, took)
    got = bodies_at(origin, path)
    assert got == [body], (path, [len(g) for g in got])


def assert_relayed_once(client, origin, path, request):
    """A body that was not held cannot go again: squid's refusal reaches the
    client at once, without the challenge the client could not answer, and
    the origin gets nothing."""
    code, headers, took = exchange(client, request)
    assert code == 407 and "proxy-authenticate" not in headers, (path, code, headers)
    assert took < QUICK, (path, took)
    assert bodies_at(origin, path) == []


@pytest.mark.parametrize("size", [10_000, RESEND_HELD - 1, RESEND_HELD + 1],
                         ids=["10KB", "hold_less_one", "hold_plus_one"])
def test_chunked_body_first_on_its_connection(proxy_factory, squid_upstream, origin, size):
    """The road reads only the upload buffer's worth of a chunked body; the
    exchange, which knows the request goes to a parent that will ask for
    credentials, joins the rest to it up to the hold and sends it with a
    length, twice. Beyond the hold it is relayed once."""
    p = through_squid(proxy_factory, squid_upstream)
    path, body = "/chunked%d" % size, payload(size)
    with Client(p.port, timeout=2 * QUICK) as client:
        if size <= RESEND_HELD:
            assert_held(client, origin, path, chunked(origin.url(path), body), body)
        else:
            assert_relayed_once(client, origin, path, chunked(origin.url(path), body))
            assert wait_for(lambda: lines_of(p.log, NOT_AGAIN), BOUND), p.read_log()[-3000:]
            # squid stopped reading it: the rest of the body was never read.
            assert client.closed_by_proxy()
    # squid writes its record once it is done with the request, which may be
    # after the client has its answer.
    sendings = 2 if size <= RESEND_HELD else 1
    seen = lambda: [line for line in squid_upstream.log().splitlines() if path in line]  # noqa: E731
    wait_for(lambda: len(seen()) >= sendings, BOUND)
    assert "TCP_DENIED/407" in seen()[0], seen()
    assert len(seen()) == sendings, seen()
    p.assert_sane()


class Stalled:
    """Clients that each send the head of a POST first on their connection
    through the daemon, announcing `length` bytes, send `sent` of them and
    then wait. Closed together."""

    def __init__(self, port, url):
        self.port, self.url, self.socks = port, url, []

    def add(self, count, length, sent):
        for _ in range(count):
            sock = socket.create_connection(("127.0.0.1", self.port), timeout=BOUND)
            self.socks.append(sock)
            data = post_head(self.url, "Content-Length: %d\r\n" % length) + payload(sent)
            threading.Thread(target=send_quietly, args=(sock, data), daemon=True).start()

    def close(self):
        for sock in self.socks:
            sock.close()


def held_count(proxy):
    return len(lines_of(proxy.log, HELD))


def not_held_count(proxy):
    return len(lines_of(proxy.log, NOT_HELD))


@pytest.mark.parametrize("chunked_edge", [False, True], ids=["length", "chunked"])
def test_held_bodies_share_one_budget(proxy_factory, squid_upstream, origin, chunked_edge):
    """Stalled uploads that fill the budget to EDGE bytes of it: a body of
    EDGE bytes is still held and one of EDGE + 1 is relayed once, first on
    its connection (the exchange's hold) and later on it (the road's, once
    the connection knows its parent). Then as many stalled uploads again:
    none of them is held, each gets squid's refusal, and the daemon's peak
    grows by no more than the budget and what its workers cost."""
    edge = 10_000
    p = through_squid(proxy_factory, squid_upstream)
    origin.routes["/warm"] = (200, {}, b"warm")
    with Client(p.port, timeout=BOUND) as warm:
        assert exchange(warm, ("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/warm")).encode())[0] == 200
    before = peak_memory_kib(p)
    stalled = Stalled(p.port, origin.url("/stalled"))
    try:
        full = HOLD_BUDGET // RESEND_HELD
        stalled.add(full - 1, RESEND_HELD, RESEND_HELD - 304)
        stalled.add(1, RESEND_HELD - edge, RESEND_HELD - edge - 304)
        assert wait_for(lambda: held_count(p) == full, BOUND), p.read_log()[-3000:]

        form = chunked if chunked_edge else with_length
        with Client(p.port, timeout=BOUND) as client:
            assert_relayed_once(client, origin, "/past", form(origin.url("/past"), payload(edge + 1)))
        assert not_held_count(p) == 1, p.read_log()[-3000:]
        # A chunked body starts being held, and stops where the budget ends.
        full += chunked_edge
        assert held_count(p) == full
        with Client(p.port, timeout=BOUND) as client:
            assert_held(client, origin, "/within", form(origin.url("/within"), payload(edge)), payload(edge))
            assert held_count(p) == 1 + full
            # Kept alive, the road holds the next body itself, when the budget allows.
            assert_held(client, origin, "/road-within", with_length(origin.url("/road-within"), payload(edge)),
                        payload(edge))
            assert held_count(p) == 2 + full
            assert_relayed_once(client, origin, "/road-past", with_length(origin.url("/road-past"), payload(edge + 1)))
            assert (held_count(p), not_held_count(p)) == (2 + full, 2), p.read_log()[-3000:]

        # As many again, each past the budget: relayed once, refused by squid.
        more = HOLD_BUDGET // RESEND_HELD
        stalled.add(more, RESEND_HELD, RESEND_HELD - 304)
        assert wait_for(lambda: not_held_count(p) == 2 + more, BOUND), p.read_log()[-3000:]
        assert wait_for(lambda: len(lines_of(p.log, NOT_AGAIN)) == 2 + more, BOUND), p.read_log()[-3000:]
        assert held_count(p) == 2 + full
        # Under AddressSanitizer a growing buffer moves at every 64 KiB step
        # and the peak shows the moves (and the shadow memory) rather than
        # what is held: the bound is measured without it.
        grown = peak_memory_kib(p) - before
        assert sanitized() or grown < HOLD_BUDGET // 1024 + SLACK_KIB, grown
    finally:
        stalled.close()
    assert bodies_at(origin, "/stalled") == []
    p.assert_sane()
