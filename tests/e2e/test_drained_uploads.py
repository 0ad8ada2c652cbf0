"""A relayed upload whose sending ends early for the server's sake (it
closed without an answer, or answered early and then took nothing for
the proxy's timeout) still lets the client read the proxy's answer: the
rest of the body is read and dropped after the answer instead of the
connection being closed on it. Each client sends its body with one
blocking send and only then reads, as simple clients do; a close on its
unread bytes would reset the send and lose the answer. The tries run side
by side."""
import concurrent.futures
import socket
import time

import pytest

from clients import parse_head, read_to_close, read_until, has_head
from configs import general_rule, minimal_config
from test_hostile_peers import RawOrigin, raw_origin  # noqa: F401

TIMEOUT = 2  # the proxy's read timeout, seconds: how long a server may take nothing
TRIES = 10
BOUND = 40   # no read waits longer; the drain itself ends within 30 s
CLOSED_BODY = 8 << 20
EARLY_BODY = 4 << 20
PAUSE = 1.0  # the client's pause after the start of its body
# The body's start, sent before the pause: all of it at the origin before
# it closes (the relay waits for the client then), or more than it takes
# (the relay is writing to it then).
STARTS = {"waiting for the client": 16 * 1024, "writing to the origin": 1 << 20}
ORIGIN_READS = 1000
ORIGIN_HOLDS = TIMEOUT + 6  # the early answerer's silence before it closes
EARLY_PAGE = b"taken early"


@pytest.fixture
def proxy(proxy_factory):
    p = proxy_factory(minimal_config(general_rule(timeout=TIMEOUT))).start().wait_listening()
    yield p
    p.assert_sane()


def read_body_start(conn, data, count):
    """Reads on until count bytes follow the header block in data."""
    while len(data.partition(b"\r\n\r\n")[2]) < count:
        chunk = conn.recv(65536)
        if not chunk:
            return
        data += chunk


def closes_after_a_part(conn, origin):
    """Reads the header and 1,000 bytes of the body, then closes without a word."""
    data = read_until(conn, b"", has_head)
    read_body_start(conn, data, ORIGIN_READS)


def answers_early_then_takes_nothing(conn, origin):
    """Answers 200 with Connection: close as soon as it has the header, then
    reads nothing for longer than the proxy's timeout."""
    read_until(conn, b"", has_head)
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" %
                 (len(EARLY_PAGE), EARLY_PAGE))
    time.sleep(ORIGIN_HOLDS)


def small_window_origin(raw_origin, script):  # noqa: F811
    """A raw origin whose connections buffer little, so that one reading
    nothing soon takes nothing."""
    origin = raw_origin(script)
    origin.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    return origin


def upload(proxy, origin, size, start, pause):
    """One upload: the header and the body's start, a pause, the rest with one
    blocking send, then the answer read to the close (without a pause, all
    of it with one send). The answer, or what went wrong instead."""
    head = ("POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (origin.url("/up"), size)).encode()
    body = bytes(size)
    try:
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=BOUND) as sock:
            if pause:
                sock.sendall(head + body[:start])
                time.sleep(pause)
                sock.sendall(body[start:])
            else:
                sock.sendall(head + body)
            data = read_to_close(sock)
    except OSError as e:
        return None, "%s: %s" % (type(e).__name__, e)
    head, _, page = data.partition(b"\r\n\r\n")
    if not head:
        return None, "no answer"
    status, headers = parse_head(head)
    return (status.split()[1], page), None


def tries(proxy, origin, size, start=0, pause=0):
    with concurrent.futures.ThreadPoolExecutor(TRIES) as pool:
        return list(pool.map(lambda _: upload(proxy, origin, size, start, pause), range(TRIES)))


def failures(results, wanted):
    return [fault or "answer %s %r" % (got[0], got[1][:100]) for got, fault in results
            if fault or not wanted(*got)]


@pytest.mark.parametrize("start", STARTS.values(), ids=STARTS.keys())
def test_the_client_reads_the_failure_after_the_servers_close(proxy, raw_origin, start):  # noqa: F811
    origin = small_window_origin(raw_origin, closes_after_a_part)
    results = tries(proxy, origin, CLOSED_BODY, start, PAUSE)
    failed = failures(results, lambda status, page: status == "502")
    assert not failed, "%d of %d tries: %s\n%s" % (len(failed), TRIES, failed[:3], proxy.read_log()[-3000:])


def test_the_client_reads_an_early_answer_of_a_server_that_then_takes_nothing(proxy, raw_origin):  # noqa: F811
    origin = small_window_origin(raw_origin, answers_early_then_takes_nothing)
    results = tries(proxy, origin, EARLY_BODY)
    failed = failures(results, lambda status, page: status == "200" and page == EARLY_PAGE)
    assert not failed, "%d of %d tries: %s\n%s" % (len(failed), TRIES, failed[:3], proxy.read_log()[-3000:])
