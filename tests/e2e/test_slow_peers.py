"""Origins that send their framing a byte at a time: the wait for one line
is bounded as a whole, not afresh for every byte that trickles in."""
import threading

from clients import BOUND, fetch
from configs import general_rule, minimal_config


def dripping_chunk_route(ended, stop):
    """A chunked answer whose second chunk-size line never ends: hex digits
    follow one another, each well within any read timeout."""
    def route(handler, _body):
        handler.send_response(200)
        handler.send_header("Content-Type", "text/plain")
        handler.send_header("Transfer-Encoding", "chunked")
        handler.end_headers()
        handler.wfile.write(b"5\r\nfirst\r\n")
        handler.wfile.flush()
        try:
            for _ in range(2000):  # far longer than any bound of the test
                if stop.wait(0.1):
                    break
                handler.wfile.write(b"0")
                handler.wfile.flush()
        except OSError:
            ended.append("peer")
            return
        ended.append("done")
    return route


def test_dripping_chunk_size_line_is_bounded(proxy_factory, origin):
    """Each byte of the chunk-size line came within the read wait, which
    began again with it, so the line was waited for as long as the origin
    kept dripping: the line has the connection timeout as a whole, and the
    client gets what arrived before it and the end of the answer."""
    ended, stop = [], threading.Event()
    origin.routes["/drip"] = dripping_chunk_route(ended, stop)
    p = proxy_factory(minimal_config(general_rule(ctimeout=2, timeout=2))).start().wait_listening()
    try:
        status, _, body = fetch(p, origin.url("/drip"), timeout=BOUND)
        assert status.startswith("HTTP/1.1 200"), status
        assert b"first" in body, body
        assert "done" not in ended
        p.assert_sane()
    finally:
        stop.set()
