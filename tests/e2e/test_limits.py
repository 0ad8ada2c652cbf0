"""Limit rules in the running daemon: a request count refused with its page
and record, the download allowance against a response's length and against a
body without one, a transfer rate in real time, the reset of a window that
has ended (on a shifted clock, not by waiting), the "limits" page, and
web-interface requests that are never counted."""
import os
import socket
import time

from clients import BOUND, Client, fetch, get_request, read_until
from configs import general_rule, limit_rule, limits_section, minimal_config, profile_rule, profiles_section
from harness import lines_of, wait_for

KIB = 1024


def limits_proxy(proxy_factory, *rules, env=None):
    config = minimal_config(general_rule() + limits_section(*rules))
    return proxy_factory(config, env=env).start().wait_listening()


def denied_records(proxy, path, filter_text, count):
    """Waits for count refusals of path in both access logs: native lines
    recording TCP_DENIED/403, extended lines with the filter's name and reason."""
    def found():
        native = [l for l in lines_of(proxy.access_log, path) if "TCP_DENIED/403 " in l]
        extended = [l for l in lines_of(proxy.ext_log, path) if filter_text in l and " 403 " in l]
        return len(native) >= count and len(extended) >= count
    assert wait_for(found, BOUND), "\n".join(lines_of(proxy.access_log, "") + lines_of(proxy.ext_log, ""))


def test_requests_over_the_count_are_refused_with_their_page(proxy_factory, origin):
    proxy = limits_proxy(proxy_factory, limit_rule(max_requests=3))
    url = origin.url("/counted")
    for _ in range(3):
        status, _, body = fetch(proxy, url)
        assert status.startswith("HTTP/1.1 200 "), status
        assert body == b"hello from origin"
    for _ in range(2):
        status, headers, body = fetch(proxy, url)
        assert status.startswith("HTTP/1.1 200 "), status  # the page goes out with the template's status
        assert headers["x-template"] == "maxrequests"
        assert b"Request limit exceeded" in body
    assert len(origin.requests) == 3
    denied_records(proxy, "/counted", '"limit-section max-requests restrictions"', 2)
    proxy.assert_sane()


def test_web_interface_requests_are_not_counted(proxy_factory, origin):
    proxy = limits_proxy(proxy_factory, limit_rule(max_requests=1))
    for _ in range(3):
        status, headers, _ = fetch(proxy, "http://quorvanel.cfg/template/blocked")
        assert headers.get("x-template") != "maxrequests", (status, headers)
    status, _, body = fetch(proxy, origin.url("/first"))
    assert body == b"hello from origin", status
    _, headers, _ = fetch(proxy, origin.url("/second"))
    assert headers["x-template"] == "maxrequests"
    proxy.assert_sane()


def test_a_length_over_the_allowance_gets_the_download_limit_page(proxy_factory, origin):
    origin.routes["/big"] = (200, {"Content-Type": "application/octet-stream"}, b"b" * 4000)
    origin.routes["/small"] = (200, {"Content-Type": "application/octet-stream"}, b"s" * 500)
    proxy = limits_proxy(proxy_factory, limit_rule(download_quota="1K"))
    status, headers, body = fetch(proxy, origin.url("/big"))
    assert headers["x-template"] == "downloadlimit", (status, headers)
    assert b"b" * 100 not in body
    denied_records(proxy, "/big", '"limit_section 1024"', 1)
    # What is left of the quota still lets a small answer through whole.
    status, _, body = fetch(proxy, origin.url("/small"))
    assert body == b"s" * 500, status
    proxy.assert_sane()


def test_a_body_without_length_is_cut_at_the_allowance(proxy_factory, origin):
    sent = bytes(range(256)) * 64  # 16 KiB, every byte distinct by position mod 256

    def unsized(handler, _body):
        handler.protocol_version = "HTTP/1.0"
        handler.send_response(200)
        handler.send_header("Content-Type", "application/octet-stream")
        handler.send_header("Connection", "close")
        handler.end_headers()
        for k in range(0, len(sent), 1024):
            handler.wfile.write(sent[k:k + 1024])
            handler.wfile.flush()
        handler.close_connection = True

    origin.routes["/unsized"] = unsized
    proxy = limits_proxy(proxy_factory, limit_rule(download_quota="4K"))
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=BOUND) as sock:
        sock.sendall(get_request(origin.url("/unsized")))
        data = read_until(sock, b"", lambda data: False)  # the proxy closes the connection
    head, _, body = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 "), head
    if b"chunked" in head.lower():
        body = dechunk(body)
    # What arrived is the start of the body as sent, and no more than the
    # allowance. The read that reaches the allowance is not relayed, so when
    # the origin's writes arrive as one read nothing of the body may pass.
    assert len(body) <= 4 * KIB, len(body)
    assert body == sent[:len(body)]
    assert wait_for(lambda: "transfer prematurely terminated due to transfer limit restrictions"
                    in proxy.read_log(), BOUND)
    proxy.assert_sane()


def dechunk(data):
    """The payload of as many whole chunks as data holds."""
    payload = b""
    while b"\r\n" in data:
        size_line, _, rest = data.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        if size == 0 or len(rest) < size:
            break
        payload += rest[:size]
        data = rest[size + 2:]
    return payload


def test_a_rate_slows_the_download_to_it(proxy_factory, origin):
    payload = os.urandom(1024 * KIB)
    origin.routes["/rated"] = (200, {"Content-Type": "application/octet-stream"}, payload)
    proxy = limits_proxy(proxy_factory, limit_rule(transfer_rate="100K"))
    began = time.monotonic()
    status, _, body = fetch(proxy, origin.url("/rated"), timeout=60)
    took = time.monotonic() - began
    assert status.startswith("HTTP/1.1 200 ") and body == payload, (status, len(body))
    # 1 MiB at 100 KiB/s is about ten seconds; the bounds allow a busy machine.
    assert 8.0 <= took <= 40.0, took
    proxy.assert_sane()


def test_rate_of_one_request_does_not_stay_on_the_connection(proxy_factory, origin):
    payload = b"k" * (64 * KIB)
    origin.routes["/slow"] = (200, {"Content-Type": "application/octet-stream"}, payload)
    origin.routes["/fast"] = (200, {"Content-Type": "application/octet-stream"}, payload)
    # Only requests whose profiles hold "slow" are rated; the profile comes
    # from the path, so two requests of one connection differ.
    profiles = profiles_section(profile_rule(path="^/slow", add_profiles="slow"))
    config = minimal_config(general_rule() + profiles +
                            limits_section(limit_rule(profiles="slow", transfer_rate="32K")))
    proxy = proxy_factory(config).start().wait_listening()
    with Client(proxy.port, timeout=60) as client:
        began = time.monotonic()
        client.send(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/slow")).encode())
        _, _, body = client.answer()
        slow = time.monotonic() - began
        assert body == payload and slow >= 1.5, slow
        began = time.monotonic()
        client.send(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/fast")).encode())
        _, _, body = client.answer()
        fast = time.monotonic() - began
        assert body == payload and fast < 1.0, fast
    proxy.assert_sane()


def test_an_ended_window_lets_requests_through_again(proxy_factory, origin, clock_shift):
    clock_shift(10, 30)
    proxy = limits_proxy(proxy_factory, limit_rule(max_requests=1, hour="10,10"), env=clock_shift.env)
    url = origin.url("/windowed")
    assert fetch(proxy, url)[2] == b"hello from origin"
    assert fetch(proxy, url)[1]["x-template"] == "maxrequests"
    # Past the window's end the once-a-second reset clears the counters ...
    clock_shift(11, 0)
    assert wait_for(lambda: "limit rule 1: window over, counters reset" in proxy.read_log(), BOUND), \
        proxy.read_log()
    # ... so that the next day's window starts from nothing.
    clock_shift(10, 30)
    assert fetch(proxy, url)[2] == b"hello from origin"
    assert fetch(proxy, url)[1]["x-template"] == "maxrequests"
    proxy.assert_sane()


def test_the_limits_page_shows_the_allowances(proxy_factory, origin):
    proxy = limits_proxy(proxy_factory, limit_rule(download_quota="10M", upload_quota="2K", profiles="none"),
                         limit_rule(download_quota="1M", comment="everyone"))
    status, headers, body = fetch(proxy, "http://xx--limits.127.0.0.1:%d/path" % origin.port)
    assert status.startswith("HTTP/1.1 200 "), status
    assert headers["content-type"] == "text/html"
    text = body.decode()
    assert "Transfer limits for 127.0.0.1/path" in text, text
    assert "<td>Download limit</td><td>1.0 MB</td>" in text, text
    assert "<td>Upload limit</td><td>4.0 GB</td>" in text, text  # unlimited
    assert origin.requests == []
    proxy.assert_sane()


def test_an_upload_over_the_quota_gets_the_upload_limit_page(proxy_factory, origin):
    proxy = limits_proxy(proxy_factory, limit_rule(upload_quota="1K"))
    url = origin.url("/upload")
    for size, template in ((2000, "uploadlimit"), (500, None)):
        with Client(proxy.port) as client:
            client.send(("POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                         % (url, size)).encode() + b"u" * size)
            status, headers, _ = client.answer()
        assert headers.get("x-template") == template, (size, status, headers)
    assert [len(body) for _, _, _, body in origin.requests] == [500]
    proxy.assert_sane()
