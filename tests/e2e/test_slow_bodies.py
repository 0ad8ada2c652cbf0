"""Request bodies must keep coming (README, beside the hold): after a grace
of waiting for the client, each window of waiting must bring the minimum
rate's worth of the body. A client that trickles its body a byte a second
gets 408 on every road a body takes: relayed with a length or chunked,
read whole within the upload buffer, and held to go again (which first
goes on relayed once, then meets the rule in its relay). Only the time
spent waiting for the client counts: an upload whose origin reads nothing
for 25 s is not cut. The cases run side by side against one daemon."""
import os
import socket
import threading
import time

import pytest  # noqa: F401  (fixtures)

from clients import Client, chunked_body, send_quietly
from configs import general_rule, minimal_config
from harness import OriginServer, lines_of
from test_uploads import UploadHandler

# The rule's figures (README): judged after GRACE seconds of waiting, then
# over each WINDOW.
GRACE, WINDOW = 10, 10
# A relayed, buffered or chunked trickle is answered within this...
ANSWERED_WITHIN = 30
# ... and a held one, which goes on relayed once after its first window,
# within one window more.
HELD_ANSWERED_WITHIN = ANSWERED_WITHIN + WINDOW
# The origin of the guard reads nothing for this long, then all of it.
ORIGIN_STALL = 25
GUARD_SIZE = 2 * 1024 * 1024
# Beyond everything the cases wait for.
BOUND = 60


class StallingHandler(UploadHandler):
    """The upload origin, which on /stalled waits before it reads a byte of
    the body."""

    def _serve(self):
        if self.path == "/stalled":
            time.sleep(ORIGIN_STALL)
        super()._serve()

    do_POST = do_PUT = _serve


class SmallWindowServer(OriginServer):
    """Accepted connections inherit a small receive buffer, so that the
    body of the guard cannot vanish into the kernel's buffers while the
    origin reads nothing."""

    def server_bind(self):
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        super().server_bind()


@pytest.fixture
def stalling_origin():
    server = SmallWindowServer(("127.0.0.1", 0), StallingHandler)
    server.daemon_threads = True
    server.requests = []
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()


def head(url, extra):
    return ("POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n%s\r\n"
            % (url, extra)).encode()


def one_byte_chunks(count):
    return b"".join(b"1\r\nx\r\n" for _ in range(count))


# name: (header lines, sent at once after the header, trickled a byte a
# second, bound on the answer). The relayed chunked body first passes the
# upload buffer of 1 KiB, so that the road relays its rest; its trickle is
# chunk framing as much as data.
CASES = {
    "length-relayed": ("Content-Length: 100000\r\n", b"", b"y" * 100, ANSWERED_WITHIN),
    "chunked-relayed": ("Transfer-Encoding: chunked\r\n", b"800\r\n" + b"z" * 2048 + b"\r\n",
                        one_byte_chunks(20), ANSWERED_WITHIN),
    "length-buffered": ("Content-Length: 900\r\n", b"", b"y" * 100, ANSWERED_WITHIN),
    "chunked-buffered": ("Transfer-Encoding: chunked\r\n", b"", one_byte_chunks(20), ANSWERED_WITHIN),
    # Credentials of its own: held whole to go again.
    "length-held": ("Content-Length: 100000\r\nAuthorization: Basic YTpi\r\n", b"", b"y" * 100,
                    HELD_ANSWERED_WITHIN),
}


def trickled(port, url, case, results):
    """One client of the case: its header and first part at once, then a
    byte a second until the answer. Records the status and the seconds from
    the end of the header to the answer."""
    extra, first, trickle, _ = CASES[case]
    stop = threading.Event()
    with Client(port, timeout=BOUND) as client:
        client.send(head(url, extra) + first)
        started = time.monotonic()

        def drip():
            for at in range(len(trickle)):
                if stop.wait(1):
                    return
                send_quietly(client.sock, trickle[at:at + 1])

        dripper = threading.Thread(target=drip, daemon=True)
        dripper.start()
        try:
            status, _, _ = client.answer()
            results[case] = (status, time.monotonic() - started)
        except (OSError, AssertionError) as error:
            results[case] = (repr(error), time.monotonic() - started)
        finally:
            stop.set()
            dripper.join(BOUND)


def stalled_upload(port, url, body, results):
    """The guard: a body of GUARD_SIZE sent as fast as the origin takes it."""
    with Client(port, timeout=BOUND) as client:
        sender = threading.Thread(target=send_quietly,
                                  args=(client.sock, head(url, "Content-Length: %d\r\n" % len(body)) + body))
        sender.start()
        try:
            status, _, answer = client.answer()
            results["guard"] = (status, answer)
        except (OSError, AssertionError) as error:
            results["guard"] = (repr(error), b"")
        sender.join(BOUND)


def test_trickled_bodies_are_answered_408_and_a_stalled_origin_cuts_nothing(proxy_factory, stalling_origin):
    # The read timeouts are far above a byte a second and above the origin's
    # stall: only the rule can end the tricklers, and only counting the
    # origin's time could cut the guard.
    rule = general_rule(maxubuffer="1K", ctimeout=10, timeout=ORIGIN_STALL + 15)
    p = proxy_factory(minimal_config(rule)).start().wait_listening()
    port = stalling_origin.server_address[1]
    url = lambda path: "http://127.0.0.1:%d%s" % (port, path)  # noqa: E731
    results = {}
    body = os.urandom(GUARD_SIZE)
    clients = [threading.Thread(target=trickled, args=(p.port, url("/" + case), case, results))
               for case in CASES]
    clients.append(threading.Thread(target=stalled_upload, args=(p.port, url("/stalled"), body, results)))
    for client in clients:
        client.start()
    for client in clients:
        client.join(BOUND + 10)

    log = p.read_log()[-8000:]
    for case, (_, _, _, bound) in CASES.items():
        status, took = results.get(case, ("no answer", None))
        assert status.startswith("HTTP/1.1 408"), (case, status, took, log)
        assert GRACE <= took <= bound, (case, took, log)
    assert lines_of(p.log, "too slow to hold"), log

    status, answer = results.get("guard", ("no answer", b""))
    assert status.startswith("HTTP/1.1 200"), (status, log)
    assert answer == b"got %d bytes" % GUARD_SIZE, answer
    assert [r[3] for r in stalling_origin.requests if r[1] == "/stalled"] == [body]
    p.assert_sane()
