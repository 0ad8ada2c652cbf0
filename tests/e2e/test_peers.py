"""The real peers of the end-to-end tests work on their own: squid asks for
and accepts its credentials and keeps nothing, and one that does not start
fails its test rather than skipping it; Dante relays SOCKS4 and SOCKS5, the
HTTPS origin verifies only under its own name, test names resolve and go
away again, and Chromium sends loopback requests through its proxy."""
import http.server
import os
import subprocess
import sys
import tempfile
import textwrap
import threading
import urllib.request

import pytest

from harness import confined
from peers import (HOSTS_MARK, SQUID, LocalNames, chromium, dante_socks, local_names,  # noqa: F401
                   squid_upstream, tls_origin)

BOUND = 30


def curl(*args):
    """Runs curl and returns (status code, body)."""
    r = subprocess.run(["curl", "-s", "-S", "--max-time", str(BOUND), "-w", "\n%{http_code}"]
                       + list(args), capture_output=True, text=True, timeout=BOUND + 5)
    body, _, code = r.stdout.rpartition("\n")
    return int(code or 0), body


def resolves_to(name):
    """The addresses the system resolver gives name, asked by a process
    confined to the tests' DNS server (this one is not)."""
    r = subprocess.run(confined(["getent", "ahostsv4", name]), capture_output=True, text=True, timeout=BOUND)
    return {line.split()[0] for line in r.stdout.splitlines() if line.strip()}


class TestSquidUpstream:
    @pytest.mark.parametrize("credentials, status", [
        (None, 407),
        ("qvtest:wrong-password", 407),
        ("nobody-here:x", 407),
        ("OK", 200),
    ])
    def test_basic_authentication(self, squid_upstream, origin, credentials, status):
        args = ["-x", squid_upstream.proxy_url()]
        if credentials == "OK":
            credentials = squid_upstream.credentials
        if credentials:
            args += ["-U", credentials]
        code, body = curl(*args, origin.url("/auth"))
        assert code == status, squid_upstream.log()
        assert (body == "hello from origin") == (status == 200)
        assert len(origin.requests) == (1 if status == 200 else 0)

    def test_nothing_is_cached(self, squid_upstream, origin):
        origin.routes["/cacheable"] = (200, {"Cache-Control": "public, max-age=3600"}, b"keep me")
        for _ in range(2):
            code, body = curl("-x", squid_upstream.proxy_url(with_credentials=True),
                              origin.url("/cacheable"))
            assert (code, body) == (200, "keep me")
        assert len(origin.requests) == 2

    def test_connect_tunnel_with_credentials(self, squid_upstream, tls_origin):
        squid_upstream.reconfigure()  # the origin's name was added after squid started
        code, body = curl("--cacert", tls_origin.ca, "-x", squid_upstream.proxy_url(True),
                          tls_origin.url("/tunnel"))
        assert (code, body) == (200, "hello from origin"), squid_upstream.log()

    def test_a_squid_that_does_not_start_fails_the_test(self):
        """A configuration squid refuses: the fixture's test fails, with
        squid's own words, instead of being skipped."""
        if not os.access(SQUID, os.X_OK):
            pytest.skip("squid is not installed")
        refused = textwrap.dedent("""\
            import sys
            sys.path.insert(0, %r)
            from peers import SquidUpstream

            def test_refused():
                squid = SquidUpstream(extra_lines=["cache_mem lots MB"])
                try:
                    squid.start()
                finally:
                    squid.stop()
            """ % os.path.dirname(os.path.abspath(__file__)))
        with tempfile.TemporaryDirectory(prefix="qv-refused-squid-") as d:
            path = os.path.join(d, "test_refused_squid.py")
            with open(path, "w") as f:
                f.write(refused)
            r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-rs", path],
                               cwd=d, capture_output=True, text=True, timeout=BOUND + 30)
        out = r.stdout + r.stderr
        assert r.returncode == 1 and "1 failed" in out and "skipped" not in out, out
        assert "squid did not start" in out and "Bungled" in out, out


class TestDanteSocks:
    @pytest.mark.parametrize("option", ["--socks4", "--socks5", "--socks5-hostname"])
    def test_relays_to_origin(self, dante_socks, origin, local_names, option):
        # With --socks5-hostname Dante resolves the test name itself.
        url = "http://%s:%d/socks" % (local_names.add("socks"), origin.port)
        code, body = curl(option, dante_socks.address, url)
        assert (code, body) == (200, "hello from origin"), dante_socks.log()
        assert origin.requests[0][1] == "/socks"


class TestTlsOrigin:
    def test_verifies_under_its_name_with_the_ca(self, tls_origin):
        tls_origin.routes["/x"] = (200, {}, b"secret")
        with urllib.request.urlopen(tls_origin.url("/x"), context=tls_origin.client_context(),
                                    timeout=BOUND) as r:
            assert r.read() == b"secret"
        code, body = curl("--cacert", tls_origin.ca, tls_origin.url("/x"))
        assert (code, body) == (200, "secret")

    @pytest.mark.parametrize("case", ["wrong name", "address", "no ca"])
    def test_fails_verification(self, tls_origin, case):
        name = {"wrong name": tls_origin.bad_name, "address": "127.0.0.1"}.get(case)
        args = [] if case == "no ca" else ["--cacert", tls_origin.ca]
        code, _ = curl(*args, tls_origin.url("/", name=name))
        assert code == 0
        assert tls_origin.requests == []


class TestLocalNames:
    def test_names_resolve_and_are_removed(self):
        with LocalNames() as names:
            first, second = names.add(), names.add("other")
            assert first != second and first.endswith(".test")
            assert resolves_to(first) == {"127.0.0.1"} == resolves_to(second)
        assert resolves_to(first) == set() and resolves_to(second) == set()
        with open("/etc/hosts") as f:
            assert first not in f.read()

    def test_lines_of_a_dead_test_process_are_cleaned(self):
        child = subprocess.Popen(["true"])
        child.wait()
        stale = "qv-stale-%d.test" % child.pid
        # Under the lock the other test processes take to edit the file.
        LocalNames()._edit(lambda lines: lines + ["127.0.0.1 %s # quorvanel-e2e pid=%d id=0" % (stale, child.pid)])
        LocalNames().close()
        with open("/etc/hosts") as f:
            assert stale not in f.read()

    def test_other_lines_are_kept(self, local_names):
        # Test processes running beside this one add and remove their own
        # marked lines meanwhile; every other line must stay as it was.
        def unmarked():
            with open("/etc/hosts") as f:
                return [line for line in f.read().splitlines() if HOSTS_MARK not in line]
        before = unmarked()
        local_names.add()
        local_names.close()
        assert unmarked() == before

    def test_invalid_names_fail(self, local_names):
        name = local_names.invalid()
        assert name.endswith(".invalid")
        assert resolves_to(name) == set()


class StubProxy:
    """Answers every proxy request itself, recording the request line."""

    def __init__(self):
        lines = self.lines = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                lines.append(self.requestline)
                body = b"<html><body>answered by the stub proxy</body></html>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def address(self):
        return "127.0.0.1:%d" % self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_chromium_sends_the_tests_names_through_the_proxy_and_no_other(chromium, origin):
    """A page of the tests' own names reaches the proxy; one of any other
    name (what the browser would fetch for itself) never does."""
    stub = StubProxy()
    try:
        own = "http://%s:%d/page" % (LocalNames.invalid("page"), origin.port)
        r = chromium.dump_dom(stub.address, own)
        assert "answered by the stub proxy" in r.stdout, r.stderr[-2000:]
        outside = chromium.dump_dom(stub.address, "http://update.googleapis.com/service/update2")
        assert "answered by the stub proxy" not in outside.stdout
        assert "GET %s HTTP/1.1" % own in stub.lines
        assert not [line for line in stub.lines if "googleapis" in line], stub.lines
        assert origin.requests == []
    finally:
        stub.close()
