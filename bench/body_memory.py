#!/usr/bin/env python3
"""Measures how much memory the daemon takes for large response bodies it
might hold whole: its peak resident size (VmHWM from /proc) grows by how
much during one GET, for bodies without a length past the download buffer
(to be decoded, or compressed, for the client) and for bodies fetched with
the "process" URL command, past its bound and within it, and for bodies held
for the keyword filter that come from FTP: a file whose listing gives no
size (pyftpdlib), and a stored copy read back from the cache, finished
(pyftpdlib) or still being written (a scripted server that holds the rest
of the file back until the reader has joined). One fresh daemon per row, a
download buffer of 1 MiB (and a buffer wait in one row), every body checked
byte for byte against what the server sent. Not a test: it prints a table.

    bench/body_memory.py [MiB]     # MiB: size of the large bodies, default 256

QUORVANEL_BIN picks the binary (default build/quorvanel); QUORVANEL_ARGS
are extra options for it (default "-b 131072:262144")."""
import hashlib
import os
import sys
import tempfile
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("QUORVANEL_BIN", os.path.join(HERE, "..", "build", "quorvanel"))

from clients import fetch, fetch_streamed  # noqa: E402
from configs import cache_section, ftp_section, general_rule, keyword_rule, keyword_section, minimal_config  # noqa
from daemon_lib import QUORVANEL_ARGS, Daemon  # noqa: E402
from harness import Origin, peak_memory_kib, streamed, wait_for  # noqa: E402
from test_ftp import RealServer, ScriptedServer, ftp_file_line, scripted  # noqa: E402

MiB = 1024 * 1024
BLOCK = os.urandom(MiB)
KEYWORDS = keyword_section(keyword_rule(comment="gambling", keyword="casino", score=6), threshold=10)


def plain_pieces(mib):
    for _ in range(mib):
        yield BLOCK


def gzip_pieces(mib):
    """A real gzip stream (stored blocks, so as long as the data) of mib MiB."""
    coder = zlib.compressobj(0, zlib.DEFLATED, 31)
    for block in plain_pieces(mib):
        yield coder.compress(block)
    yield coder.flush()


class Body:
    """A body the origin sends piece by piece, never held whole here: its
    length and digest, both as sent and decoded."""

    def __init__(self, mib, coded):
        self.mib, self.coded = mib, coded
        self.length, self.digest = self.measure(self.pieces())
        self.plain_length, self.plain_digest = self.measure(plain_pieces(mib))

    def pieces(self):
        return gzip_pieces(self.mib) if self.coded else plain_pieces(self.mib)

    @staticmethod
    def measure(pieces):
        digest = Digest(False)
        for piece in pieces:
            digest.update(piece)
        return digest.result()


class Digest:
    """Length and digest of bytes as they come; with `gzip`, of what they
    decode to instead."""

    def __init__(self, gzip):
        self.decoder = zlib.decompressobj(31) if gzip else None
        self.digest, self.length = hashlib.sha256(), 0

    def update(self, data):
        if self.decoder:
            data = self.decoder.decompress(data)
        self.digest.update(data)
        self.length += len(data)

    def result(self):
        return self.length, self.digest.hexdigest()


def get(proxy, url, extra):
    """One GET read to the close, the body hashed as it comes: the head's
    headers, the body's length and digest as it arrived and, when the
    proxy compressed it, decoded."""
    answer = fetch_streamed(proxy, url, extra, timeout=300)
    _, headers = next(answer)
    arrived, decoded = Digest(False), Digest(headers.get("content-encoding") == "gzip")
    for piece in answer:
        arrived.update(piece)
        decoded.update(piece)
    return headers, arrived.result(), decoded.result()


def measure(row, origin):
    label, body, headers, length, rule, sections, extra, process = row
    with Daemon() as daemon:
        proxy = daemon.start(minimal_config(rule + sections), extra_args=QUORVANEL_ARGS.split())
        origin.routes["/warm"] = (200, {"Content-Type": "text/plain"}, b"warm")
        fetch(proxy, origin.url("/warm"))
        origin.routes["/body"] = streamed(headers, body.pieces, body.length if length else None)
        url = ("http://xx--process.127.0.0.1:%d/body" % origin.port) if process else origin.url("/body")
        before = peak_memory_kib(proxy)
        started = time.monotonic()
        got, arrived, decoded = get(proxy, url, extra)
        seconds = time.monotonic() - started
        grown = (peak_memory_kib(proxy) - before) / 1024.0
    if arrived == (body.length, body.digest):
        form = "as sent"
    elif arrived == (body.plain_length, body.plain_digest):
        form = "decoded"
    elif not body.coded and decoded == (body.plain_length, body.plain_digest):
        form = "compressed"
    else:
        form = "CHANGED (%d bytes)" % arrived[0]
    announced = got.get("content-length", "none")
    print("| %s | %d | %.0f | %s | %s | %.1f |" % (label, body.mib, grown, form, announced, seconds), flush=True)


# --- FTP rows ------------------------------------------------------------

# Debug lines of the cache (a reader waiting on a writer), warnings, errors.
FOLLOW_LOG_LEVELS = str((1 << 27) | (1 << 11) | (1 << 24) | (1 << 25) | 1)


def ftp_config(workdir):
    store = os.path.join(workdir, "store")
    os.makedirs(store, exist_ok=True)
    return minimal_config(general_rule(maxdbuffer="1M", timeout=60) + KEYWORDS + ftp_section(timeout=60) +
                          cache_section(store, memory_size="1G", max_size="1G", store_size="2G"))


def ftp_started(daemon):
    return daemon.start(ftp_config(daemon.dir), extra_args=QUORVANEL_ARGS.split() + ["-d", FOLLOW_LOG_LEVELS])


def hashed(proxy, url):
    """One GET, hashed as it comes: the Content-Length and (length, digest)."""
    answer = fetch_streamed(proxy, url, timeout=300)
    _, headers = next(answer)
    digest = Digest(False)
    for piece in answer:
        digest.update(piece)
    return headers.get("content-length", "none"), digest.result()


def file_written(path, body):
    with open(path, "wb") as f:
        for piece in body.pieces():
            f.write(piece)


def unsized_file(root, body):
    """A file whose listing gives no size: its name holds two spaces running
    together, which the listing reads as one. Grown before and after."""
    server = RealServer(root)
    try:
        file_written(server.path("/pub/no  size.bin"), body)
        with Daemon() as daemon:
            proxy = ftp_started(daemon)
            fetch(proxy, server.url("/pub/a.txt"))
            before = peak_memory_kib(proxy)
            got = hashed(proxy, server.url("/pub/no%20%20size.bin"))
            return before, peak_memory_kib(proxy), got
    finally:
        server.close()


def stored_copy(root, body):
    """A stored copy (dated ahead, so confirmed by the listing each time)
    read back for the filter after the file changed within the minute of
    its date: the listing's size is within the buffer, the copy is not. The
    peak is taken once the first download has filled the object."""
    server = RealServer(root)
    path = server.path("/pub/kept.bin")
    ahead = time.time() + 3600
    try:
        file_written(path, body)
        os.utime(path, (ahead, ahead))
        with Daemon() as daemon:
            proxy = ftp_started(daemon)
            hashed(proxy, server.url("/pub/kept.bin"))
            with open(path + ".new", "wb") as f:
                f.write(b"0123456789")
            os.utime(path + ".new", (ahead, ahead))
            os.replace(path + ".new", path)
            before = peak_memory_kib(proxy)
            got = hashed(proxy, server.url("/pub/kept.bin"))
            return before, peak_memory_kib(proxy), got
    finally:
        server.close()


def stored_copy_being_written(_root, body):
    """The same while the first download still fills the object: the server
    sends the rest once the reader has joined. The peak is taken before the
    first download, so it holds the object's own mapping too."""
    go, sending = threading.Event(), threading.Event()

    def retr(connection):
        pieces = body.pieces()
        connection.sendall(next(pieces))
        sending.set()
        if go.wait(300):
            for piece in pieces:
                connection.sendall(piece)

    listings = [ftp_file_line(body.length, "kept.bin"), ftp_file_line(10, "kept.bin")]
    server = ScriptedServer(scripted(lambda: listings.pop(0) if len(listings) > 1 else listings[0], retr=retr))
    url = "ftp://127.0.0.1:%d/pub/kept.bin" % server.port
    try:
        with Daemon() as daemon:
            proxy = ftp_started(daemon)
            before = peak_memory_kib(proxy)
            first = threading.Thread(target=hashed, args=(proxy, url))
            first.start()
            sending.wait(60)
            got = {}
            second = threading.Thread(target=lambda: got.update(answer=hashed(proxy, url)))
            second.start()
            wait_for(lambda: "reading file while being written" in proxy.read_log(), 60)
            go.set()
            first.join()
            second.join()
            return before, peak_memory_kib(proxy), got["answer"]
    finally:
        go.set()
        server.close()


def measure_ftp(label, body, run):
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="qv-bench-ftp-") as root:
        before, after, (announced, arrived) = run(os.path.join(root, "ftproot"), body)
    seconds = time.monotonic() - started
    form = "as sent" if arrived == (body.length, body.digest) else "CHANGED (%d bytes)" % arrived[0]
    print("| %s | %d | %.0f | %s | %s | %.1f |" % (label, body.mib, (after - before) / 1024.0, form, announced,
                                                  seconds), flush=True)


def main():
    big = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    within = 60  # under the "process" command's bound of 64 MiB
    coded, plain = Body(big, True), Body(big, False)
    coded_within, plain_within = Body(within, True), Body(within, False)
    gz = {"Content-Type": "text/html", "Content-Encoding": "gzip"}
    html = {"Content-Type": "text/html"}
    buffer = general_rule(maxdbuffer="1M", timeout=60)
    compress = general_rule(maxdbuffer="1M", timeout=60, compressout=1, encodemime="^text/")
    waiting = general_rule(maxdbuffer="1M", timeout=60, bufferwait=30)
    rows = [
        ("no length, gzip, client without Accept-Encoding", coded, gz, False, buffer, "", "", False),
        ("no length, text, compression for the client", plain, html, False, compress, "",
         "Accept-Encoding: gzip\r\n", False),
        ("\"process\", gzip, with a length", coded, gz, True, buffer, "", "", True),
        ("\"process\", gzip, no length", coded, gz, False, buffer, "", "", True),
        ("\"process\", text for the keyword filter, with a length", plain_within, html, True, buffer, KEYWORDS,
         "", True),
        ("\"process\", gzip to decode, with a length", coded_within, gz, True, buffer, "", "", True),
        ("\"process\", text for the keyword filter, with a length, buffer wait 30 s", plain_within, html, True,
         waiting, KEYWORDS, "", True),
    ]
    print("binary: %s" % os.environ["QUORVANEL_BIN"])
    print("| body | MiB | peak grew (MiB) | client got | Content-Length | seconds |")
    print("| --- | --- | --- | --- | --- | --- |")
    origin = Origin()
    try:
        for row in rows:
            measure(row, origin)
    finally:
        origin.close()
    for label, run in [
        ("FTP file without a size, text for the keyword filter", unsized_file),
        ("stored FTP copy read back for the keyword filter", stored_copy),
        ("the same, its download still being written", stored_copy_being_written),
    ]:
        measure_ftp(label, plain, run)


if __name__ == "__main__":
    main()
