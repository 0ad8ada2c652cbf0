"""Uploads through a real squid parent that wants credentials, with the
forward rule holding them and an upload buffer of 1K: every body within
the hold goes a second time, with the credentials, and reaches the origin
byte for byte, at the sizes on both sides of squid's own read-ahead and of
the hold, with and without "Expect: 100-continue", first on a client
connection and on one kept alive; a body over the hold, relayed once, gets
squid's refusal at once, also when that answer is buffered to be
compressed. With credentials squid refuses, its second 407 reaches the
client, whose next request on that connection is answered at once.
(NTLM towards the parent is tested at the unit level: squid's stand-in
NTLM helper sends a challenge whose target name lies outside the message,
which we refuse.)

One squid and one daemon serve every case; the cases of a table run side
by side."""
import concurrent.futures
import gzip
import os
import shutil
import tempfile
import threading
import time
import uuid

import pytest

import configs
from clients import Client, chunked_body, send_quietly
from configs import forward_section, minimal_config
from harness import Origin, Proxy, lines_of, wait_for
from peers import SquidUpstream
from test_request_road import RESEND_HELD

pytestmark = pytest.mark.xdist_group("squid-uploads")

# squid refuses a request as soon as it has its header, before a byte of
# the body, whatever its size. A refused body of fewer bytes than this it
# then reads to its end and takes the next request on that connection; a
# larger one it leaves unread, saying keep-alive, and takes nothing more
# there (found by experiment).
SQUID_READ_AHEAD = 65536
HELD = [10_000, 65_000, SQUID_READ_AHEAD - 1, SQUID_READ_AHEAD, 70_000, 100_000, 1_000_000, 4_000_000,
        RESEND_HELD]
OVER_HOLD = RESEND_HELD + 1
LARGE = 6_000_000
DELIVERED_WITHIN = 5.0  # a held body at the origin, its answer at the client
REFUSED_WITHIN = 1.0    # the parent's refusal of a body relayed once
NEXT_WITHIN = 1.0       # the answer to the request after a refusal of the credentials
BOUND = 15              # no read waits longer: a case that hangs fails soon
SIDE_BY_SIDE = 4


class Case:
    def __init__(self, size, expect=False, gzip_accepted=False, chunked=False):
        self.size, self.expect, self.gzip_accepted, self.chunked = size, expect, gzip_accepted, chunked
        self.held = size <= RESEND_HELD

    def __repr__(self):
        return "%d%s%s%s" % (self.size, " expect" if self.expect else "", " gzip" if self.gzip_accepted else "",
                             " chunked" if self.chunked else "")


CASES = ([Case(size) for size in HELD] + [Case(10_000, expect=True), Case(2_000_000, expect=True)]
         + [Case(OVER_HOLD), Case(LARGE, gzip_accepted=True)])


def proxy_to(squid, workdir, password):
    """A daemon forwarding to squid with its user and the given password,
    compressing text for clients that take gzip."""
    os.makedirs(os.path.join(workdir, "modules"))
    rule = configs.general_rule(maxubuffer="1K", timeout=30, keeptimeout=30, maxdbuffer="1M",
                                compressout=1, encodemime="^text/.*")
    upstream = forward_section(squid.port, "http", squid.USER, password)
    proxy = Proxy(workdir, minimal_config(rule + upstream), ("-b", "262144:262144")).start()
    proxy.wait_listening()
    return proxy


class Parent:
    """squid wanting Basic credentials, an origin, a daemon forwarding to
    squid with them, and one whose rule holds a password squid refuses."""

    def __init__(self):
        self.squid = SquidUpstream().start()
        self.origin = Origin()
        self.dir = tempfile.mkdtemp(prefix="qv-e2e-uploads-")
        self.proxy = proxy_to(self.squid, os.path.join(self.dir, "right"), self.squid.password)
        self.refused = proxy_to(self.squid, os.path.join(self.dir, "wrong"), "not-" + self.squid.password)

    def close(self):
        self.proxy.stop()
        self.refused.stop()
        try:
            self.proxy.assert_sane()
            self.refused.assert_sane()
        finally:
            self.origin.close()
            self.squid.stop()
            shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="module")
def parent():
    p = Parent()
    yield p
    p.close()


def request_head(url, case, body_length):
    lines = ["POST %s HTTP/1.1" % url, "Host: x", "Content-Type: application/octet-stream"]
    lines.append("Transfer-Encoding: chunked" if case.chunked else "Content-Length: %d" % body_length)
    if case.expect:
        lines.append("Expect: 100-continue")
    if case.gzip_accepted:
        lines.append("Accept-Encoding: gzip")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def squid_saw(parent, url, wanted):
    """None when squid logged the request once per sending, as wanted."""
    seen = lambda: [line for line in parent.squid.log().splitlines() if " %s " % url in line]  # noqa: E731
    wait_for(lambda: len(seen()) >= len(wanted), BOUND)
    if len(seen()) != len(wanted) or not all(w in line for w, line in zip(wanted, seen())):
        return "squid saw %s" % seen()
    return None


def run_case(parent, case, kept_alive, path=None):
    """One upload; a text saying what went wrong, or None."""
    origin = parent.origin
    path = path or "/upload-%s" % uuid.uuid4().hex
    body = os.urandom(case.size)
    with Client(parent.proxy.port, timeout=BOUND) as client:
        if kept_alive:
            client.send(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url(path + "-first").encode())
            status, _, _ = client.answer()
            if status.split()[1] != "200":
                return "first request: %s" % status
        wire = chunked_body(body) if case.chunked else body
        started = time.monotonic()
        client.send(request_head(origin.url(path), case, len(body)))
        if case.expect:
            status, _ = client.head()
            if status.split()[1] != "100":
                return "no 100 Continue: %s" % status
        sender = threading.Thread(target=send_quietly, args=(client.sock, wire), daemon=True)
        sender.start()
        status, headers, answer = client.answer()
        took = time.monotonic() - started
        code = status.split()[1]
        if case.held:
            got = [r[3] for r in origin.requests if r[1] == path]
            if code != "200" or took > DELIVERED_WITHIN:
                return "%s after %.2f s" % (status, took)
            if got != [body]:
                return "origin got %s bytes" % [len(g) for g in got]
            sender.join(BOUND)
            return squid_saw(parent, origin.url(path), ["TCP_DENIED/407", "/200"])
        if code != "407" or took > REFUSED_WITHIN:
            return "%s after %.2f s" % (status, took)
        if "proxy-authenticate" in headers:
            return "the parent's challenge reached the client"
        if case.gzip_accepted:
            if headers.get("content-encoding") != "gzip" or not gzip.decompress(answer):
                return "refusal not compressed: %s" % headers
        if not client.closed_by_proxy(BOUND):
            return "the connection outlived a body left unread"
        if any(r[1] == path for r in origin.requests):
            return "a body relayed once reached the origin"
    return squid_saw(parent, origin.url(path), ["TCP_DENIED/407"])


def case_outcome(parent, case, kept_alive):
    """The case and what went wrong, a read that timed out included."""
    try:
        return case, run_case(parent, case, kept_alive)
    except (AssertionError, OSError) as e:
        return case, "%s: %s" % (type(e).__name__, e)


def run_table(parent, cases, kept_alive):
    with concurrent.futures.ThreadPoolExecutor(SIDE_BY_SIDE) as pool:
        outcomes = list(pool.map(lambda case: case_outcome(parent, case, kept_alive), cases))
    failed = ["%r: %s" % (case, error) for case, error in outcomes if error]
    if failed:
        pytest.fail("\n".join(failed) + "\n" + parent.proxy.read_log()[-4000:], pytrace=False)
    # A refusal delivered is no cut response, and none is logged as one.
    assert not lines_of(parent.proxy.log, "incomplete after"), parent.proxy.read_log()[-4000:]


@pytest.mark.parametrize("kept_alive", [False, True], ids=["fresh", "kept_alive"])
def test_every_held_body_goes_again_with_the_credentials(parent, kept_alive):
    run_table(parent, CASES, kept_alive)


def test_chunked_body_relayed_once_gets_the_buffered_refusal(parent):
    """A chunked body past the hold, relayed once: squid's early 407,
    compressed for the client, arrives whole and at once."""
    assert run_case(parent, Case(LARGE, gzip_accepted=True, chunked=True), kept_alive=False) is None


def test_refusal_is_logged_as_delivered(parent):
    """The access log records the 407 the client got."""
    path = "/refused-%s" % uuid.uuid4().hex
    assert run_case(parent, Case(LARGE, gzip_accepted=True), False, path) is None
    line = wait_for(lambda: next(iter(lines_of(parent.proxy.access_log, path)), None), BOUND)
    assert line and " TCP_MISS/407 " in line, open(parent.proxy.access_log).read()[-2000:]


@pytest.mark.parametrize("size", [SQUID_READ_AHEAD - 1, SQUID_READ_AHEAD, 70_000])
def test_refused_credentials_leave_the_client_connection_answered(parent, size):
    """squid refuses the credentials of a held body's second sending: its
    407 reaches the client, and the next request on that client connection
    is answered at once, not after the rule's timeout on a connection squid
    no longer reads (it leaves a refused body past its read-ahead unread)."""
    url = parent.origin.url("/refused-%s" % uuid.uuid4().hex)
    with Client(parent.refused.port, timeout=BOUND) as client:
        client.send(request_head(url, Case(size), size))
        send_quietly(client.sock, os.urandom(size))
        status, _, _ = client.answer()
        assert status.split()[1] == "407", status
        started = time.monotonic()
        client.send(b"GET %s-next HTTP/1.1\r\nHost: x\r\n\r\n" % url.encode())
        status, _, _ = client.answer()
        took = time.monotonic() - started
        assert status.split()[1] == "407" and took <= NEXT_WITHIN, \
            "%s after %.2f s\n%s" % (status, took, parent.refused.read_log()[-4000:])
