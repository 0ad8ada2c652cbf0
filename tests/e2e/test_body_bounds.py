"""How much of a response body the daemon holds whole, read from its peak
resident size (VmHWM): a body that ends with the connection and grows past
the download buffer goes out as it came, with the server's headers, whether
it was held to be decoded or to be compressed for the client; the "process"
command holds a body to its own fixed bound and no further, and holds it
once. An FTP file whose listing gives no size, and a body read back from a
cached object (one still being written among them), are held to the same
bound. The client gets every byte as the server sent it."""
import functools
import gzip
import os
import threading
import time

import pytest

from clients import fetch
from configs import cache_section, ftp_section, general_rule, keyword_rule, keyword_section, minimal_config
from harness import BIN, peak_memory_kib, streamed, wait_for
from test_ftp import RealServer, ScriptedServer, ftp_file_line, scripted

MiB = 1024 * 1024
PIECE = 256 * 1024
# The bound of a body held for the "process" command (the daemon's own).
PROCESS_BOUND = 64 * MiB
# What the daemon's resident size may grow by besides a body it holds:
# its relay blocks, socket queues and the download buffer of 1 MiB.
SLACK_KIB = 16 * 1024
TIMEOUT = 60

KEYWORDS = keyword_section(keyword_rule(comment="gambling", keyword="casino", score=6), threshold=10)


def served(payload, headers, length):
    """A route sending payload in pieces with the headers, announced by a
    Content-Length or ending with the connection."""
    view = memoryview(payload)
    return streamed(headers, lambda: (view[at:at + PIECE] for at in range(0, len(payload), PIECE)),
                    len(payload) if length else None)


# AddressSanitizer sets freed memory aside (256 MiB by default) to catch
# late uses; the peak would show that rather than what the daemon holds, so
# these daemons set little aside. Other builds ignore the variable.
QUARANTINE = "quarantine_size_mb=4"


@functools.lru_cache(maxsize=None)
def sanitized():
    """Whether the daemon under test carries AddressSanitizer."""
    with open(BIN, "rb") as f:
        return b"AddressSanitizer" in f.read()


def skip_holding_tens_of_mib_when_sanitized():
    """Under AddressSanitizer a growing buffer moves at every 64 KiB step, so
    holding tens of MiB takes it most of a minute and its peak shows the
    moves; the unit tests run these paths under it with small bodies."""
    if sanitized():
        pytest.skip("holds tens of MiB, which AddressSanitizer moves at every step")


def launched(proxy_factory, config, extra_args=()):
    options = ":".join(o for o in (os.environ.get("ASAN_OPTIONS", ""), QUARANTINE) if o)
    return proxy_factory(config, extra_args=extra_args, env={"ASAN_OPTIONS": options}).start().wait_listening()


def started(proxy_factory, origin, rule, sections=""):
    proxy = launched(proxy_factory, minimal_config(rule + sections))
    # The resident size the daemon settles at with a worker and its buffers.
    origin.routes["/warm"] = (200, {"Content-Type": "text/plain"}, b"warm")
    fetch(proxy, origin.url("/warm"), timeout=TIMEOUT)
    return proxy


def grown_kib(proxy, before):
    return peak_memory_kib(proxy) - before


CODED = {"Content-Type": "text/html", "Content-Encoding": "gzip"}
PLAIN = {"Content-Type": "text/html"}
GZIP_ASKED = "Accept-Encoding: gzip\r\n"


# Without a length the body's size shows only as it arrives: past the
# download buffer it is not held on, and goes out as received.
@pytest.mark.parametrize("headers,compressout,extra", [
    (CODED, 0, ""),          # to be decoded for a client that cannot take gzip
    (PLAIN, 1, GZIP_ASKED),  # to be compressed for a client that takes gzip
], ids=["decode-for-the-client", "compress-for-the-client"])
def test_a_body_without_a_length_past_the_download_buffer_goes_out_as_received(
        proxy_factory, origin, headers, compressout, extra):
    data = os.urandom(48 * MiB)
    payload = gzip.compress(data, 0) if "Content-Encoding" in headers else data
    origin.routes["/big"] = served(payload, headers, length=False)
    rule = general_rule(maxdbuffer="1M", compressout=compressout, encodemime="^text/")
    proxy = started(proxy_factory, origin, rule)
    before = peak_memory_kib(proxy)

    status, got, body = fetch(proxy, origin.url("/big"), extra, timeout=TIMEOUT)
    assert status.startswith("HTTP/1.1 200 "), status
    assert "content-length" not in got and "transfer-encoding" not in got, got
    assert got.get("content-encoding") == headers.get("Content-Encoding"), got
    assert body == payload, "got %d bytes of %d" % (len(body), len(payload))
    grown = grown_kib(proxy, before)
    assert grown < SLACK_KIB, "peak resident size grew by %d KiB" % grown
    log = proxy.read_log()
    assert "exceeds maximum download buffer size" in log and "rest relayed unfiltered" in log, log[-2000:]


# A body without a length that ends within the download buffer, to its very
# last byte, is held whole as before: decoded, or compressed for the client.
@pytest.mark.parametrize("size", [1000, 1024 * 1024], ids=["small", "exactly-the-buffer"])
def test_a_body_without_a_length_within_the_download_buffer_is_held_whole(proxy_factory, origin, size):
    text = (b"a line of a page that compresses well\n" * (size // 38 + 1))[:size]
    origin.routes["/coded"] = served(gzip.compress(text), CODED, length=False)
    origin.routes["/plain"] = served(text, PLAIN, length=False)
    rule = general_rule(maxdbuffer="1M", compressout=1, encodemime="^text/")
    proxy = started(proxy_factory, origin, rule)

    status, got, body = fetch(proxy, origin.url("/coded"), timeout=TIMEOUT)
    assert status.startswith("HTTP/1.1 200 ") and "content-encoding" not in got, (status, got)
    assert got.get("content-length") == str(size) and body == text, got
    status, got, body = fetch(proxy, origin.url("/plain"), GZIP_ASKED, timeout=TIMEOUT)
    assert status.startswith("HTTP/1.1 200 ") and got.get("content-encoding") == "gzip", (status, got)
    assert gzip.decompress(body) == text


# "process" holds a body past the download buffer, to its own fixed bound:
# one announced past it is relayed as it comes, one without a length is
# held to the bound and its rest relayed; either reaches the client as the
# server sent it, still coded.
@pytest.mark.parametrize("length", [True, False], ids=["announced", "ending-with-the-connection"])
def test_the_process_command_holds_a_body_to_its_bound_and_no_further(proxy_factory, origin, length):
    if not length:
        skip_holding_tens_of_mib_when_sanitized()
    payload = gzip.compress(os.urandom(PROCESS_BOUND + 32 * MiB), 0)
    origin.routes["/big"] = served(payload, CODED, length)
    proxy = started(proxy_factory, origin, general_rule(maxdbuffer="1M"))
    before = peak_memory_kib(proxy)

    status, got, body = fetch(proxy, "http://xx--process.127.0.0.1:%d/big" % origin.port, timeout=TIMEOUT)
    assert status.startswith("HTTP/1.1 200 ") and got.get("content-encoding") == "gzip", (status, got)
    assert got.get("content-length") == (str(len(payload)) if length else None), got
    assert body == payload, "got %d bytes of %d" % (len(body), len(payload))
    grown = grown_kib(proxy, before)
    held = 0 if length else PROCESS_BOUND // 1024
    assert grown < held + SLACK_KIB, "peak resident size grew by %d KiB" % grown
    if not length:
        assert "buffering stopped after %d bytes" % (PROCESS_BOUND + 1) in proxy.read_log()


# A body within the bound is held once: for the processor that asked for
# it, not a second time beside it; to be decoded, not both coded and
# decoded whole at once. Either passes whole.
@pytest.mark.parametrize("coded", [False, True], ids=["for-a-processor", "to-be-decoded"])
def test_the_process_command_holds_a_body_within_its_bound_once(proxy_factory, origin, coded):
    skip_holding_tens_of_mib_when_sanitized()
    data = os.urandom(48 * MiB).replace(b"casino", b"cassino")
    payload = gzip.compress(data, 0) if coded else data
    origin.routes["/big"] = served(payload, CODED if coded else PLAIN, length=True)
    proxy = started(proxy_factory, origin, general_rule(maxdbuffer="1M"), KEYWORDS)
    before = peak_memory_kib(proxy)

    status, got, body = fetch(proxy, "http://xx--process.127.0.0.1:%d/big" % origin.port, timeout=TIMEOUT)
    assert status.startswith("HTTP/1.1 200 ") and "x-template" not in got, (status, got)
    assert "content-encoding" not in got, got
    assert got.get("content-length") == str(len(data)) and body == data, got
    grown = grown_kib(proxy, before)
    assert grown < len(data) // 1024 + SLACK_KIB, "peak resident size grew by %d KiB" % grown


# --- FTP files and cached objects ---------------------------------------------

# The sizes on both sides of a download buffer of 1 MiB: held whole up to
# its last byte, past it not held, and far past it.
AROUND_THE_BUFFER = [MiB, MiB + 1, 48 * MiB]
AROUND_THE_BUFFER_IDS = ["exactly-the-buffer", "a-byte-past", "well-past"]
# Debug lines of the cache (a reader waiting on a writer), warnings, errors.
FOLLOW_LOG_LEVELS = str((1 << 27) | (1 << 11) | (1 << 24) | (1 << 25) | 1)


def clean_bytes(size):
    """Random bytes without the keyword the filter looks for."""
    return os.urandom(size).replace(b"casino", b"casinO")


def ftp_proxy(proxy_factory, workdir, cached=False):
    """A daemon with a download buffer of 1 MiB and a keyword filter that
    wants every body whole (and never blocks); with `cached`, a cache taking
    objects of these sizes."""
    sections = ftp_section()
    if cached:
        store = os.path.join(workdir, "store")
        os.makedirs(store, exist_ok=True)
        sections += cache_section(store, memory_size="256M", max_size="64M", store_size="256M")
    config = minimal_config(general_rule(maxdbuffer="1M") + KEYWORDS + sections)
    return launched(proxy_factory, config, ["-d", FOLLOW_LOG_LEVELS])


@pytest.fixture
def ftpd(tmp_path):
    server = RealServer(str(tmp_path / "ftproot"))
    yield server
    server.close()


def assert_held_only_to_the_buffer(proxy, size, grown_kib, allowed_kib=0):
    """The log says whether the body was held; the peak grew by no more
    than what the daemon keeps besides the bound (and `allowed_kib`)."""
    log = proxy.read_log()
    # The deciding warning of a response announced too long is not this one.
    past = "exceeds maximum download buffer size: buffering stopped after" in log
    assert past == (size > MiB), log[-3000:]
    assert grown_kib < allowed_kib + SLACK_KIB, "peak resident size grew by %d KiB" % grown_kib


# The listing joins a name's words with one space: a file whose name holds
# two spaces running together is not found in it and has no size, so its
# body shows its length only as it arrives.
@pytest.mark.parametrize("size", AROUND_THE_BUFFER, ids=AROUND_THE_BUFFER_IDS)
def test_an_ftp_file_without_a_size_is_held_only_to_the_download_buffer(proxy_factory, workdir, ftpd, size):
    data = clean_bytes(size)
    with open(ftpd.path("/pub/no  size.bin"), "wb") as f:
        f.write(data)
    proxy = ftp_proxy(proxy_factory, workdir)
    assert fetch(proxy, ftpd.url("/pub/a.txt"), timeout=TIMEOUT)[2] == b"a" * 10
    before = peak_memory_kib(proxy)

    status, got, body = fetch(proxy, ftpd.url("/pub/no%20%20size.bin"), timeout=TIMEOUT)
    assert status.startswith("HTTP/1.1 200 ") and "x-template" not in got, (status, got)
    assert body == data, "got %d bytes of %d" % (len(body), len(data))
    # Held whole, it goes out with its length; else it ends with the connection.
    assert got.get("content-length") == (str(size) if size <= MiB else None), got
    assert_held_only_to_the_buffer(proxy, size, grown_kib(proxy, before))


# A stored file whose listing still gives its date but a size within the
# buffer (it changed within the minute the listing shows) is confirmed by
# the date and served from the cache: the size in the listing decided the
# buffering, the stored body is what is read. Up to the buffer it is held;
# past it it goes out as stored, also while its writer is still filling
# it, following the writer.
@pytest.mark.parametrize("size", AROUND_THE_BUFFER, ids=AROUND_THE_BUFFER_IDS)
def test_a_body_read_from_a_cached_object_being_written_is_held_only_to_the_download_buffer(
        proxy_factory, workdir, size):
    data = clean_bytes(size)
    first = 64 * 1024
    go, sending = threading.Event(), threading.Event()

    def retr(connection):
        connection.sendall(data[:first])
        sending.set()
        if go.wait(TIMEOUT):
            connection.sendall(data[first:])

    listings = [ftp_file_line(size, "kept.bin"), ftp_file_line(10, "kept.bin")]
    server = ScriptedServer(scripted(lambda: listings.pop(0) if len(listings) > 1 else listings[0], retr=retr))
    url = "ftp://127.0.0.1:%d/pub/kept.bin" % server.port
    writer = {}
    try:
        proxy = ftp_proxy(proxy_factory, workdir, cached=True)
        before = peak_memory_kib(proxy)
        # The first client's download fills the object; the second joins it.
        first_client = threading.Thread(target=lambda: writer.update(got=fetch(proxy, url, timeout=TIMEOUT)))
        first_client.start()
        assert sending.wait(TIMEOUT)
        reader = {}
        second_client = threading.Thread(target=lambda: reader.update(got=fetch(proxy, url, timeout=TIMEOUT)))
        second_client.start()
        joined = wait_for(lambda: "reading file while being written" in proxy.read_log(), TIMEOUT)
        go.set()
        first_client.join(TIMEOUT)
        second_client.join(TIMEOUT)
        assert joined, proxy.read_log()[-3000:]
    finally:
        go.set()
        server.close()
    for got in (writer["got"], reader["got"]):
        status, headers, body = got
        assert status.startswith("HTTP/1.1 200 ") and "x-template" not in headers, (status, headers)
        assert headers.get("content-length") == str(size) and body == data, (headers, len(body))
    assert reader["got"][1].get("x-cache", "").startswith("HIT"), reader["got"][1]
    # The object itself is in memory as it is written.
    assert_held_only_to_the_buffer(proxy, size, grown_kib(proxy, before), size // 1024)


@pytest.mark.parametrize("size", AROUND_THE_BUFFER, ids=AROUND_THE_BUFFER_IDS)
def test_a_body_read_from_a_finished_cached_object_is_held_only_to_the_download_buffer(
        proxy_factory, workdir, ftpd, size):
    data = clean_bytes(size)
    path = ftpd.path("/pub/kept.bin")
    ahead = time.time() + 3600  # never fresh by its date: confirmed by the listing each time
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (ahead, ahead))
    proxy = ftp_proxy(proxy_factory, workdir, cached=True)
    status, headers, body = fetch(proxy, ftpd.url("/pub/kept.bin"), timeout=TIMEOUT)
    assert status.startswith("HTTP/1.1 200 ") and body == data, (status, headers, len(body))
    # Changed within the minute of its date: the listing tells it by its size only.
    with open(path + ".new", "wb") as f:
        f.write(b"0123456789")
    os.utime(path + ".new", (ahead, ahead))
    os.replace(path + ".new", path)
    before = peak_memory_kib(proxy)

    status, headers, body = fetch(proxy, ftpd.url("/pub/kept.bin"), timeout=TIMEOUT)
    assert status.startswith("HTTP/1.1 200 ") and "x-template" not in headers, (status, headers)
    assert headers.get("x-cache", "").startswith("HIT"), headers
    assert headers.get("content-length") == str(size) and body == data, (headers, len(body))
    assert_held_only_to_the_buffer(proxy, size, grown_kib(proxy, before))
