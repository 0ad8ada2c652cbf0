"""How much of a response body the daemon holds whole, read from its peak
resident size (VmHWM): a body that ends with the connection and grows past
the download buffer goes out as it came, with the server's headers, whether
it was held to be decoded or to be compressed for the client; the "process"
command holds a body to its own fixed bound and no further, and holds it
once. The client gets every byte as the server sent it."""
import functools
import gzip
import os

import pytest

from clients import fetch
from configs import general_rule, keyword_rule, keyword_section, minimal_config
from harness import BIN, peak_memory_kib, streamed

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


def started(proxy_factory, origin, rule, sections=""):
    options = ":".join(o for o in (os.environ.get("ASAN_OPTIONS", ""), QUARANTINE) if o)
    proxy = proxy_factory(minimal_config(rule + sections), env={"ASAN_OPTIONS": options}).start().wait_listening()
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
