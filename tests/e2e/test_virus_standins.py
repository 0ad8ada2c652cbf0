"""The F-Prot, Kaspersky and Sophie clients against stand-ins written here
from the daemons' protocols: each answers clean, infected, with an error,
with a short reply or not at all. A failure lets the body pass and is logged
at the errors level; the temporary file is gone after every check. F-Prot's
ports are fixed, so these tests run one at a time (the e2e lock)."""
import os
import socket
import stat
import threading

import pytest

from clients import fetch
from configs import deep_nesting, file_scanner_rule, fprot_section, general_rule, kaspersky_section, \
    minimal_config, sophie_section
from harness import free_port, wait_for
from peers import read_text

READ_TIMEOUT = 2


class StandIn:
    """A one-thread server on a local socket path or a loopback TCP port;
    each connection is handed to script(conn, seen), which records what the
    daemon would have seen."""

    def __init__(self, script, path=None, port=None):
        family = socket.AF_UNIX if path else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(path if path else ("127.0.0.1", port or 0))
        self.sock.listen(16)
        self.port = None if path else self.sock.getsockname()[1]
        self.script = script
        self.seen = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        self.sock.settimeout(0.2)
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(READ_TIMEOUT * 3)
                try:
                    self.script(conn, self.seen)
                except OSError:
                    pass

    def close(self):
        self.stop.set()
        self.thread.join(5)
        self.sock.close()


def read_line(conn):
    data = b""
    while not data.endswith(b"\n"):
        chunk = conn.recv(1)
        if not chunk:
            break
        data += chunk
    return data


def file_facts(path):
    """What a daemon reading the file would see: its bytes and mode."""
    try:
        with open(path, "rb") as f:
            return f.read(), stat.S_IMODE(os.stat(path).st_mode)
    except OSError:
        return None, None


def silent(conn):
    conn.recv(65536)
    threading.Event().wait(READ_TIMEOUT * 2)


def proxy_with(proxy_factory, section):
    config = minimal_config(section + general_rule(maxdbuffer="4M", timeout=READ_TIMEOUT))
    return proxy_factory(config).start().wait_listening()


def serve_sample(origin):
    body = os.urandom(3000)
    origin.routes["/sample.bin"] = (200, {"Content-Type": "application/octet-stream"}, body)
    return origin.url("/sample.bin"), body


def check(p, origin, blocked_name, failure_text):
    """Fetches the sample and checks the outcome: the "virus" page naming
    blocked_name (None: the body passes), and failure_text logged as an error."""
    url, payload = serve_sample(origin)
    status, _, body = fetch(p, url, timeout=30)
    if blocked_name is None:
        assert body == payload, body[:300]
    else:
        assert b"Virus" in body and blocked_name.encode() in body, body[:400]
    log = p.read_log()
    if failure_text:
        assert any("error" in line and failure_text in line for line in log.splitlines()), log
    return payload


# ---------------------------------------------------------------- Kaspersky

KASPERSKY_REPLIES = {
    "clean": (b"201 ready\r\n321 scanning\r\n321 still\r\n220 clean\r\n", None, None),
    "infected": (b"201 ready\r\n322 EICAR-Test-File /tmp/x\r\n230 infected\r\n", "EICAR-Test-File", None),
    "error": (b"201 ready\r\n", None, "no reply from the daemon"),
    "short": (b"322\r\n230\r\n", "", None),
    "silent": (None, None, "no reply from the daemon"),
}


@pytest.mark.parametrize("case", sorted(KASPERSKY_REPLIES))
def test_kaspersky(proxy_factory, origin, tmp_path, case):
    reply, blocked, failure = KASPERSKY_REPLIES[case]

    def script(conn, seen):
        line = read_line(conn)
        path = line.decode().split(" ", 2)[2].strip()
        seen.append((line, path) + file_facts(path))
        if reply is None:
            silent(conn)
            return
        conn.sendall(reply)
        read_line(conn)  # QUIT

    daemon = StandIn(script, path=str(tmp_path / "aveserver"))
    try:
        p = proxy_with(proxy_factory, kaspersky_section(str(tmp_path / "aveserver")))
        payload = check(p, origin, blocked, failure)
        line, path, content, mode = daemon.seen[0]
        assert line.startswith(b"SCAN xmQPRSTUWabcdefghi ") and line.endswith(b"\r\n")
        assert content == payload and mode == 0o600
        assert not os.path.exists(path)
        if case == "error":
            pass
        elif blocked is not None:
            assert "detected %s virus with Kaspersky" % blocked in p.read_log()
    finally:
        daemon.close()


def test_kaspersky_without_a_daemon_logs_the_failure(proxy_factory, origin, tmp_path):
    p = proxy_with(proxy_factory, kaspersky_section(str(tmp_path / "none")))
    check(p, origin, None, "connection to Kaspersky daemon failed")


# ---------------------------------------------------------------- Sophie

SOPHIE_REPLIES = {
    "clean": (b"0\n", None, None),
    "infected": (b"1:Troj/Test-A\n", "Troj/Test-A", None),
    "error": (b"-1\n", None, "error checking file for viruses"),
    "short": (b"1", "", None),
    "silent": (None, None, "no reply from the daemon"),
}


@pytest.mark.parametrize("case", sorted(SOPHIE_REPLIES))
def test_sophie_over_a_local_socket(proxy_factory, origin, tmp_path, case):
    reply, blocked, failure = SOPHIE_REPLIES[case]

    def script(conn, seen):
        path = read_line(conn).decode().strip()
        seen.append((path,) + file_facts(path))
        if reply is None:
            silent(conn)
        else:
            conn.sendall(reply)

    daemon = StandIn(script, path=str(tmp_path / "sophie"))
    try:
        p = proxy_with(proxy_factory, sophie_section(socket_path=str(tmp_path / "sophie")))
        payload = check(p, origin, blocked, failure)
        path, content, mode = daemon.seen[0]
        assert content == payload
        # Readable by the socket's group at most, never by everyone.
        assert mode & 0o007 == 0, oct(mode)
        assert not os.path.exists(path)
    finally:
        daemon.close()


@pytest.mark.parametrize("case", sorted(SOPHIE_REPLIES))
def test_sophie_over_tcp(proxy_factory, origin, case):
    reply, blocked, failure = SOPHIE_REPLIES[case]
    if case == "error":
        reply = b"-2\n"  # over TCP any leading minus is an error

    def script(conn, seen):
        name, _, size = read_line(conn).decode().strip().rpartition("/")
        conn.sendall(b"OK\n")
        data = b""
        while len(data) < int(size):
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
        seen.append((name, int(size), data))
        if reply is None:
            silent(conn)
        else:
            conn.sendall(reply + (b"\n" if not reply.endswith(b"\n") else b""))

    daemon = StandIn(script, port=free_port())
    try:
        p = proxy_with(proxy_factory, sophie_section(host="127.0.0.1", port=daemon.port))
        payload = check(p, origin, blocked, failure)
        name, size, data = daemon.seen[0]
        assert name.startswith("qv") and size == len(payload) and data == payload
        if blocked:
            assert "detected %s virus with Sophie" % blocked in p.read_log()
    finally:
        daemon.close()


# ---------------------------------------------------------------- F-Prot

FPROT_FIRST_PORT = 10200


def http_reply(body, status="200 OK"):
    return ("HTTP/1.0 %s\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n" % (status, len(body))).encode() \
        + body


FPROT_REPLIES = {
    "clean": (http_reply(b"<fprot-results><summary>clean</summary></fprot-results>"), None, None),
    "infected": (http_reply(b"<?xml version='1.0'?><!DOCTYPE fprot-results [ <!ELEMENT a ANY> ]>"
                            b"<fprot-results><summary>INFECTED</summary><detected><name>W32/Test.A</name>"
                            b"</detected></fprot-results>"), "W32/Test.A", None),
    "error": (http_reply(b"internal failure", "500 Error"), None, "error parsing F-Prot result XML"),
    "short": (http_reply(b"<fprot-results><summary>infected</summary></fprot-results>"), "", None),
    "silent": (None, None, "connection to F-Prot daemon scanner failed"),
    # Nested far past any report: refused unread, as a reply that does not parse.
    "nested": (http_reply(b"<fprot-results><summary>infected</summary>" + deep_nesting().encode()
                          + b"</fprot-results>"), None, "error parsing F-Prot result XML"),
}


# The scanner's ports are fixed: its cases take turns on one worker.
@pytest.mark.xdist_group("fprot-ports")
@pytest.mark.parametrize("case", sorted(FPROT_REPLIES))
def test_fprot(proxy_factory, origin, case):
    reply, blocked, failure = FPROT_REPLIES[case]

    def script(conn, seen):
        request = read_line(conn).decode()
        while read_line(conn) not in (b"\r\n", b""):
            pass
        path = request.split(" ")[1].split("?")[0]
        seen.append((request, path) + file_facts(path))
        if reply is None:
            silent(conn)
        else:
            conn.sendall(reply)

    # The daemon answers on the fourth of its ports: the first three are tried first.
    daemon = StandIn(script, port=FPROT_FIRST_PORT + 3)
    try:
        rule = file_scanner_rule(archive_depth=3, scan_options="archive,onlymacro")
        p = proxy_with(proxy_factory, fprot_section([rule]))
        payload = check(p, origin, blocked, failure)
        request, path, content, _ = daemon.seen[0]
        assert request.startswith("GET /") and request.split(" ")[1].endswith(
            "?-archive=3%20-onlymacro%20-remote-dtd"), request
        assert content == payload and not os.path.exists(path)
        log = p.read_log()
        if case == "short":
            assert "detected unknown virus with F-Prot" in log
            assert wait_for(lambda: '"f-prot unknown"' in read_text(p.ext_log), 10), read_text(p.ext_log)
        if blocked:
            assert "detected %s virus with F-Prot" % blocked in log
    finally:
        daemon.close()


# ---------------------------------------------------------------- A rule without a read limit

# Longer than the one second a rule without a limit used to leave a daemon.
LATE = 1.5


def late_kaspersky(conn, seen):
    seen.append(read_line(conn))
    threading.Event().wait(LATE)
    conn.sendall(KASPERSKY_REPLIES["infected"][0])
    read_line(conn)  # QUIT


def late_sophie_local(conn, seen):
    seen.append(read_line(conn))
    threading.Event().wait(LATE)
    conn.sendall(SOPHIE_REPLIES["infected"][0])


def late_sophie_tcp(conn, seen):
    size = int(read_line(conn).decode().strip().rpartition("/")[2])
    conn.sendall(b"OK\n")
    data = b""
    while len(data) < size:
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    seen.append(data)
    threading.Event().wait(LATE)
    conn.sendall(SOPHIE_REPLIES["infected"][0])


def late_fprot(conn, seen):
    seen.append(read_line(conn))
    while read_line(conn) not in (b"\r\n", b""):
        pass
    threading.Event().wait(LATE)
    conn.sendall(FPROT_REPLIES["infected"][0])


def late_daemon(scanner, tmp_path):
    """The stand-in for scanner that answers "infected" late, and the section
    that uses it; the name the block page gives."""
    if scanner == "kaspersky":
        path = str(tmp_path / "aveserver")
        return StandIn(late_kaspersky, path=path), kaspersky_section(path), "EICAR-Test-File"
    if scanner == "sophie-local":
        path = str(tmp_path / "sophie")
        return StandIn(late_sophie_local, path=path), sophie_section(socket_path=path), "Troj/Test-A"
    if scanner == "sophie-tcp":
        daemon = StandIn(late_sophie_tcp, port=free_port())
        return daemon, sophie_section(host="127.0.0.1", port=daemon.port), "Troj/Test-A"
    return StandIn(late_fprot, port=FPROT_FIRST_PORT + 3), fprot_section(), "W32/Test.A"


# A read timeout of 0 or -1 is no limit: a daemon that takes longer than a
# second to scan is waited for, and its verdict blocks the body.
@pytest.mark.parametrize("timeout", [0, -1])
@pytest.mark.parametrize("scanner", [
    "kaspersky", "sophie-local", "sophie-tcp",
    pytest.param("fprot", marks=pytest.mark.xdist_group("fprot-ports")),
])
def test_a_rule_without_a_read_limit_waits_for_a_late_daemon(proxy_factory, origin, tmp_path, scanner, timeout):
    daemon, section, name = late_daemon(scanner, tmp_path)
    try:
        config = minimal_config(section + general_rule(maxdbuffer="4M", timeout=timeout))
        p = proxy_factory(config).start().wait_listening()
        url, payload = serve_sample(origin)
        status, _, body = fetch(p, url, timeout=30)
        assert b"Virus" in body and name.encode() in body, (status, body[:300])
        assert body != payload and daemon.seen
        assert "no reply from the daemon" not in p.read_log()
        p.assert_sane()
    finally:
        daemon.close()
