"""The performance log through the running daemon: a new file starts with
the header line and an empty line, every row has 63 fields, the first row
of a file shows 0 seconds elapsed, a gauge that went down shows a negative
delta, SIGUSR1 moves the file to a time-stamped name and the next row starts
a fresh one, and an unopenable or unwritable file is reported as such."""
import glob
import os
import signal
import socket

import pytest

from clients import BOUND
from configs import general_rule, minimal_config
from harness import read_text, wait_for

LEGEND_START = "Time Stamp (YYYYMMDDhhmmss) , Elapsed Time , Client Connections Handled , "
LEGEND_END = "User Time Delta , System Time Delta , Total Time Delta\n"


def rows_of(text):
    """The rows after the header line and the empty line."""
    assert text.startswith(LEGEND_START), text[:200]
    head, _, rest = text.partition(LEGEND_END)
    assert head and not rest.startswith("\n\n")
    return [line.split(",") for line in rest.split("\n")[1:]] if rest.startswith("\n") else []


def rows_when(path, predicate):
    found = wait_for(lambda: (lambda rows: rows if rows and predicate(rows) else None)(rows_of(read_text(path))
                                                                                        if read_text(path) else []),
                     BOUND * 2)
    assert found, read_text(path)[-2000:]
    return found


@pytest.fixture
def proxy(proxy_factory):
    p = proxy_factory(minimal_config(general_rule())).start().wait_listening()
    yield p
    p.assert_sane()


def plog(proxy):
    return os.path.join(proxy.dir, "performance.log")


def test_rows_have_63_fields_the_first_elapsed_0_and_the_file_no_final_newline(proxy):
    rows = rows_when(plog(proxy), lambda rows: len(rows) >= 2)
    assert all(len(r) == 63 for r in rows), rows
    assert rows[0][1] == "0"
    assert len(rows[0][0]) == 14 and rows[0][0].isdigit()
    # A new file's first deltas equal its totals.
    assert rows[0][31:35] == rows[0][2:6]
    assert not read_text(plog(proxy)).endswith("\n")


def test_a_gauge_that_went_down_gives_a_negative_delta(proxy):
    client = socket.create_connection(("127.0.0.1", proxy.port), timeout=BOUND)
    try:
        client.sendall(b"GET http://quorvanel.cfg/template/tooltip HTTP/1.1\r\nHost: quorvanel.cfg\r\n\r\n")
        client.recv(65536)
        # Parked in the client pool, idle between requests.
        rows_when(plog(proxy), lambda rows: int(rows[-1][5]) >= 1)
    finally:
        client.close()
    rows = rows_when(plog(proxy), lambda rows: int(rows[-1][34]) < 0)
    assert int(rows[-1][34]) == -1 and int(rows[-1][5]) == 0


def test_sigusr1_rotates_to_a_time_stamped_file_and_starts_a_fresh_one(proxy):
    path = plog(proxy)
    rows_when(path, lambda rows: len(rows) >= 1)
    os.kill(proxy.pid(), signal.SIGUSR1)
    moved = wait_for(lambda: glob.glob(os.path.join(proxy.dir, "[0-9]" * 14 + "-performance.log")), BOUND)
    assert moved, os.listdir(proxy.dir)
    assert rows_of(read_text(moved[0]))
    rows = rows_when(path, lambda rows: len(rows) >= 1)
    assert rows[0][1] == "0" and len(rows[0]) == 63


@pytest.mark.parametrize("path, message", [
    ("/nonexistent-dir/performance.log", "failed to open /nonexistent-dir/performance.log"),
    ("/dev/full", "failed to write into /dev/full"),
])
def test_a_file_that_cannot_be_opened_or_written_is_reported(proxy_factory, path, message):
    p = proxy_factory(minimal_config(general_rule()), extra_args=["-r", path]).start().wait_listening()
    assert wait_for(lambda: p.read_log().count(message) >= 2, BOUND), p.read_log()[-2000:]
    p.assert_sane()
