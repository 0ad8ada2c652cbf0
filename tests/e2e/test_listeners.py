"""Listeners from the network section and -L, hand-over of accepted clients,
and start-up stopping on a configuration that cannot be used."""
import os
import resource
import select
import shutil
import socket
import time

import pytest

from configs import minimal_config
from clients import has_head, read_until
from harness import SECTION_XML, free_port, run, settled, wait_for


def listen_entry(port, address="127.0.0.1", enabled=1):
    return ("<listen><enabled>%d</enabled><comment>test</comment><port>%d</port>"
            "<address>%s</address></listen>" % (enabled, port, address))


def network_config(*entries):
    return minimal_config("<network>%s</network>\n" % "".join(entries))


def connects(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


def test_network_entry_and_command_line_listener_hand_clients_to_workers(proxy_factory):
    port = free_port()
    proxy = proxy_factory(network_config(listen_entry(port))).start().wait_listening()
    assert wait_for(lambda: connects(port)), proxy.read_log()
    log = proxy.read_log()
    assert "listening on 127.0.0.1:%d" % port in log
    assert "listening on 127.0.0.1:%d" % proxy.port in log
    # A request on either listener reaches a worker, which answers it.
    for target in (port, proxy.port):
        with socket.create_connection(("127.0.0.1", target), timeout=2) as s:
            s.settimeout(10)
            s.sendall(b"GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n")
            assert s.recv(12).startswith(b"HTTP/1.1 ")


@pytest.mark.parametrize("enabled,port_value,address", [
    (2, None, "127.0.0.1"),      # only 1 opens a listener
    (1, -1, "127.0.0.1"),        # port -1 skips the entry
    (1, None, "127.0.0.300"),    # an address that does not parse opens nothing
], ids=["enabled-2", "port-minus-1", "bad-address"])
def test_listen_entries_that_open_nothing(proxy_factory, enabled, port_value, address):
    port = free_port()
    entry = listen_entry(port if port_value is None else port_value, address, enabled)
    proxy = proxy_factory(network_config(entry)).start().wait_listening()
    assert not connects(port)
    log = proxy.read_log()
    # Only the -L listener is open.
    assert log.count("listening on ") == 1, log
    if address == "127.0.0.300":
        assert "failed to bind to 127.0.0.300:%d" % port in log


@pytest.mark.parametrize("body,element,name,nature", [
    ("<general><linelength>abc</linelength></general>", "", "linelength", "an integer"),
    ("<general><rule><enabled>1</enabled><ctimeout>abc</ctimeout></rule></general>", "rule", "ctimeout",
     "an integer between -1 and 2147483647 inclusive"),
], ids=["global-field", "rule-field"])
def test_flawed_integer_in_general_stops_start_up(workdir, body, element, name, nature):
    config = os.path.join(workdir, "quorvanel.xml")
    with open(config, "w") as f:
        f.write(minimal_config(body))
    r = run(["-f", "-s", SECTION_XML, "-c", config, "-L", "127.0.0.1:%d" % free_port()])
    assert r.returncode != 0
    expected = ("flawed XML file, section general, element %s: %s must be %s, "
                "but it is given value abc" % (element, name, nature))
    assert expected in r.stdout, r.stdout + r.stderr
    assert "listening on" not in r.stdout


def test_configuration_without_root_element_stops_start_up(workdir):
    config = os.path.join(workdir, "quorvanel.xml")
    with open(config, "w") as f:
        f.write("<?xml version=\"1.0\" ?>\n<settings><general/></settings>\n")
    r = run(["-f", "-s", SECTION_XML, "-c", config])
    assert r.returncode == 1
    assert "could not be loaded" in r.stderr
    assert "listening on" not in r.stdout


def test_unreadable_configuration_stops_start_up(workdir):
    config = os.path.join(workdir, "quorvanel.xml")
    with open(config, "w") as f:
        f.write(network_config(listen_entry(free_port())))
    if os.geteuid() == 0:
        # Root reads any file: drop to a user that may read the description
        # but not the configuration.
        os.chmod(workdir, 0o755)
        section = shutil.copy(SECTION_XML, os.path.join(workdir, "section.xml"))
        os.chmod(section, 0o644)
        os.chmod(config, 0o600)
        args = ["-f", "-s", section, "-c", config, "-u", "nobody"]
    else:
        os.chmod(config, 0)
        args = ["-f", "-s", SECTION_XML, "-c", config]
    r = run(args)
    assert r.returncode == 1
    assert "could not be loaded" in r.stderr
    assert "listening on" not in r.stdout


REQUEST = b"GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n"


def descriptor_numbers(pid):
    return {int(name) for name in os.listdir("/proc/%d/fd" % pid)}


def settled_descriptors(pid):
    """The daemon's descriptors once they have not changed for 0.3 s: a
    request just answered may still hold its client, origin or resolver
    sockets for a moment, and each freed later is room for a waiting client."""
    return settled(lambda: descriptor_numbers(pid), 0.3, 10.0)


def test_descriptor_shortage_is_logged_once_per_interval(proxy_factory):
    """Out of descriptors, waiting clients keep the listener ready and the
    accept loop fails about 20 times a second: each of its lines is written
    once, not once per try, and the clients are served once descriptors are
    free again."""
    proxy = proxy_factory().start().wait_listening()
    pid = proxy.pid()
    soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    # One request first: the undefined-behaviour sanitizer checks a type on
    # its first virtual call through a pipe of its own, and out of
    # descriptors it would take a sound call for a fault and stop the daemon.
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as client:
        client.sendall(REQUEST)
        assert client.recv(12).startswith(b"HTTP/1.1 ")
    taken = settled_descriptors(pid)
    lowest_free = min(n for n in range(len(taken) + 1) if n not in taken)
    lines = ("in s_accept, unable to connect on a socket", "in net_accept, failed to accept a new connection",
             "failure opening file descriptor, attempting to free resources")
    waiting = []
    try:
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (lowest_free, hard))
        # More than one: a descriptor freed after the count may take one.
        waiting = [socket.create_connection(("127.0.0.1", proxy.port), timeout=2) for _ in range(3)]
        assert wait_for(lambda: lines[1] in proxy.read_log()), proxy.read_log()
        time.sleep(1.0)  # the window in which the loop retries some 20 times
        log = proxy.read_log()
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
        for line in lines:
            assert log.count(line) == 1, log
        for client in waiting:
            client.settimeout(10)
            if readable([client], 0.2):
                # Accepted on a descriptor freed meanwhile, while the limit
                # left no room: turned away at once, its answer or the
                # reset of its closing is there.
                try:
                    assert client.recv(12).startswith(b"HTTP/1.1 ")
                except ConnectionResetError:
                    assert "descriptor limit reached" in proxy.read_log(), proxy.read_log()
                continue
            try:
                client.sendall(REQUEST)
                assert client.recv(12).startswith(b"HTTP/1.1 ")
            except ConnectionResetError:
                # Turned away as it came in, before its answer could be read.
                assert "descriptor limit reached" in proxy.read_log(), proxy.read_log()
    finally:
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
        for client in waiting:
            client.close()


def readable(sockets, wait=0.0):
    """Those of the sockets with something to read (an answer, or the end)."""
    if not sockets:
        return set()
    ready, _, _ = select.select(sockets, [], [], wait)
    return set(ready)


# The answer of a client turned away at the descriptor limit.
TURNED_AWAY = b"Too many connections, try again shortly."


def test_clients_beyond_what_descriptors_allow_are_refused_and_the_admitted_served(proxy_factory, origin):
    """Clients that took every descriptor left none for their own server
    connections, and their requests failed with "noconnect": each admitted
    client keeps room for a server connection, a client beyond that gets an
    immediate 503 and is let go, and every admitted client is served even
    when all of them ask at once."""
    proxy = proxy_factory().start().wait_listening()
    pid = proxy.pid()
    soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    clients = []
    try:
        before = len(descriptor_numbers(pid))
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (before + 100, hard))
        clients = [socket.create_connection(("127.0.0.1", proxy.port), timeout=5) for _ in range(120)]
        # Settled: every client is either held by the daemon or answered.
        wait_for(lambda: len(readable(clients)) + len(descriptor_numbers(pid)) - before >= len(clients))
        refused = readable(clients)
        admitted = [client for client in clients if client not in refused]
        # All at once, each for an object of its own: every admitted client
        # needs a server connection of its own.
        for n, client in enumerate(admitted):
            client.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/%d" % n)).encode())
        served, refused_late = [], []
        for client in admitted:
            client.settimeout(10)
            answer = client.recv(65536)
            if answer.startswith(b"HTTP/1.1 503 ") and TURNED_AWAY in answer:
                # Refused as it came in, its answer still on the way when the
                # clients were sorted (a slow machine): the descriptor it held
                # for that moment counted it as admitted.
                refused_late.append(client)
                continue
            assert answer.startswith(b"HTTP/1.1 200"), "an admitted client was not served: %r" % answer
            served.append(client)
        assert (refused or refused_late) and served, (len(refused), len(refused_late), len(served))
        for client in refused:
            assert client.recv(64).startswith(b"HTTP/1.1 503 "), "a refused client got no 503"
        assert "descriptor limit reached" in proxy.read_log()
    finally:
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
        for client in clients:
            client.close()


def test_client_beyond_the_thread_limit_is_told_to_come_back(proxy_factory, origin):
    """With every slot of the thread table taken, a new client was closed
    without a word: it gets the 503 with Retry-After that a client refused
    for want of descriptors gets, and the clients holding threads are still
    served."""
    # Room for a few workers beside the main and service threads.
    proxy = proxy_factory(extra_args=["-t", "16"]).start().wait_listening()
    holders, answered = [], None
    try:
        # Each holder sends half a request header: its worker waits for the rest.
        for _ in range(40):
            client = socket.create_connection(("127.0.0.1", proxy.port), timeout=5)
            client.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n" % origin.url("/held")).encode())
            if wait_for(lambda: readable([client]), 1.0):
                answered = client
                break
            holders.append(client)
        assert answered is not None and holders, "no client was turned away; log:\n" + proxy.read_log()
        answered.settimeout(5)
        head = read_until(answered, b"", has_head)
        assert head.startswith(b"HTTP/1.1 503 "), head
        assert b"\r\nRetry-After: " in head, head
        assert "thread limit reached (16): refused connection from 127.0.0.1" in proxy.read_log()
        # The holders' threads still serve them.
        holders[0].sendall(b"Connection: close\r\n\r\n")
        holders[0].settimeout(10)
        assert holders[0].recv(12) == b"HTTP/1.1 200"
    finally:
        for client in holders + ([answered] if answered else []):
            client.close()
