"""ICAP services against a scripted ICAP server: the bytes of REQMOD and
RESPMOD messages (previews, 100 Continue, ieof, null bodies, the header
lines and Encapsulated offsets), the verdicts (204, errors trying the next
service, 200 with and without X-Virus-ID and ISTag, replaced requests and
responses, replies that cannot be used), the OPTIONS query and its parked
connection, dead pooled connections, slave mode and the bypass letter."""
import os
import socket
import stat

import pytest

from clients import extended_line, fetch, get_request
from configs import external_rule, external_section, general_rule, icap_entry, icap_section, minimal_config
from harness import read_text, wait_for
from icap_stub import IcapStub, chunked, icap_reply, options_reply, reply_204, reply_request, reply_response

ALL_LEVELS = ("-d", "268435455")
BLOCK_PAGE = b"<html>blocked by the ICAP service</html>"
BLOCK_HEAD = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n" % len(BLOCK_PAGE)


@pytest.fixture
def stub():
    s = IcapStub()
    yield s
    s.close()


def icap_proxy(proxy_factory, *entries, extra="", args=(), maxdbuffer="16M", timeout=5):
    config = minimal_config(icap_section(*entries) + extra + general_rule(maxdbuffer=maxdbuffer, timeout=timeout))
    return proxy_factory(config, ALL_LEVELS + tuple(args)).start().wait_listening()


def serve(origin, path, body, content_type="application/octet-stream"):
    origin.routes[path] = (200, {"Content-Type": content_type}, body)
    return origin.url(path)


def pattern(size):
    return bytes((i * 7 + 3) % 251 for i in range(size))


def log_has(proxy, text):
    return wait_for(lambda: text in proxy.read_log(), 10)


def encapsulated_heads(message):
    """The request and response headers a message encapsulated, split at the
    offsets it announced."""
    parts = message.encapsulated
    res = parts.get("res-hdr")
    if res is None:
        return message.http_heads, b""
    return message.http_heads[:res], message.http_heads[res:]


@pytest.mark.parametrize("size", [10, 4096, 10000])
def test_a_body_goes_as_preview_then_its_rest_after_100_continue(proxy_factory, origin, stub, size):
    body = pattern(size)
    url = serve(origin, "/body%d" % size, body)
    p = icap_proxy(proxy_factory, icap_entry(stub.port))
    status, _, got = fetch(p, url)
    assert " 200 " in status and got == body
    [message] = stub.of_method("RESPMOD")
    assert [name for name, _ in message.header_lines] == [
        "X-Client-IP", "Preview", "Allow", "Host", "Connection", "Encapsulated"]
    assert message.head.startswith(b"RESPMOD icap://127.0.0.1:%d/respmod ICAP/1.0\r\n" % stub.port)
    assert message.headers["x-client-ip"] == "127.0.0.1"
    assert message.headers["preview"] == "4096"
    assert message.headers["allow"] == "204"
    assert message.headers["host"] == "127.0.0.1:%d" % stub.port
    request_head, response_head = encapsulated_heads(message)
    assert message.encapsulated == {"req-hdr": 0, "res-hdr": len(request_head),
                                    "res-body": len(request_head) + len(response_head)}
    assert request_head.startswith(b"GET %s HTTP/1.1\r\n" % url.encode()) and request_head.endswith(b"\r\n\r\n")
    assert response_head.startswith(b"HTTP/1.1 200 ") and response_head.endswith(b"\r\n\r\n")
    # One preview chunk; the whole body ends it with ieof and nothing follows,
    # a longer one has its rest sent after the 100 Continue.
    after_heads = message.raw[len(message.head) + len(message.http_heads):]
    preview = min(size, 4096)
    wire = b"%x\r\n%s\r\n" % (preview, body[:preview])
    if size <= 4096:
        wire += b"0; ieof\r\n\r\n"
        assert not message.continued
    else:
        wire += b"0\r\n\r\n" + chunked(body[4096:])
        assert message.continued
    assert after_heads == wire
    assert log_has(p, "RESPMOD: 204 no modification needed")


@pytest.mark.parametrize("user", [None, "alice"])
def test_a_request_without_body_goes_with_a_null_body_and_the_user_when_there_is_one(proxy_factory, origin, stub,
                                                                                     workdir, user):
    extra = ""
    if user:
        # A failing program changes nothing but the user its X-username names.
        script = write_script(workdir, "user.sh", "printf 'GET / HTTP/1.1\\r\\nX-username: %s\\r\\n\\r\\n'\nexit 1\n"
                              % user)
        extra = external_section(external_rule(script, stages="authentication"))
    url = serve(origin, "/plain", b"plain")
    p = icap_proxy(proxy_factory, icap_entry(stub.port, service="/reqmod", methods="reqmod"), extra=extra)
    status, _, got = fetch(p, url)
    assert " 200 " in status and got == b"plain"
    [message] = stub.of_method("REQMOD")
    names = [name for name, _ in message.header_lines]
    expected = ["X-Client-IP"] + (["X-Authenticated-User"] if user else []) + [
        "Allow", "Host", "Connection", "Encapsulated"]
    assert names == expected
    if user:
        import base64
        assert base64.b64decode(message.headers["x-authenticated-user"]) == b"Local://alice"
    assert message.encapsulated == {"req-hdr": 0, "null-body": len(message.http_heads)}
    assert message.raw == message.head + message.http_heads  # no chunk at all


def test_a_request_body_goes_to_reqmod_and_a_returned_body_replaces_it(proxy_factory, origin, stub):
    def respond(message):
        head = message.http_heads.replace(b"Content-Length: 11", b"Content-Length: 7")
        return reply_request(head, b"changed")
    stub.respond = respond
    url = serve(origin, "/form", b"ok")
    p = icap_proxy(proxy_factory, icap_entry(stub.port, service="/reqmod", methods="reqmod"))
    with socket.create_connection(("127.0.0.1", p.port), timeout=15) as s:
        s.sendall(("POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\nConnection: close\r\n\r\nhello world"
                   % url).encode())
        answer = b""
        while True:
            data = s.recv(65536)
            if not data:
                break
            answer += data
    assert answer.endswith(b"\r\n\r\nok"), answer
    [message] = stub.of_method("REQMOD")
    assert message.encapsulated == {"req-hdr": 0, "req-body": len(message.http_heads)}
    assert message.http_heads.startswith(b"POST %s HTTP/1.1\r\n" % url.encode())
    assert message.body == b"hello world" and message.preview_ended_with_ieof
    assert [(r[0], r[1], r[3]) for r in origin.requests] == [("POST", "/form", b"changed")]


@pytest.mark.parametrize("report", ["X-Virus-ID: Test Sample Virus",
                                    "X-Infection-Found: Type=0; Resolution=2; Threat=Test Sample Virus;"])
def test_a_block_page_with_istag_and_virus_name_reaches_the_client_and_the_log(proxy_factory, origin, stub, report):
    stub.respond = lambda m: reply_response(BLOCK_HEAD, BLOCK_PAGE, ['ISTag: "W3E4R7U9-L2E4-2"', report])
    url = serve(origin, "/evil", b"evil bytes")
    p = icap_proxy(proxy_factory, icap_entry(stub.port))
    status, _, got = fetch(p, url)
    assert " 403 " in status and got == BLOCK_PAGE
    line = extended_line(p, url)
    assert "ICAP/'W3E4R7U9-L2E4-2'/RESPMOD" in line and "Test_Sample_Virus" in line, line
    assert log_has(p, "RESPMOD: response modified")


def test_a_200_without_virus_id_or_istag_is_recorded_as_missing(proxy_factory, origin, stub):
    stub.respond = lambda m: reply_response(BLOCK_HEAD, BLOCK_PAGE)
    url = serve(origin, "/plain", b"plain")
    p = icap_proxy(proxy_factory, icap_entry(stub.port))
    _, _, got = fetch(p, url)
    assert got == BLOCK_PAGE
    line = extended_line(p, url)
    assert "Missing_ISTag_header" in line and "Missing_X-Virus-ID_header" in line, line


def test_a_200_with_only_a_null_body_changes_nothing_yet_ends_the_walk(proxy_factory, origin, stub):
    stub.respond = lambda m: icap_reply(200, "OK", ['ISTag: "only-null"'], "null-body=0")
    url = serve(origin, "/plain", b"plain text")
    p = icap_proxy(proxy_factory, icap_entry(stub.port, service="/first"), icap_entry(stub.port, service="/second"))
    _, _, got = fetch(p, url)
    assert got == b"plain text"
    assert [m.uri for m in stub.of_method("RESPMOD")] == ["icap://127.0.0.1:%d/first" % stub.port]
    assert "ICAP/'only-null'/RESPMOD" in extended_line(p, url)


def test_client_and_server_errors_try_the_next_service(proxy_factory, origin, stub):
    def respond(message):
        if message.uri.endswith("/bad400"):
            return icap_reply(400, "Bad Request")
        if message.uri.endswith("/bad500"):
            return icap_reply(500, "Server Error")
        return reply_response(BLOCK_HEAD, BLOCK_PAGE, ['ISTag: "good"'])
    stub.respond = respond
    url = serve(origin, "/plain", b"plain")
    p = icap_proxy(proxy_factory, icap_entry(stub.port, service="/bad400"), icap_entry(stub.port, service="/bad500"),
                   icap_entry(stub.port, service="/good"))
    _, _, got = fetch(p, url)
    assert got == BLOCK_PAGE
    assert [m.uri.rsplit("/", 1)[1] for m in stub.of_method("RESPMOD")] == ["bad400", "bad500", "good"]
    assert log_has(p, "RESPMOD: 400: ICAP response indicates client error")
    assert log_has(p, "RESPMOD: 500: ICAP response indicates server error")


def test_a_reqmod_answer_goes_to_the_client_and_the_origin_is_never_asked(proxy_factory, origin, stub):
    stub.respond = lambda m: reply_response(BLOCK_HEAD, BLOCK_PAGE, ['ISTag: "url"'])
    url = serve(origin, "/never", b"origin")
    p = icap_proxy(proxy_factory, icap_entry(stub.port, service="/reqmod", methods="reqmod"))
    status, _, got = fetch(p, url)
    assert " 403 " in status and got == BLOCK_PAGE
    assert origin.requests == []
    assert "ICAP/'url'/REQMOD" in extended_line(p, url)


def test_a_returned_request_replaces_the_request_but_not_in_respmod(proxy_factory, origin, stub):
    def respond(message):
        if message.method == "REQMOD":
            return reply_request("GET http://127.0.0.1:%d/rewritten HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                                 % (origin.port, origin.port))
        return reply_request("GET http://127.0.0.1:%d/ignored HTTP/1.1\r\n\r\n" % origin.port)
    stub.respond = respond
    serve(origin, "/rewritten", b"the new path")
    url = serve(origin, "/asked", b"the old path")
    p = icap_proxy(proxy_factory, icap_entry(stub.port, service="/reqmod", methods="reqmod"),
                   icap_entry(stub.port, service="/respmod", methods="respmod"))
    _, _, got = fetch(p, url)
    assert got == b"the new path"
    assert [r[1] for r in origin.requests] == ["/rewritten"]
    assert log_has(p, "REQMOD: request ok but uselessly modified")
    assert log_has(p, "RESPMOD: got request modification when expecting response modification")


def test_a_null_body_with_a_new_response_header_empties_the_body(proxy_factory, origin, stub):
    stub.respond = lambda m: reply_response("HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\n\r\n", None,
                                            ['ISTag: "nb"'])
    url = serve(origin, "/infected", b"infected content")
    p = icap_proxy(proxy_factory, icap_entry(stub.port))
    status, _, got = fetch(p, url)
    assert " 403 " in status and got == b""


# An encapsulated response header with a bare LF ending one of its lines.
LF_HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\n\r\n"
# A service's header whose bare LF ends the block early for a reader that
# takes it as a line end: what follows would be read as chunks whose data
# is the chunk framing of the real body.
SMUGGLING_HEAD = b"HTTP/1.1 200 OK\r\nX-A: 1\n\r\nb\r\n\r\n"
OK_HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n"
REQUEST_HEAD = b"GET http://127.0.0.1/plain HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def framed_reply(head, encapsulated):
    """A 200 with head and a chunked "hello", announced as encapsulated says."""
    return icap_reply(200, "OK", ['ISTag: "x"'], encapsulated, head + chunked(b"hello"))


# What the daemon logs when a service's reply fails to parse: the exchange
# failed, and the walk goes on to ask the next service.
PARSE_FAILED = "RESPMOD: parsing header from ICAP server"
UNUSABLE = {
    "both bodies": (icap_reply(200, "OK", ['ISTag: "x"'], "res-hdr=0, req-body=10, res-body=20", b""),
                    "unable to handle response with both bodies"),
    "no encapsulated": (icap_reply(200, "OK", ['ISTag: "x"']), "without encapsulated header"),
    "broken header": (icap_reply(200, "OK", ['ISTag: "x"'], "res-hdr=0, res-body=9", b"garbage\r\n\r\n"), PARSE_FAILED),
    "cut body": (icap_reply(200, "OK", ['ISTag: "x"'], "res-hdr=0, res-body=19",
                            b"HTTP/1.1 200 OK\r\n\r\n" + b"ff\r\nshort"), PARSE_FAILED),
    "body offset beyond the header": (framed_reply(OK_HEAD, "res-hdr=0, res-body=%d" % (len(OK_HEAD) + 20)),
                                      PARSE_FAILED),
    "header offset beyond the bytes": (
        framed_reply(REQUEST_HEAD + OK_HEAD, "req-hdr=0, res-hdr=%d, res-body=%d"
                     % (len(REQUEST_HEAD) + 100, len(REQUEST_HEAD) + len(OK_HEAD))), PARSE_FAILED),
    "negative body offset": (framed_reply(OK_HEAD, "res-hdr=0, res-body=-1"), PARSE_FAILED),
    "negative header offset": (framed_reply(OK_HEAD, "req-hdr=-4, res-hdr=0, res-body=%d" % len(OK_HEAD)),
                               PARSE_FAILED),
    "bare LF in the header": (framed_reply(LF_HEAD, "res-hdr=0, res-body=%d" % len(LF_HEAD)), PARSE_FAILED),
    "chunk framing behind a bare LF": (
        framed_reply(SMUGGLING_HEAD, "res-hdr=0, res-body=%d" % len(SMUGGLING_HEAD)), PARSE_FAILED),
}


@pytest.mark.parametrize("case", sorted(UNUSABLE))
def test_an_unusable_reply_leaves_the_content_and_the_next_service_is_asked(proxy_factory, origin, stub, case):
    answer, logged = UNUSABLE[case]

    def respond(message):
        if message.uri.endswith("/first"):
            return answer
        return reply_204()
    stub.respond = respond
    stub.close_after = lambda message: message.uri.endswith("/first")
    url = serve(origin, "/plain", b"plain content")
    p = icap_proxy(proxy_factory, icap_entry(stub.port, service="/first"), icap_entry(stub.port, service="/second"))
    status, _, got = fetch(p, url)
    assert " 200 " in status and got == b"plain content"
    assert log_has(p, logged)
    line = extended_line(p, url)
    assert "ICAP/" not in line and "Missing_" not in line, line
    if logged == PARSE_FAILED:
        assert [m.uri.rsplit("/", 1)[1] for m in stub.of_method("RESPMOD")] == ["first", "second"]


@pytest.mark.parametrize("size, taken", [(32 * 1024, True), (512 * 1024, False)])
def test_a_reply_body_past_the_download_buffer_is_not_taken(proxy_factory, origin, stub, size, taken):
    returned = pattern(size)

    def respond(message):
        if message.uri.endswith("/first"):
            return reply_response(OK_HEAD, returned, ['ISTag: "big"'])
        return reply_204()
    stub.respond = respond
    url = serve(origin, "/plain", b"plain content")
    p = icap_proxy(proxy_factory, icap_entry(stub.port, service="/first"), icap_entry(stub.port, service="/second"),
                   maxdbuffer="64K")
    status, _, got = fetch(p, url)
    assert " 200 " in status
    if taken:
        assert got == returned
        return
    # The exchange failed: the response as it was, and the next service asked.
    assert got == b"plain content"
    assert log_has(p, PARSE_FAILED)
    assert "ICAP/" not in extended_line(p, url)
    assert [m.uri.rsplit("/", 1)[1] for m in stub.of_method("RESPMOD")] == ["first", "second"]


def padded_block_reply(part):
    """A block page whose three parts (the ICAP header, the encapsulated
    header and the chunked body) are each about `part` bytes long."""
    head = b"HTTP/1.1 403 Forbidden\r\nX-Pad: %s\r\n\r\n" % (b"h" * (part - 36))
    page = b"b" * (part - 12)
    return reply_response(head, page, ['ISTag: "slow"', "X-Pad: " + "i" * (part - 80)]), page


def test_a_dripping_reply_has_the_rules_timeout_for_all_of_it(proxy_factory, origin, stub):
    # Each part alone would arrive within the timeout, all three do not.
    timeout, pace = 3, 0.02
    answer, page = padded_block_reply(int(0.6 * timeout / pace))
    assert len(answer) * pace > 1.5 * timeout
    stub.respond = lambda m: answer
    url = serve(origin, "/plain", b"plain content")
    p = icap_proxy(proxy_factory, icap_entry(stub.port), timeout=timeout)
    stub.drip = pace
    status, _, got = fetch(p, url)
    assert " 200 " in status and got == b"plain content"
    assert log_has(p, PARSE_FAILED)
    assert wait_for(lambda: stub.drip_cut, 10)


# A rule without a read limit (0 or -1) leaves a reply the time per read an
# exchange has of its own, not a second: a service that takes longer than
# that to scan is waited for and its answer used, in either direction.
@pytest.mark.parametrize("methods", ["respmod", "reqmod"])
@pytest.mark.parametrize("timeout", [0, -1])
def test_a_rule_without_a_read_limit_waits_for_a_slow_service(proxy_factory, origin, stub, timeout, methods):
    stub.respond = lambda m: reply_response(BLOCK_HEAD, BLOCK_PAGE, ['ISTag: "slow"'])
    stub.delay = 1.5
    url = serve(origin, "/slow", b"plain content")
    p = icap_proxy(proxy_factory, icap_entry(stub.port, service="/" + methods, methods=methods), timeout=timeout)
    status, _, got = fetch(p, url)
    assert " 403 " in status and got == BLOCK_PAGE, (status, got[:200])
    assert "ICAP/'slow'/%s" % methods.upper() in extended_line(p, url)
    p.assert_sane()


@pytest.mark.parametrize("timeout", [60, 0, -1])
def test_a_client_that_leaves_ends_the_wait_on_a_dripping_reply(proxy_factory, origin, stub, timeout):
    answer, _ = padded_block_reply(200)
    stub.respond = lambda m: answer
    url = serve(origin, "/plain", b"plain content")
    p = icap_proxy(proxy_factory, icap_entry(stub.port, service="/first"), icap_entry(stub.port, service="/second"),
                   timeout=timeout)
    stub.drip = 0.2
    with socket.create_connection(("127.0.0.1", p.port), timeout=15) as s:
        s.sendall(get_request(url))
        assert wait_for(lambda: stub.of_method("RESPMOD"), 10)
    # Well before the timeout, and before the drip would have ended; nor is
    # the next service asked for nobody.
    assert wait_for(lambda: stub.drip_cut, 10)
    assert log_has(p, "RESPMOD: [IP:127.0.0.1] client gone, server reply abandoned")
    extended_line(p, url)
    assert [m.uri.rsplit("/", 1)[1] for m in stub.of_method("RESPMOD")] == ["first"]
    p.assert_sane()


def test_the_options_query_names_its_host_and_its_connection_is_reused(proxy_factory, origin, stub):
    url = serve(origin, "/plain", b"plain")
    p = icap_proxy(proxy_factory, icap_entry(stub.port))
    fetch(p, url)
    [options] = stub.of_method("OPTIONS")
    lines = options.raw.decode().split("\r\n")
    assert lines[0] == "OPTIONS icap://127.0.0.1:%d/respmod ICAP/1.0" % stub.port
    assert lines[1] == "Host: 127.0.0.1:%d" % stub.port
    assert lines[2].startswith("User-Agent: Quorvanel ICAP Client/")
    assert lines[3:] == ["Connection: keep-alive", "", ""]
    [respmod] = stub.of_method("RESPMOD")
    assert respmod.connection == options.connection
    assert log_has(p, "preview size set to: 4096")


def test_an_options_reply_with_a_body_is_not_parked_with_the_body_unread(proxy_factory, origin, stub):
    stub.options = lambda m: icap_reply(200, "OK", ["Preview: 1024", 'ISTag: "ob"'], "opt-body=0",
                                        chunked(b"ICAP/1.0 204 No Content\r\n\r\n"))
    stub.respond = lambda m: reply_response(BLOCK_HEAD, BLOCK_PAGE, ['ISTag: "after"'])
    url = serve(origin, "/plain", b"plain")
    p = icap_proxy(proxy_factory, icap_entry(stub.port))
    _, _, got = fetch(p, url)
    assert got == BLOCK_PAGE
    [options] = stub.of_method("OPTIONS")
    [respmod] = stub.of_method("RESPMOD")
    assert respmod.connection != options.connection


def test_a_pooled_connection_the_server_closed_is_not_used(proxy_factory, origin, stub):
    stub.close_after = lambda m: m.method == "OPTIONS"
    stub.respond = lambda m: reply_response(BLOCK_HEAD, BLOCK_PAGE, ['ISTag: "fresh"'])
    url = serve(origin, "/plain", b"plain")
    p = icap_proxy(proxy_factory, icap_entry(stub.port))
    assert wait_for(lambda: stub.of_method("OPTIONS"), 10)
    _, _, got = fetch(p, url)
    assert got == BLOCK_PAGE


def test_a_pooled_connection_that_fails_before_any_reply_is_retried_once_fresh(proxy_factory, origin, stub):
    # The parked connection looks sound, but the server drops it on the
    # next message without a word.
    stub.respond = lambda m: None if m.connection == 0 else reply_response(BLOCK_HEAD, BLOCK_PAGE, ['ISTag: "r"'])
    stub.close_after = lambda m: m.method != "OPTIONS" and m.connection == 0
    url = serve(origin, "/plain", b"plain")
    p = icap_proxy(proxy_factory, icap_entry(stub.port))
    _, _, got = fetch(p, url)
    assert got == BLOCK_PAGE
    assert [m.connection for m in stub.of_method("RESPMOD")] == [0, 1]


def chunked_route(payload):
    """An origin route answering with a chunked body: relayed, it stays
    chunked; buffered, it goes out with a Content-Length."""
    def route(handler, body):
        handler.send_response(200)
        handler.send_header("Content-Type", "text/plain")
        handler.send_header("Transfer-Encoding", "chunked")
        handler.end_headers()
        handler.wfile.write(chunked(payload))
    return route


@pytest.mark.parametrize("methods, buffered", [("reqmod", False), ("respmod", True)])
def test_only_a_respmod_service_buffers_responses(proxy_factory, origin, stub, methods, buffered):
    origin.routes["/chunks"] = chunked_route(b"streamed text")
    p = icap_proxy(proxy_factory, icap_entry(stub.port, service="/svc", methods=methods))
    status, headers, got = fetch(p, origin.url("/chunks"))
    assert " 200 " in status
    assert ("content-length" in headers) == buffered, headers
    assert len(stub.of_method("RESPMOD")) == (1 if buffered else 0)
    assert len(stub.of_method("REQMOD")) == (0 if buffered else 1)


def test_a_slave_sends_no_options_and_previews_everything(proxy_factory, origin, stub):
    from harness import free_port
    url = serve(origin, "/plain", b"plain content")
    p = icap_proxy(proxy_factory, icap_entry(stub.port), args=("-M", "127.0.0.1:%d" % free_port()))
    _, _, got = fetch(p, url)
    assert got == b"plain content"
    assert stub.of_method("OPTIONS") == []
    [message] = stub.of_method("RESPMOD")
    assert message.headers["preview"] == "4294967295"
    assert message.preview_ended_with_ieof


def test_the_bypass_letter_keeps_the_response_from_every_service(proxy_factory, origin, stub):
    stub.respond = lambda m: reply_response(BLOCK_HEAD, BLOCK_PAGE)
    serve(origin, "/plain", b"plain")
    p = icap_proxy(proxy_factory, icap_entry(stub.port))
    _, _, got = fetch(p, "http://xx--bypass[i].127.0.0.1:%d/plain" % origin.port)
    assert got == b"plain"
    assert stub.of_method("RESPMOD") == []
    _, _, got = fetch(p, origin.url("/plain"))
    assert got == BLOCK_PAGE


def write_script(directory, name, text):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return path
