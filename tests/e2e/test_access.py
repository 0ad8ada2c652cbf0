"""Access rules and Basic authentication through the running daemon: which
clients the allow and deny lists admit under both policies, the permissions
the driver reads, the challenges and the logins with a rule's own user and
password, hostile credentials, and the user in the logs."""
import base64
import socket

import pytest

from clients import BOUND, answer_complete, get_request, read_until
from configs import access_rule, access_section, general_rule, minimal_config, profile_rule, profiles_section
from harness import lines_of, read_text, wait_for, wait_lines
from peers import local_names  # noqa: F401
from test_profiles import extended_profiles

REALM = "proxy.test"  # the general section's host name in general_rule()
EVERYTHING = 127


def exchange(proxy, request, source="127.0.0.1"):
    """Sends one request from the source address and reads until the proxy
    closes or the answer is complete: the status line, the header lines
    (name, value) in order, and the body."""
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=BOUND, source_address=(source, 0)) as sock:
        sock.sendall(request)
        data = read_until(sock, b"", answer_complete)
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    pairs = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
    return lines[0], pairs, body


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode("latin-1")).decode()


def values(pairs, name):
    return [value for key, value in pairs if key.lower() == name.lower()]


def started(proxy_factory, body, extra_args=(), **general):
    return proxy_factory(minimal_config(body + general_rule(**general)), extra_args).start().wait_listening()


# ---- which clients the rules admit

def test_loopback_rule_on_the_listener_admits_and_names_the_user(proxy_factory, origin, local_names):
    named = local_names.add("staff")
    p = proxy_factory(minimal_config(""))
    # The listener's port is known only now: the rule names it.
    with open(p.config, "w") as f:
        f.write(minimal_config(access_section(allow=[
            access_rule(interfaces="127.0.0.9:1", add_profiles="other", log="true"),
            access_rule(interfaces="127.0.0.1:%d" % p.port, add_profiles="staff", log="true"),
        ]) + profiles_section(profile_rule(host="^%s$" % named.replace(".", r"\."), add_profiles="ex", log="true"))
            + general_rule()))
    p.start().wait_listening()
    status, _, body = exchange(p, get_request(origin.url("/who")))
    assert status.startswith("HTTP/1.1 200"), status
    assert body == b"hello from origin"
    assert wait_lines(p.access_log, "anonymous@127.0.0.1")
    assert wait_lines(p.ext_log, '"anonymous@127.0.0.1"')
    log = p.read_log()
    assert "Added Profile: staff" in log and "Added Profile: other" not in log, log
    # The access rule's profile and a profile rule's, side by side.
    url = "http://%s:%d/who" % (named, origin.port)
    status, _, _ = exchange(p, get_request(url))
    assert status.startswith("HTTP/1.1 200"), status
    assert extended_profiles(p, url) == "staff,ex"
    assert extended_profiles(p, origin.url("/who")) == "staff"
    # Another local address matches no rule: refused with the "noaccess" page.
    status, _, body = exchange(p, get_request(origin.url("/other")), source="127.0.0.2")
    assert status.startswith("HTTP/1.1 200"), status  # the template's status: it has none of its own
    assert b"Access denied" in body
    assert "[IP:127.0.0.2] access policy has refused connection on port %d" % p.port in p.read_log()
    refused = wait_lines(p.ext_log, "access-section")
    assert " 403 " in refused[0] and '"access-section access policy restrictions"' in refused[0], refused
    assert len(origin.requests) == 2  # the refused client never reached it


def test_a_configuration_without_access_rules_refuses_everyone(proxy_factory, origin):
    p = started(proxy_factory, access_section())
    for source in ("127.0.0.1", "127.0.0.3"):
        status, _, body = exchange(p, get_request(origin.url("/")), source=source)
        assert b"Access denied" in body, (status, body)
    assert not origin.requests


@pytest.mark.parametrize("source, admitted", [
    ("127.0.0.4", True),    # no deny rule matches: the default rule
    ("127.0.0.2", False),   # denied, no allow exception
    ("127.0.0.3", True),    # denied, the allow exception decides
])
def test_policy_zero_deny_rules_and_allow_exceptions(proxy_factory, origin, source, admitted):
    p = started(proxy_factory, access_section(
        policy=0, deny=[access_rule(client_ranges="127.0.0.1-127.0.0.3")],
        allow=[access_rule(client_ranges="127.0.0.1,127.0.0.3", permissions=2)]))
    status, _, body = exchange(p, get_request(origin.url("/p0")), source=source)
    assert (body == b"hello from origin") == admitted, (status, body)
    assert "with the web interface and without interface credentials" in p.read_log()


def test_policy_one_deny_rule_overrides_the_allow_rule(proxy_factory, origin):
    p = started(proxy_factory, access_section(
        allow=[access_rule(client_ranges="127.0.0.1-127.0.0.9")], deny=[access_rule(client_ranges="127.0.0.5")]))
    assert exchange(p, get_request(origin.url("/a")), source="127.0.0.4")[2] == b"hello from origin"
    assert b"Access denied" in exchange(p, get_request(origin.url("/a")), source="127.0.0.5")[2]


@pytest.mark.parametrize("source, forwarded_for, admitted", [
    ("127.0.0.1", "10.9.9.9, 192.168.5.5", True),   # the forwarder appended the client's address last
    ("127.0.0.1", "192.168.5.5, 10.9.9.9", False),
    ("127.0.0.2", "192.168.5.5", False),            # not a trusted forwarder: its own address counts
    ("127.0.0.1", "192.168.5.5, not-an-address", False),
])
def test_trusted_forwarders_name_the_client(proxy_factory, origin, source, forwarded_for, admitted):
    p = started(proxy_factory, access_section(allow=[access_rule(client_ranges="192.168.5.5")]),
                ["-F", "127.0.0.1"])
    status, _, body = exchange(p, get_request(origin.url("/xff"), "X-Forwarded-For: %s\r\n" % forwarded_for),
                               source=source)
    assert (body == b"hello from origin") == admitted, (status, body)
    if "not-an-address" in forwarded_for:
        assert "xforwardedfor malformatted: not-an-address" in p.read_log()


# ---- permissions where the driver reads them

PROXY, TRANSPARENT, HOST_HEADER, CONNECT, URL_COMMANDS = 2, 4, 8, 16, 64


@pytest.mark.parametrize("permissions, request_kind, allowed", [
    (PROXY, "proxy", True),
    (TRANSPARENT | HOST_HEADER, "proxy", False),
    (PROXY, "connect", False),
    (PROXY | CONNECT, "connect", True),
    (PROXY, "command", False),
    (PROXY | URL_COMMANDS, "command", True),
    (PROXY, "origin", False),
])
def test_permission_bits(proxy_factory, origin, permissions, request_kind, allowed):
    p = started(proxy_factory, access_section(allow=[access_rule(permissions=permissions)]),
                cportrange=str(origin.port))
    if request_kind == "proxy":
        status, _, body = exchange(p, get_request(origin.url("/perm")))
        assert (body == b"hello from origin") == allowed, (status, body)
    elif request_kind == "connect":
        request = ("CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n\r\n" % origin.port).encode()
        with socket.create_connection(("127.0.0.1", p.port), timeout=BOUND) as sock:
            sock.sendall(request)
            head = read_until(sock, b"", lambda data: b"\r\n\r\n" in data)
        assert head.startswith(b"HTTP/1.1 200 Connection Established") == allowed, head
    elif request_kind == "command":
        request = get_request("http://xx--template[tinygif].a.test/")
        status, pairs, _ = exchange(p, request)
        assert (values(pairs, "X-Template") == ["tinygif"]) == allowed, (status, pairs)
    else:
        request = ("GET /perm HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % origin.port).encode()
        status, pairs, body = exchange(p, request)
        assert (body == b"hello from origin") == allowed, (status, body)


# ---- Basic with the rule's own user and password

@pytest.fixture
def alice_proxy(proxy_factory):
    """Only alice, with her password, gets through; URL commands allowed."""
    return started(proxy_factory, access_section(allow=[access_rule(user="alice", password="right")]))


def test_proxy_request_without_credentials_is_challenged(alice_proxy, origin):
    status, pairs, body = exchange(alice_proxy, get_request(origin.url("/c")))
    assert status.startswith("HTTP/1.1 407"), status
    assert values(pairs, "Proxy-Authenticate") == ['Basic realm="%s"' % REALM]
    assert body == b""
    record = wait_lines(alice_proxy.ext_log, '"access-restrictions Proxy Authentication Required"')
    assert " 407 " in record[0], record
    assert not origin.requests


def test_a_challenge_never_carries_the_request_body_back(alice_proxy, origin):
    body = b"secret=form-data"
    request = ("POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
               % (origin.url("/post"), len(body))).encode() + body
    status, pairs, answer = exchange(alice_proxy, request)
    assert status.startswith("HTTP/1.1 407"), status
    assert answer == b"" and values(pairs, "Content-Length") == ["0"], (pairs, answer)


def test_right_credentials_pass_and_the_user_is_logged(alice_proxy, origin):
    extra = "Proxy-Authorization: %s\r\n" % basic("alice", "right")
    status, _, body = exchange(alice_proxy, get_request(origin.url("/in"), extra))
    assert status.startswith("HTTP/1.1 200") and body == b"hello from origin", (status, body)
    assert wait_lines(alice_proxy.access_log, " alice@127.0.0.1 ")
    assert wait_lines(alice_proxy.ext_log, '"alice@127.0.0.1"')


@pytest.mark.parametrize("value", ids=lambda value: value[:24], argvalues=[
    basic("alice", "wrong"),
    basic("bob", "right"),
    "Basic !!!not-base64***",
    "Basic " + base64.b64encode(b"alice-right").decode(),       # no colon
    "Basic " + base64.b64encode(b"a" * 9000 + b":right").decode(),  # decodes beyond its buffer
    basic("ali\x01ce\r", "right"),
    "Basic",                                                    # no blank
    "Digest username=alice",
    "NTLM TlRMTVNTUAABAAAAB4IIogAAAAAAAAAAAAAAAAAAAAAFASgKAAAADw==",  # the ntlm switch is off
])
def test_bad_credentials_get_a_new_challenge(alice_proxy, origin, value):
    request = get_request(origin.url("/bad"), "Proxy-Authorization: %s\r\n" % value)
    with socket.create_connection(("127.0.0.1", alice_proxy.port), timeout=BOUND) as sock:
        sock.sendall(request)
        # The proxy closes after a refused login, once the request is over.
        data = read_until(sock, b"", lambda data: False)
    head = data.partition(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
    pairs = [tuple(part.strip() for part in line.split(":", 1)) for line in head[1:]]
    assert head[0].startswith("HTTP/1.1 407"), head
    assert values(pairs, "Proxy-Authenticate") == ['Basic realm="%s"' % REALM]
    assert not origin.requests
    # With the ntlm switch off a refused login leaves the request's record
    # as it was: no access-log line, while a later challenge has its own.
    exchange(alice_proxy, get_request(origin.url("/after")))
    wait_lines(alice_proxy.ext_log, "/after")
    wait_lines(alice_proxy.access_log, "/after")
    assert not lines_of(alice_proxy.ext_log, "/bad") and not lines_of(alice_proxy.access_log, "/bad")
    alice_proxy.assert_sane()


def test_a_header_beyond_the_line_limit_is_refused_whole(alice_proxy, origin):
    value = "Basic " + "QUFB" * 20000
    status, _, _ = exchange(alice_proxy, get_request(origin.url("/huge"), "Proxy-Authorization: %s\r\n" % value))
    assert status.startswith("HTTP/1.1 400"), status
    assert not origin.requests


def test_user_names_cannot_forge_log_lines(proxy_factory, origin):
    p = started(proxy_factory, access_section(allow=[access_rule(user="x&#x01;y", password="pw")]))
    extra = "Proxy-Authorization: %s\r\n" % basic("x\x01y", "pw")
    assert exchange(p, get_request(origin.url("/f"), extra))[2] == b"hello from origin"
    assert wait_lines(p.ext_log, '"x%01y@127.0.0.1"')
    assert wait_lines(p.access_log, " x%01y@127.0.0.1 ")
    # A refused name is logged with its line feed escaped, never as two lines.
    request = ("GET / HTTP/1.1\r\nHost: %s\r\nAuthorization: %s\r\nConnection: close\r\n\r\n"
               % (REALM, basic("y\nforged", "pw"))).encode()
    assert exchange(p, request)[0].startswith("HTTP/1.1 401")
    assert wait_for(lambda: "authentication failed for y%0Aforged@127.0.0.1" in p.read_log(), BOUND), p.read_log()
    for path in (p.log, p.access_log, p.ext_log):
        assert not [line for line in open(path, errors="replace") if line.startswith("forged")], path


def test_origin_form_request_to_the_proxy_is_challenged_with_401(alice_proxy):
    for host in (REALM, "elsewhere.test"):
        # Credentials for another host are not ours to read: challenged the same.
        request = ("GET / HTTP/1.1\r\nHost: %s\r\nAuthorization: %s\r\nConnection: close\r\n\r\n"
                   % (host, basic("alice", "right" if host != REALM else "wrong"))).encode()
        status, pairs, _ = exchange(alice_proxy, request)
        assert status.startswith("HTTP/1.1 401"), (host, status)
        assert values(pairs, "WWW-Authenticate") == ['Basic realm="%s"' % REALM]


def test_challenges_offer_negotiate_and_ntlm_when_switched_on(proxy_factory, origin):
    p = started(proxy_factory, access_section(ntlm="true", allow=[access_rule(user="alice", password="right")]))
    status, pairs, _ = exchange(p, get_request(origin.url("/n")))
    assert status.startswith("HTTP/1.1 407"), status
    assert values(pairs, "Proxy-Authenticate") == ["Negotiate", "NTLM", 'Basic realm="%s"' % REALM]


def test_password_command_flushes_only_for_clients_with_url_commands(proxy_factory, origin):
    p = started(proxy_factory, access_section(allow=[access_rule(client_ranges="127.0.0.1"),
                                                     access_rule(client_ranges="127.0.0.2", permissions=2)]))
    request = get_request("http://xx--password[alice].a.test/")
    status, pairs, body = exchange(p, request)
    assert status.startswith("HTTP/1.1 200") and body == b"", (status, body)
    assert wait_for(lambda: "records for user: alice flushed from cache" in p.read_log(), BOUND)
    status, pairs, body = exchange(p, request, source="127.0.0.2")
    assert p.read_log().count("flushed from cache") == 1


# ---- Basic against a PAM stack of the tests' own

PAM_SERVICE = "quorvanel-e2e"


@pytest.fixture
def pam_proxy(proxy_factory, workdir):
    """alice/right in the tests' PAM stack; the rule leaves the password to the system."""
    from pam_env import pam_environment

    def make(extra_args=()):
        env = pam_environment(workdir, PAM_SERVICE, {"alice": "right"})
        config = minimal_config(access_section(allow=[access_rule(auth_mode=1)]) + general_rule())
        return proxy_factory(config, ["-x", PAM_SERVICE] + list(extra_args), env=env).start().wait_listening()
    return make


def pam_asked(proxy, user="alice"):
    """PAM's verdicts on the user so far: the accepted ones and the refusals."""
    log = proxy.read_log()
    return log.count("PAM: authentication succeeded for %s" % user), log.count("[pam: ")


def curl(proxy, user_password, *urls):
    """curl through the proxy with Basic credentials, one connection for all
    the URLs; the status codes."""
    import subprocess
    outputs = [part for url in urls for part in ("-o", "/dev/null", url)]
    result = subprocess.run(["curl", "-s", "-w", "%{http_code}\n", "-x", "127.0.0.1:%d" % proxy.port,
                             "-U", user_password] + outputs, capture_output=True, text=True, timeout=BOUND)
    return result.stdout.split()


def test_pam_login_is_asked_once_and_then_cached(pam_proxy, origin):
    p = pam_proxy()
    status, pairs, _ = exchange(p, get_request(origin.url("/pam")))
    assert status.startswith("HTTP/1.1 407") and values(pairs, "Proxy-Authenticate") == ['Basic realm="%s"' % REALM]
    assert curl(p, "alice:right", origin.url("/one"), origin.url("/two")) == ["200", "200"]
    assert wait_for(lambda: pam_asked(p) == (1, 0), BOUND), p.read_log()
    assert wait_lines(p.access_log, " alice@127.0.0.1 ")
    assert wait_lines(p.ext_log, '"alice@127.0.0.1"')
    assert len(origin.requests) == 2


def test_pam_refusal_is_challenged_logged_and_cached(pam_proxy, origin):
    p = pam_proxy()
    assert curl(p, "alice:wrong", origin.url("/w")) == ["407"]
    assert wait_for(lambda: "[pam: 7: PAM_AUTH_ERR] Authentication failure" in p.read_log(), BOUND), p.read_log()
    assert curl(p, "alice:wrong", origin.url("/w")) == ["407"]
    assert wait_for(lambda: "[IP:127.0.0.1] password cache: authentication failed for alice" in p.read_log(), BOUND)
    assert pam_asked(p) == (0, 1)
    assert curl(p, "alice:right", origin.url("/r")) == ["200"]
    assert not [r for r in origin.requests if r[1] == "/w"]


# Four refused logins: three wrong passwords and a user nobody knows.
WRONG_LOGINS = [("alice", "Wr0ng-one"), ("alice", "Wr0ng-two"), ("alice", "Wr0ng-three"), ("mallory", "Wr0ng-four")]


def refusals(proxy, user):
    return [line for line in read_text(proxy.log).splitlines()
            if "[IP:127.0.0.1]" in line and "authentication failed for %s" % user in line]


@pytest.mark.parametrize("checked_by", ["rule", "pam"])
def test_refused_logins_are_logged_with_client_and_user_never_the_password(proxy_factory, pam_proxy, origin,
                                                                           checked_by):
    if checked_by == "rule":
        p = started(proxy_factory, access_section(allow=[access_rule(user="alice", password="right")]))
    else:
        p = pam_proxy()
    for user, password in WRONG_LOGINS:
        extra = "Proxy-Authorization: %s\r\n" % basic(user, password)
        status, _, _ = exchange(p, get_request(origin.url("/refused"), extra))
        assert status.startswith("HTTP/1.1 407"), status
    # At the daemon's default levels: a line a refusal, with client and user.
    assert wait_for(lambda: [len(refusals(p, user)) for user in ("alice", "mallory")] == [3, 1], BOUND), \
        p.read_log()
    for path in (p.log, p.access_log, p.ext_log):
        text = read_text(path)
        assert not [password for _, password in WRONG_LOGINS if password in text], path
    assert not origin.requests
    p.assert_sane()


def test_pam_cache_entries_expire_with_their_age(pam_proxy, origin):
    p = pam_proxy(["-P", "8111:1"])
    assert curl(p, "alice:right", origin.url("/e")) == ["200"]
    assert pam_asked(p)[0] == 1
    # Entries live between one and two ages; then PAM is asked again.
    assert wait_for(lambda: curl(p, "alice:right", origin.url("/e")) == ["200"] and pam_asked(p)[0] >= 2,
                    BOUND, interval=0.5), p.read_log()
