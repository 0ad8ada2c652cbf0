"""Small HTTP clients the end-to-end tests talk to the proxy with: one
request read to its end, a connection that reads answer after answer, and
the socket reads they are made of."""
import socket

from harness import read_text, wait_for

BOUND = 15.0


def get_request(url, extra=""):
    """A GET for url in proxy form that asks for the connection to close."""
    return ("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n%s\r\n" % (url, extra)).encode()


def connect_request(target, extra=""):
    """A CONNECT for target ("host:port")."""
    return ("CONNECT %s HTTP/1.1\r\nHost: %s\r\n%s\r\n" % (target, target, extra)).encode()


def has_head(data):
    return b"\r\n\r\n" in data


def body_of(data):
    return data.partition(b"\r\n\r\n")[2]


def parse_head(head):
    """The status line and the headers (names in lower case) of a header
    block without its empty line."""
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers


def answer_complete(data):
    """True once data holds a whole head and the body its Content-Length announces."""
    if b"\r\n\r\n" not in data:
        return False
    head, _, body = data.partition(b"\r\n\r\n")
    _, headers = parse_head(head)
    return "content-length" in headers and len(body) >= int(headers["content-length"])


def read_until(sock, data, predicate):
    """Reads from sock onto data until predicate(data) holds or the peer
    closes; the bytes read."""
    while not predicate(data):
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def read_exactly(sock, n):
    """n bytes, or fewer when the peer closes first."""
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def read_to_close(sock):
    """Everything the peer sends until it closes, gathered without copying
    what came before at every read, as large bodies are read this way."""
    data = bytearray()
    while True:
        chunk = sock.recv(1 << 20)
        if not chunk:
            return bytes(data)
        data += chunk


def chunked_body(body, piece=64 * 1024):
    """The body in chunked coding, pieces of `piece` bytes, and the last chunk."""
    return b"".join(b"%x\r\n%s\r\n" % (len(body[at:at + piece]), body[at:at + piece])
                    for at in range(0, len(body), piece)) + b"0\r\n\r\n"


def send_quietly(sock, data):
    """Sends what the proxy takes: it may answer and close before a large body is through."""
    try:
        sock.sendall(data)
    except OSError:
        pass


def fetch(proxy, url, extra="", timeout=BOUND):
    """One GET on its own connection, read until the proxy closes: the status
    line, the headers (names in lower case) and the body."""
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=timeout) as sock:
        sock.sendall(get_request(url, extra))
        data = read_to_close(sock)
    head, _, body = data.partition(b"\r\n\r\n")
    status, headers = parse_head(head)
    return status, headers, body


def fetch_streamed(proxy, url, extra="", timeout=BOUND):
    """One GET on its own connection, read until the proxy closes without
    keeping the body, for bodies too large to hold: yields the status line
    and the headers (names in lower case) first, then the body's pieces as
    they come."""
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=timeout) as sock:
        sock.sendall(get_request(url, extra))
        head, _, rest = read_until(sock, b"", has_head).partition(b"\r\n\r\n")
        yield parse_head(head)
        # The head may come alone: the body ends with the close, not with
        # the first read that brings none of it.
        while True:
            if rest:
                yield rest
            rest = sock.recv(1 << 20)
            if not rest:
                return


class Client:
    """One client connection that reads answers as they come: a header block,
    a body of its Content-Length, and keeps what follows for the next."""

    def __init__(self, port, timeout=BOUND, source=None):
        """source: the loopback address the client connects from (None: any)."""
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.pending = b""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        self.sock.sendall(data)

    def _more(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise AssertionError("connection closed by the proxy; got %r" % self.pending)
        self.pending += chunk

    def head(self):
        """The status line and headers of the next answer, leaving its body unread."""
        while not has_head(self.pending):
            self._more()
        head, self.pending = self.pending.split(b"\r\n\r\n", 1)
        return parse_head(head)

    def answer(self):
        """The status line, headers and body (of its Content-Length) of the next answer."""
        status, headers = self.head()
        length = int(headers.get("content-length", "0"))
        while len(self.pending) < length:
            self._more()
        body, self.pending = self.pending[:length], self.pending[length:]
        return status, headers, body

    def closed_by_proxy(self, bound=None):
        """True when the proxy closes the connection (within bound seconds
        when given, else within the connection's timeout)."""
        if bound is not None:
            self.sock.settimeout(bound)
        try:
            return self.sock.recv(1) == b""
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


def extended_line(proxy, url):
    """The proxy's extended access-log line of url, once it is written."""
    def line():
        return next((l for l in read_text(proxy.ext_log).splitlines() if " %s\"" % url in l), None)
    found = wait_for(line, BOUND)
    assert found, "no extended access-log line for %s" % url
    return found
