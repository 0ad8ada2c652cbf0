"""CONNECT tunnels through the running daemon: the established answer, bytes
both ways until the server closes, the connection closed afterwards although
the client asked for keep-alive, the access-log record of the tunnel, and
tunnels through a real upstream squid (answering its Basic challenge) and a
real Dante SOCKS5 server."""
import os
import socket
import threading

import pytest

from clients import BOUND, connect_request, has_head, read_exactly, read_until
from configs import forward_section, general_rule, minimal_config
from harness import free_port, read_text, wait_for
from peers import dante_socks, squid_upstream  # noqa: F401

ESTABLISHED = (b"HTTP/1.1 200 Connection Established\r\nConnection: Keep-Alive\r\n"
               b"Proxy-Connection: Keep-Alive\r\n\r\n")


class Echo:
    """Accepts one connection, greets, echoes one message upper-cased and closes."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(BOUND)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(BOUND)
            conn.sendall(b"hello\n")
            data = conn.recv(4096)
            conn.sendall(data.upper())

    def close(self):
        self.thread.join(BOUND)
        self.listener.close()


def test_direct_tunnel_relays_both_ways_and_closes(proxy_factory):
    echo = Echo()
    try:
        p = proxy_factory(minimal_config(general_rule(cportrange=str(echo.port)))).start().wait_listening()
        client = socket.create_connection(("127.0.0.1", p.port), timeout=BOUND)
        target = "127.0.0.1:%d" % echo.port
        client.sendall(connect_request(target, "Proxy-Connection: keep-alive\r\n"))
        assert read_exactly(client, len(ESTABLISHED)) == ESTABLISHED
        assert read_exactly(client, 6) == b"hello\n"
        client.sendall(b"ping")
        assert read_exactly(client, 4) == b"PING"
        # The server closed: so does the proxy, keep-alive or not.
        assert client.recv(1) == b""
        client.close()
        assert wait_for(lambda: os.path.exists(p.access_log) and
                        "CONNECT" in open(p.access_log, errors="replace").read(), BOUND)
        line = [entry for entry in open(p.access_log, errors="replace").read().splitlines() if "CONNECT" in entry][0]
        assert "/200 14 CONNECT" in line, line  # hello, ping and PING
        p.assert_sane()
    finally:
        echo.close()


def test_unreachable_target_gets_the_noconnect_page(proxy_factory):
    # Reserved, so that no other test's listener can take it meanwhile.
    port = free_port()
    p = proxy_factory(minimal_config(general_rule(cportrange=str(port)))).start().wait_listening()
    client = socket.create_connection(("127.0.0.1", p.port), timeout=BOUND)
    target = "127.0.0.1:%d" % port
    client.sendall(connect_request(target))
    head = read_until(client, b"", has_head)
    client.close()
    assert head.startswith(b"HTTP/1.1 503 "), head
    assert b"X-Template: noconnect" in head, head


def tunnel_through(p, echo):
    client = socket.create_connection(("127.0.0.1", p.port), timeout=BOUND)
    target = "127.0.0.1:%d" % echo.port
    client.sendall(connect_request(target))
    try:
        assert read_exactly(client, len(ESTABLISHED)) == ESTABLISHED
        assert read_exactly(client, 6) == b"hello\n"
        client.sendall(b"via peer")
        assert read_exactly(client, 8) == b"VIA PEER"
    finally:
        client.close()


@pytest.mark.parametrize("peer_type", ["http", "connect"])
def test_tunnel_through_squid_answers_its_basic_challenge(proxy_factory, squid_upstream, peer_type):
    echo = Echo()
    try:
        config = general_rule(cportrange=str(echo.port)) + forward_section(
            squid_upstream.port, peer_type, squid_upstream.USER, squid_upstream.password)
        p = proxy_factory(minimal_config(config)).start().wait_listening()
        try:
            tunnel_through(p, echo)
        except AssertionError:
            print(open(p.log, errors="replace").read()[-3000:], squid_upstream.log())
            raise
        log = squid_upstream.log()
        assert "TCP_DENIED/407" in log and "CONNECT 127.0.0.1:%d" % echo.port in log, log
        assert squid_upstream.password not in open(p.log, errors="replace").read()
        p.assert_sane()
    finally:
        echo.close()


def test_tunnel_through_dante_socks5(proxy_factory, dante_socks):
    echo = Echo()
    try:
        config = general_rule(cportrange=str(echo.port)) + forward_section(dante_socks.port, "socks5")
        p = proxy_factory(minimal_config(config)).start().wait_listening()
        tunnel_through(p, echo)
        p.assert_sane()
    finally:
        echo.close()


@pytest.mark.parametrize("configured", [True, False])
def test_request_through_squid_with_and_without_credentials(proxy_factory, squid_upstream, origin, configured):
    user, password = (squid_upstream.USER, squid_upstream.password) if configured else ("", "")
    config = general_rule(cportrange="443") + forward_section(squid_upstream.port, "http", user, password)
    p = proxy_factory(minimal_config(config)).start().wait_listening()
    client = socket.create_connection(("127.0.0.1", p.port), timeout=BOUND)
    try:
        client.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                        % (origin.url("/via-squid"), origin.port)).encode())
        head = read_until(client, b"", has_head)
    finally:
        client.close()
    if configured:
        # Squid's challenge was answered once; the origin saw the request.
        assert head.startswith(b"HTTP/1.1 200 "), head
        assert any(path == "/via-squid" for _, path, _, _ in origin.requests)
    else:
        # Nothing to answer with: the client gets the challenge to answer itself.
        assert head.startswith(b"HTTP/1.1 407 "), head
        assert b"Proxy-Authenticate: Basic" in head, head
    assert squid_upstream.password not in open(p.log, errors="replace").read()
    p.assert_sane()


def connect_answer(p, target):
    """The head of the proxy's answer to a CONNECT for target."""
    client = socket.create_connection(("127.0.0.1", p.port), timeout=BOUND)
    try:
        client.sendall(connect_request(target))
        return read_until(client, b"", has_head).partition(b"\r\n\r\n")[0]
    finally:
        client.close()


def listen_on_all_config(port, cports):
    listen = ("<network><listen><enabled>1</enabled><comment>all</comment><port>%d</port>"
              "<address></address></listen></network>\n" % port)
    return minimal_config(general_rule(cportrange=cports) + listen)


@pytest.mark.parametrize("listener,host", [
    ("command line", "127.0.0.1"),
    ("command line", "0.0.0.0"),     # connects to loopback, where that listener is
    ("all addresses", "127.0.0.1"),
    ("all addresses", "127.0.0.2"),  # another address of this machine
    ("all addresses", "0.0.0.0"),
    ("all addresses", "localhost"),
])
def test_tunnel_into_the_proxy_itself_is_refused_and_others_still_open(proxy_factory, listener, host):
    """A CONNECT to one of the proxy's own listeners built a tunnel into the
    proxy, which the client could ask for another, without end: it is
    refused as a request looping back is, whatever name or local address
    reaches the listener, while a tunnel to another local port opens."""
    echo = Echo()
    try:
        wildcard_port = None
        if listener == "all addresses":
            wildcard_port = free_port()
            config = listen_on_all_config(wildcard_port, "1-65535")
        else:
            config = minimal_config(general_rule(cportrange="1-65535"))
        p = proxy_factory(config).start().wait_listening()
        own_port = wildcard_port or p.port
        head = connect_answer(p, "%s:%d" % (host, own_port))
        assert head.startswith(b"HTTP/1.1 405 "), head
        assert b"\r\nX-Template: nofile" in head, head
        assert "CONNECT to the proxy itself: %s:%d" % (host, own_port) in p.read_log()
        assert wait_for(lambda: "TCP_DENIED/405" in read_text(p.access_log), BOUND), read_text(p.access_log)
        tunnel_through(p, echo)
        p.assert_sane()
    finally:
        echo.close()
