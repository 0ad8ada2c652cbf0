"""The disk cache across a restart: a fresh object stored before SIGTERM is
still a hit after the daemon starts again on the same store, and the
orderly exit leaves the store's journal rewritten."""
import os
import signal
import socket

import pytest

from harness import SOURCE, minimal_config, process_alive, wait_for

pytestmark = pytest.mark.skipif(not os.path.exists(os.path.join(SOURCE, "src", "cache_journal.cc")),
                                reason="this build keeps no cache journals")

BOUND = 15.0


def config(store_dir):
    general = ("<general><hostname>proxy.test</hostname><tempdir>/tmp</tempdir><linelength>0</linelength>"
               "<poolsize>10</poolsize><pooltimeout>10</pooltimeout>"
               "<rule><enabled>1</enabled><comment>all</comment><ldapprofiles/><profiles/><ctimeout>10</ctimeout>"
               "<timeout>10</timeout><keeptimeout>10</keeptimeout><maxdbuffer>1M</maxdbuffer>"
               "<maxubuffer>64K</maxubuffer><bufferwait>0</bufferwait><cportrange>443</cportrange><encodemime/>"
               "<compressout>0</compressout><compressin>0</compressin><xforwardedfor>0</xforwardedfor><via>0</via>"
               "</rule></general>\n")
    cache = ("<cache><enabled>1</enabled><violations>0</violations><memorysize>16M</memorysize>"
             "<memoryextra>1M</memoryextra><minsize>0</minsize><maxsize>1M</maxsize>"
             "<prefetchwindow>0</prefetchwindow><icpport>0</icpport><icptimeout>2</icptimeout>"
             "<storeselection>0</storeselection><journallimit>0</journallimit><cleaninterval>0</cleaninterval>"
             "<store><enabled>1</enabled><comment>test store</comment><profiles/>"
             "<directory>%s</directory><size>64M</size><cleanamount>1M</cleanamount><md5>1</md5></store>"
             "<refresh><enabled>1</enabled><comment>everyone</comment><profiles/><cache>1</cache>"
             "<minmod>0</minmod><maxage>86400</maxage><defaultage>3600</defaultage><lmfactor>10</lmfactor>"
             "</refresh></cache>\n" % store_dir)
    return minimal_config(general + cache)


def fetch(proxy, url):
    """One request on its own connection: the status line, the headers (names
    in lower case) and the body of the answer."""
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=BOUND) as sock:
        sock.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % url).encode())
        data = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers, body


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

    first = proxy_factory(config(store)).start().wait_listening()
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

    second = proxy_factory(config(store)).start().wait_listening()
    status_line, headers, answer = fetch(second, url)
    assert " 200 " in status_line and answer == body
    assert headers.get("x-cache", "").startswith("HIT from Quorvanel"), headers
    assert len([r for r in origin.requests if r[1] == "/kept"]) == 1
    assert "reading journal: %s" % os.path.join(store, "journal") in second.read_log()


def test_missing_store_directory_is_made(proxy_factory, origin, workdir):
    store = os.path.join(workdir, "not-yet-there")
    origin.routes["/made"] = (200, {"Content-Type": "text/plain", "Cache-Control": "max-age=3600"}, b"made")
    proxy = proxy_factory(config(store)).start().wait_listening()
    assert os.path.isdir(store)
    assert fetch(proxy, origin.url("/made"))[2] == b"made"
    assert wait_for(lambda: os.path.exists(os.path.join(store, "journal")), BOUND)
    assert process_alive(proxy.proc.pid)
