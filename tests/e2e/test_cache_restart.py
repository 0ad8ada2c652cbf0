"""The disk cache across a restart: a fresh object stored before SIGTERM is
still a hit after the daemon starts again on the same store, and the
orderly exit leaves the store's journal rewritten."""
import os
import signal

import pytest

from clients import BOUND, fetch
from configs import cache_config
from harness import process_alive, wait_for


def stop_with(proxy, signo):
    """Signals the daemon and returns its exit status once it has ended."""
    proc = proxy.proc
    proc.send_signal(signo)
    status = proc.wait(timeout=BOUND)
    proxy.proc = None
    return status


# The orderly stop, and the crash handlers, which take the same exit step.
@pytest.mark.parametrize("signo,status", [(signal.SIGTERM, 0), (signal.SIGABRT, 1), (signal.SIGSEGV, 1)],
                         ids=["term", "abort", "segv"])
def test_fresh_object_is_a_hit_after_a_restart(proxy_factory, origin, workdir, signo, status):
    store = os.path.join(workdir, "store")
    body = b"survives the restart " * 50
    origin.routes["/kept"] = (200, {"Content-Type": "text/plain", "Cache-Control": "max-age=3600"}, body)
    url = origin.url("/kept")

    first = proxy_factory(cache_config(store, verify_md5=1)).start().wait_listening()
    for expected in ("MISS", "HIT"):
        status_line, headers, answer = fetch(first, url)
        assert " 200 " in status_line and answer == body
        assert headers.get("x-cache", "").startswith(expected + " from Quorvanel"), headers
    assert stop_with(first, signo) == status, first.read_log()
    log = first.read_log()
    assert "graceful exit done" in log, log
    # The exit rewrote the journal: one record per object, each on its own line.
    with open(os.path.join(store, "journal")) as f:
        journal = f.read()
    assert not journal.startswith("\n") and url in journal, journal
    assert not os.path.exists(os.path.join(store, "journal.new"))

    second = proxy_factory(cache_config(store, verify_md5=1)).start().wait_listening()
    status_line, headers, answer = fetch(second, url)
    assert " 200 " in status_line and answer == body
    assert headers.get("x-cache", "").startswith("HIT from Quorvanel"), headers
    assert len([r for r in origin.requests if r[1] == "/kept"]) == 1
    assert "reading journal: %s" % os.path.join(store, "journal") in second.read_log()


def test_missing_store_directory_is_made(proxy_factory, origin, workdir):
    store = os.path.join(workdir, "not-yet-there")
    origin.routes["/made"] = (200, {"Content-Type": "text/plain", "Cache-Control": "max-age=3600"}, b"made")
    proxy = proxy_factory(cache_config(store, verify_md5=1)).start().wait_listening()
    assert os.path.isdir(store)
    assert fetch(proxy, origin.url("/made"))[2] == b"made"
    assert wait_for(lambda: os.path.exists(os.path.join(store, "journal")), BOUND)
    assert process_alive(proxy.proc.pid)
