"""ICP between caches on loopback: daemons answer each other's queries from
their caches, a request goes to the peer that holds its URL, a silent peer
is left out for 30 seconds, and the datagrams that must not be answered or
believed are not. Where squid is installed it answers quorvanel's queries too."""
import os
import re
import shutil
import socket
import struct
import threading
import time

import pytest

from clients import fetch
from configs import (general_rule, icp_cache_section, icp_forward_section, minimal_config)
from harness import Proxy, free_port, wait_for
from peers import SQUID, make_private_dir, read_text, squid_owner, start_and_wait, stop_process

ICP_QUERY, ICP_HIT, ICP_MISS, ICP_INVALID = 1, 2, 3, 0
BOUND = 10.0
DEAD_SECONDS = 30


def free_udp_port():
    return free_port(socket.SOCK_DGRAM)


def icp_query(url, number, opcode=ICP_QUERY):
    payload = socket.inet_aton("127.0.0.1") + url.encode() + b"\0"
    return struct.pack("!BBHIIII", opcode, 3, 20 + len(payload), number, 0, 0, 0) + payload


def icp_decode(datagram):
    opcode, version, length, number = struct.unpack("!BBHI", datagram[:8])
    return {"opcode": opcode, "version": version, "length": length, "number": number,
            "payload": datagram[20:length]}


class IcpClient:
    """A UDP socket on a loopback address that asks an ICP server."""

    def __init__(self, address="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 0))

    def send(self, port, datagram):
        self.sock.sendto(datagram, ("127.0.0.1", port))

    def receive(self, timeout=BOUND):
        self.sock.settimeout(timeout)
        return icp_decode(self.sock.recv(65536))

    def waiting(self):
        """The datagrams already here, without waiting for more."""
        got = []
        self.sock.setblocking(False)
        try:
            while True:
                got.append(icp_decode(self.sock.recv(65536)))
        except BlockingIOError:
            return got

    def ask(self, port, url, number):
        self.send(port, icp_query(url, number))
        return self.receive()

    def close(self):
        self.sock.close()


@pytest.fixture
def daemons(workdir):
    """Starts daemons each in a directory and with a cache store of its own."""
    made = []

    def start(name, body):
        d = os.path.join(workdir, name)
        os.makedirs(os.path.join(d, "modules"))
        os.makedirs(os.path.join(d, "store"))
        p = Proxy(d, minimal_config(general_rule() + body.replace("@STORE@", os.path.join(d, "store"))))
        made.append(p)
        return p.start().wait_listening()

    yield start
    for p in made:
        p.stop()
        p.assert_sane()


def icp_server(daemons, name):
    """A daemon with its cache and an ICP server; its ICP port as .icp_port."""
    port = free_udp_port()
    p = daemons(name, icp_cache_section("@STORE@", icp_port=port))
    p.icp_port = port
    assert wait_for(lambda: "network: listening on port *:%d" % port in p.read_log(), BOUND), p.read_log()
    return p


def cacheable(origin, path, body):
    origin.routes[path] = (200, {"Content-Type": "text/plain", "Cache-Control": "max-age=3600"}, body)
    return origin.url(path)


def requests_for(origin, path):
    return [r for r in origin.requests if r[1] == path]


def access_lines(proxy, path):
    return [line for line in read_text(proxy.access_log).splitlines() if path in line]


def test_daemons_answer_from_their_caches_and_requests_follow_the_hit(daemons, origin):
    a, c = icp_server(daemons, "a"), icp_server(daemons, "c")
    at_a, at_c = cacheable(origin, "/at-a", b"kept at a"), cacheable(origin, "/at-c", b"kept at c")
    nowhere = cacheable(origin, "/nowhere", b"kept nowhere")
    assert fetch(a, at_a)[2] == b"kept at a"
    assert fetch(c, at_c)[2] == b"kept at c"

    client = IcpClient()
    try:
        hit = client.ask(a.icp_port, at_a, 11)
        miss = client.ask(a.icp_port, nowhere, 12)
    finally:
        client.close()
    assert (hit["opcode"], hit["number"], hit["version"]) == (ICP_HIT, 11, 3)
    assert hit["payload"] == at_a.encode() + b"\0" and hit["length"] == 20 + len(at_a) + 1
    assert (miss["opcode"], miss["number"]) == (ICP_MISS, 12)

    b = daemons("b", icp_cache_section("@STORE@") +
                icp_forward_section((a.port, "sibling", a.icp_port), (c.port, "sibling", c.icp_port)))
    for path, url, body, holder, other in (("/at-a", at_a, b"kept at a", a, c), ("/at-c", at_c, b"kept at c", c, a)):
        status, _, answer = fetch(b, url)
        assert " 200 " in status and answer == body
        # The holder served it from its cache; the other peer never saw it.
        assert wait_for(lambda: len(access_lines(holder, path)) == 2, BOUND), read_text(holder.access_log)
        assert access_lines(other, path) == []
        assert len(requests_for(origin, path)) == 1
    log = b.read_log()
    assert "response opcode from 127.0.0.1:%d: ICP_OP_HIT" % a.icp_port in log, log
    assert "response opcode from 127.0.0.1:%d: ICP_OP_MISS" % c.icp_port in log, log
    assert "SIBLING_HIT" in read_text(b.access_log)

    # Both siblings miss: the request goes direct.
    status, _, answer = fetch(b, nowhere)
    assert " 200 " in status and answer == b"kept nowhere"
    assert access_lines(a, "/nowhere") == [] and access_lines(c, "/nowhere") == []
    assert len(requests_for(origin, "/nowhere")) == 1


def test_server_answers_only_queries(daemons):
    a = icp_server(daemons, "a")
    client = IcpClient()
    try:
        client.send(a.icp_port, icp_query("http://example.test/", 21, opcode=ICP_HIT))
        client.send(a.icp_port, icp_query("http://example.test/", 22, opcode=ICP_MISS))
        client.send(a.icp_port, icp_query("http://example.test/", 23))
        # Datagrams are handled in order: had the HIT or MISS been answered,
        # that answer would be here first.
        first = client.receive()
        assert (first["number"], first["opcode"]) == (23, ICP_MISS)
        # A malformed query is still answered, with the bare header.
        client.send(a.icp_port, struct.pack("!BBHIIII", ICP_QUERY, 3, 24, 24, 0, 0, 0) + b"\0\0\0\0")
        bare = client.receive()
        assert (bare["number"], bare["opcode"], bare["length"]) == (24, ICP_INVALID, 20)
        assert client.waiting() == []
    finally:
        client.close()
    log = a.read_log()
    assert "unhandled ICP opcode: ICP_OP_HIT" in log and "unhandled ICP opcode: ICP_OP_MISS" in log
    assert "received ICP QUERY with no payload" in log


def test_query_from_an_address_the_access_rules_refuse_gets_no_answer(daemons):
    a = icp_server(daemons, "a")  # the access rules admit 127.0.0.1 only
    stranger, neighbour = IcpClient("127.0.0.2"), IcpClient("127.0.0.1")
    try:
        stranger.send(a.icp_port, icp_query("http://example.test/", 31))
        assert neighbour.ask(a.icp_port, "http://example.test/", 32)["number"] == 32
        assert stranger.waiting() == []
    finally:
        stranger.close()
        neighbour.close()
    assert "[IP:127.0.0.2] access policy has refused an ICP datagram" in a.read_log()


def test_reply_from_another_port_is_ignored_and_logged(daemons, origin):
    asked = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    spoofer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    asked.bind(("127.0.0.1", 0))
    spoofer.bind(("127.0.0.1", 0))
    closed_http_port = free_port()  # were the HIT believed, the request would fail there
    try:
        b = daemons("b", icp_cache_section("@STORE@") +
                    icp_forward_section((closed_http_port, "sibling", asked.getsockname()[1])))
        url = cacheable(origin, "/spoofed", b"from the origin")
        # The query is answered HIT with its own number, but from another port.
        answered = threading.Event()

        def answer():
            asked.settimeout(BOUND)
            data, sender = asked.recvfrom(65536)
            query = icp_decode(data)
            reply = struct.pack("!BBHI", ICP_HIT, 3, 20 + len(query["payload"]) - 4, query["number"]) + \
                data[8:20] + query["payload"][4:]
            spoofer.sendto(reply, sender)
            answered.set()

        t = threading.Thread(target=answer, daemon=True)
        t.start()
        status, _, body = fetch(b, url)
        t.join(BOUND)
        assert answered.is_set()
        assert " 200 " in status and body == b"from the origin"
        assert len(requests_for(origin, "/spoofed")) == 1
        log = b.read_log()
        assert re.search(r"ICP response from 127\.0\.0\.1:%d carries the number of the query to 127\.0\.0\.1:%d, "
                         r"ignored" % (spoofer.getsockname()[1], asked.getsockname()[1]), log), log
        assert "no ICP response received from 127.0.0.1" in log
    finally:
        asked.close()
        spoofer.close()


def test_peer_at_a_closed_port_is_marked_dead_and_asked_again_after_30_seconds(daemons, origin):
    icp_port = free_udp_port()  # nothing listens there yet
    b = daemons("b", icp_cache_section("@STORE@", icp_timeout=300) +
                icp_forward_section((free_port(), "parent", icp_port)))
    silent = "no ICP response received from 127.0.0.1"
    # Each request names a URL of its own: a cached answer would ask nobody.
    urls = [cacheable(origin, "/dead-%d" % n, b"direct") for n in range(3)]
    assert fetch(b, urls[0])[2] == b"direct"
    marked = time.monotonic()
    assert b.read_log().count(silent) == 1
    # A listener that never answers now counts the queries that reach the port.
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.bind(("127.0.0.1", icp_port))
    listener.setblocking(False)
    try:
        assert fetch(b, urls[1])[2] == b"direct"
        with pytest.raises(BlockingIOError):
            listener.recv(65536)
        assert b.read_log().count(silent) == 1
        # The daemon counts whole seconds; one more makes sure the mark is over.
        time.sleep(max(0.0, marked + DEAD_SECONDS + 1 - time.monotonic()))
        assert fetch(b, urls[2])[2] == b"direct"
        listener.settimeout(BOUND)
        assert icp_decode(listener.recv(65536))["opcode"] == ICP_QUERY
        assert wait_for(lambda: b.read_log().count(silent) == 2, BOUND), b.read_log()
    finally:
        listener.close()
    assert all(len(requests_for(origin, "/dead-%d" % n)) == 1 for n in range(3))


# ---------------------------------------------------------------- squid


class SquidIcp:
    """squid as a caching parent answering ICP queries from localhost."""

    def __init__(self, extra=()):
        if not os.access(SQUID, os.X_OK):
            pytest.skip("squid is not installed")
        self.owner = squid_owner()
        self.dir = make_private_dir("qv-squid-icp-", self.owner)
        self.port, self.icp_port = free_port(), free_udp_port()
        self.conf = os.path.join(self.dir, "squid.conf")
        self.cache_log = os.path.join(self.dir, "cache.log")
        self.access_log = os.path.join(self.dir, "access.log")
        lines = [
            "http_port 127.0.0.1:%d" % self.port,
            "icp_port %d" % self.icp_port,
            "pid_filename %s" % os.path.join(self.dir, "squid.pid"),
            "cache_log %s" % self.cache_log,
            "access_log stdio:%s squid" % self.access_log,
            "cache_store_log none",
            "netdb_filename none",
            "coredump_dir %s" % self.dir,
            "cache_mem 8 MB",
            "pinger_enable off",
            "shutdown_lifetime 0 seconds",
            "icp_access allow localhost",
            "icp_access deny all",
            "http_access allow localhost",
            "http_access deny all",
        ]
        if self.owner is not None:
            lines.append("cache_effective_user %s" % self.owner.pw_name)
        lines += list(extra)
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        if self.owner is not None:
            os.chown(self.conf, self.owner.pw_uid, self.owner.pw_gid)
        self.proc = start_and_wait([SQUID, "-N", "-f", self.conf], self.port, self.cache_log, "squid")

    def log(self):
        return read_text(self.access_log)

    def stop(self):
        stop_process(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def squids():
    """Starts SquidIcp instances and stops them afterwards."""
    made = []

    def start():
        made.append(SquidIcp())
        return made[-1]

    yield start
    for s in made:
        s.stop()


def test_squid_answers_quorvanel_with_hit_and_miss(daemons, origin, squids):
    """squid 5.7 answers one version-3 query and then dies on whatever comes
    next, so each squid here answers one query of one exchange and serves no
    HTTP afterwards: the peers' HTTP side is a quorvanel of its own each,
    whose access log shows where the request went."""
    kept = cacheable(origin, "/in-squid", b"kept by squid")
    holder, empty = squids(), squids()
    with socket.create_connection(("127.0.0.1", holder.port), timeout=BOUND) as sock:
        sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % kept).encode())
        assert b"kept by squid" in b"".join(iter(lambda: sock.recv(65536), b""))
    # squid writes its access-log line once the object is complete.
    assert wait_for(lambda: "/in-squid" in holder.log(), BOUND)

    behind_empty, behind_holder = daemons("behind-empty", ""), daemons("behind-holder", "")
    b = daemons("b", icp_cache_section("@STORE@") +
                icp_forward_section((behind_empty.port, "parent", empty.icp_port),
                                    (behind_holder.port, "parent", holder.icp_port)))
    assert fetch(b, kept)[2] == b"kept by squid"
    log = b.read_log()
    for squid, opcode in ((holder, "ICP_OP_HIT"), (empty, "ICP_OP_MISS")):
        assert "response opcode from 127.0.0.1:%d: %s" % (squid.icp_port, opcode) in log, log
    assert "PARENT_HIT" in read_text(b.access_log)
    assert wait_for(lambda: len(access_lines(behind_holder, "/in-squid")) == 1, BOUND)
    assert access_lines(behind_empty, "/in-squid") == []
    for squid, code in ((holder, "UDP_HIT/000"), (empty, "UDP_MISS/000")):
        assert wait_for(lambda: [line.split()[3] for line in squid.log().splitlines() if "ICP_QUERY" in line]
                        == [code], BOUND), squid.log()
