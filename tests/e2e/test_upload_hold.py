"""Request bodies held so that they can go again, through the real squid
parent with Basic authentication and the forward rule's credentials: a
chunked body first on its connection is held like one with a length, up to
the hold's bound, and relayed once beyond it; every held body shares one
process-wide budget, past which a body is relayed once, and many stalled
uploads cost the daemon no more than that budget; one client address holds
no more than its part of it, and a body that comes too slowly is relayed
once; a held body outlives the parent's closing of an idle connection, and
a parent gone meanwhile gets the client the failed-connection page; a
client that leaves while its held body goes again ends that sending."""
import os
import select
import socket
import threading
import time

import pytest

import configs
from clients import Client, chunked_body, send_quietly
from configs import forward_section, minimal_config
from harness import lines_of, peak_memory_kib, wait_for
from peers import SquidUpstream, slow_parent, squid_upstream  # noqa: F401
from test_body_bounds import sanitized
from test_request_road import RESEND_HELD

BOUND = 30
# A held body reaches the origin within this; squid on loopback answers in
# a fraction of it.
QUICK = 5.0
MiB = 1024 * 1024
# The process-wide budget of bodies held to go again (README, "What it does").
HOLD_BUDGET = 64 * MiB
# The part of it that one client address may hold (README, beside it).
ADDRESS_PART = HOLD_BUDGET // 4
# A held body is judged after this grace, then over each window of this
# many seconds, against the minimum rate (README, beside the budget).
PACE_GRACE, PACE_WINDOW = 10, 10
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


def through_squid(proxy_factory, squid, debug=False):
    """A daemon with an upload buffer of 1 KiB whose forward rule sends every
    request through squid with squid's credentials (logging every level,
    debug lines too, when debug)."""
    rule = configs.general_rule(maxubuffer="1K", timeout=BOUND, ctimeout=BOUND)
    options = ":".join(o for o in (os.environ.get("ASAN_OPTIONS", ""), QUARANTINE) if o)
    # Clients from several loopback addresses, each holding its part of the budget.
    access = configs.access_section(allow=[configs.access_rule(client_ranges="127.0.0.1-127.0.0.9")])
    upstream = forward_section(squid.port, "http", squid.USER, squid.password)
    return proxy_factory(minimal_config(access + rule + upstream),
                         extra_args=("-b", "262144:262144") + (("-d", "268435455") if debug else ()),
                         env={"ASAN_OPTIONS": options}).start().wait_listening()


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
    then wait. Closed together. They come from addresses other than the
    test's clients (127.0.0.1), as many per address as that address's part
    of the budget holds of the largest held bodies."""

    PER_ADDRESS = ADDRESS_PART // RESEND_HELD

    def __init__(self, port, url):
        self.port, self.url, self.socks = port, url, []

    def add(self, count, length, sent):
        for _ in range(count):
            source = "127.0.0.%d" % (2 + len(self.socks) // self.PER_ADDRESS)
            sock = socket.create_connection(("127.0.0.1", self.port), timeout=BOUND, source_address=(source, 0))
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


def squatters(port, url, count):
    """Clients from 127.0.0.1 that each announce the largest held body and
    then send a byte of it every few seconds, first on their connections."""
    clients = [Client(port, timeout=PACE_GRACE + PACE_WINDOW + BOUND) for _ in range(count)]
    for client in clients:
        client.send(post_head(url, "Content-Length: %d\r\n" % RESEND_HELD))
    stop = threading.Event()

    def trickle():
        while not stop.wait(3):
            for client in clients:
                send_quietly(client.sock, b"x")

    threading.Thread(target=trickle, daemon=True).start()
    return clients, stop


def test_one_address_holds_its_part_of_the_budget(proxy_factory, squid_upstream, origin):
    """Sixteen uploads from one address that would take the whole budget,
    each trickling: that address holds its part of the budget and no more,
    so another client's upload is still held and goes again whole; the
    trickling ones, too slow to keep, give their share back and go on
    relayed once, each getting squid's refusal."""
    p = through_squid(proxy_factory, squid_upstream)
    count = HOLD_BUDGET // RESEND_HELD
    clients, stop = squatters(p.port, origin.url("/squat"), count)
    try:
        assert wait_for(lambda: held_count(p) + not_held_count(p) == count, BOUND), p.read_log()[-3000:]
        assert held_count(p) == ADDRESS_PART // RESEND_HELD, p.read_log()[-3000:]
        body = payload(1_000_000)
        with Client(p.port, timeout=BOUND, source="127.0.0.2") as client:
            assert_held(client, origin, "/other", with_length(origin.url("/other"), body), body)
        for n, client in enumerate(clients):
            try:
                status, headers, _ = client.answer()
            except OSError as error:
                raise AssertionError("squatter %d: %s\n%s" % (n, error, p.read_log()[-6000:]))
            assert status.split()[1] == "407" and "proxy-authenticate" not in headers, (status, headers)
        assert wait_for(lambda: len(lines_of(p.log, "too slow to hold")) == ADDRESS_PART // RESEND_HELD, BOUND)
    finally:
        stop.set()
        for client in clients:
            client.close()
    assert bodies_at(origin, "/squat") == []
    p.assert_sane()


# Uploads from four addresses, as many from each as its part of the budget
# holds of the largest held bodies: together they could take it all.
UPLOADERS = ["127.0.0.%d" % (2 + n // (ADDRESS_PART // RESEND_HELD)) for n in range(HOLD_BUDGET // RESEND_HELD)]
FIFTH = "127.0.0.6"
GAVE_WAY = "gives way to a new one"
TOO_SLOW = "too slow to hold"
# Logged (a debug line) as each held body's pace is noted, from the end of
# its grace on.
PACED = "held request body came at"


def relayed_once(status, headers):
    """squid's refusal of a body relayed once, without the challenge."""
    return status.split()[1] == "407" and "proxy-authenticate" not in headers


class Paced:
    """A client from each of UPLOADERS that sends the head of a POST first
    on its connection with `first`, then `piece` every `every` seconds
    until closed."""

    def __init__(self, port, head, first, piece, every):
        self.clients = [Client(port, timeout=PACE_GRACE + PACE_WINDOW + BOUND, source=a) for a in UPLOADERS]
        for client in self.clients:
            client.send(head + first)
        self.stop = threading.Event()
        threading.Thread(target=self._pace, args=(piece, every), daemon=True).start()

    def _pace(self, piece, every):
        while not self.stop.wait(every):
            for client in self.clients:
                send_quietly(client.sock, piece)

    def answers(self, count, bound):
        """The status lines and headers of the first `count` clients to be
        answered, within bound seconds (fewer when the rest are not)."""
        waiting, answers = list(self.clients), []
        deadline = time.monotonic() + bound
        while len(answers) < count:
            readable, _, _ = select.select([c.sock for c in waiting], [], [], max(0, deadline - time.monotonic()))
            if not readable:
                break
            for client in [c for c in waiting if c.sock in readable]:
                waiting.remove(client)
                answers.append(client.answer()[:2])
        return answers

    def close(self):
        self.stop.set()
        for client in self.clients:
            client.close()


def test_chunked_trickles_leave_room_for_another_address(proxy_factory, squid_upstream, origin):
    """Sixteen chunked uploads from four addresses, each announcing one
    chunk of the largest held body, sending 2 KiB of it and then a byte
    every 8 s: each holds only the data that came, so a fifth address's
    upload is held at once and delivered; after the grace and a window the
    trickles, too slow to keep, give their shares back and go on relayed
    once, each getting squid's refusal."""
    p = through_squid(proxy_factory, squid_upstream)
    head = post_head(origin.url("/trickle"), "Transfer-Encoding: chunked\r\n") + b"%x\r\n" % RESEND_HELD
    uploads = Paced(p.port, head, payload(2048), b"x", 8)
    try:
        assert wait_for(lambda: held_count(p) == len(UPLOADERS), BOUND), p.read_log()[-3000:]
        body = payload(1_000_000)
        with Client(p.port, timeout=BOUND, source=FIFTH) as client:
            assert_held(client, origin, "/fifth", with_length(origin.url("/fifth"), body), body)
        assert not lines_of(p.log, NOT_HELD), p.read_log()[-3000:]
        settled = PACE_GRACE + PACE_WINDOW + BOUND
        assert wait_for(lambda: len(lines_of(p.log, TOO_SLOW)) == len(UPLOADERS), settled), p.read_log()[-6000:]
        refused = uploads.answers(len(UPLOADERS), BOUND)
        assert [relayed_once(*a) for a in refused] == [True] * len(UPLOADERS), (refused, p.read_log()[-6000:])
    finally:
        uploads.close()
    assert bodies_at(origin, "/trickle") == []
    p.assert_sane()


def test_steady_slow_uploads_give_way_to_another_address(proxy_factory, squid_upstream, origin):
    """Sixteen uploads with a length from four addresses, each of the
    largest held body at a steady 2 KiB/s (twice the minimum rate): they
    take the whole budget, and would for over half an hour. A fifth
    address's upload, started after their grace, is held at once: the
    slowest of them gives its share back and goes on relayed once (squid's
    refusal), the others stay held."""
    p = through_squid(proxy_factory, squid_upstream, debug=True)
    head = post_head(origin.url("/steady"), "Content-Length: %d\r\n" % RESEND_HELD)
    uploads = Paced(p.port, head, payload(512), payload(512), 0.25)
    try:
        assert wait_for(lambda: held_count(p) == len(UPLOADERS), BOUND), p.read_log()[-3000:]
        # Past their grace each has its pace noted; the fifth comes after.
        wait_for(lambda: len(lines_of(p.log, PACED)) >= len(UPLOADERS), PACE_GRACE + BOUND)
        body = payload(1_000_000)
        with Client(p.port, timeout=BOUND, source=FIFTH) as client:
            assert_held(client, origin, "/fifth", with_length(origin.url("/fifth"), body), body)
        # One share of the largest body makes room for the fifth's.
        assert len(lines_of(p.log, GAVE_WAY)) == 1, p.read_log()[-6000:]
        refused = uploads.answers(1, BOUND)
        assert [relayed_once(*a) for a in refused] == [True], (refused, p.read_log()[-6000:])
        assert not lines_of(p.log, TOO_SLOW) and not lines_of(p.log, NOT_HELD), p.read_log()[-6000:]
    finally:
        uploads.close()
    assert bodies_at(origin, "/steady") == []
    p.assert_sane()


def slowly(sock, data, seconds, pieces=40):
    """Sends data in pieces spread over about that many seconds."""
    step = -(-len(data) // pieces)
    for at in range(0, len(data), step):
        send_quietly(sock, data[at:at + step])
        time.sleep(seconds / pieces)


@pytest.mark.parametrize("chunked_form", [False, True], ids=["length", "chunked"])
def test_held_body_outlives_the_parents_idle_timeout(proxy_factory, origin, chunked_form):
    """squid closes a connection that brings no request for 5 s; a body
    held longer than that, first on its connection, goes on a new one and
    reaches the origin whole."""
    squid = SquidUpstream(extra_lines=["request_start_timeout 5 seconds"]).start()
    try:
        p = through_squid(proxy_factory, squid)
        body = payload(200_000)
        request = chunked(origin.url("/idle"), body) if chunked_form else with_length(origin.url("/idle"), body)
        head, wire = request.split(b"\r\n\r\n", 1)
        with Client(p.port, timeout=BOUND) as client:
            client.send(head + b"\r\n\r\n")
            sender = threading.Thread(target=slowly, args=(client.sock, wire, 8))
            sender.start()
            status, headers, _ = client.answer()
            sender.join(BOUND)
        assert status.split()[1] == "200", (status, headers)
        assert bodies_at(origin, "/idle") == [body]
        p.assert_sane()
    finally:
        squid.stop()


def test_parent_gone_during_the_hold_is_a_failed_connection(proxy_factory, origin):
    """squid gone while a body is held: the client gets the failed-connection
    page with 503, not a refusal of its body."""
    squid = SquidUpstream().start()
    try:
        p = through_squid(proxy_factory, squid)
        body = payload(200_000)
        with Client(p.port, timeout=BOUND) as client:
            client.send(post_head(origin.url("/gone"), "Content-Length: %d\r\n" % len(body)) + body[:1000])
            assert wait_for(lambda: held_count(p) == 1, BOUND), p.read_log()[-3000:]
            squid.stop()
            client.send(body[1000:])
            status, headers, _ = client.answer()
        assert status.split()[1] == "503", (status, headers)
        p.assert_sane()
    finally:
        if squid.proc:
            squid.stop()


@pytest.mark.parametrize("expect", [False, True], ids=["sending", "waiting_for_100"])
def test_client_leaving_during_the_second_sending_ends_it(proxy_factory, slow_parent, origin, expect):
    """A parent that asked for credentials takes the held body slowly the
    second time (or never sends the 100 its Expect line asks for): the
    client leaving ends that sending at once, the request with it."""
    rule = configs.general_rule(maxubuffer="1K", timeout=BOUND, ctimeout=BOUND)
    upstream = forward_section(slow_parent.port, "http", slow_parent.USER, slow_parent.PASSWORD)
    p = proxy_factory(minimal_config(rule + upstream), extra_args=("-b", "262144:262144")).start().wait_listening()
    body = payload(RESEND_HELD)
    client = Client(p.port, timeout=BOUND)
    extra = "Content-Length: %d\r\n" % len(body) + ("Expect: 100-continue\r\n" if expect else "")
    client.send(post_head(origin.url("/leaving"), extra))
    if expect:
        assert client.head()[0].split()[1] == "100"
    threading.Thread(target=send_quietly, args=(client.sock, body), daemon=True).start()
    assert wait_for(lambda: slow_parent.with_credentials == 1, BOUND), p.read_log()[-3000:]
    time.sleep(1)
    client.close()
    # The request's record is written as it ends, its share given back with it.
    assert wait_for(lambda: lines_of(p.access_log, "/leaving"), 1.0), p.read_log()[-3000:]
    assert lines_of(p.log, "client gone while")
    p.assert_sane()


def test_body_too_slow_to_hold_goes_whole_relayed_once(proxy_factory, origin):
    """A body held because it carries credentials (read by the road, before
    any server is chosen) that comes too slowly is no longer held: the part
    read goes first, then the rest as it comes, and the origin gets it
    whole, under its own length."""
    rule = configs.general_rule(maxubuffer="1K", timeout=BOUND, ctimeout=BOUND)
    p = proxy_factory(minimal_config(rule)).start().wait_listening()
    body = payload(30_000)
    head = post_head(origin.url("/trickled"), "Content-Length: %d\r\nAuthorization: Basic YTpi\r\n" % len(body))
    start = 100
    trickled = PACE_GRACE + PACE_WINDOW + 2

    def send():
        send_quietly(client.sock, head + body[:start])
        for at in range(start, start + trickled):
            time.sleep(1)
            send_quietly(client.sock, body[at:at + 1])
        send_quietly(client.sock, body[start + trickled:])

    with Client(p.port, timeout=trickled + BOUND) as client:
        sender = threading.Thread(target=send)
        sender.start()
        status, headers, _ = client.answer()
        sender.join(BOUND)
    assert status.split()[1] == "200", (status, headers)
    assert bodies_at(origin, "/trickled") == [body]
    assert lines_of(p.log, "too slow to hold")
    p.assert_sane()
