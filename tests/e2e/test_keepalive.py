"""Keep-alive client connections: several requests on one connection, requests
pipelined in one write, and an idle connection parked in the client pool and
closed when its keep-alive time is up."""
import time

import pytest

from clients import BOUND, Client, fetch
from configs import general_rule, minimal_config

# Without the listener unit the daemon accepts no clients at all.

# A short keep-alive limit set by a general rule, so the idle test is quick;
# the global fields keep the section's defaults.
KEEPTIMEOUT = 3
GENERAL_RULE = general_rule(with_globals=False, comment="short keep-alive", ctimeout=60, timeout=60,
                            keeptimeout=KEEPTIMEOUT, maxdbuffer="4M", maxubuffer="1M", bufferwait=30,
                            cportrange="")


def request(keep_alive=True, host="keepalive.example"):
    return ("GET http://%s/ HTTP/1.1\r\nHost: %s\r\n%s\r\n"
            % (host, host, "" if keep_alive else "Connection: close\r\n")).encode()


@pytest.fixture
def proxy(proxy_factory):
    p = proxy_factory(minimal_config(GENERAL_RULE)).start().wait_listening()
    yield p
    p.assert_sane()


def test_two_requests_on_one_connection_are_both_answered(proxy):
    client = Client(proxy.port)
    try:
        client.send(request())
        first, _, _ = client.answer()
        assert first.startswith("HTTP/1.1 "), first
        client.send(request(keep_alive=False))
        second, _, _ = client.answer()
        assert second.startswith("HTTP/1.1 "), second
        assert client.closed_by_proxy(BOUND)
    finally:
        client.close()


def test_two_pipelined_requests_are_both_answered(proxy):
    client = Client(proxy.port)
    try:
        client.send(request() + request(keep_alive=False))
        assert client.answer()[0].startswith("HTTP/1.1 ")
        assert client.answer()[0].startswith("HTTP/1.1 ")
        assert client.closed_by_proxy(BOUND)
    finally:
        client.close()


def test_idle_keepalive_client_is_closed_when_its_time_is_up(proxy):
    client = Client(proxy.port)
    try:
        client.send(request())
        assert client.answer()[0].startswith("HTTP/1.1 ")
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
        status, headers, _ = client.answer()
        assert status.startswith("HTTP/1.1 200 "), status
        connection = headers.get("connection", "") + headers.get("proxy-connection", "")
        assert "close" not in connection.lower(), headers
        client.send(request(keep_alive=False, host=host))
        status, _, _ = client.answer()
        assert status.startswith("HTTP/1.1 200 "), status
        assert [path for _, path, _, _ in origin.requests] == ["/", "/"]
        assert client.closed_by_proxy(BOUND)
    finally:
        client.close()


def test_server_connection_that_timed_out_is_not_reused(proxy_factory, origin):
    """A server that has not answered within the read timeout may still
    answer later: its connection must not carry the next request, whose
    client would get the late answer of the first one."""
    # The answer comes a second after the proxy gave up: within the read
    # timeout of a request that would take the same connection next.
    def late(handler, body):
        time.sleep(3)
        handler.send_response(200)
        handler.send_header("Content-Type", "text/plain")
        handler.send_header("Content-Length", "11")
        handler.end_headers()
        handler.wfile.write(b"late answer")
    origin.routes["/late"] = late
    origin.routes["/prompt"] = (200, {"Content-Type": "text/plain"}, b"prompt answer")
    p = proxy_factory(minimal_config(general_rule(timeout=2))).start().wait_listening()

    status, headers, body = fetch(p, origin.url("/late"))
    assert b"late answer" not in body and headers.get("x-template") == "noconnect", (status, headers)
    status, _, body = fetch(p, origin.url("/prompt"))
    assert " 200 " in status and body == b"prompt answer", body
    p.assert_sane()
