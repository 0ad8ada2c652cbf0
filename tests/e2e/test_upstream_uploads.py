"""Uploads through a real squid parent that wants credentials, with the
forward rule holding them and an upload buffer of 1K: every body within
the hold goes a second time, with the credentials, and reaches the origin
byte for byte, at the sizes on both sides of squid's own read-ahead and of
the hold, with and without "Expect: 100-continue", first on a client
connection and on one kept alive; a body over the hold, relayed once, gets
squid's refusal at once, also when that answer is buffered to be
compressed. With credentials squid refuses, its second 407 reaches the
client, whose next request on that connection is answered at once. A body
goes on past interim answers (100 Continue sent unasked, 103 Early Hints)
and stops at a final one: an origin's early 413, straight or through
squid, and squid's 407 to a rule without credentials, reach the client at
once. A body with "Expect: 100-continue" towards an HTTP/1.0 origin, which
never sends 100, waits only a moment. (NTLM towards the parent is tested
at the unit level: squid's stand-in NTLM helper sends a challenge whose
target name lies outside the message, which we refuse.)

One squid and one daemon serve every case; the cases of a table run side
by side."""
import concurrent.futures
import gzip
import os
import select
import shutil
import tempfile
import threading
import time
import uuid

import pytest

import configs
from clients import Client, chunked_body, send_quietly
from configs import forward_section, minimal_config
from harness import Origin, OriginHandler, Proxy, lines_of, wait_for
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


# ------------------------------------------------- answers while a body goes

EXPECT_WAIT = 1.0  # the daemon's wait for a 100 that does not come
EXPECT_SLACK = 0.5
REFUSER_SILENT = 4.0


class InterimHandler(OriginHandler):
    """Sends its server's interim answer as soon as it has a POST's
    header, though nobody asked for it, then reads the body and answers."""

    def do_POST(self):
        self.wfile.write(self.server.interim)
        self.wfile.flush()
        self._serve()


class RefusingHandler(OriginHandler):
    """Refuses every POST at once, with Connection: close and PAGE, reading
    none of its body, and stays silent a while before it closes: a writer
    that waits for it to read waits all that time."""
    PAGE = b""

    def do_POST(self):
        self.server.requests.append((self.command, self.path, dict(self.headers), b""))
        self.send_response(413)
        self.send_header("Content-Length", str(len(self.PAGE)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(self.PAGE)
        self.wfile.flush()
        self.close_connection = True
        time.sleep(REFUSER_SILENT)


class Http10Handler(OriginHandler):
    """Python's own server as it speaks by default: HTTP/1.0, never a 100."""
    protocol_version = "HTTP/1.0"


def interim_origin(interim):
    origin = Origin(handler=InterimHandler)
    origin.server.interim = interim
    return origin


class Others:
    """Beside the parent: origins that answer while a body goes, a daemon
    straight to the origins and one forwarding to squid without credentials."""

    def __init__(self, parent):
        self.interim = {
            "100": interim_origin(b"HTTP/1.1 100 Continue\r\n\r\n"),
            "103": interim_origin(b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"),
        }
        self.refusing = Origin(handler=RefusingHandler)
        self.http10 = Origin(handler=Http10Handler)
        self.dir = tempfile.mkdtemp(prefix="qv-e2e-answers-")
        rule = configs.general_rule(maxubuffer="1K", timeout=30, keeptimeout=30)
        self.proxies = {}
        for name, upstream in (("straight", ""), ("lacking", forward_section(parent.squid.port, "http"))):
            home = os.path.join(self.dir, name)
            os.makedirs(os.path.join(home, "modules"))
            self.proxies[name] = Proxy(home, minimal_config(rule + upstream)).start()
        for proxy in self.proxies.values():
            proxy.wait_listening()

    def close(self):
        for proxy in self.proxies.values():
            proxy.stop()
        try:
            for proxy in self.proxies.values():
                proxy.assert_sane()
        finally:
            for origin in list(self.interim.values()) + [self.refusing, self.http10]:
                origin.close()
            shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="module")
def others(parent):
    o = Others(parent)
    yield o
    o.close()


def path_for(squid_asks):
    """A fresh path where squid asks for credentials, or lets it through."""
    return ("/upload-" if squid_asks else SquidUpstream.OPEN_PATH) + uuid.uuid4().hex


def outcome(check, *args):
    """What went wrong in check(*args), a read that timed out included, or None."""
    try:
        return check(*args)
    except (AssertionError, OSError) as e:
        return "%s: %s" % (type(e).__name__, e)


def interim_case(parent, origin, size, squid_asks):
    """An upload past the origin's interim answer; what went wrong, or None."""
    path = path_for(squid_asks)
    body = os.urandom(size)
    with Client(parent.proxy.port, timeout=BOUND) as client:
        started = time.monotonic()
        client.send(request_head(origin.url(path), Case(size), size))
        threading.Thread(target=send_quietly, args=(client.sock, body), daemon=True).start()
        status, _, answer = client.answer()
        took = time.monotonic() - started
        if status.split()[1] != "200" or answer != b"hello from origin" or took > DELIVERED_WITHIN:
            return "%s %r after %.2f s" % (status, answer[:100], took)
        got = [r[3] for r in origin.requests if r[1] == path]
        if got != [body]:
            return "origin got %s bytes" % [len(g) for g in got]
    return None


@pytest.mark.parametrize("interim", ["100", "103"])
def test_body_goes_on_past_interim_answers(parent, others, interim):
    """With the forward rule's credentials every body is held and watched
    for squid's answer: an interim answer from the origin, which squid
    passes on, does not stop it, on a path squid lets through and on one
    where it asks for credentials first."""
    origin = others.interim[interim]
    cases = [(size, asks) for asks in (False, True) for size in (10_000, 1_000_000, 4_000_000)]
    with concurrent.futures.ThreadPoolExecutor(SIDE_BY_SIDE) as pool:
        outcomes = list(pool.map(lambda c: (c, outcome(interim_case, parent, origin, *c)), cases))
    failed = ["%d bytes%s: %s" % (size, " (squid asks)" if asks else "", error)
              for (size, asks), error in outcomes if error]
    if failed:
        pytest.fail("\n".join(failed) + "\n" + parent.proxy.read_log()[-4000:], pytrace=False)


REFUSED_SIZE = 5_000_000


def refusal_case(parent, others, way):
    """A large upload the server refuses at once, reading none of it; what
    went wrong, or None."""
    if way == "straight":
        proxy, url, wanted = others.proxies["straight"], others.refusing.url("/refuse"), "413"
    elif way == "through squid":
        proxy, url, wanted = parent.proxy, others.refusing.url(path_for(squid_asks=False)), "413"
    else:  # squid asks for credentials the rule does not have
        proxy, url, wanted = others.proxies["lacking"], others.refusing.url(path_for(squid_asks=True)), "407"
    with Client(proxy.port, timeout=BOUND) as client:
        started = time.monotonic()
        client.send(request_head(url, Case(REFUSED_SIZE), REFUSED_SIZE))
        threading.Thread(target=send_quietly, args=(client.sock, os.urandom(REFUSED_SIZE)), daemon=True).start()
        status, _, _ = client.answer()
        took = time.monotonic() - started
        if status.split()[1] != wanted or took > REFUSED_WITHIN:
            return "%s after %.2f s" % (status, took)
        if not client.closed_by_proxy(BOUND):
            return "the connection outlived a body left unread"
    return None


def test_early_refusal_reaches_the_client_at_once(parent, others):
    ways = ["straight", "through squid", "squid asks, the rule has no credentials"]
    with concurrent.futures.ThreadPoolExecutor(SIDE_BY_SIDE) as pool:
        outcomes = list(pool.map(lambda way: (way, outcome(refusal_case, parent, others, way)), ways))
    failed = ["%s: %s" % (way, error) for way, error in outcomes if error]
    if failed:
        logs = "".join(p.read_log()[-2000:] for p in [parent.proxy] + list(others.proxies.values()))
        pytest.fail("\n".join(failed) + "\n" + logs, pytrace=False)


def expect_upload(port, target, body):
    """An upload with "Expect: 100-continue" as curl sends it: the body goes
    after the 100, or after a second without one. The final status line and
    the seconds it took."""
    with Client(port, timeout=BOUND) as client:
        started = time.monotonic()
        client.send(("POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\nExpect: 100-continue\r\n\r\n"
                     % (target, len(body))).encode())
        if select.select([client.sock], [], [], EXPECT_WAIT)[0]:
            status, _ = client.head()
            if status.split()[1] != "100":
                return status, time.monotonic() - started
        client.send(body)
        status, _, _ = client.answer()
        while status.split()[1] == "100":  # one that came after the wait, as curl takes it
            status, _, _ = client.answer()
        return status, time.monotonic() - started


def test_expect_towards_an_origin_that_never_sends_100(others):
    origin = others.http10
    body = os.urandom(2_000_000)
    status, straight = expect_upload(origin.port, "/expect-straight", body)
    assert status.split()[1] == "200", status
    status, proxied = expect_upload(others.proxies["straight"].port, origin.url("/expect-proxied"), body)
    assert status.split()[1] == "200", status
    assert proxied <= straight + EXPECT_WAIT + EXPECT_SLACK, (straight, proxied)
    assert [len(r[3]) for r in origin.requests if r[1] == "/expect-proxied"] == [len(body)]
