"""Negotiate and NTLM through the running daemon: Kerberos against a real
Heimdal KDC started here in the foreground (its own realm, database,
krb5.conf and loopback port; KRB5_CONFIG for every process, nothing
system-wide) with curl and a bare token from python-gssapi; NTLM against a
stand-in authentication service on its own 127.x address and port 8080.
No log file may show a client's token or password."""
import base64
import glob
import os
import random
import socket
import struct
import sys
import subprocess
import threading

import pytest

from clients import BOUND, answer_complete, parse_head, read_until
from configs import access_rule, access_section, general_rule, limit_rule, limits_section, minimal_config
from harness import confined, free_port, lines_of, wait_for, wait_lines

REALM = "QVTEST.LOCAL"
PASSWORD = "kerberos-secret-pw"
NTLM_PASSWORD = "ntlm-secret-pw"
KDC_DIR = "/usr/lib/heimdal-servers"


def sso_config(extra="", **general):
    """ntlm switch on; a rule that demands credentials checked by the system,
    which an NTLM or Negotiate login satisfies."""
    return minimal_config(access_section(allow=[access_rule(auth_mode=1)], ntlm="true") +
                          general_rule(**general) + extra)


def log_files(directory):
    return [path for path in glob.glob(os.path.join(directory, "*"))
            if os.path.isfile(path) and (path.endswith(".log") or path.endswith(".txt"))]


def assert_no_secret(directory, secrets):
    """Every log file of the daemon is free of the given texts."""
    for path in log_files(directory):
        with open(path, errors="replace") as f:
            text = f.read()
        for secret in secrets:
            if secret:
                assert secret not in text, "%r found in %s" % (secret[:40], path)


# ------------------------------------------------------------------ the KDC


class Kdc:
    """A Heimdal KDC of the test's own realm on a free loopback port, with
    alice and the proxy's service principal HTTP/localhost."""

    def __init__(self, directory):
        self.dir = directory
        self.port = free_port()
        self.conf = os.path.join(directory, "krb5.conf")
        self.keytab = os.path.join(directory, "http.keytab")
        self.other_keytab = os.path.join(directory, "other.keytab")
        with open(self.conf, "w") as f:
            f.write("[libdefaults]\n default_realm = %s\n dns_lookup_kdc = false\n dns_lookup_realm = false\n"
                    " rdns = false\n dns_canonicalize_hostname = false\n udp_preference_limit = 1\n"
                    "[realms]\n %s = {\n  kdc = 127.0.0.1:%d\n }\n"
                    "[kdc]\n database = {\n  dbname = %s/heimdal\n  realm = %s\n  mkey_file = %s/m-key\n }\n"
                    "[logging]\n kdc = FILE:%s/kdc.log\n"
                    % (REALM, REALM, self.port, directory, REALM, directory, directory))
        self.env = {"KRB5_CONFIG": self.conf, "KRB5CCNAME": "FILE:" + os.path.join(directory, "ccache")}
        self.admin("init", "--realm-max-ticket-life=unlimited", "--realm-max-renewable-life=unlimited", REALM,
                   stash=True)
        self.admin("add", "--password=" + PASSWORD, "--use-defaults", "alice")
        self.admin("add", "--password=" + PASSWORD, "--use-defaults", "bob")
        self.admin("add", "--random-key", "--use-defaults", "HTTP/localhost")
        self.admin("add", "--random-key", "--use-defaults", "HTTP/elsewhere")
        self.admin("ext_keytab", "-k", self.keytab, "HTTP/localhost")
        self.admin("ext_keytab", "-k", self.other_keytab, "HTTP/elsewhere")
        self.proc = subprocess.Popen(confined([os.path.join(KDC_DIR, "kdc"), "--config-file=" + self.conf,
                                               "--addresses=127.0.0.1", "--ports=%d" % self.port]),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     env=dict(os.environ, **self.env))

        def answers():
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", self.port)) == 0
        assert wait_for(answers, BOUND), "the KDC did not listen"

    def admin(self, *args, stash=False):
        env = dict(os.environ, **self.env)
        if stash:
            subprocess.run(["kstash", "--random-key", "--key-file=" + os.path.join(self.dir, "m-key")],
                           env=env, check=True, capture_output=True, timeout=30)
        subprocess.run(["kadmin", "-l", "-c", self.conf] + list(args), env=env, check=True, capture_output=True,
                       timeout=30)

    def kinit(self, user, ccache):
        password_file = os.path.join(self.dir, "password")
        with open(password_file, "w") as f:
            f.write(PASSWORD + "\n")
        env = dict(os.environ, **dict(self.env, KRB5CCNAME="FILE:" + ccache))
        subprocess.run(["kinit", "--password-file=" + password_file, user], env=env, check=True,
                       capture_output=True, timeout=30)
        os.unlink(password_file)
        return env

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture(scope="module")
def kdc(tmp_path_factory):
    if not os.path.exists(os.path.join(KDC_DIR, "kdc")):
        pytest.fail("heimdal-kdc is not installed (scripts/install-deps.sh)")
    k = Kdc(str(tmp_path_factory.mktemp("kdc")))
    yield k
    k.close()


def kerberos_proxy(proxy_factory, kdc, keytab=None, principal="HTTP/localhost@" + REALM, extra=()):
    env = {"KRB5_CONFIG": kdc.conf, "KRB5_KTNAME": "FILE:" + (keytab or kdc.keytab)}
    return proxy_factory(sso_config(), extra_args=["-K", principal] + list(extra), env=env).start().wait_listening()


def curl_negotiate(proxy, env, url, *more):
    """curl through the proxy by its name localhost, so that it asks for a
    ticket to HTTP/localhost; the status code and the body."""
    r = subprocess.run(["curl", "-sS", "-v", "--max-time", "20", "--proxy-negotiate", "-U", ":",
                        "-x", "http://localhost:%d" % proxy.port, "-o", "-", "-w", "\n%{http_code}", url] + list(more),
                       capture_output=True, text=True, env=env, timeout=30)
    body, _, code = r.stdout.rpartition("\n")
    return code, body, r.stderr


def test_curl_negotiate_gets_the_page(proxy_factory, kdc, origin, tmp_path):
    origin.routes["/k"] = (200, {"Content-Type": "text/plain"}, b"kerberos page")
    env = kdc.kinit("alice", str(tmp_path / "cc"))
    proxy = kerberos_proxy(proxy_factory, kdc)
    code, body, err = curl_negotiate(proxy, env, origin.url("/k"))
    assert code == "200", err + proxy.read_log()[-3000:]
    assert body == "kerberos page"
    line = wait_lines(proxy.log, "kerberos: Negotiate:")
    assert any(("alice@" + REALM + " authenticated") in entry for entry in line), line
    wait_lines(proxy.access_log, " alice@" + REALM + "@127.0.0.1 ")
    tokens = [line.split("Negotiate ", 1)[1].strip() for line in err.splitlines()
              if line.startswith("> Proxy-Authorization: Negotiate ")]
    assert tokens, err
    assert_no_secret(proxy.dir, [PASSWORD] + tokens + [token[-60:] for token in tokens])


def bare_token(env):
    """A bare Kerberos initial token for HTTP@localhost, made by python-gssapi
    in a process of its own (so that this one keeps its environment)."""
    script = ("import base64, gssapi\n"
              "name = gssapi.Name('HTTP@localhost', gssapi.NameType.hostbased_service)\n"
              "ctx = gssapi.SecurityContext(name=name, mech=gssapi.MechType.kerberos, usage='initiate')\n"
              "print(base64.b64encode(ctx.step()).decode())\n")
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=30, check=True)
    return r.stdout.strip()


def send_and_read(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=BOUND) as sock:
        sock.sendall(request)
        data = read_until(sock, b"", answer_complete)
    head, _, body = data.partition(b"\r\n\r\n")
    return head.decode("latin-1").split("\r\n")[0], body


def test_bare_kerberos_token_is_accepted(proxy_factory, kdc, origin, tmp_path):
    origin.routes["/bare"] = (200, {"Content-Type": "text/plain"}, b"bare ok")
    env = kdc.kinit("bob", str(tmp_path / "cc"))
    token = bare_token(env)
    proxy = kerberos_proxy(proxy_factory, kdc)
    status, body = send_and_read(proxy.port, ("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                              "Proxy-Authorization: Negotiate %s\r\n\r\n"
                                              % (origin.url("/bare"), token)).encode())
    assert status.split()[1] == "200", status + proxy.read_log()[-3000:]
    assert body == b"bare ok"
    wait_lines(proxy.log, "bob@" + REALM + " authenticated")
    assert_no_secret(proxy.dir, [token, token[:40], token[-40:], PASSWORD])


def test_two_clients_authenticate_at_once(proxy_factory, kdc, origin, tmp_path):
    origin.routes["/two"] = (200, {"Content-Type": "text/plain"}, b"both")
    envs = [kdc.kinit(user, str(tmp_path / ("cc-" + user))) for user in ("alice", "bob")]
    proxy = kerberos_proxy(proxy_factory, kdc)
    results = [None, None]

    def fetch(i):
        results[i] = curl_negotiate(proxy, envs[i], origin.url("/two"))
    threads = [threading.Thread(target=fetch, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert [r[0] for r in results] == ["200", "200"], results
    for user in ("alice", "bob"):
        wait_lines(proxy.log, "%s@%s authenticated" % (user, REALM))


def test_keytab_without_the_principal_fails_at_start_and_leaves_negotiate_to_the_service(
        proxy_factory, kdc, origin, tmp_path):
    origin.routes["/nokey"] = (200, {}, b"never")
    env = kdc.kinit("alice", str(tmp_path / "cc"))
    proxy = kerberos_proxy(proxy_factory, kdc, keytab=kdc.other_keytab)
    wait_lines(proxy.log, "GSS_API: Acquire Credentials failed")
    # The level's own label once, then the text.
    assert lines_of(proxy.log, "error: security: kerberos: failed: Acquire_Server_Credentials for HTTP/localhost@")
    assert not lines_of(proxy.log, "security: security:")
    assert lines_of(proxy.log, "Kerberos: gss_acquire_cred():")
    code, _, _ = curl_negotiate(proxy, env, origin.url("/nokey"))
    assert code == "407"
    wait_lines(proxy.log, "kerberos: not setup")
    wait_lines(proxy.log, "CAN NOT")
    assert not origin.requests


# ----------------------------------------------------- the NTLM stand-in service


def ntlm_type(value):
    try:
        raw = base64.b64decode(value.split(" ", 1)[1])
    except Exception:
        return 0
    return raw[8] if len(raw) > 8 and raw.startswith(b"NTLMSSP\0") else 0


# A type 2 message: signature, type, empty target name, flags (Unicode,
# NTLM), the server challenge, reserved bytes.
TYPE2 = base64.b64encode(b"NTLMSSP\0" + struct.pack("<IHHII", 2, 0, 0, 32, 0x00000201) + b"\x01\x23\x45\x67\x89\xab"
                         b"\xcd\xef" + b"\0" * 8).decode()


class AuthService:
    """An HTTP/1.1 keep-alive stand-in of the authentication service: type 1
    gets a 407 with a type 2 challenge (and a body, which the proxy must read
    and drop), type 3 a 200 naming the user with a Location. `mode` changes
    the answer to a type 3: "refuse" (403), "close" (407 with
    Proxy-Connection: close), "nouser" (200 without a user)."""

    def __init__(self):
        self.address = "127.%d.%d.%d" % (random.randint(100, 250), random.randint(1, 250), random.randint(2, 250))
        self.mode = "accept"
        self.legs = []  # (connection number, request head lines)
        self.connections = 0
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((self.address, 8080))
        self.sock.listen(16)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self.talk, args=(conn, self.connections), daemon=True).start()

    def answer(self, headers):
        kind = ntlm_type(headers.get("proxy-authorization", ""))
        if kind == 1 and self.mode == "first":
            return b"HTTP/1.1 200 OK\r\nProxy-Authenticate: CORP\\alice\r\nContent-Length: 0\r\n\r\n", False
        if kind == 1:
            body = b"<html>challenge</html>"
            return (b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " + TYPE2.encode() +
                    b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body), False
        if kind == 3 and self.mode == "accept":
            return (b"HTTP/1.1 200 OK\r\nProxy-Authenticate: CORP\\alice\r\n"
                    b"Location: CORP;dc=corp,dc=example\r\nContent-Length: 0\r\n\r\n"), False
        if kind == 3 and self.mode == "close":
            return (b"HTTP/1.1 407 Denied\r\nProxy-Authenticate: NTLM\r\nProxy-Connection: close\r\n"
                    b"Content-Length: 0\r\n\r\n"), True
        if kind == 3 and self.mode == "loop":
            return (b"HTTP/1.1 407 Again\r\nProxy-Authenticate: NTLM " + TYPE2.encode() +
                    b"\r\nContent-Length: 0\r\n\r\n"), False
        if kind == 3 and self.mode == "nouser":
            return b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", False
        return b"HTTP/1.1 403 Forbidden\r\nProxy-Authenticate: Basic realm=\"svc\"\r\nContent-Length: 0\r\n\r\n", True

    def talk(self, conn, number):
        with conn:
            data = b""
            while True:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                head, _, data = data.partition(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                self.legs.append((number, lines))
                _, headers = parse_head(head)
                reply, close = self.answer(headers)
                conn.sendall(reply)
                if close:
                    return

    def close(self):
        self.sock.close()


@pytest.fixture
def auth_service():
    try:
        service = AuthService()
    except OSError as error:
        pytest.fail("cannot listen on a 127.x address, port 8080: %s" % error)
    yield service
    service.close()


def ntlm_proxy(proxy_factory, service_host, extra="", **general):
    return proxy_factory(sso_config(extra, **general), extra_args=["-A", service_host]).start().wait_listening()


def curl_ntlm(proxy, *urls):
    r = subprocess.run(["curl", "-sS", "--max-time", "20", "--proxy-ntlm", "-U", "alice:" + NTLM_PASSWORD,
                        "-x", "http://127.0.0.1:%d" % proxy.port, "-w", "\n%{http_code}"] + list(urls),
                       capture_output=True, text=True, timeout=30)
    return r


def relayed_tokens(service):
    values = []
    for _, lines in service.legs:
        for line in lines:
            if line.lower().startswith("proxy-authorization:"):
                values.append(line.split(":", 1)[1].strip().split(" ", 1)[1])
    return values


def test_curl_ntlm_through_the_service_and_a_second_request_without_exchange(proxy_factory, auth_service, origin):
    origin.routes["/n1"] = (200, {"Content-Type": "text/plain"}, b"first")
    origin.routes["/n2"] = (200, {"Content-Type": "text/plain"}, b"second")
    proxy = ntlm_proxy(proxy_factory, auth_service.address)
    r = curl_ntlm(proxy, origin.url("/n1"), origin.url("/n2"))
    assert r.stdout.startswith("first"), r.stderr + proxy.read_log()[-4000:]
    assert "second" in r.stdout
    # Both legs on one service connection, with the Part's request lines.
    assert [number for number, _ in auth_service.legs] == [1, 1], auth_service.legs
    for _, lines in auth_service.legs:
        assert lines[0] == "GET http://%s/authenticate HTTP/1.1" % auth_service.address
        assert "Host: %s" % auth_service.address in lines
        assert "X-Forwarded-For: 127.0.0.1" in lines
        assert "Connection: Keep-Alive" in lines
    assert [ntlm_type(line.split(":", 1)[1].strip()) for _, lines in auth_service.legs for line in lines
            if line.startswith("Proxy-Authorization:")] == [1, 3]
    wait_lines(proxy.access_log, "alice@127.0.0.1")
    assert len(origin.requests) == 2
    assert_no_secret(proxy.dir, relayed_tokens(auth_service) + [NTLM_PASSWORD])


@pytest.mark.parametrize("mode", ["refuse", "close", "nouser"])
def test_refused_login_ends_in_407_and_the_sso_record(proxy_factory, auth_service, origin, mode):
    auth_service.mode = mode
    origin.routes["/r"] = (200, {}, b"never")
    proxy = ntlm_proxy(proxy_factory, auth_service.address)
    r = curl_ntlm(proxy, origin.url("/r"))
    assert r.stdout.endswith("407"), r.stdout + r.stderr
    assert not origin.requests
    # Part of the refusal record: the access error code of a refused SSO login.
    assert " 403 " in wait_lines(proxy.ext_log, '"access-restrictions Invalid SSO Auth"')[0]
    if mode == "nouser":
        wait_lines(proxy.log, "accepted without naming a user")
    if mode == "refuse":
        # The service's challenge is its own, not the client's: logged whole.
        wait_lines(proxy.log, 'code:403 challenge: Basic realm="svc"')
    assert_no_secret(proxy.dir, relayed_tokens(auth_service) + [NTLM_PASSWORD])


def test_a_login_in_one_service_leg_keeps_the_requests_url_commands(proxy_factory, auth_service):
    auth_service.mode = "first"
    proxy = ntlm_proxy(proxy_factory, auth_service.address)
    type1 = "TlRMTVNTUAABAAAAB4IIAAAAAAAAAAAAAAAAAAAAAAA="
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=BOUND) as sock:
        sock.sendall(("GET http://xx--template[tinygif].a.test/ HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n"
                      "Proxy-Authorization: NTLM %s\r\n\r\n" % type1).encode())
        data = read_until(sock, b"", lambda d: False)
    head = data.partition(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
    assert head[0].startswith("HTTP/1.1 200"), head
    # No new request was read: the commands taken out of this one still act.
    assert "X-Template: tinygif" in head, head
    assert len(auth_service.legs) == 1
    wait_lines(proxy.access_log, "alice@127.0.0.1")


def test_a_redirect_for_the_referers_commands_ends_the_exchange_with_its_record(proxy_factory, auth_service, origin):
    proxy = ntlm_proxy(proxy_factory, auth_service.address)
    type1 = "TlRMTVNTUAABAAAAB4IIAAAAAAAAAAAAAAAAAAAAAAA="
    type3 = base64.b64encode(b"NTLMSSP\0" + struct.pack("<I", 3) + b"\0" * 52).decode()
    url = origin.url("/cmd")
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=BOUND) as sock:
        sock.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nProxy-Authorization: NTLM %s\r\n\r\n" % (url, type1)).encode())
        data = read_until(sock, b"", lambda d: b"\r\n\r\n" in d)
        assert data.startswith(b"HTTP/1.1 407"), data
        # The client's answer comes from a page viewed with URL commands.
        sock.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nReferer: http://xx--fresh.a.test/page\r\n"
                      "Proxy-Authorization: NTLM %s\r\n\r\n" % (url, type3)).encode())
        rest = read_until(sock, b"", lambda d: b"\r\n\r\n" in d)
    assert rest.startswith(b"HTTP/1.1 302") and b"xx--fresh." in rest, rest
    assert not origin.requests
    record = wait_lines(proxy.ext_log, '"security-restrictions invalid url command"')[0]
    assert " 400 0 " in record, record
    assert " TCP_DENIED/400 0 " in wait_lines(proxy.access_log, "/cmd")[0]


def test_unreachable_service_gives_its_lines_and_407(proxy_factory, origin):
    address = "127.%d.%d.%d" % (random.randint(100, 250), random.randint(1, 250), random.randint(2, 250))
    proxy = ntlm_proxy(proxy_factory, address)
    r = curl_ntlm(proxy, origin.url("/u"))
    assert r.stdout.endswith("407"), r.stdout + r.stderr
    wait_lines(proxy.log, "] [NTLM:0] %s:socket write failed" % address)


def test_silent_client_frees_the_worker_at_the_read_timeout(proxy_factory, auth_service, origin):
    proxy = ntlm_proxy(proxy_factory, auth_service.address, timeout=2)
    type1 = "TlRMTVNTUAABAAAAB4IIAAAAAAAAAAAAAAAAAAAAAAA="
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=BOUND) as sock:
        sock.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nProxy-Authorization: NTLM %s\r\n\r\n"
                      % (origin.url("/s"), type1)).encode())
        data = read_until(sock, b"", lambda d: b"\r\n\r\n" in d)
        assert data.startswith(b"HTTP/1.1 407"), data
        assert b"Proxy-Authenticate: NTLM " + TYPE2.encode() in data
        wait_lines(proxy.log, "no response from client")
        # The worker answered the failed exchange and closed the connection.
        rest = read_until(sock, data, lambda d: False)
    assert rest.count(b"HTTP/1.1 407") == 2
    assert_no_secret(proxy.dir, [type1])


@pytest.mark.parametrize("size", [20 * 1024, 300 * 1024], ids=["within", "beyond"])
def test_post_that_completes_the_exchange_takes_the_body_step(proxy_factory, auth_service, origin, tmp_path, size):
    """The POST carrying the last NTLM leg is the request served: its body is
    read as any request's is, and the upload limit applies to it."""
    proxy = ntlm_proxy(proxy_factory, auth_service.address, extra=limits_section(limit_rule(upload_quota="100K")))
    data = os.urandom(size)
    path = tmp_path / "upload.bin"
    path.write_bytes(data)
    r = subprocess.run(["curl", "-sS", "-v", "--max-time", "20", "--proxy-ntlm", "-U", "alice:" + NTLM_PASSWORD,
                        "-x", "http://127.0.0.1:%d" % proxy.port, "--data-binary", "@" + str(path),
                        "-H", "Content-Type: application/octet-stream", origin.url("/post")],
                       capture_output=True, timeout=30)
    trace = r.stderr.decode("latin-1")
    # The exchange itself went through.
    assert [ntlm_type(line.split(":", 1)[1].strip()) for _, lines in auth_service.legs for line in lines
            if line.startswith("Proxy-Authorization:")] == [1, 3], trace
    if size < 100 * 1024:
        assert [request[3] for request in origin.requests] == [data], trace + proxy.read_log()[-3000:]
    else:
        assert "< X-Template: uploadlimit" in trace, trace
        assert all(request[3] != data for request in origin.requests)
    assert_no_secret(proxy.dir, relayed_tokens(auth_service) + [NTLM_PASSWORD])


TYPE1 = "TlRMTVNTUAABAAAAB4IIAAAAAAAAAAAAAAAAAAAAAAA="
TYPE3 = base64.b64encode(b"NTLMSSP\0\x03\0\0\0" + b"\0" * 56).decode()


def read_answer(sock):
    """One answer with a Content-Length from the socket: (head, body), or
    (b"", b"") when the proxy closed first."""
    data = read_until(sock, b"", lambda d: b"\r\n\r\n" in d)
    if b"\r\n\r\n" not in data:
        return b"", b""
    head, _, body = data.partition(b"\r\n\r\n")
    _, headers = parse_head(head)
    length = int(headers.get("content-length", "0"))
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return head, body


def test_legs_of_one_exchange_are_bounded(proxy_factory, auth_service, origin):
    auth_service.mode = "loop"
    proxy = ntlm_proxy(proxy_factory, auth_service.address)
    answers = []
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=BOUND) as sock:
        value = TYPE1
        for _ in range(30):
            try:
                sock.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nProxy-Authorization: NTLM %s\r\n\r\n"
                              % (origin.url("/loop"), value)).encode())
            except OSError:
                break
            head, _ = read_answer(sock)
            if not head:
                break
            answers.append(head)
            if b"close" in head.lower():
                break
            value = TYPE3
    assert answers and answers[-1].startswith(b"HTTP/1.1 407")
    assert len(answers) <= 10, len(answers)
    wait_lines(proxy.log, "exchange given up after 8 legs")
    assert not origin.requests


@pytest.mark.parametrize("chunked", [False, True], ids=["unread-length", "read-chunked"])
def test_body_of_a_leg_is_dropped_once_and_never_awaited_again(proxy_factory, auth_service, origin, chunked):
    """A POST whose body is beyond the upload buffer is still on the wire
    when the challenge goes out: it is read and dropped, never taken for the
    client's next request. A chunked body the road has read already is not
    waited for a second time."""
    origin.routes["/after"] = (200, {"Content-Type": "text/plain"}, b"after the post")
    proxy = ntlm_proxy(proxy_factory, auth_service.address, maxubuffer="16K")
    if chunked:
        body = b"y" * 8192
        framing = "Transfer-Encoding: chunked\r\n"
        payload = b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n"
    else:
        body = b"x" * (64 * 1024)
        framing = "Content-Length: %d\r\n" % len(body)
        payload = body
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=BOUND) as sock:
        sock.sendall(("POST %s HTTP/1.1\r\nHost: x\r\nProxy-Authorization: NTLM %s\r\n%s\r\n"
                      % (origin.url("/post"), TYPE1, framing)).encode() + payload)
        head, _ = read_answer(sock)
        assert head.startswith(b"HTTP/1.1 407"), head + proxy.read_log()[-3000:].encode()
        sock.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nProxy-Authorization: NTLM %s\r\n\r\n"
                      % (origin.url("/after"), TYPE3)).encode())
        head, answer = read_answer(sock)
    assert head.startswith(b"HTTP/1.1 200"), head + proxy.read_log()[-3000:].encode()
    assert answer == b"after the post"
    assert [request[1] for request in origin.requests] == ["/after"]
    if not chunked:
        wait_lines(proxy.log, "must recieve the POSTDATA and discard it")


def test_origin_form_exchange_speaks_401_and_authorization(proxy_factory, auth_service):
    """A client that took the proxy for the server (origin-form, Host naming
    the proxy) answers 401 challenges in Authorization; the exchange relays
    that value to the service as it relays Proxy-Authorization."""
    proxy = ntlm_proxy(proxy_factory, auth_service.address)
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=BOUND) as sock:
        sock.sendall(("GET /o HTTP/1.1\r\nHost: proxy.test\r\nAuthorization: NTLM %s\r\n\r\n" % TYPE1).encode())
        head, _ = read_answer(sock)
        assert head.startswith(b"HTTP/1.1 401"), head
        assert b"WWW-Authenticate: NTLM " + TYPE2.encode() in head
        assert b"Proxy-Authenticate" not in head
        sock.sendall(("GET /o HTTP/1.1\r\nHost: proxy.test\r\nAuthorization: NTLM %s\r\n\r\n" % TYPE3).encode())
        read_answer(sock)
    assert [ntlm_type(line.split(":", 1)[1].strip()) for _, lines in auth_service.legs for line in lines
            if line.startswith("Proxy-Authorization:")] == [1, 3]
    wait_lines(proxy.access_log, "alice@127.0.0.1")
