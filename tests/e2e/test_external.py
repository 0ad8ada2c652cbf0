"""External programs as the administrator writes them: small scripts that
replace pages and bodies, rewrite requests, name users and profiles, take
their input on standard input or in a temporary file, see only the request
variables, and authenticate; the empty command and the bypass letter."""
import os
import stat

import pytest

from clients import Client, extended_line, fetch, get_request
from configs import external_rule, external_section, general_rule, minimal_config
from harness import read_text, wait_for

ALL_LEVELS = ("-d", "268435455")


def write_script(directory, name, text):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return path


def external_proxy(proxy_factory, *rules):
    config = minimal_config(external_section(*rules) + general_rule(maxdbuffer="16M", timeout=5))
    return proxy_factory(config, ALL_LEVELS).start().wait_listening()


def serve(origin, path, body, headers=None):
    origin.routes[path] = (200, dict({"Content-Type": "text/plain", "X-Origin": "yes"}, **(headers or {})), body)
    return origin.url(path)


def chunked_route(payload):
    def route(handler, body):
        handler.send_response(200)
        handler.send_header("Content-Type", "text/plain")
        handler.send_header("Transfer-Encoding", "chunked")
        handler.end_headers()
        handler.wfile.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(payload), payload))
    return route


@pytest.mark.parametrize("code, replaced", [(0, True), (1, False)])
def test_a_response_program_replaces_the_page_only_when_it_exits_0(proxy_factory, origin, workdir, code, replaced):
    script = write_script(workdir, "page.sh", "cat >/dev/null\nprintf 'HTTP/1.1 200 OK\\r\\nContent-Type: text/x-new"
                          "\\r\\n\\r\\nhello'\nexit %d\n" % code)
    url = serve(origin, "/page", b"the origin's page")
    p = external_proxy(proxy_factory, external_rule(script))
    status, headers, body = fetch(p, url)
    assert " 200 " in status
    if replaced:
        assert body == b"hello" and headers["content-type"] == "text/x-new" and "x-origin" not in headers
    else:
        assert body == b"the origin's page" and headers["x-origin"] == "yes"
    assert wait_for(lambda: "parsed with %s" % script in p.read_log(), 10)


def test_an_output_beginning_with_its_empty_line_replaces_only_the_body(proxy_factory, origin, workdir):
    script = write_script(workdir, "body.sh", "cat >/dev/null\nprintf '\\r\\nnew body'\n")
    url = serve(origin, "/page", b"old body")
    p = external_proxy(proxy_factory, external_rule(script))
    _, headers, body = fetch(p, url)
    assert body == b"new body" and headers["x-origin"] == "yes"


def test_an_unparsable_header_changes_neither_header_nor_body(proxy_factory, origin, workdir):
    script = write_script(workdir, "junk.sh", "cat >/dev/null\nprintf 'not a header\\r\\n\\r\\nreplacement'\n")
    url = serve(origin, "/page", b"old body")
    p = external_proxy(proxy_factory, external_rule(script))
    _, headers, body = fetch(p, url)
    assert body == b"old body" and headers["x-origin"] == "yes"
    assert wait_for(lambda: "output ignored" in p.read_log(), 10)


def test_a_request_program_rewrites_the_url_and_names_the_user(proxy_factory, origin, workdir):
    script = write_script(workdir, "req.sh", "cat >/dev/null\nprintf 'GET http://127.0.0.1:%d/new HTTP/1.1\\r\\n"
                          "Host: 127.0.0.1:%d\\r\\nX-username: carol\\r\\n\\r\\n'\n" % (origin.port, origin.port))
    serve(origin, "/new", b"the new page")
    url = serve(origin, "/old", b"the old page")
    p = external_proxy(proxy_factory, external_rule(script, stages="requests"))
    _, _, body = fetch(p, url)
    assert body == b"the new page"
    assert [r[1] for r in origin.requests] == ["/new"]
    assert wait_for(lambda: " carol " in read_text(p.access_log), 10), read_text(p.access_log)


def test_x_profiles_of_one_program_gate_a_later_rule(proxy_factory, origin, workdir):
    tag = write_script(workdir, "tag.sh", "cat >/dev/null\nprintf 'HTTP/1.1 200 OK\\r\\nX-profiles: gold\\r\\n\\r\\n'\n"
                       "exit 1\n")
    page = write_script(workdir, "gold.sh", "cat >/dev/null\nprintf 'HTTP/1.1 200 OK\\r\\n\\r\\nfor gold'\n")
    url = serve(origin, "/page", b"plain")
    p = external_proxy(proxy_factory, external_rule(page, profiles="gold"))
    assert fetch(p, url)[2] == b"plain"
    p.stop()
    p = external_proxy(proxy_factory, external_rule(tag), external_rule(page, profiles="gold"))
    assert fetch(p, url)[2] == b"for gold"


def test_temporary_file_input_is_named_last_and_removed(proxy_factory, origin, workdir):
    seen = os.path.join(workdir, "seen")
    script = write_script(workdir, "file.sh", "for a; do last=\"$a\"; done\ncp \"$last\" %s\n"
                          "printf '%%s' \"$last\" > %s.path\nread -r line || true\nprintf '%%s' \"$line\" > %s.stdin\n"
                          "exit 1\n" % (seen, seen, seen))
    url = serve(origin, "/page", b"body in a file")
    p = external_proxy(proxy_factory, external_rule(script, input_mode="file"))
    assert fetch(p, url)[2] == b"body in a file"
    assert wait_for(lambda: os.path.exists(seen + ".stdin"), 10)
    assert read_text(seen) == "body in a file"
    assert read_text(seen + ".stdin") == ""
    assert not os.path.exists(read_text(seen + ".path"))


def test_input_headers_come_before_the_body(proxy_factory, origin, workdir):
    saved = os.path.join(workdir, "input")
    script = write_script(workdir, "in.sh", "cat > %s\nexit 1\n" % saved)
    url = serve(origin, "/page", b"THE BODY")
    p = external_proxy(proxy_factory, external_rule(script, input_headers="request,response"))
    fetch(p, url)
    assert wait_for(lambda: os.path.exists(saved) and read_text(saved).endswith("THE BODY"), 10)
    text = read_text(saved)
    # Raw headers are kept with bare line feeds.
    request, _, rest = text.replace("\r\n", "\n").partition("\n\n")
    response, _, body = rest.partition("\n\n")
    assert request.startswith("GET %s HTTP/1.1" % url)
    assert response.startswith("HTTP/1.0 200") or response.startswith("HTTP/1.1 200"), response
    assert "X-Origin: yes" in response and body == "THE BODY"


def test_the_environment_holds_only_the_request_variables(proxy_factory, origin, workdir):
    saved = os.path.join(workdir, "env")
    script = write_script(workdir, "env.sh", "cat >/dev/null\n/usr/bin/env > %s\nexit 1\n" % saved)
    url = serve(origin, "/page", b"x")
    p = external_proxy(proxy_factory, external_rule(script))
    os.environ["QV_SECRET_OF_THE_PROXY"] = "leak"
    try:
        fetch(p, url)
    finally:
        del os.environ["QV_SECRET_OF_THE_PROXY"]
    assert wait_for(lambda: os.path.exists(saved) and "URL=" in read_text(saved), 10)
    names = {line.partition("=")[0] for line in read_text(saved).splitlines()}
    assert "URL" in names and "HTTP_HOST" in names
    assert not names & {"PATH", "HOME", "QV_SECRET_OF_THE_PROXY", "QUORVANEL_BIN"}, names


def test_a_failed_authentication_program_names_nobody_and_never_runs_again_on_the_connection(proxy_factory, origin,
                                                                                            workdir):
    runs = os.path.join(workdir, "runs")
    script = write_script(workdir, "auth.sh", "cat >/dev/null\necho run >> %s\n"
                          "printf 'GET / HTTP/1.1\\r\\nX-username: mallory\\r\\n\\r\\n'\nexit 2\n" % runs)
    url = serve(origin, "/page", b"page")
    p = external_proxy(proxy_factory, external_rule(script, stages="authentication", auth_program="true"))
    with Client(p.port) as client:
        for _ in range(2):
            client.send(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % url).encode())
            status, _, body = client.answer()
            assert " 200 " in status and body == b"page"
    assert read_text(runs).splitlines() == ["run"]
    # A new connection runs it again.
    fetch(p, url)
    assert read_text(runs).splitlines() == ["run", "run"]
    assert "mallory" not in read_text(p.access_log)


def test_an_empty_command_never_runs_and_buffers_nothing(proxy_factory, origin):
    origin.routes["/chunks"] = chunked_route(b"streamed")
    p = external_proxy(proxy_factory, external_rule(""))
    status, headers, _ = fetch(p, origin.url("/chunks"))
    assert " 200 " in status and "content-length" not in headers and headers.get("transfer-encoding") == "chunked"
    assert "executing" not in p.read_log()


def test_the_bypass_letter_keeps_programs_away(proxy_factory, origin, workdir):
    script = write_script(workdir, "page.sh", "cat >/dev/null\nprintf 'HTTP/1.1 200 OK\\r\\n\\r\\nreplaced'\n")
    serve(origin, "/page", b"original")
    p = external_proxy(proxy_factory, external_rule(script))
    assert fetch(p, "http://xx--bypass[e].127.0.0.1:%d/page" % origin.port)[2] == b"original"
    assert fetch(p, origin.url("/page"))[2] == b"replaced"
