#!/usr/bin/env python3
"""Times many small exchanges over one connection through a CONNECT tunnel
of the built daemon, against the same exchanges straight to the server: the
pattern of a browser's HTTPS session, where each answer is a few small
writes. The server writes every answer as a header and then, a moment later
(--gap-ms, as when the body is not ready with the header), a body, with
TCP_NODELAY on, as the client has too; so any wait for delayed
acknowledgements is the proxy's. Prints, per mode (TLS and plain)
and target, the median time of one exchange, the time to the first byte of
the connection's first answer, and the total for all exchanges, each the
median over the rounds. The daemon is pinned to its own cores (taskset) and
this script to others. Not a test: all traffic stays on 127.0.0.1.

    bench/tunnel_small.py [--exchanges 50] [--rounds 5] [--gap-ms 1] [--modes tls,plain]
"""
import argparse
import os
import socket
import ssl
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("QUORVANEL_BIN", os.path.join(HERE, "..", "build", "quorvanel"))

from clients import connect_request, has_head, read_until  # noqa: E402
from configs import general_rule, minimal_config  # noqa: E402
from daemon_lib import Daemon  # noqa: E402

TIMEOUT = 30.0
REQUEST = b"GET /small HTTP/1.1\r\nHost: bench.test\r\nUser-Agent: tunnel-bench\r\n\r\n"
BODY = b"x" * 600
ANSWER_HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % len(BODY)


def nodelay(sock):
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


def self_signed(directory):
    """A key and certificate for the bench server, made with openssl."""
    key, cert = os.path.join(directory, "key.pem"), os.path.join(directory, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=bench.test"], check=True, capture_output=True)
    return key, cert


class SmallServer:
    """Answers each request on a connection with a header write and a body
    write; TLS when given a context."""

    def __init__(self, gap, context=None):
        self.gap, self.context = gap, context
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            nodelay(conn)
            conn.settimeout(TIMEOUT)
            if self.context:
                conn = self.context.wrap_socket(conn, server_side=True)
            pending = b""
            while True:
                pending = read_until(conn, pending, has_head)
                if not has_head(pending):
                    return
                _, _, pending = pending.partition(b"\r\n\r\n")
                conn.sendall(ANSWER_HEAD)
                if self.gap:
                    time.sleep(self.gap)
                conn.sendall(BODY)
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.close()

    def close(self):
        self.listener.close()


def read_answer(conn, pending):
    """One answer (its header and Content-Length body); the bytes after it."""
    while b"\r\n\r\n" not in pending:
        data = conn.recv(65536)
        if not data:
            raise OSError("connection closed mid-answer")
        pending += data
    head, _, rest = pending.partition(b"\r\n\r\n")
    length = next(int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                  if line.lower().startswith(b"content-length:"))
    while len(rest) < length:
        data = conn.recv(65536)
        if not data:
            raise OSError("connection closed mid-body")
        rest += data
    return rest[length:]


def session(server_port, proxy_port, client_context, exchanges):
    """One connection, straight or through CONNECT, then the exchanges one
    after another; (seconds per exchange, seconds to the first byte of the
    first answer, total seconds of the exchanges)."""
    sock = socket.create_connection(("127.0.0.1", proxy_port or server_port), timeout=TIMEOUT)
    nodelay(sock)
    try:
        if proxy_port:
            sock.sendall(connect_request("127.0.0.1:%d" % server_port))
            answer = read_until(sock, b"", has_head)
            if not has_head(answer):
                raise OSError("no answer to CONNECT")
            if not answer.startswith(b"HTTP/1.1 200"):
                raise OSError("CONNECT refused: %r" % answer[:80])
        conn = client_context.wrap_socket(sock, server_hostname="bench.test") if client_context else sock
        times, pending = [], b""
        first_byte = None
        started = time.monotonic()
        for n in range(exchanges):
            begin = time.monotonic()
            conn.sendall(REQUEST)
            if n == 0:
                pending = conn.recv(65536)
                first_byte = time.monotonic() - begin
            pending = read_answer(conn, pending)
            times.append(time.monotonic() - begin)
        total = time.monotonic() - started
        conn.close()
        return times, first_byte, total
    finally:
        sock.close()


def cpu_lists():
    """Cores for the daemon and for this script (server and client): two
    each, or one each on fewer than four; nothing pinned below two cores."""
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 2:
        return None, None
    share = 2 if len(cores) >= 4 else 1
    return cores[:share], cores[share:2 * share]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exchanges", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--gap-ms", type=float, default=1.0)
    parser.add_argument("--modes", default="tls,plain")
    args = parser.parse_args()

    proxy_cpus, own_cpus = cpu_lists()
    if own_cpus:
        os.sched_setaffinity(0, own_cpus)
    daemon = Daemon("qv-bench-tunnel-")
    servers = []
    try:
        key, cert = self_signed(daemon.dir)
        server_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server_context.load_cert_chain(cert, key)
        client_context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        client_context.load_verify_locations(cert)
        gap = args.gap_ms / 1000
        modes = {"tls": (SmallServer(gap, server_context), client_context), "plain": (SmallServer(gap), None)}
        servers = [server for server, _ in modes.values()]
        ports = ",".join(str(server.port) for server in servers)
        proxy = daemon.start(minimal_config(general_rule(cportrange=ports)),
                             cpus=",".join(map(str, proxy_cpus)) if proxy_cpus else None)

        print("binary: %s" % os.environ["QUORVANEL_BIN"])
        print("daemon cores: %s, client and server cores: %s" % (proxy_cpus or "any", own_cpus or "any"))
        print("%d exchanges per connection (request %d bytes, answer %d + %d bytes %.1f ms apart), median of %d rounds"
              % (args.exchanges, len(REQUEST), len(ANSWER_HEAD), len(BODY), args.gap_ms, args.rounds))
        print("| mode | target | median per exchange ms | first byte ms | total s |")
        print("| --- | --- | --- | --- | --- |")
        for mode in args.modes.split(","):
            server, context = modes[mode]
            for target, proxy_port in (("direct", None), ("tunnel", proxy.port)):
                medians, firsts, totals = [], [], []
                for _ in range(args.rounds):
                    times, first, total = session(server.port, proxy_port, context, args.exchanges)
                    medians.append(statistics.median(times))
                    firsts.append(first)
                    totals.append(total)
                print("| %s | %s | %.3f | %.3f | %.3f |" % (mode, target, statistics.median(medians) * 1000,
                                                          statistics.median(firsts) * 1000,
                                                          statistics.median(totals)))
    finally:
        daemon.stop()
        for server in servers:
            server.close()


if __name__ == "__main__":
    main()
