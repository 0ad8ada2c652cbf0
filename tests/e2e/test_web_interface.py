"""The built-in web interface through the running daemon: the three ways a
request reaches it, its templates, the Referer rule, the exports that close
the connection, and the configuration file pages ("/load", "/save", "/xml")
acting on the running proxy."""
import os
import re
import socket
import time

import pytest

from clients import BOUND, Client, parse_head, read_until
from configs import access_rule, access_section, general_rule, minimal_config
from browser import browser  # noqa: F401
from harness import wait_for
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


def post(proxy, path, form, referer=OWN_REFERER, timeout=BOUND):
    return interface(proxy, path, "POST", referer, form.encode(), timeout=timeout)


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


def test_reserved_host_shows_the_frame_and_menu(proxy):
    status, headers, body = interface(proxy, "/")
    assert status.startswith("HTTP/1.1 200 "), status
    assert headers["content-type"] == "text/html"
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
])
def test_form_without_an_interface_referer_is_ignored(proxy, referer, warning):
    # With its query the path names no page; posted, the form is not read.
    _, _, body = interface(proxy, "/config?section=general", referer=referer)
    assert b"Select a Section to Configure" not in body and b"Top Menu" in body
    _, _, body = post(proxy, "/config", "section=general", referer=referer)
    assert b"Select a Section to Configure" in body and b'<option value="general" selected>' not in body
    assert wait_for(lambda: warning in proxy.read_log(), BOUND), proxy.read_log()[-2000:]
    # The same form from a page of the interface is read.
    _, _, body = post(proxy, "/config", "section=general")
    assert b'<option value="general" selected>' in body
    _, _, body = interface(proxy, "/config?section=general", referer="http://proxy.test:3128/quorvanel.cfg/")
    assert b'<option value="general" selected>' in body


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
    assert status.startswith("HTTP/1.1 200 ") and headers["content-type"] == "text/html"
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

    _, _, body = post(proxy, "/load", "filename=%s&overwrite=no" % two)
    assert b"File loaded" in body
    _, after, document = export(proxy)
    assert rule_comments(document) == [b"first", b"second", b"third"]
    assert after["last-modified"] != before["last-modified"]

    _, _, body = post(proxy, "/load", "filename=%s&overwrite=yes" % two)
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
    _, _, body = post(proxy, "/load", "filename=%s&overwrite=yes" % path)
    assert b"Load failed" in body and b"File loaded" not in body
    _, after, kept = export(proxy)
    assert kept == document and after["last-modified"] == before["last-modified"]


def test_load_from_a_url_fails_until_fetching_exists(proxy):
    _, _, body = post(proxy, "/load", "filename=http%3A%2F%2F127.0.0.1%3A1%2Fx.xml")
    assert b"Load failed" in body


def test_saved_file_loads_to_the_same_values(proxy, workdir):
    extra = general_file(os.path.join(workdir, "extra.xml"), "added")
    assert b"File loaded" in post(proxy, "/load", "filename=%s&overwrite=no" % extra)[2]
    _, _, document = export(proxy)

    saved = os.path.join(workdir, "saved.xml")
    assert b"File saved" in post(proxy, "/save", "filename=%s" % saved)[2]
    assert b"File loaded" in post(proxy, "/load", "filename=%s&overwrite=yes" % saved)[2]
    assert export(proxy)[2] == document
    assert rule_comments(document) == [b"first", b"added"]

    assert b"Saved failed" in post(proxy, "/save", "filename=%s" % os.path.join(workdir, "no", "dir.xml"))[2]
    assert b'name="filename" size="80" value="%s"' % proxy.config.encode() in post(proxy, "/save", "")[2]


def test_form_beyond_the_upload_buffer_is_not_read(proxy_factory, workdir):
    p = proxy_factory(minimal_config(general_rule(maxubuffer="1K"))).start().wait_listening()
    saved = os.path.join(workdir, "big.xml")
    status, headers, body = post(p, "/save", "filename=%s&pad=%s" % (saved, "x" * 4096))
    assert status.startswith("HTTP/1.1 200 "), status
    assert b"File saved" not in body and b"Save settings" in body and not os.path.exists(saved)
    assert wait_for(lambda: "larger than the upload buffer limit" in p.read_log(), BOUND)
    # The dropped body is not taken for the next request on the connection.
    form = ("filename=%s&pad=%s" % (saved, "x" * 4096)).encode()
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
    assert "SameSite=Strict" in attributes and any(a.startswith("expires=") for a in attributes)
    login = cookie_of(headers)

    _, headers, body = interface(p, "/load", extra="Cookie: %s\r\n" % login)
    assert b"Load settings" in body and cookie_of(headers) == login
    _, headers, body = interface(p, "/load", extra="Cookie: %s\r\n" % login.replace("login=", "login=x"))
    assert b"Web interface login" in body

    # The export carries the rules' credentials: it wants the login too.
    _, headers, body = export(p)
    assert headers["content-type"] == "text/html" and b"Web interface login" in body
    _, headers, body = interface(p, "/xml", referer=None, extra="Cookie: %s\r\n" % login)
    assert headers["content-type"] == "text/xml" and b"<interface_user>admin</interface_user>" in body


def test_path_form_login_cookie_stays_under_its_directory(proxy_factory):
    p = admin_proxy(proxy_factory, interface_user="admin", interface_password="pa55word")
    form = b"username=admin&password=pa55word"
    request = ("POST /quorvanel.cfg/config HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nReferer: http://proxy.test/\r\n"
               "Connection: close\r\nContent-Length: %d\r\n\r\n" % (p.port, len(form))).encode() + form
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
