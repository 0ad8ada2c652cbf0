"""The harness itself: daemons come up even when their port was taken
between the moment it was picked and the moment the daemon bound it,
picked ports are ones that outgoing connections never take, and the
daemons and peers the tests start ask a DNS server of the tests, never the
machine's, which fails a test whose daemons asked it for an outside name."""
import base64
import socket

import pytest

from clients import fetch, read_to_close
from dns_server import DnsServer, NXDOMAIN, name_encode, names_resolver_required
from harness import _port_ranges, free_port, read_text
from peers import LocalNames, squid_upstream  # noqa: F401


def test_a_daemon_whose_port_was_taken_comes_up_on_a_fresh_one(proxy_factory, origin):
    p = proxy_factory()
    taken = p.port
    with socket.socket() as squatter:
        squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        squatter.bind(("127.0.0.1", taken))
        squatter.listen(1)
        p.start().wait_listening()
        assert p.port != taken
        assert "failed to bind to 127.0.0.1:%d" % taken in p.read_log()
        status, _, body = fetch(p, origin.url("/"))
    assert " 200 " in status and body == b"hello from origin"


def test_picked_ports_lie_outside_the_range_of_outgoing_connections():
    low, high = (int(n) for n in read_text("/proc/sys/net/ipv4/ip_local_port_range").split())
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        port = free_port(kind)
        assert not low <= port <= high
        assert any(lo <= port <= hi for lo, hi in _port_ranges())


def query_for(name):
    return b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00" + name_encode(name) + b"\x00\x01\x00\x01"


def asked(resolver, name):
    return name in [asked_name for asked_name, _, _ in resolver.queries]


def test_a_daemon_asks_the_tests_dns_server_and_not_the_machines(proxy_factory):
    p = proxy_factory().start().wait_listening()
    names_resolver_required(p.resolver)
    # The daemon's view of the resolver file names the tests' server only.
    seen = read_text("/proc/%d/root/etc/resolv.conf" % p.pid())
    assert [line.split()[1] for line in seen.splitlines() if line.startswith("nameserver")] == [p.resolver.address]
    name = LocalNames.invalid("harness")
    status, headers, _ = fetch(p, "http://%s/" % name)
    assert " 503 " in status and headers["x-template"] == "nodns", status
    assert asked(p.resolver, name)


def test_a_peer_asks_the_tests_dns_server(squid_upstream, names_resolver):
    names_resolver_required(names_resolver)
    name = LocalNames.invalid("peer")
    credentials = base64.b64encode(squid_upstream.credentials.encode()).decode()
    with socket.create_connection(("127.0.0.1", squid_upstream.port), timeout=15) as s:
        s.sendall(("GET http://%s/ HTTP/1.0\r\nProxy-Authorization: Basic %s\r\n\r\n" % (name, credentials)).encode())
        answer = read_to_close(s)  # once squid has tried the name
    assert answer.startswith(b"HTTP/1.1 50"), answer
    assert asked(names_resolver, name), names_resolver.queries


@pytest.mark.parametrize("names, outside", [
    (["a.test", "b.invalid", "localhost", "c.localhost", "d.example", "e.invalid.invalid"], []),
    (["a.test", "redirector.gvt1.com", "vm", "test.com", "example."], ["redirector.gvt1.com", "test.com", "vm"]),
])
def test_outside_names_are_the_ones_asked_since_the_mark(names, outside):
    server = DnsServer(default=NXDOMAIN)
    try:
        server.reply(query_for("before.mark.com"), "udp")
        mark = server.query_count()
        for name in names:
            server.reply(query_for(name), "udp")
        assert server.outside_names(since=mark) == outside
        if outside:
            with pytest.raises(AssertionError, match="outside the tests' own"):
                server.assert_no_outside_names(since=mark)
        else:
            server.assert_no_outside_names(since=mark)
    finally:
        server.close()
