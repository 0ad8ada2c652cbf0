"""The harness itself: daemons come up even when their port was taken
between the moment it was picked and the moment the daemon bound it, and
picked ports are ones that outgoing connections never take."""
import socket

from clients import fetch
from harness import _port_ranges, free_port, read_text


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
