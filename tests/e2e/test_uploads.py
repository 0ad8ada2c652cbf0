"""Uploads through the running daemon with real clients: a git push over
smart HTTP, whose pack goes chunked and is larger than the upload buffer;
curl uploads that ask for "100 Continue" before sending their body; and the
upload limit, which still refuses both a body announced too large and a
chunked one that grows too large."""
import os
import shutil
import subprocess
import threading

import pytest

from clients import BOUND, Client
from configs import general_rule, limit_rule, limits_section, minimal_config
from harness import OriginServer, wait_for

import http.server

GIT_BACKEND = "/usr/lib/git-core/git-http-backend"


def read_chunked(rfile):
    """A chunked body, de-chunked; None when its framing breaks or it is cut."""
    body = b""
    while True:
        line = rfile.readline(100)
        if not line.endswith(b"\n"):
            return None
        try:
            size = int(line.split(b";")[0].strip(), 16)
        except ValueError:
            return None
        if size == 0:
            while rfile.readline(1000) not in (b"\r\n", b"\n", b""):
                pass
            return body
        data = rfile.read(size)
        if len(data) < size or rfile.readline(10) != b"\r\n":
            return None
        body += data


class UploadHandler(http.server.BaseHTTPRequestHandler):
    """An HTTP/1.1 origin that reads bodies sent with a length or chunked
    (it answers "Expect: 100-continue" itself), records each request, and
    runs git http-backend for paths under /git/."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def _body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            return read_chunked(self.rfile)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _answer(self, status, headers, payload):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def _serve(self):
        body = self._body()
        self.server.requests.append((self.command, self.path, dict(self.headers), body))
        if body is None:
            self.close_connection = True
            return
        if self.path.startswith("/git/"):
            self._git(body)
        else:
            self._answer(200, [("Content-Type", "text/plain")], b"got %d bytes" % len(body))

    def _git(self, body):
        path, _, query = self.path[len("/git"):].partition("?")
        env = dict(os.environ, GIT_PROJECT_ROOT=self.server.git_root, GIT_HTTP_EXPORT_ALL="1",
                   PATH_INFO=path, QUERY_STRING=query, REQUEST_METHOD=self.command,
                   CONTENT_TYPE=self.headers.get("Content-Type") or "", CONTENT_LENGTH=str(len(body)),
                   REMOTE_ADDR="127.0.0.1", GATEWAY_INTERFACE="CGI/1.1", SERVER_PROTOCOL="HTTP/1.1")
        out = subprocess.run([GIT_BACKEND], input=body, capture_output=True, env=env, timeout=60).stdout
        head, _, payload = out.partition(b"\r\n\r\n")
        if not _:
            head, _, payload = out.partition(b"\n\n")
        status, headers = 200, []
        for line in head.decode("latin-1").splitlines():
            name, _, value = line.partition(":")
            if name.lower() == "status":
                status = int(value.split()[0])
            elif name:
                headers.append((name, value.strip()))
        self._answer(status, headers, payload)

    do_GET = do_POST = do_PUT = _serve


@pytest.fixture
def upload_origin(tmp_path):
    server = OriginServer(("127.0.0.1", 0), UploadHandler)
    server.daemon_threads = True
    server.requests = []
    server.git_root = str(tmp_path / "served")
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()


def origin_url(origin, path):
    return "http://127.0.0.1:%d%s" % (origin.server_address[1], path)


def git(*args, cwd=None, env=None):
    return subprocess.run(["git"] + list(args), cwd=cwd, capture_output=True, text=True, timeout=120,
                          env=env)


def git_env(home):
    """A git that knows nothing of the user's configuration and reaches
    loopback through the proxy it is given."""
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env.update(HOME=home, GIT_CONFIG_NOSYSTEM="1", GIT_TERMINAL_PROMPT="0", no_proxy="", NO_PROXY="")
    return env


def test_git_push_of_a_pack_beyond_the_upload_buffer(proxy_factory, upload_origin, tmp_path):
    proxy = proxy_factory(minimal_config(general_rule())).start().wait_listening()
    env = git_env(str(tmp_path))
    served = tmp_path / "served" / "repo.git"
    assert git("init", "--bare", "-q", str(served), env=env).returncode == 0
    assert git("config", "http.receivepack", "true", cwd=str(served), env=env).returncode == 0
    work = tmp_path / "work"
    assert git("init", "-q", "-b", "main", str(work), env=env).returncode == 0
    # Random bytes do not compress: the pack is about 3 MB, far above the
    # 64 KB upload buffer, and git sends a pack above its post buffer chunked.
    (work / "blob.bin").write_bytes(os.urandom(3 * 1024 * 1024))
    for args in (("add", "blob.bin"), ("-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "big")):
        assert git(*args, cwd=str(work), env=env).returncode == 0
    commit = git("rev-parse", "HEAD", cwd=str(work), env=env).stdout.strip()

    pushed = git("-c", "http.proxy=http://127.0.0.1:%d" % proxy.port, "push",
                 origin_url(upload_origin, "/git/repo.git"), "main", cwd=str(work), env=env)
    assert pushed.returncode == 0, pushed.stderr + proxy.read_log()[-6000:]
    assert git("rev-parse", "main", cwd=str(served), env=env).stdout.strip() == commit
    packs = [r for r in upload_origin.requests if r[1].endswith("/git-receive-pack")]
    assert packs and len(packs[-1][3]) > 3 * 1024 * 1024
    # It went to the origin chunked, as it came.
    assert "chunked" in packs[-1][2].get("Transfer-Encoding", "")
    proxy.assert_sane()


def curl_upload(proxy, url, source, extra=()):
    """curl -v through the proxy, asking for 100 Continue: its stderr and
    the body of the answer."""
    args = ["curl", "-sS", "-v", "--max-time", "60", "--expect100-timeout", "30", "-x",
            "http://127.0.0.1:%d" % proxy.port, "-H", "Expect: 100-continue"] + list(extra) + [url]
    if isinstance(source, bytes):
        done = subprocess.run(args + ["-T", "-"], input=source, capture_output=True, timeout=90)
    else:
        done = subprocess.run(args + ["-T", source], capture_output=True, timeout=90)
    return done.stderr.decode("latin-1"), done.stdout


def interim_answers(trace):
    return [line for line in trace.splitlines() if line.startswith("< HTTP/1.1 100")]


# Buffered in the road (within the upload buffer), relayed in the exchange
# (beyond it), and chunked from standard input, within and beyond the buffer.
@pytest.mark.parametrize("size,chunked", [(1000, False), (300 * 1024, False), (1000, True), (300 * 1024, True)],
                         ids=["length-buffered", "length-relayed", "chunked-buffered", "chunked-relayed"])
def test_curl_gets_one_100_continue_and_sends_its_body(proxy_factory, upload_origin, tmp_path, size, chunked):
    proxy = proxy_factory(minimal_config(general_rule())).start().wait_listening()
    data = os.urandom(size)
    if chunked:
        source = data
    else:
        source = str(tmp_path / "upload.bin")
        with open(source, "wb") as f:
            f.write(data)
    trace, body = curl_upload(proxy, origin_url(upload_origin, "/put"), source)
    # curl went on because it was told to, not because it gave up waiting;
    # the origin's own 100 is never passed on beside the proxy's.
    assert len(interim_answers(trace)) == 1, trace
    assert "Done waiting for 100-continue" not in trace, trace
    assert body == b"got %d bytes" % size, trace
    assert upload_origin.requests[-1][3] == data
    proxy.assert_sane()


def upload_limited_proxy(proxy_factory, **general):
    config = minimal_config(general_rule(**general) + limits_section(limit_rule(upload_quota="100K")))
    return proxy_factory(config).start().wait_listening()


@pytest.mark.parametrize("chunked", [False, True], ids=["length", "chunked"])
def test_upload_limit_still_refuses(proxy_factory, upload_origin, tmp_path, chunked):
    # The buffer is smaller than the limit, so a chunked body is relayed
    # until it grows past the limit.
    proxy = upload_limited_proxy(proxy_factory, maxubuffer="16K")
    data = os.urandom(300 * 1024)
    source = data
    if not chunked:
        source = str(tmp_path / "upload.bin")
        with open(source, "wb") as f:
            f.write(data)
    trace, body = curl_upload(proxy, origin_url(upload_origin, "/put"), source)
    assert "< X-Template: uploadlimit" in trace, trace
    assert "Done waiting for 100-continue" not in trace, trace
    if not chunked:
        # A length above the limit is refused before the body: no 100.
        assert interim_answers(trace) == [], trace
    # Nothing the origin got passes for the whole body.
    assert all(request[3] != data for request in upload_origin.requests)
    proxy.assert_sane()


def test_chunked_body_within_the_limit_but_beyond_the_buffer_is_relayed(proxy_factory, upload_origin):
    proxy = upload_limited_proxy(proxy_factory, maxubuffer="16K")
    data = os.urandom(60 * 1024)
    trace, body = curl_upload(proxy, origin_url(upload_origin, "/put"), data)
    assert body == b"got %d bytes" % len(data), trace
    assert upload_origin.requests[-1][3] == data
    proxy.assert_sane()


@pytest.mark.parametrize("head", [
    b"PUT %s HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
    b"PUT %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 5\r\n\r\n",
], ids=["http10-asking", "http11-not-asking"])
def test_no_100_for_a_client_that_cannot_or_did_not_ask(proxy_factory, upload_origin, head):
    proxy = proxy_factory(minimal_config(general_rule())).start().wait_listening()
    client = Client(proxy.port)
    try:
        client.send(head % origin_url(upload_origin, "/put").encode() + b"hello")
        status, headers, body = client.answer()
    finally:
        client.close()
    assert status.startswith("HTTP/1.1 200 "), status
    assert body == b"got 5 bytes"
