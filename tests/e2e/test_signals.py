"""Signals that reach the daemon as soon as its pid file names it, and the
HUP that drains the proxy: open connections served, new ones refused."""
import glob
import os
import signal
import socket
import threading

import pytest

from clients import Client, fetch
from configs import general_rule, minimal_config
from harness import Proxy, process_alive, read_text, wait_for

# Each try starts a fresh daemon; before the signals were held from the start
# an early one ended the daemon in most tries.
TRIES = 5

HUP_LINE = "new connections are refused until restart"
ROTATED = "[0-9]" * 14 + "-activity.log"


def connects(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


def pid_in(path):
    text = read_text(path).strip()
    return int(text) if text.isdigit() else None


def started_in_background(workdir, name, config):
    """A daemon on config in a directory of its own, that puts itself in the
    background: the proxy, once the process started has returned."""
    directory = os.path.join(workdir, name)
    os.makedirs(os.path.join(directory, "modules"))
    # -j 2 keeps a rotated log, so the rotation's own line stays readable.
    proxy = Proxy(directory, config, ["-j", "2"], foreground=False).start()
    assert proxy.proc.wait(timeout=10) == 0
    return proxy


def signalled_at_once(workdir, name, signo):
    """Starts a daemon in its own directory and sends it signo the moment its
    pid file names a live process; the proxy and the pid."""
    proxy = started_in_background(workdir, name, minimal_config())
    pid = wait_for(lambda: pid_in(proxy.pidfile) if process_alive(pid_in(proxy.pidfile) or 0) else None,
                   interval=0.001)
    assert pid, "no live pid in the pid file"
    os.kill(pid, signo)
    return proxy, pid


def logged(proxy):
    """The activity log with the logs rotated away from it."""
    return proxy.read_log() + "".join(read_text(p) for p in glob.glob(os.path.join(proxy.dir, ROTATED)))


def answers(proxy, origin):
    status, _, body = fetch(proxy, origin.url("/early"))
    return status.endswith(" 200 OK") and body == b"hello from origin"


def keeps_serving(proxy, pid, origin, line):
    assert wait_for(lambda: line in logged(proxy)), logged(proxy)
    assert process_alive(pid)
    proxy.wait_listening()
    assert answers(proxy, origin)


def drains(proxy, pid, origin, line):
    # Taken before or after the listeners opened, a HUP leaves none open.
    assert wait_for(lambda: HUP_LINE in logged(proxy)), logged(proxy)
    # Start-up has passed the opening of the listeners (or refused it).
    assert wait_for(lambda: "listening on" in logged(proxy) or "listeners not opened" in logged(proxy)), \
        logged(proxy)
    assert process_alive(pid)
    assert not connects(proxy.port)


def stops_in_order(proxy, pid, origin, line):
    assert wait_for(lambda: not process_alive(pid)), logged(proxy)
    assert line in logged(proxy)
    assert not os.path.exists(proxy.pidfile)


@pytest.mark.parametrize("case", [
    (signal.SIGUSR2, "Received Test Signal for USR2", keeps_serving),
    (signal.SIGUSR1, "Recieved Signal for Log Rotation", keeps_serving),
    (signal.SIGHUP, "Received HUP Signal", drains),
    (signal.SIGTERM, "Received TERM Signal to EXIT", stops_in_order),
], ids=lambda c: c[0].name)
def test_signal_as_soon_as_the_pid_file_names_the_daemon(workdir, origin, case):
    signo, line, outcome = case
    for attempt in range(TRIES):
        proxy, pid = signalled_at_once(workdir, "try%d" % attempt, signo)
        try:
            outcome(proxy, pid, origin, line)
            proxy.assert_sane()
        finally:
            if process_alive(pid):
                os.kill(pid, signal.SIGTERM)
                wait_for(lambda: not process_alive(pid))


STOP_LINE = "could not be loaded, stopping"
TERM_LINE = "Received TERM Signal to EXIT"


@pytest.mark.parametrize("signo", [None, signal.SIGTERM], ids=["alone", "SIGTERM"])
def test_start_up_that_fails_after_the_pid_file_ends_in_order(workdir, signo):
    # A value its field refuses stops start-up once the pid file names the
    # daemon and the signal thread runs; a SIGTERM sent at once meets that
    # stop on its own way out. Either way the process ends once, with its
    # lines written and its pid file gone (and, in the sanitizer builds,
    # with no report).
    for attempt in range(TRIES):
        proxy = started_in_background(workdir, "try%d" % attempt, minimal_config(general_rule(timeout=-5)))
        # The daemon may be gone before its pid file is read.
        assert wait_for(lambda: pid_in(proxy.pidfile) or STOP_LINE in read_text(proxy.log), interval=0.001)
        pid = pid_in(proxy.pidfile)
        if pid and signo:
            try:
                os.kill(pid, signo)
            except ProcessLookupError:
                pass
        if pid:
            assert wait_for(lambda: not process_alive(pid)), logged(proxy)
        assert wait_for(lambda: not os.path.exists(proxy.pidfile)), logged(proxy)
        text = logged(proxy)
        assert STOP_LINE in text or (signo and TERM_LINE in text), text
        proxy.assert_sane()


def test_hup_serves_the_open_request_and_refuses_new_connections(proxy_factory, origin):
    release = threading.Event()

    def slow(handler, body):
        release.wait(15)
        payload = b"served after the HUP"
        handler.send_response(200)
        handler.send_header("Content-Length", str(len(payload)))
        handler.end_headers()
        handler.wfile.write(payload)

    origin.routes["/slow"] = slow
    proxy = proxy_factory().start().wait_listening()
    try:
        with Client(proxy.port) as client:
            client.send(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (origin.url("/slow"), origin.port)).encode())
            assert wait_for(lambda: any(r[1] == "/slow" for r in origin.requests))
            proxy.proc.send_signal(signal.SIGHUP)
            assert wait_for(lambda: HUP_LINE in proxy.read_log()), proxy.read_log()
            assert not connects(proxy.port)
            release.set()
            status, _, body = client.answer()
            assert status.endswith(" 200 OK") and body == b"served after the HUP"
        assert proxy.proc.poll() is None
        assert not connects(proxy.port)
    finally:
        release.set()
