"""Directory users through the running daemon and two real slapd
directories: Basic logins checked by binding as the user, LDAP profiles
from group entries (corp.test) and from an attribute of the user entry
(other.test), the password cache, users added after start-up, a directory
that goes down and comes back, a server that never answers, and the pages
"/ldap", "/ldapcache" and "/password" over HTTP and in a browser.

The service accounts' bind passwords are made by the daemon's own
"/password" page with the installation key of option -y."""
import html
import os
import re
import socket
import subprocess
import threading
import time
import urllib.parse

from browser import browser  # noqa: F401
from clients import BOUND
from configs import access_rule, access_section, elements, general_rule, minimal_config
from forms import interface_token
from harness import wait_for
from ldap_peers import Directory, directories, person  # noqa: F401

KEY = "Quorvanel_key_42"
# Interface requests come from this address: its rule asks for no login,
# while 127.0.0.1 logs in against the directories.
INTERFACE_SOURCE = "127.0.0.2"


def ldap_rule(server, stored, **changes):
    """One directory rule for a Slapd, bound as its service account with the
    stored password."""
    d = server.directory
    fields = {
        "enabled": "true", "comment": d.domain, "proxy_host": "", "server": "127.0.0.1", "port": server.port,
        "ssl": "false", "reserved": 0, "size_limit": 1000, "user_filter": "&amp;(objectClass=inetOrgPerson)",
        "group_filter": "", "bind_dn": d.service_dn, "bind_password": stored, "base_dn": d.suffix,
        "domain": d.domain, "login_attributes": "uid", "group_attributes": "",
    }
    unknown = set(changes) - set(fields)
    assert not unknown, unknown
    fields.update(changes)
    return "<directory>%s</directory>" % elements(fields)


def corp_rule(server, stored):
    return ldap_rule(server, stored, group_filter="(|(objectClass=groupOfNames)(objectClass=posixGroup))",
                     group_attributes="member,memberUid")


def other_rule(server, stored):
    return ldap_rule(server, stored, group_attributes="businessCategory")


def ldap_section(rules, enabled="true"):
    return "<ldap><enabled>%s</enabled>%s</ldap>\n" % (enabled, "".join(rules))


def interface_rule():
    return access_rule(comment="interface", client_ranges=INTERFACE_SOURCE)


def directory_rule(profile):
    """Logins of directory users holding the LDAP profile."""
    return access_rule(comment=profile, auth_mode=1, ldap_profiles=profile)


def request(port, text, source, timeout=BOUND):
    """Sends one request with Connection: close and reads the whole answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0)) as sock:
        sock.sendall(text.encode())
        data = b""
        while True:
            more = sock.recv(65536)
            if not more:
                break
            data += more
    head, _, body = data.partition(b"\r\n\r\n")
    return head.decode("latin-1").split("\r\n")[0], body.decode("latin-1")


def interface(proxy, path, form=None, source=INTERFACE_SOURCE, timeout=BOUND):
    """A GET of an interface path, or a POST of the form to it."""
    head = "%s http://quorvanel.cfg%s HTTP/1.1\r\nHost: quorvanel.cfg\r\nReferer: http://quorvanel.cfg/\r\n" \
           "Connection: close\r\n" % ("POST" if form is not None else "GET", path)
    if form is None:
        return request(proxy.port, head + "\r\n", source, timeout)
    body = urllib.parse.urlencode(form)
    return request(proxy.port, head + "Content-Type: application/x-www-form-urlencoded\r\n"
                   "Content-Length: %d\r\n\r\n%s" % (len(body), body), source, timeout)


STORED_ROW = re.compile(r'<tr class="listeven"><td align="center" width="25%">([^<]*)</td></tr>')


def stored_form(proxy, password, key=KEY):
    """What "/password" makes of a password with the key."""
    status, page = interface(proxy, "/password", {"active": key, "scode": password, "scode1": password})
    assert status.startswith("HTTP/1.1 200"), status
    found = STORED_ROW.search(page)
    assert found, page[-2000:]
    return html.unescape(found.group(1))


def curl(proxy, url, user=None, password=None, timeout=60):
    """Status code of a GET through the proxy with Basic proxy credentials."""
    args = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", str(timeout),
            "-x", "http://127.0.0.1:%d" % proxy.port]
    if user is not None:
        args += ["-U", "%s:%s" % (user, password)]
    done = subprocess.run(args + [url], capture_output=True, text=True, timeout=timeout + 10)
    return int(done.stdout or 0)


def log_after(proxy, mark):
    return proxy.read_log()[mark:]


def wait_log(proxy, text, mark=0, bound=BOUND):
    assert wait_for(lambda: text in log_after(proxy, mark), bound), "%r not logged:\n%s" % (
        text, log_after(proxy, mark)[-3000:])


def configured(proxy_factory, workdir, body_of, extra_args=(), load_bound=BOUND):
    """A daemon started with the key file and a configuration that lets the
    interface source and loopback in without a login; body_of(stored) gives
    the sections of the configuration it then loads through "/load", with
    stored(password) the stored form of a password made by "/password"."""
    key_path = os.path.join(workdir, "installation.key")
    with open(key_path, "w") as f:
        f.write(KEY + "\n")
    plain = access_section(allow=[interface_rule(), access_rule()])
    proxy = proxy_factory(minimal_config(plain + general_rule()), ["-y", key_path] + list(extra_args))
    proxy.start().wait_listening()
    body = body_of(lambda password: stored_form(proxy, password))
    with open(proxy.config, "w") as f:
        f.write(minimal_config(body + general_rule()))
    status, page = interface(proxy, "/load", {"filename": proxy.config, "overwrite": "yes",
                                              "token": interface_token(proxy)}, source="127.0.0.1",
                             timeout=load_bound)
    assert "File loaded" in page, page[-2000:]
    return proxy


def two_directories(directories, access_rules):
    corp = directories.start(Directory.corp())
    other = directories.start(Directory.other())

    def body_of(stored):
        return (access_section(allow=[interface_rule()] + access_rules)
                + ldap_section([corp_rule(corp, stored(corp.directory.service_password)),
                                other_rule(other, stored(other.directory.service_password))]))
    return corp, other, body_of


KEYED_RULES = [directory_rule("cn=staff"), directory_rule("cn=sales"), directory_rule("cn=devs")]


def test_directory_users_log_in_and_take_their_directorys_group_profiles(proxy_factory, workdir, origin,
                                                                           directories):
    corp, other, body_of = two_directories(directories, KEYED_RULES)
    proxy = configured(proxy_factory, workdir, body_of)
    url = origin.url("/page")

    mark = len(proxy.read_log())
    assert curl(proxy, url, "alice", "alicepw") == 200
    wait_log(proxy, "LDAP: authentication succeeded: user[uid=alice,ou=people,dc=corp,dc=test]", mark)
    wait_log(proxy, "LDAP: Authentication successful", mark)
    wait_log(proxy, "[IP:127.0.0.1] LDAP: authentication successful for alice", mark)

    # A wrong password is refused by the directory, then by the password
    # cache; each refusal names the client and the user, never the password.
    mark = len(proxy.read_log())
    assert curl(proxy, url, "alice", "Wr0ng-alice") == 407
    wait_log(proxy, "LDAP: authentication failed: user[uid=alice,ou=people,dc=corp,dc=test]", mark)
    wait_log(proxy, "[IP:127.0.0.1] LDAP: authentication failed for alice", mark)
    mark = len(proxy.read_log())
    assert curl(proxy, url, "alice", "Wr0ng-alice") == 407
    wait_log(proxy, "[IP:127.0.0.1] password cache: authentication failed for alice", mark)
    assert "LDAP: authentication failed" not in log_after(proxy, mark)
    assert "Wr0ng-alice" not in proxy.read_log()

    # other.test's user, plain and domain-qualified, through the rule keyed
    # on its attribute's group; bob by his posixGroup; dan's group has no rule.
    assert curl(proxy, url, "carol", "carolpw") == 200
    assert curl(proxy, url, "carol@other.test", "carolpw") == 200
    assert curl(proxy, url, "bob", "bobpw") == 200
    assert curl(proxy, url, "dan", "danpw") == 407
    assert curl(proxy, url, "carol@corp.test", "carolpw") == 407

    status, body = interface(proxy, "/ldapcache")
    assert status.startswith("HTTP/1.1 200"), status
    lines = {line.split("\t")[0]: line.split("\t") for line in body.splitlines()}
    assert lines["carol"][1] == "uid=carol,ou=people,dc=other,dc=test"
    assert "cn=sales" in lines["carol"][2].split(",") and "ou=teams" in lines["carol"][2].split(",")
    assert "cn=staff" in lines["alice"][2].split(",")
    assert "cn=devs" in lines["bob"][2].split(",")
    assert "cn=support" in lines["dan"][2].split(",")
    proxy.assert_sane()


def test_a_user_added_after_start_is_found_at_once_and_refreshes_still_read_everyone(proxy_factory, workdir,
                                                                                      origin, directories):
    corp, other, body_of = two_directories(directories, KEYED_RULES)
    # A refresh every 10 seconds, the first one 10 to 20 seconds after the
    # load, well after the login below; pooled connections outlive it.
    proxy = configured(proxy_factory, workdir, body_of, extra_args=["-P", "8111:10", "-C", "60"])
    base = corp.directory.suffix
    corp.add(person("erin", base, "erinpw") + "dn: cn=staff,ou=groups,%s\nchangetype: modify\nadd: member\n"
             "member: uid=erin,ou=people,%s\n\n" % (base, base))
    mark = len(proxy.read_log())
    assert curl(proxy, origin.url("/late"), "erin", "erinpw") == 200
    after = log_after(proxy, mark)
    assert "DN not found for user erin" not in after
    # Found by the single-user search, before any refresh.
    searched = after.find("ldap: entries returned [1] refreshed [1]")
    assert searched >= 0 and "refreshed [3]" not in after, after
    # That search handed its connection back with the rule's size limit: the
    # next refresh, which takes it from the pool, reads all three users.
    wait_log(proxy, "ldap: entries returned [3] refreshed [3]", mark + searched, bound=45)
    proxy.assert_sane()


def test_a_directory_outage_refuses_without_caching_and_recovers_at_once(proxy_factory, workdir, origin,
                                                                          directories):
    corp, other, body_of = two_directories(directories, KEYED_RULES)
    proxy = configured(proxy_factory, workdir, body_of)
    corp.stop()
    mark = len(proxy.read_log())
    assert curl(proxy, origin.url("/down"), "bob", "bobpw") == 407
    wait_log(proxy, "LDAP: Authentication could not be performed", mark)
    corp.start()
    mark = len(proxy.read_log())
    assert curl(proxy, origin.url("/up"), "bob", "bobpw") == 200
    assert "password cache: authentication failed for bob" not in log_after(proxy, mark)
    proxy.assert_sane()


class SilentServer:
    """Accepts connections and never says a word."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self):
        self.sock.close()
        for conn in self.held:
            conn.close()


def test_a_silent_server_holds_neither_a_request_nor_a_configuration_load(proxy_factory, workdir, origin,
                                                                          directories):
    corp = directories.start(Directory.corp())
    silent = SilentServer()
    try:
        class SilentSlapd:
            port = silent.port
            directory = Directory("silent.test", "x", lambda base: "")

        def body_of(stored):
            return (access_section(allow=[interface_rule(), directory_rule("cn=staff")])
                    + ldap_section([ldap_rule(SilentSlapd, stored("silentpw")),
                                    corp_rule(corp, stored(corp.directory.service_password))]))
        # Loading refreshes from every rule, the silent one included.
        proxy = configured(proxy_factory, workdir, body_of, load_bound=60)
        results = {}

        def login():
            started = time.monotonic()
            results["status"] = curl(proxy, origin.url("/silent"), "frank@silent.test", "pw", timeout=90)
            results["took"] = time.monotonic() - started
        worker = threading.Thread(target=login)
        worker.start()
        assert wait_for(lambda: len(silent.held) >= 2, BOUND)  # the refresh's and the lookup's
        status, page = interface(proxy, "/load", {"filename": proxy.config, "overwrite": "yes",
                                                  "token": _token(proxy)}, timeout=60)
        assert "File loaded" in page, page[-2000:]
        worker.join(90)
        assert not worker.is_alive()
        assert results["status"] == 407
        # Within the client-side bounds: a 10 s connect, 1 s + 10 s for an answer.
        assert results["took"] < 40, results
        assert curl(proxy, origin.url("/after"), "alice", "alicepw") == 200
        proxy.assert_sane()
    finally:
        silent.close()


def _token(proxy):
    """The form token, asked for from the interface source."""
    status, page = interface(proxy, "/save")
    found = re.search(r'name="token" value="([0-9a-f]+)"', page)
    assert found, page[-2000:]
    return found.group(1)


# ---- the pages


def test_the_ldap_page_shows_the_form_the_cache_and_lookups(proxy_factory, workdir, directories):
    corp, other, body_of = two_directories(directories, KEYED_RULES)
    proxy = configured(proxy_factory, workdir, body_of)
    assert wait_for(lambda: "carol\t" in interface(proxy, "/ldapcache")[1], BOUND)

    _, page = interface(proxy, "/ldap")
    assert '<input type="text" name="upn" value="" size="125">' in page
    assert '<input type="hidden" name="show" value="yes"\n' in page
    assert "<td>LDAP Profiles</td>" not in page

    _, page = interface(proxy, "/ldap?show=yes")
    assert 'name="upn"' in page and "<td>LDAP Profiles</td>" in page
    for login in ("alice", "bob", "carol", "dan"):
        assert "<td>%s</td>" % login in page
    assert "<B>cn=staff</B>" in page

    _, page = interface(proxy, "/ldap", {"upn": "carol,nobody<x>,alice@corp.test,alice@other.test"})
    assert 'name="upn"' not in page
    rows = re.findall(r'<tr class="listeven"><td>([^<]*)</td><td>([^<]*)</td>', page)
    assert rows == [("carol", "other.test"), ("nobody&lt;x&gt;", "No matching Domain"),
                    ("alice@corp.test", "corp.test"), ("alice@other.test", "No matching Domain")], rows


def test_the_password_page_refuses_and_makes_a_stable_stored_form(proxy_factory, workdir):
    proxy = proxy_factory(minimal_config(access_section(allow=[interface_rule()]) + general_rule()))
    proxy.start().wait_listening()
    _, page = interface(proxy, "/password", {"active": "bad-key", "scode": "pw", "scode1": "pw"})
    assert "Please use only <font><B>Alphanumeric Characters.</b></font>" in page
    _, page = interface(proxy, "/password", {"active": KEY, "scode": "pw", "scode1": "other"})
    assert "do not match" in page
    _, page = interface(proxy, "/password", {"active": KEY, "scode": "", "scode1": ""})
    assert 'name="scode1"' in page and KEY not in page
    first = stored_form(proxy, "service-secret")
    assert first and first == stored_form(proxy, "service-secret")
    assert re.fullmatch(r"[A-Za-z0-9]+", first), first


def test_the_directory_pages_in_a_browser(proxy_factory, workdir, directories, browser):  # noqa: F811
    corp, other, body_of = two_directories(directories, [])

    def open_body(stored):
        # The browser comes from loopback: no login there.
        return body_of(stored).replace(access_section(allow=[interface_rule()]),
                                       access_section(allow=[interface_rule(), access_rule()]))
    proxy = configured(proxy_factory, workdir, open_body)
    assert wait_for(lambda: "carol\t" in interface(proxy, "/ldapcache")[1], BOUND)
    page = browser(proxy)

    page.get("http://quorvanel.cfg/ldap")
    field = page.driver.find_element("name", "upn")
    field.send_keys("carol,alice")
    # The form sits between table rows, so the button submits it, not the field.
    page.driver.find_element("css selector", "input[type=submit]").click()
    assert wait_for(lambda: "other.test" in page.driver.page_source, BOUND)
    assert "corp.test" in page.driver.page_source
    page.shot("ldap-lookup")

    # "/ldapcache" is sent as text/xml, which a browser renders as a parse
    # error: a script of the page reads it as a script of the interface would.
    text = page.driver.execute_script("return fetch('/ldapcache').then(answer => answer.text())")
    assert "carol\tuid=carol,ou=people,dc=other,dc=test\t" in text, text

    page.get("http://quorvanel.cfg/password")
    page.driver.find_element("name", "active").send_keys(KEY)
    page.driver.find_element("name", "scode").send_keys("browser-secret")
    confirm = page.driver.find_element("name", "scode1")
    confirm.send_keys("browser-secret")
    page.driver.find_element("css selector", "input[type=submit]").click()
    assert wait_for(lambda: 'width="25%"' in page.driver.page_source, BOUND)
    assert stored_form(proxy, "browser-secret") in page.driver.page_source
    page.shot("password")
