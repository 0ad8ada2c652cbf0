"""The built-in web interface through the running daemon: the three ways a
request reaches it, its templates, the Referer and Origin rule, the form
token that every change carries, the login, the exports that close the
connection, and the configuration file pages ("/load", "/save", "/xml")
acting on the running proxy."""
import calendar
import os
import re
import socket
import subprocess
import time

import pytest

from clients import BOUND, Client, parse_head, read_until
from configs import access_rule, access_section, general_rule, limit_rule, limits_section, minimal_config
from browser import browser  # noqa: F401
from forms import interface_token, token_of
from harness import read_text, wait_for
from test_request_road import records

INTERFACE = "http://quorvanel.cfg"
OWN_REFERER = INTERFACE + "/"


def read_to_close(sock):
    """What arrives until the proxy closes; a reset (the proxy closed with
    some of the request unread) ends it too."""
    data = b""
    try:
        data = read_until(sock, data, lambda read: False)
    except ConnectionResetError:
        pass
    return data


def exchange(proxy, request, timeout=BOUND):
    """Sends raw request bytes on a new connection and reads until the proxy
    closes: status line, headers (names in lower case), body."""
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=timeout) as sock:
        sock.sendall(request)
        data = read_to_close(sock)
    head, _, body = data.partition(b"\r\n\r\n")
    status, headers = parse_head(head)
    return status, headers, body


def interface(proxy, path, method="GET", referer=OWN_REFERER, body=b"", extra="", timeout=BOUND):
    """One request for the interface in proxy form."""
    lines = "%s %s%s HTTP/1.1\r\nHost: quorvanel.cfg\r\nConnection: close\r\n" % (method, INTERFACE, path)
    if referer:
        lines += "Referer: %s\r\n" % referer
    if method == "POST":
        lines += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n" % len(body)
    return exchange(proxy, (lines + extra + "\r\n").encode() + body, timeout)


def post(proxy, path, form, referer=OWN_REFERER, extra="", timeout=BOUND):
    return interface(proxy, path, "POST", referer, form.encode(), extra, timeout=timeout)


def post_change(proxy, path, form, timeout=BOUND):
    """A form that changes something, with the form token a page of the
    interface gives it."""
    return post(proxy, path, form + "&token=" + interface_token(proxy), timeout=timeout)


def origin_form(proxy, path, host):
    host = host.replace("PORT", str(proxy.port)) if host else host
    request = "GET %s HTTP/1.1\r\n%sConnection: close\r\n\r\n" % (path, "Host: %s\r\n" % host if host else "")
    return exchange(proxy, request.encode())


def export(proxy):
    """The "/xml" export: status, headers and the document."""
    return interface(proxy, "/xml", referer=None)


def rule_comments(document):
    return re.findall(rb"<comment>([^<]*)</comment>", document.split(b"<general>")[1].split(b"</general>")[0])


def general_file(path, *comments, ctimeout=10):
    """A configuration file whose general section has one rule per comment."""
    rules = "".join(general_rule(comment=c, ctimeout=ctimeout).split("<general>")[1].split("</general>")[0]
                    .split("<pooltimeout>10</pooltimeout>")[1] for c in comments)
    head = general_rule().split("<rule>")[0]
    with open(path, "w") as f:
        f.write(minimal_config(head + rules + "</general>\n"))
    return path


@pytest.fixture
def proxy(proxy_factory):
    p = proxy_factory(minimal_config(general_rule(comment="first"))).start().wait_listening()
    yield p
    p.assert_sane()


HTML_UTF8 = "text/html; charset=UTF-8"


def test_reserved_host_shows_the_frame_and_menu(proxy):
    status, headers, body = interface(proxy, "/")
    assert status.startswith("HTTP/1.1 200 "), status
    # The pages say which characters their forms send back; the record keeps
    # the plain type.
    assert headers["content-type"] == HTML_UTF8
    assert body.startswith(b'<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01 Transitional//EN">\n<html><head>\n'
                           b'<meta http-equiv="Content-Type" content="text/html; charset=UTF-8">\n'), body[:200]
    native, _ = records(proxy, "http://quorvanel.cfg:80/")
    assert native[0].rstrip().endswith(" DIRECT/quorvanel text/html"), native
    assert "date" in headers
    assert int(headers["content-length"]) == len(body)
    assert b"web interface for proxy.test</title>" in body
    assert b'<a href="config">Config</a>' in body and b'<a href="load">Load settings</a>' in body


@pytest.mark.parametrize("path, host, answer", [
    ("/quorvanel.cfg", "proxy.test:PORT", "302"),
    ("/quorvanel.cfgabc", "proxy.test:PORT", "302"),
    ("/quorvanel.cfg?x=1", "proxy.test:PORT", "302"),
    ("/quorvanel.cfg/", "proxy.test:PORT", "frame"),
    ("/quorvanel.cfg/", "PROXY.TEST:PORT", "frame"),
    ("/quorvanel.cfg/", "127.0.0.1:PORT", "frame"),
    ("/quorvanel.cfg/", None, "frame"),
    ("/config", "QUORVANEL.CFG", "frame"),
    ("/config", "quorvanel.cfg:80", "frame"),
    ("/config", "quorvanel.cfg.", "frame"),
    ("/config", "Quorvanel.Cfg.:80", "frame"),
])
def test_origin_forms_reach_the_interface(proxy, path, host, answer):
    status, headers, body = origin_form(proxy, path, host)
    if answer == "302":
        assert status.startswith("HTTP/1.1 302 "), status
        assert headers["location"] == "quorvanel.cfg/"
        assert headers["content-length"] == "0" and body == b""
    else:
        assert status.startswith("HTTP/1.1 200 "), (status, body[:300])
        assert b"Top Menu" in body


@pytest.mark.parametrize("url", ["http://QUORVANEL.CFG./", "http://quorvanel.cfg.:80/config",
                                 "http://quorvanel.cfg:80/"])
def test_reserved_host_fully_qualified_or_on_its_port_is_the_interface(proxy, url):
    """Written with a trailing dot or the default port, the reserved host is
    still the interface, never a name to look up."""
    request = "GET %s HTTP/1.1\r\nHost: quorvanel.cfg\r\nConnection: close\r\n\r\n" % url
    status, _, body = exchange(proxy, request.encode())
    assert status.startswith("HTTP/1.1 200 "), (status, body[:300])
    assert b"Top Menu" in body
    assert wait_for(lambda: "request for web interface from 127.0.0.1" in proxy.read_log(), BOUND)


def test_path_form_on_a_website_is_that_websites_path(proxy, origin):
    """Under interception, /quorvanel.cfg/ on any other host is relayed to
    that host: the interface never answers (or sets its login cookie) in a
    website's name."""
    status, _, body = origin_form(proxy, "/quorvanel.cfg/xml", "127.0.0.1:%d" % origin.port)
    assert status.startswith("HTTP/1.1 200 "), status
    assert body == b"hello from origin"
    assert [path for _, path, _, _ in origin.requests] == ["/quorvanel.cfg/xml"]


def test_templates_are_served_and_a_missing_one_is_not_found(proxy):
    status, headers, body = interface(proxy, "/template/logo", referer=None)
    assert status.startswith("HTTP/1.1 200 ") and headers["content-type"] == "image/gif", status
    assert body.startswith(b"GIF")
    status, headers, _ = interface(proxy, "/template/no-such-template", referer=None)
    assert status.startswith("HTTP/1.1 404 "), status
    assert headers["x-template"] == "nofile"


@pytest.mark.parametrize("referer, warning", [
    (None, "web interface request without referer"),
    ("http://evil.example/page", "web interface request from invalid referer (http://evil.example/page)"),
    ("http://quorvanel.cfg.evil.example/", "web interface request from invalid referer"),
    # Another port of the proxy's own name is another site.
    ("http://proxy.test:OTHER/page", "web interface request from invalid referer (http://proxy.test:OTHER/page)"),
    ("http://proxy.test:OTHER/quorvanel.cfg/", "web interface request from invalid referer"),
    ("http://proxy.test/", "web interface request from invalid referer"),
    ("http://127.0.0.1:OTHER/", "web interface request from invalid referer"),
    # The proxy's own port, but not a page of the interface.
    ("http://proxy.test:PORT/page", "web interface request from invalid referer"),
    # The reserved host on another port, and behind userinfo.
    ("http://quorvanel.cfg:8080/config", "web interface request from invalid referer"),
    ("http://evil.example@quorvanel.cfg/config", "web interface request from invalid referer"),
])
def test_form_without_an_interface_referer_is_ignored(proxy, referer, warning):
    if referer:
        other = str(proxy.port + 1 if proxy.port < 65535 else proxy.port - 1)
        referer = referer.replace("OTHER", other).replace("PORT", str(proxy.port))
        warning = warning.replace("OTHER", other)
    # With its query the path names no page; posted, the form is not read.
    _, _, body = interface(proxy, "/config?section=general", referer=referer)
    assert b"Select a Section to Configure" not in body and b"Top Menu" in body
    _, _, body = post(proxy, "/config", "section=general", referer=referer)
    assert b"Select a Section to Configure" in body and b'<option value="general" selected>' not in body
    assert wait_for(lambda: warning in proxy.read_log(), BOUND), proxy.read_log()[-2000:]
    # The same form from a page of the interface is read.
    _, _, body = post(proxy, "/config", "section=general")
    assert b'<option value="general" selected>' in body
    for own in ("http://proxy.test:%d/quorvanel.cfg/" % proxy.port, "http://127.0.0.1:%d/quorvanel.cfg/config"
                % proxy.port, "http://quorvanel.cfg:80/", "http://QUORVANEL.CFG./config"):
        _, _, body = interface(proxy, "/config?section=general", referer=own)
        assert b'<option value="general" selected>' in body, own


@pytest.mark.parametrize("origin_sent, honoured", [
    ("http://quorvanel.cfg", True),
    ("http://proxy.test:PORT", True),
    ("http://proxy.test:OTHER", False),
    ("http://evil.example", False),
    ("null", False),
])
def test_origin_must_name_the_interface_too(proxy, workdir, origin_sent, honoured):
    """A browser sends Origin with every form it posts: when it sends one,
    it must name the interface, whatever the Referer says."""
    other = str(proxy.port + 1 if proxy.port < 65535 else proxy.port - 1)
    origin_sent = origin_sent.replace("OTHER", other).replace("PORT", str(proxy.port))
    saved = os.path.join(workdir, "origin.xml")
    form = "filename=%s&token=%s" % (saved, interface_token(proxy))
    _, _, body = post(proxy, "/save", form, extra="Origin: %s\r\n" % origin_sent)
    assert (b"File saved" in body) == honoured and os.path.exists(saved) == honoured, body[-1500:]
    if not honoured:
        assert b"Save settings" in body
        assert wait_for(lambda: "web interface request from invalid origin (%s)" % origin_sent in proxy.read_log(),
                        BOUND)


def test_changes_without_the_form_token_change_nothing(proxy, workdir):
    """Every form that changes something carries the form token; without it,
    or with another, the request is refused with a clear answer."""
    _, _, page = interface(proxy, "/save")
    token = token_of(page.decode())
    assert token_of(interface(proxy, "/load")[2].decode()) == token
    saved = os.path.join(workdir, "tokenless.xml")
    for sent in ("", "&token=", "&token=" + "0" * len(token), "&token=" + token.upper()):
        status, _, body = post(proxy, "/save", "filename=%s%s" % (saved, sent))
        assert status.startswith("HTTP/1.1 403 "), status
        assert b"Nothing was changed" in body and b"File saved" not in body and b"Top Menu" in body
        assert not os.path.exists(saved)
        status, _, body = post(proxy, "/load", "filename=%s&overwrite=yes%s" % (proxy.config, sent))
        assert status.startswith("HTTP/1.1 403 ") and b"File loaded" not in body, status
    assert wait_for(lambda: "web interface change without a valid form token refused (/save)" in proxy.read_log(),
                    BOUND)
    _, _, body = post(proxy, "/save", "filename=%s&token=%s" % (saved, token))
    assert b"File saved" in body and os.path.exists(saved)
    # Viewing and searching need none.
    status, _, body = post(proxy, "/config", "section=general&matchvalue=first")
    assert status.startswith("HTTP/1.1 200 ") and b'<option value="general" selected>' in body
    # A token of the right shape that this proxy did not make is refused.
    assert b"Nothing was changed" in post(proxy, "/save", "filename=%s&token=%s" % (saved, "ab" * 32))[2]


def test_script_with_curl_takes_the_token_from_a_form_and_saves(proxy, workdir):
    """What the README tells a script to do, done with curl."""
    via = ["curl", "-s", "--max-time", str(int(BOUND)), "-x", "127.0.0.1:%d" % proxy.port,
           "-e", "http://quorvanel.cfg/"]
    page = subprocess.run(via + ["http://quorvanel.cfg/save"], capture_output=True, check=True).stdout.decode()
    (token,) = re.findall(r'name="token" value="([0-9a-f]*)"', page)
    saved = os.path.join(workdir, "by-curl.xml")
    done = subprocess.run(via + ["--data", "filename=%s&token=%s" % (saved, token), "http://quorvanel.cfg/save"],
                          capture_output=True, check=True).stdout
    assert b"File saved" in done and os.path.exists(saved)
    refused = subprocess.run(via + ["-w", "%{http_code}", "--data", "filename=%s.2" % saved,
                                    "http://quorvanel.cfg/save"], capture_output=True, check=True).stdout
    assert refused.endswith(b"403") and b"Nothing was changed" in refused and not os.path.exists(saved + ".2")


def test_config_page_lists_sections_and_escapes_echoed_values(proxy):
    _, _, body = post(proxy, "/config", "matchname=%22%3E%3Cscript%3E&section=nosuch")
    assert b'<option value="">Select a section</option>' in body
    assert b'<option value="general">General</option>' in body
    assert b"<script>" not in body and b"&quot;&gt;&lt;script&gt;" in body


@pytest.mark.parametrize("path", ["/xml", "/ldapcache"])
def test_exports_close_the_connection(proxy, path):
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=BOUND) as sock:
        sock.sendall(("GET %s%s HTTP/1.1\r\nHost: quorvanel.cfg\r\n\r\n" % (INTERFACE, path)).encode())
        data = read_until(sock, b"", lambda data: False)  # ends only when the proxy closes
    head, _, body = data.partition(b"\r\n\r\n")
    status, headers = parse_head(head)
    assert status.startswith("HTTP/1.1 200 "), status
    assert headers["content-type"] == "text/xml" and headers["cache-control"] == "no-cache"
    if path == "/xml":
        assert "content-length" not in headers
        assert body.startswith(b"<?xml") and b"<quorvanel>" in body and b"<comment>first</comment>" in body
    else:
        assert headers["content-length"] == "0" and body == b""


def test_xml_with_a_query_is_an_html_page(proxy):
    status, headers, body = interface(proxy, "/xml?x=1")
    assert status.startswith("HTTP/1.1 200 ") and headers["content-type"] == HTML_UTF8
    assert b"Top Menu" in body


def next_second():
    """Waits until the clock has passed into the next whole second, with a
    margin: the daemon's time() reads a coarse clock that can lag this one
    by a tick."""
    start = int(time.time())
    assert wait_for(lambda: time.time() >= start + 1.05, 2.0)


def test_load_overwrite_yes_and_no_and_the_export_date(proxy, workdir):
    _, before, _ = export(proxy)
    next_second()
    two = general_file(os.path.join(workdir, "two.xml"), "second", "third")

    _, _, body = post_change(proxy, "/load", "filename=%s&overwrite=no" % two)
    assert b"File loaded" in body
    _, after, document = export(proxy)
    assert rule_comments(document) == [b"first", b"second", b"third"]
    assert after["last-modified"] != before["last-modified"]

    _, _, body = post_change(proxy, "/load", "filename=%s&overwrite=yes" % two)
    assert b"File loaded" in body
    assert rule_comments(export(proxy)[2]) == [b"second", b"third"]


def test_load_form_shows_the_configuration_file(proxy):
    _, _, body = post(proxy, "/load", "filename=")
    assert b'name="filename" size="80" value="%s"' % proxy.config.encode() in body
    assert b'value="yes" checked' in body


@pytest.mark.parametrize("content", [
    "<quorvanel><general>",  # does not parse
    None,                    # parses, with a value that does not convert
])
def test_failed_load_keeps_the_running_values(proxy, workdir, content):
    path = os.path.join(workdir, "bad.xml")
    if content is None:
        general_file(path, "flawed", ctimeout="soon")
    else:
        with open(path, "w") as f:
            f.write(content)
    _, before, document = export(proxy)
    _, _, body = post_change(proxy, "/load", "filename=%s&overwrite=yes" % path)
    assert b"Load failed" in body and b"File loaded" not in body
    _, after, kept = export(proxy)
    assert kept == document and after["last-modified"] == before["last-modified"]


def test_load_from_a_url_fails_until_fetching_exists(proxy):
    _, _, body = post_change(proxy, "/load", "filename=http%3A%2F%2F127.0.0.1%3A1%2Fx.xml")
    assert b"Load failed" in body


def test_saved_file_loads_to_the_same_values(proxy, workdir):
    extra = general_file(os.path.join(workdir, "extra.xml"), "added")
    assert b"File loaded" in post_change(proxy, "/load", "filename=%s&overwrite=no" % extra)[2]
    _, _, document = export(proxy)

    saved = os.path.join(workdir, "saved.xml")
    assert b"File saved" in post_change(proxy, "/save", "filename=%s" % saved)[2]
    assert b"File loaded" in post_change(proxy, "/load", "filename=%s&overwrite=yes" % saved)[2]
    assert export(proxy)[2] == document
    assert rule_comments(document) == [b"first", b"added"]

    assert b"Saved failed" in post_change(proxy, "/save", "filename=%s" % os.path.join(workdir, "no", "dir.xml"))[2]
    assert b'name="filename" size="80" value="%s"' % proxy.config.encode() in post(proxy, "/save", "")[2]


def test_a_minus_sign_on_an_unsigned_value_starts_and_saves_as_written(proxy_factory, workdir):
    """A file written by hand with -1 for an unsigned value (read as
    4294967295) starts the proxy; the export and a save write it as it was
    written, and what was saved loads again to the same document."""
    config = minimal_config(general_rule() + limits_section(limit_rule(max_requests=-1)))
    p = proxy_factory(config).start().wait_listening()
    _, _, document = export(p)
    assert b"<max_requests>-1</max_requests>" in document, document
    saved = os.path.join(workdir, "saved.xml")
    assert b"File saved" in post_change(p, "/save", "filename=%s" % saved)[2]
    assert "<max_requests>-1</max_requests>" in read_text(saved)
    assert b"File loaded" in post_change(p, "/load", "filename=%s&overwrite=yes" % saved)[2]
    assert export(p)[2] == document


def test_form_beyond_the_upload_buffer_is_not_read(proxy_factory, workdir):
    p = proxy_factory(minimal_config(general_rule(maxubuffer="1K"))).start().wait_listening()
    saved = os.path.join(workdir, "big.xml")
    token = interface_token(p)
    status, headers, body = post(p, "/save", "filename=%s&token=%s&pad=%s" % (saved, token, "x" * 4096))
    assert status.startswith("HTTP/1.1 200 "), status
    assert b"File saved" not in body and b"Save settings" in body and not os.path.exists(saved)
    assert wait_for(lambda: "larger than the upload buffer limit" in p.read_log(), BOUND)
    # The dropped body is not taken for the next request on the connection.
    form = ("filename=%s&token=%s&pad=%s" % (saved, token, "x" * 4096)).encode()
    with Client(p.port) as client:
        client.send(("POST %s/save HTTP/1.1\r\nHost: quorvanel.cfg\r\nReferer: %s\r\n"
                     "Content-Length: %d\r\n\r\n" % (INTERFACE, OWN_REFERER, len(form))).encode() + form)
        assert client.answer()[0].startswith("HTTP/1.1 200 ")
        client.send(("GET %s/load HTTP/1.1\r\nHost: quorvanel.cfg\r\n\r\n" % INTERFACE).encode())
        status, _, body = client.answer()
        assert status.startswith("HTTP/1.1 200 ") and b"Load settings" in body, status


def test_browser_opens_the_interface_and_the_config_page(proxy, browser):
    page = browser(proxy)
    page.get(INTERFACE + "/")
    assert "web interface for proxy.test" in page.driver.title
    page.shot("frame")
    page.driver.find_element("link text", "Config").click()
    assert wait_for(lambda: "Select a Section to Configure" in page.driver.page_source, BOUND)
    page.driver.find_element("name", "section").send_keys("General")
    page.driver.find_element("css selector", "form[action=config] input[type=submit]").click()
    assert wait_for(lambda: '<option value="general" selected' in page.driver.page_source, BOUND)
    page.shot("config")


def admin_proxy(proxy_factory, **rule):
    """A proxy whose one access rule admits this machine with the changes given."""
    config = minimal_config(access_section(allow=[access_rule(**rule)]) + general_rule(comment="first"))
    return proxy_factory(config).start().wait_listening()


def test_without_the_interface_permission_only_templates_and_userstats(proxy_factory, origin):
    p = admin_proxy(proxy_factory, permissions=127 & ~0x1)
    status, headers, _ = interface(p, "/config")
    assert headers["x-template"] == "noaccess", (status, headers)
    native, _ = records(p, "http://quorvanel.cfg:80/config")
    assert "TCP_DENIED/403" in native[0], native
    assert interface(p, "/template/logo")[0].startswith("HTTP/1.1 200 ")
    assert export(p)[1]["x-template"] == "noaccess"

    # The client's own rule's figures need no permission, in the reserved
    # host's form; the path form's "/userstats" is an ordinary interface path.
    assert exchange(p, ("GET %s HTTP/1.1\r\nConnection: close\r\n\r\n" % origin.url("/counted")).encode())[2] \
        == b"hello from origin"
    status, _, body = interface(p, "/userstats", referer=None)
    assert status.startswith("HTTP/1.1 200 ") and b"HTTP requests" in body, body[-2000:]
    assert b"Top Menu" not in body and b"Web interface login" not in body
    assert origin_form(p, "/quorvanel.cfg/userstats", "127.0.0.1:PORT")[1].get("x-template") == "noaccess"


def cookie_of(headers):
    return headers["set-cookie"].split(";")[0]


def test_login_by_form_then_by_cookie(proxy_factory):
    p = admin_proxy(proxy_factory, interface_user="admin", interface_password="pa55word")
    _, headers, body = interface(p, "/config")
    assert b"Web interface login" in body and b"Top Menu" not in body and "set-cookie" not in headers

    _, headers, body = post(p, "/config", "username=admin&password=wrong")
    assert b"Web interface login" in body and "set-cookie" not in headers
    assert wait_for(lambda: "[IP:127.0.0.1] web interface login failed" in p.read_log(), BOUND)
    assert "wrong" not in p.read_log()

    _, headers, body = post(p, "/config", "username=admin&password=pa55word")
    assert b"Select a Section to Configure" in body
    attributes = headers["set-cookie"].split("; ")
    assert attributes[0].startswith("login=") and "path=/" in attributes and "HttpOnly" in attributes
    assert "SameSite=Strict" in attributes
    (expires,) = [a[len("expires="):] for a in attributes if a.startswith("expires=")]
    lasts = calendar.timegm(time.strptime(expires, "%a, %d-%b-%Y %H:%M:%S GMT")) - time.time()
    assert 12 * 3600 - 60 < lasts <= 12 * 3600 + 1, expires
    login = cookie_of(headers)
    assert "pa55word" not in login and "admin" not in login

    _, headers, body = interface(p, "/load", extra="Cookie: %s\r\n" % login)
    assert b"Load settings" in body and cookie_of(headers) == login
    _, headers, body = interface(p, "/load", extra="Cookie: %s\r\n" % login.replace("login=", "login=x"))
    assert b"Web interface login" in body

    # The export carries the rules' credentials: it wants the login too.
    _, headers, body = export(p)
    assert headers["content-type"] == HTML_UTF8 and b"Web interface login" in body
    _, headers, body = interface(p, "/xml", referer=None, extra="Cookie: %s\r\n" % login)
    assert headers["content-type"] == "text/xml" and b"<interface_user>admin</interface_user>" in body


def login_of(proxy):
    _, headers, body = post(proxy, "/config", "username=admin&password=pa55word")
    assert b"Select a Section to Configure" in body
    return cookie_of(headers)


def test_login_ends_with_a_restart_and_binds_the_form_token(proxy_factory, workdir):
    """The login cookie and the form token rest on a secret drawn at start-up:
    another run of the proxy (or another proxy of a synchronised group) asks
    for the login again; and a token belongs to the login it was shown to."""
    first = admin_proxy(proxy_factory, interface_user="admin", interface_password="pa55word")
    login = login_of(first)
    token = interface_token(first, cookie=login)
    saved = os.path.join(workdir, "bound.xml")

    next_second()
    later = login_of(first)
    assert later != login, "each login is its own"
    cookie = "Cookie: %s\r\n" % later
    status, _, body = post(first, "/save", "filename=%s&token=%s" % (saved, token), extra=cookie)
    assert status.startswith("HTTP/1.1 403 ") and b"Nothing was changed" in body and not os.path.exists(saved)
    body = post(first, "/save", "filename=%s&token=%s" % (saved, interface_token(first, cookie=later)),
                extra=cookie)[2]
    assert b"File saved" in body and os.path.exists(saved)

    again = admin_proxy(proxy_factory, interface_user="admin", interface_password="pa55word")
    _, headers, body = interface(again, "/config", extra="Cookie: %s\r\n" % login)
    assert b"Web interface login" in body and b"Top Menu" not in body and "set-cookie" not in headers
    assert b"Web interface login" in interface(again, "/save", extra="Cookie: %s\r\n" % later)[2]


def test_path_form_login_cookie_stays_under_its_directory(proxy_factory):
    p = admin_proxy(proxy_factory, interface_user="admin", interface_password="pa55word")
    form = b"username=admin&password=pa55word"
    request = ("POST /quorvanel.cfg/config HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
               "Referer: http://127.0.0.1:%d/quorvanel.cfg/\r\nConnection: close\r\nContent-Length: %d\r\n\r\n"
               % (p.port, p.port, len(form))).encode() + form
    _, headers, body = exchange(p, request)
    assert b"Select a Section to Configure" in body
    assert "; path=/quorvanel.cfg/;" in headers["set-cookie"], headers["set-cookie"]


def test_browser_logs_in_through_the_form(proxy_factory, browser):
    p = admin_proxy(proxy_factory, interface_user="admin", interface_password="pa55word")
    page = browser(p)
    page.get(INTERFACE + "/")
    assert wait_for(lambda: "Web interface login" in page.driver.page_source, BOUND)
    page.shot("login")
    page.driver.find_element("name", "username").send_keys("admin")
    page.driver.find_element("name", "password").send_keys("pa55word")
    page.driver.find_element("css selector", "input[type=submit]").click()
    assert wait_for(lambda: "Top Menu" in page.driver.page_source, BOUND)
    cookie = page.driver.get_cookie("login")
    assert cookie and cookie["httpOnly"] and cookie["sameSite"] == "Strict"
    page.driver.find_element("link text", "Config").click()
    assert wait_for(lambda: "Select a Section to Configure" in page.driver.page_source, BOUND)
    page.shot("config")
    # A change through the forms goes through with the token they carry.
    saved = os.path.join(p.dir, "browser.xml")
    page.driver.find_element("link text", "Save settings").click()
    assert wait_for(lambda: "filename" in page.driver.page_source, BOUND)
    box = page.driver.find_element("name", "filename")
    box.clear()
    box.send_keys(saved)
    page.driver.find_element("css selector", "form[action=save] input[type=submit]").click()
    assert wait_for(lambda: "File saved" in page.driver.page_source, BOUND), page.driver.page_source
    assert os.path.exists(saved)


SAVE_ATTACK = """<html><body>
<form method="POST" action="http://quorvanel.cfg/save">
<input type="hidden" name="filename" value="%(target)s">
</form>
<script>window.onload = function () { document.forms[0].submit(); };</script>
</body></html>"""

DELETE_ATTACK = """<html><body>
<img src="http://quorvanel.cfg/config?section=general&amp;subsection=rule&amp;action=delete&amp;id=%(entry)d">
</body></html>"""


def test_browser_page_from_another_origin_changes_nothing(proxy_factory, origin, browser, workdir):
    """Pages served from another port of the proxy's own host name, opened
    in the administrator's browser, post a save form to the interface through
    the proxy and follow a delete link: neither is acted on."""
    p = proxy_factory(minimal_config(general_rule(comment="first", hostname="127.0.0.1"))).start().wait_listening()
    _, _, page = interface(p, "/config?section=general")
    (entry,) = [int(found) for found in re.findall(rb"subsection=rule&amp;dialog=show&amp;id=(\d+)", page)]
    target = os.path.join(workdir, "written-by-another-site.xml")
    origin.routes["/save-attack"] = (200, {"Content-Type": "text/html"},
                                     (SAVE_ATTACK % {"target": target}).encode())
    origin.routes["/delete-attack"] = (200, {"Content-Type": "text/html"},
                                       (DELETE_ATTACK % {"entry": entry}).encode())

    browser_page = browser(p)
    browser_page.get(origin.url("/save-attack"))
    # The form's answer replaces the attacking page once the post is done.
    assert wait_for(lambda: "Top Menu" in browser_page.driver.page_source, BOUND), browser_page.driver.page_source
    browser_page.shot("after-save-attack")
    assert "File saved" not in browser_page.driver.page_source
    assert not os.path.exists(target), "the other site's form was acted on"
    # The page's load waits for its image: the link has been followed.
    browser_page.get(origin.url("/delete-attack"))
    assert wait_for(lambda: "action=delete" in read_text(p.access_log), BOUND)
    assert rule_comments(export(p)[2]) == [b"first"], "the other site's delete link was acted on"
    log = p.read_log()
    assert "web interface request from invalid referer (http://127.0.0.1:%d/" % origin.port in log, log[-3000:]
