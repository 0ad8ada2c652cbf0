"""Clients that hold a worker without moving: one that never reads its
answer has its write fail once it made no progress for the connection's
timeout, and connections in their lingering close give way to new clients
when the daemon is at its thread limit. Raw sockets; workers are counted
in /proc."""
import socket
import threading
import time

from clients import get_request, read_to_close
from configs import access_rule, access_section, general_rule, limit_rule, limits_section, minimal_config
from harness import wait_for

TIMEOUT = 3             # the rule's timeout, which also bounds a write
STALLED = 8
ANSWER = 20 << 20       # far beyond what the sockets' buffers hold
SMALL_RCVBUF = 4096
WORKER_IDLE_END = 1.5   # an idle worker ends after 1 s (-T)
MARGIN = 6              # that end and a busy machine

THREAD_LIMIT = 60
LINGERING = 70
OTHERS = 5
ANSWERED_WITHIN = 2.0
DRIP_EVERY = 2.0        # within the lingering close's quiet wait of 5 s
UPLOAD_LIMIT = "100K"


def threads_of(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def stalled_client(port, url):
    """A client that asks for url and never reads: its receive buffer small,
    so that the proxy's writes stop at once."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SMALL_RCVBUF)
    sock.connect(("127.0.0.1", port))
    sock.sendall(get_request(url))
    return sock


def test_clients_that_never_read_give_their_workers_back(proxy_factory, origin):
    origin.routes["/big"] = (200, {"Content-Type": "application/octet-stream"}, bytes(ANSWER))
    p = proxy_factory(minimal_config(general_rule(ctimeout=TIMEOUT, timeout=TIMEOUT))).start().wait_listening()
    pid = p.proc.pid
    time.sleep(WORKER_IDLE_END)  # the worker of the listening check ends
    idle = threads_of(pid)
    clients = []
    try:
        for _ in range(STALLED):
            clients.append(stalled_client(p.port, origin.url("/big")))
        assert wait_for(lambda: threads_of(pid) >= idle + STALLED, 10), (idle, threads_of(pid))
        held = time.monotonic()
        assert wait_for(lambda: threads_of(pid) <= idle, TIMEOUT + MARGIN), \
            "%d threads %.1f s after %d stalled (%d before)" % (threads_of(pid), time.monotonic() - held,
                                                                STALLED, idle)
        p.assert_sane()
    finally:
        for sock in clients:
            sock.close()


def client_from(address, port, timeout=10):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    sock.bind((address, 0))
    sock.connect(("127.0.0.1", port))
    return sock


class Lingering:
    """Clients from one address, each refused past the upload limit and then
    sending a byte every DRIP_EVERY seconds, so that the proxy's lingering
    close of it lasts until its total bound."""

    def __init__(self, port, url, count):
        self.socks = []
        self.answers = []
        self.stop = threading.Event()
        head = ("POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (url, 50 << 20)).encode()
        for _ in range(count):
            sock = client_from("127.0.0.2", port)
            try:
                sock.sendall(head + bytes(200 << 10))
                self.answers.append(read_to_close(sock)[:12])  # the refusal, or the busy answer
            except OSError as e:
                self.answers.append(type(e).__name__)
            self.socks.append(sock)
        self.dripper = threading.Thread(target=self._drip, daemon=True)
        self.dripper.start()

    def _drip(self):
        while not self.stop.wait(DRIP_EVERY):
            for sock in self.socks:
                try:
                    sock.send(b"x")
                except OSError:
                    pass

    def close(self):
        self.stop.set()
        self.dripper.join()
        for sock in self.socks:
            sock.close()


def answered_from_elsewhere(port, url):
    """Seconds a request from another address took to its whole 200, or
    what it got instead."""
    started = time.monotonic()
    try:
        with client_from("127.0.0.3", port, ANSWERED_WITHIN + 1) as sock:
            sock.sendall(get_request(url))
            data = read_to_close(sock)
    except OSError as e:
        return "%s: %s" % (type(e).__name__, e)
    took = time.monotonic() - started
    if not (data.startswith(b"HTTP/1.1 200") and data.endswith(b"hello from origin")):
        return data[:80] + b" ... " + data[-300:]
    return took


def test_lingering_connections_give_way_at_the_thread_limit(proxy_factory, origin):
    config = minimal_config(access_section(allow=[access_rule(client_ranges="127.0.0.1-127.0.0.3")]) +
                            general_rule() + limits_section(limit_rule(upload_quota=UPLOAD_LIMIT)))
    p = proxy_factory(config, extra_args=["-t", str(THREAD_LIMIT)]).start().wait_listening()
    lingering = Lingering(p.port, origin.url("/up"), LINGERING)
    try:
        refused = sum(1 for a in lingering.answers if a == b"HTTP/1.1 200")  # the upload-limit page
        assert refused >= THREAD_LIMIT // 2, lingering.answers
        results = [answered_from_elsewhere(p.port, origin.url("/small")) for _ in range(OTHERS)]
        late = [r for r in results if not isinstance(r, float) or r > ANSWERED_WITHIN]
        assert not late, results
    finally:
        lingering.close()
