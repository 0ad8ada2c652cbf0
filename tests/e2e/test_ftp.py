"""The FTP client against a real FTP server (pyftpdlib) on loopback, and
against a scripted server for DOS listings, odd replies and silence: the
redirect of a directory, listings sorted and escaped, files byte-identical
in passive and active mode, the cache for anonymous users, refused logins and
missing files, URL credentials kept out of the log, pooled control
connections, and the listing page's actions."""
import html
import os
import re
import select
import socket
import subprocess
import sys
import threading
import time

import pytest

from clients import BOUND, fetch, parse_head, read_until
from configs import cache_section, ftp_section, general_rule, minimal_config
from harness import confined, wait_for

ALICE_PASSWORD = "s3cretFtpWord"
ALL_LOG_LEVELS = "536870911"
BIG = os.urandom(10 * 1024 * 1024)
# Line ends in both forms: an ASCII-mode transfer would change them.
LINES = b"one\ntwo\r\nthree\n" * 100


# The server runs in a process of its own: pyftpdlib's worker threads may
# close descriptors late, which in the test's process could hit another
# test's sockets. It counts control connections in a file.
SERVER_SCRIPT = r"""
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import ThreadedFTPServer
anon, alice_home, password, counter = sys.argv[1:5]

class Handler(FTPHandler):
    def on_connect(self):
        with open(counter, "a") as f:
            f.write("connection\n")

authorizer = DummyAuthorizer()
authorizer.add_anonymous(anon)
authorizer.add_user("alice", password, alice_home, perm="elradfmwMT")
Handler.authorizer = authorizer
server = ThreadedFTPServer(("127.0.0.1", 0), Handler)
print(server.address[1], flush=True)
server.serve_forever(timeout=0.1)
"""


class RealServer:
    """pyftpdlib with an anonymous read-only tree and a user alice who may
    write in her own."""

    def __init__(self, root):
        anon = self.anon = os.path.join(root, "anon")
        self.alice_home = os.path.join(root, "alice")
        for d in ("pub", "pub/sub"):
            os.makedirs(os.path.join(anon, d))
        os.makedirs(self.alice_home)
        files = {"pub/a.txt": b"a" * 10, "pub/b.txt": b"b" * 3000, "pub/c.txt": b"c" * 200,
                 "pub/big.bin": BIG, "pub/small.bin": b"small cached body",
                 'pub/<b>x".txt': b"x"}
        for name, data in files.items():
            with open(os.path.join(anon, name), "wb") as f:
                f.write(data)
        with open(os.path.join(self.alice_home, "lines.dat"), "wb") as f:
            f.write(LINES)
        self.counter = os.path.join(root, "connections")
        command = [sys.executable, "-c", SERVER_SCRIPT, anon, self.alice_home, ALICE_PASSWORD, self.counter]
        self.proc = subprocess.Popen(confined(command), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.port = int(self.proc.stdout.readline())

    @property
    def connections(self):
        try:
            with open(self.counter) as f:
                return len(f.readlines())
        except FileNotFoundError:
            return 0

    def path(self, path):
        """The anonymous tree's file behind a URL path."""
        return os.path.join(self.anon, path.lstrip("/"))

    def url(self, path, login=""):
        return "ftp://%s127.0.0.1:%d%s" % (login + "@" if login else "", self.port, path)

    def close(self):
        self.proc.kill()
        self.proc.wait()


@pytest.fixture
def ftpd(tmp_path):
    server = RealServer(str(tmp_path / "ftproot"))
    yield server
    server.close()


def start_proxy(proxy_factory, workdir, **ftp):
    store = os.path.join(workdir, "store")
    os.makedirs(store, exist_ok=True)
    config = minimal_config(general_rule() + cache_section(store) + ftp_section(**ftp))
    return proxy_factory(config, extra_args=["-d", ALL_LOG_LEVELS]).start().wait_listening()


@pytest.fixture
def proxy(proxy_factory, workdir):
    p = start_proxy(proxy_factory, workdir)
    yield p
    p.assert_sane()


def get(proxy, url, timeout=BOUND):
    """fetch with the status as a number."""
    status, headers, body = fetch(proxy, url, timeout=timeout)
    return int(status.split()[1]), headers, body


def head_request(proxy, url):
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=BOUND) as sock:
        sock.sendall(("HEAD %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % url).encode())
        data = read_until(sock, b"", lambda data: False)
    status, headers = parse_head(data.partition(b"\r\n\r\n")[0])
    return int(status.split()[1]), headers


def listed_names(body):
    return [html.unescape(v) for v in re.findall(r'name="filename" value="([^"]*)"', body.decode())]


def test_directory_without_slash_is_redirected(proxy, ftpd):
    status, headers, _ = get(proxy, ftpd.url("/pub"))
    assert status == 302
    assert headers["location"] == "/pub/"


@pytest.mark.parametrize("query, names", [
    ("", ["<b>x\".txt", "a.txt", "b.txt", "big.bin", "c.txt", "small.bin", "sub/"]),
    ("?order=descending&field=size", ["big.bin", "b.txt", "c.txt", "small.bin", "a.txt", "<b>x\".txt", "sub/"]),
    ("?order=ascending&field=size", ["sub/", "<b>x\".txt", "a.txt", "small.bin", "c.txt", "b.txt", "big.bin"]),
])
def test_listing_is_sorted_as_asked(proxy, ftpd, query, names):
    status, headers, body = get(proxy, ftpd.url("/pub/" + query))
    assert status == 200
    assert b"Directory listing for ftp://127.0.0.1:%d/pub/" % ftpd.port in body
    assert listed_names(body) == names


def test_listing_escapes_server_names(proxy, ftpd):
    _, _, body = get(proxy, ftpd.url("/pub/"))
    assert b"<b>x" not in body
    assert b'value="&lt;b&gt;x&quot;.txt"' in body


@pytest.mark.parametrize("passive", [1, 0])
def test_big_file_arrives_whole(proxy_factory, workdir, ftpd, passive):
    p = start_proxy(proxy_factory, workdir, passive=passive)
    status, headers, body = get(p, ftpd.url("/pub/big.bin"))
    assert status == 200
    assert headers["content-length"] == str(len(BIG))
    assert body == BIG
    p.assert_sane()


# A file dated an hour ahead is never fresh by its date: the cache asks the
# server's listing each time and, the date unchanged, answers from its copy.
@pytest.mark.parametrize("dated_ahead", [0, 3600], ids=["as written", "revalidated"])
def test_anonymous_file_is_served_from_the_cache_the_second_time(proxy, ftpd, dated_ahead):
    if dated_ahead:
        later = time.time() + dated_ahead
        os.utime(ftpd.path("/pub/small.bin"), (later, later))
    status, headers, body = get(proxy, ftpd.url("/pub/small.bin"))
    assert status == 200 and body == b"small cached body"
    assert headers.get("x-cache", "").startswith("MISS"), headers
    before = ftpd.connections
    status, headers, body = get(proxy, ftpd.url("/pub/small.bin"))
    assert status == 200 and body == b"small cached body"
    assert headers.get("x-cache", "").startswith("HIT"), headers
    assert ftpd.connections == before
    # Its record counts the body sent from the cache.
    with open(proxy.access_log) as log:
        sizes = [m.group(1) for m in (re.search(r"/200 (\d+) ", line) for line in log if "small.bin" in line) if m]
    assert sizes == [str(len(body))] * 2, sizes


def test_named_users_files_are_not_cached(proxy, ftpd):
    for _ in range(2):
        status, headers, body = get(proxy, ftpd.url("/lines.dat", "alice:" + ALICE_PASSWORD))
        assert status == 200 and body == LINES
        assert headers.get("x-cache", "").startswith("MISS"), headers


@pytest.mark.parametrize("path, login, words", [
    ("/", "alice:wrong", b"auth"),
    ("/missing/file.txt", "", b"not found"),
    ("/pub/missing.txt", "", b"not found"),
])
def test_refusals_get_their_pages(proxy, ftpd, path, login, words):
    status, headers, body = get(proxy, ftpd.url(path, login))
    assert status != 302
    assert words in body.lower(), body[:400]
    assert headers.get("content-length") != "0"


@pytest.mark.parametrize("path", ["/missing/file.txt", "/pub/missing.txt"])
def test_missing_file_is_answered_404(proxy, ftpd, path):
    status, headers, _ = get(proxy, ftpd.url(path, ""))
    assert (status, headers.get("x-template")) == (404, "nofile")


def test_unreachable_ftp_servers_get_503(proxy):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        refused = probe.getsockname()[1]
    for url, page in [("ftp://qv-ftp.invalid/", "nodns"), ("ftp://127.0.0.1:%d/" % refused, "noconnect")]:
        status, headers, _ = get(proxy, url)
        assert (status, headers.get("x-template")) == (503, page), url


def test_url_credentials_reach_the_server_and_not_the_log(proxy, ftpd):
    status, _, body = get(proxy, ftpd.url("/", "alice:" + ALICE_PASSWORD))
    assert status == 200
    assert "lines.dat" in listed_names(body)
    status, _, body = get(proxy, ftpd.url("/", "alice:" + ALICE_PASSWORD + "x"))
    assert b"lines.dat" not in body
    log = proxy.read_log()
    assert "FTP: sending username: alice" in log
    assert ALICE_PASSWORD not in log


def test_pooled_control_connection_serves_the_next_files(proxy, ftpd):
    for name, data in (("a.txt", b"a" * 10), ("c.txt", b"c" * 200), ("b.txt", b"b" * 3000)):
        status, _, body = get(proxy, ftpd.url("/pub/" + name))
        assert status == 200 and body == data
    status, _, body = get(proxy, ftpd.url("/pub/"))
    assert "a.txt" in listed_names(body)
    assert ftpd.connections == 1


def test_actions_need_a_user_named_in_the_url(proxy_factory, workdir, ftpd):
    p = start_proxy(proxy_factory, workdir, user="alice", password=ALICE_PASSWORD)
    get(p, ftpd.url("/?action=mkdir&argument=fromdefault"))
    assert not os.path.exists(os.path.join(ftpd.alice_home, "fromdefault"))
    status, _, body = get(p, ftpd.url("/?action=mkdir&argument=fromurl", "alice:" + ALICE_PASSWORD))
    assert status == 200
    assert os.path.isdir(os.path.join(ftpd.alice_home, "fromurl"))
    assert "fromurl/" in listed_names(body)
    status, _, body = get(p, ftpd.url("/?action=rename&filename=fromurl&argument=renamed",
                                        "alice:" + ALICE_PASSWORD))
    assert "renamed/" in listed_names(body)
    p.assert_sane()


def test_raw_command_leaves_no_state_for_the_next_request(proxy, ftpd):
    login = "alice:" + ALICE_PASSWORD
    get(proxy, ftpd.url("/lines.dat", login))
    status, _, _ = get(proxy, ftpd.url("/?action=raw&argument=TYPE%20A", login))
    assert status == 200
    status, _, body = get(proxy, ftpd.url("/lines.dat", login))
    assert body == LINES


# --- a scripted server -------------------------------------------------------

class ScriptedServer:
    """Answers each control connection with `script(conn, server)`; a data
    listener is offered through `data_port`."""

    def __init__(self, script):
        self.script = script
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.data = socket.socket()
        self.data.bind(("127.0.0.1", 0))
        self.data.listen(8)
        self.data_port = self.data.getsockname()[1]
        self.commands = []
        self.done = False
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while not self.done:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.run, args=(conn,), daemon=True).start()

    def run(self, conn):
        try:
            self.script(conn, self)
        except OSError:
            pass
        finally:
            conn.close()

    def command(self, conn):
        line = b""
        while not line.endswith(b"\n"):
            chunk = conn.recv(1)
            if not chunk:
                raise OSError("closed")
            line += chunk
        self.commands.append(line.decode().strip())
        return line.decode().strip()

    def pasv_reply(self):
        return "227 Entering Passive Mode (127,0,0,1,%d,%d).\r\n" % (self.data_port // 256, self.data_port % 256)

    def close(self):
        self.done = True
        self.listener.close()
        self.data.close()


def ftp_file_line(size, name):
    """A Unix listing line for a file dated years ahead: never fresh by its
    date, so each request for it asks the listing again."""
    return ("-rw-r--r--   1 ftp      ftp      %10d Jan 01  2031 %s\r\n" % (size, name)).encode()


def scripted(listing, pasv=None, silent_after=None, retr=None):
    """A server that logs in anyone, lists `listing` (or what listing()
    gives at each LIST) and refuses RETR, or hands its data connection to
    retr(data) when given; it answers PASV with `pasv` when given and goes
    silent at `silent_after`."""
    def script(conn, server):
        conn.sendall(b"220 scripted\r\n")
        while True:
            cmd = server.command(conn)
            verb = cmd.split(" ")[0].upper()
            if verb == silent_after:
                threading.Event().wait(30)
                return
            if verb == "USER":
                conn.sendall(b"331 password please\r\n")
            elif verb == "PASS":
                conn.sendall(b"230-Welcome\r\n230-to the scripted server\r\n230 in\r\n")
            elif verb in ("TYPE",):
                conn.sendall(b"200 ok\r\n")
            elif verb == "CWD":
                conn.sendall(b"250 ok\r\n" if cmd.endswith("/") else b"550 not a directory\r\n")
            elif verb == "PASV":
                conn.sendall((pasv or server.pasv_reply()).encode())
            elif verb == "LIST" or (verb == "RETR" and retr):
                data, _ = server.data.accept()
                conn.sendall(b"150 here it comes\r\n")
                if verb == "RETR":
                    retr(data)
                else:
                    data.sendall(listing() if callable(listing) else listing)
                data.close()
                conn.sendall(b"226 done\r\n")
            else:
                conn.sendall(b"550 no\r\n")
    return script


@pytest.fixture
def script_server():
    servers = []

    def make(*args, **kw):
        servers.append(ScriptedServer(scripted(*args, **kw)))
        return servers[-1]
    yield make
    for s in servers:
        s.close()


DOS_LISTING = (b"01-15-20  03:45PM       <DIR>          docs\r\n"
               b"01-16-20  09:00AM                 1024 a.txt\r\n"
               b"01-17-20  10:00AM           5000000000 huge.iso\r\n")


def test_dos_listing_is_shown(proxy, script_server):
    server = script_server(DOS_LISTING)
    status, _, body = get(proxy, "ftp://127.0.0.1:%d/" % server.port)
    assert status == 200
    assert listed_names(body) == ["a.txt", "docs/", "huge.iso"]
    assert b"Wed, 15 Jan 2020 15:45:00 GMT" in body
    assert b"4.7 GB" in body


def test_size_of_four_gigabytes_and_more_is_announced_whole(proxy, script_server):
    server = script_server(DOS_LISTING)
    status, headers = head_request(proxy, "ftp://127.0.0.1:%d/huge.iso" % server.port)
    assert status == 200
    assert headers["content-length"] == "5000000000"


@pytest.mark.parametrize("pasv", [
    "227 Entering Passive Mode 127,0,0,1,4,1\r\n",
    "227 Entering Passive Mode (127,0,0,1,4)\r\n",
    "227 Entering Passive Mode (999,0,0,1,4,1)\r\n",
])
def test_odd_pasv_reply_fails_that_request_cleanly(proxy, script_server, pasv):
    server = script_server(DOS_LISTING, pasv=pasv)
    status, _, body = get(proxy, "ftp://127.0.0.1:%d/" % server.port)
    assert status == 502  # a failure, never a page an automated client takes for the listing
    assert b"Connection to" in body and b"failed" in body
    assert "LIST" not in server.commands


@pytest.mark.parametrize("silent_after, expected", [
    ("USER", 504),  # no reply within the timeout
    ("CWD", 504),
    ("PASV", 502),  # no listing: silence and refusal are not told apart there
])
def test_silent_server_gets_the_client_an_answer(proxy_factory, workdir, script_server, silent_after, expected):
    p = start_proxy(proxy_factory, workdir, timeout=1)
    server = script_server(DOS_LISTING, silent_after=silent_after)
    status, _, body = get(p, "ftp://127.0.0.1:%d/" % server.port, timeout=10)
    assert status == expected
    assert b"failed" in body
    p.assert_sane()


# --- a server that drips its replies ------------------------------------------

class Drip:
    """What a dripping reply ended by: "peer" when the proxy closed the
    control connection, "done" when the server ran out of patience first."""

    def __init__(self):
        self.started = threading.Event()
        self.ended = None
        self.stop = threading.Event()


def dripping(drip, verb_to_drip):
    """A server that logs in anyone and answers `verb_to_drip` with an
    endless multi-line reply, one byte at a time: each line comes within a
    second, the reply never ends."""
    def script(conn, server):
        conn.sendall(b"220 scripted\r\n")
        while True:
            cmd = server.command(conn)
            verb = cmd.split(" ")[0].upper()
            if verb != verb_to_drip:
                conn.sendall(b"331 password please\r\n" if verb == "USER" else b"200 ok\r\n")
                continue
            drip.started.set()
            pattern = b"331-still thinking\r\n"
            for n in range(4000):  # far longer than any bound of the tests
                if drip.stop.wait(0.05):
                    break
                readable, _, _ = select.select([conn], [], [], 0)
                try:
                    if readable and conn.recv(1) == b"":
                        drip.ended = "peer"
                        return
                    conn.sendall(pattern[n % len(pattern):n % len(pattern) + 1])
                except OSError:
                    drip.ended = "peer"
                    return
            drip.ended = "done"
            return
    return script


@pytest.fixture
def drip_server():
    made = []

    def make(verb):
        drip = Drip()
        server = ScriptedServer(dripping(drip, verb))
        made.append((server, drip))
        return server, drip
    yield make
    for server, drip in made:
        drip.stop.set()
        server.close()


def test_dripping_reply_is_bounded_as_a_whole(proxy_factory, workdir, drip_server):
    """Each line of a reply came within the ftp timeout, so the reply never
    timed out: the whole reply is bounded by it, and the client answered."""
    p = start_proxy(proxy_factory, workdir, timeout=2)
    server, drip = drip_server("USER")
    _, _, body = get(p, "ftp://127.0.0.1:%d/" % server.port)
    assert b"failed" in body, body
    assert drip.started.is_set() and drip.ended != "done"
    p.assert_sane()


def test_dripping_server_is_left_when_its_client_leaves(proxy_factory, workdir, drip_server):
    """The client gave up, yet the worker went on reading the server's
    drops for as long as it sent them: the exchange is abandoned, its
    control connection closed and the thread let go."""
    p = start_proxy(proxy_factory, workdir, timeout=600)
    server, drip = drip_server("USER")
    with socket.create_connection(("127.0.0.1", p.port), timeout=BOUND) as sock:
        sock.sendall(("GET ftp://127.0.0.1:%d/pub/ HTTP/1.1\r\nHost: x\r\n\r\n" % server.port).encode())
        assert drip.started.wait(BOUND)
    assert wait_for(lambda: drip.ended == "peer", BOUND), (drip.ended, p.read_log()[-3000:])
    assert "client gone, server reply abandoned" in p.read_log()
    p.assert_sane()
