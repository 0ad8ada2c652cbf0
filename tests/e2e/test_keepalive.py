"""Keep-alive client connections: several requests on one connection, requests
pipelined in one write, and an idle connection parked in the client pool and
closed when its keep-alive time is up."""
import socket
import time

import pytest

from harness import minimal_config

# Without the listener unit the daemon accepts no clients at all.

# A short keep-alive limit set by a general rule, so the idle test is quick.
KEEPTIMEOUT = 3
BOUND = 15.0
GENERAL_RULE = """  <general>
    <rule>
      <enabled>1</enabled>
      <comment>short keep-alive</comment>
      <ldapprofiles/>
      <profiles/>
      <ctimeout>60</ctimeout>
      <timeout>60</timeout>
      <keeptimeout>%d</keeptimeout>
      <maxdbuffer>4M</maxdbuffer>
      <maxubuffer>1M</maxubuffer>
      <bufferwait>30</bufferwait>
      <cportrange/>
      <encodemime/>
      <compressout>0</compressout>
      <compressin>0</compressin>
      <xforwardedfor>0</xforwardedfor>
      <via>0</via>
    </rule>
  </general>
""" % KEEPTIMEOUT


def request(keep_alive=True, host="keepalive.example"):
    return ("GET http://%s/ HTTP/1.1\r\nHost: %s\r\n%s\r\n"
            % (host, host, "" if keep_alive else "Connection: close\r\n")).encode()


class Client:
    """A client connection that reads whole answers: a header block ending
    with an empty line and a body of its Content-Length."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=BOUND)
        self.pending = b""

    def send(self, data):
        self.sock.sendall(data)

    def answer(self):
        while b"\r\n\r\n" not in self.pending:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise AssertionError("connection closed before an answer; got %r" % self.pending)
            self.pending += chunk
        head, self.pending = self.pending.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(self.pending) < length:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("connection closed inside a body")
            self.pending += chunk
        self.pending = self.pending[length:]
        return head.decode("latin-1")

    def closed_by_proxy(self, bound):
        """True when the proxy closes the connection within bound seconds."""
        self.sock.settimeout(bound)
        try:
            return self.sock.recv(1) == b""
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


@pytest.fixture
def proxy(proxy_factory):
    p = proxy_factory(minimal_config(GENERAL_RULE)).start().wait_listening()
    yield p
    p.assert_sane()


def test_two_requests_on_one_connection_are_both_answered(proxy):
    client = Client(proxy.port)
    try:
        client.send(request())
        first = client.answer()
        assert first.startswith("HTTP/1.1 "), first
        client.send(request(keep_alive=False))
        second = client.answer()
        assert second.startswith("HTTP/1.1 "), second
        assert client.closed_by_proxy(BOUND)
    finally:
        client.close()


def test_two_pipelined_requests_are_both_answered(proxy):
    client = Client(proxy.port)
    try:
        client.send(request() + request(keep_alive=False))
        assert client.answer().startswith("HTTP/1.1 ")
        assert client.answer().startswith("HTTP/1.1 ")
        assert client.closed_by_proxy(BOUND)
    finally:
        client.close()


def test_idle_keepalive_client_is_closed_when_its_time_is_up(proxy):
    client = Client(proxy.port)
    try:
        client.send(request())
        assert client.answer().startswith("HTTP/1.1 ")
        started = time.monotonic()
        assert client.closed_by_proxy(KEEPTIMEOUT + BOUND)
        # Not before its keep-alive time: an idle client is kept, not dropped.
        assert time.monotonic() - started >= KEEPTIMEOUT - 1
    finally:
        client.close()


def test_http11_client_keeps_its_connection_after_an_origins_answer(proxy, origin):
    """HTTP/1.1 is persistent by default: a client that names no Connection
    keeps its connection, also when the origin's answer does not mention
    keep-alive."""
    host = "127.0.0.1:%d" % origin.port
    client = Client(proxy.port)
    try:
        client.send(request(host=host))
        first = client.answer()
        assert first.startswith("HTTP/1.1 200 "), first
        assert "connection: close" not in first.lower(), first
        client.send(request(keep_alive=False, host=host))
        second = client.answer()
        assert second.startswith("HTTP/1.1 200 "), second
        assert [path for _, path, _, _ in origin.requests] == ["/", "/"]
        assert client.closed_by_proxy(BOUND)
    finally:
        client.close()
