"""A scripted ICAP server (RFC 3507) for the end-to-end tests: it reads
OPTIONS, REQMOD and RESPMOD messages with their encapsulated headers and
chunked bodies (previews included), records every byte it received per
message and per connection, and answers as the test says."""
import socket
import threading
import time


def chunked(body):
    """The body as one chunk and the last chunk; an empty body is only the last."""
    if not body:
        return b"0\r\n\r\n"
    return b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)


def icap_reply(status, reason, lines=(), encapsulated=None, parts=b""):
    """An ICAP reply: status line, the given header lines, an Encapsulated
    line when given, and the encapsulated parts as they stand."""
    head = "ICAP/1.0 %d %s\r\n" % (status, reason)
    for line in lines:
        head += line + "\r\n"
    if encapsulated is not None:
        head += "Encapsulated: %s\r\n" % encapsulated
    return head.encode() + b"\r\n" + parts


def reply_204(lines=()):
    return icap_reply(204, "No Content", lines, "null-body=0")


def reply_response(http_head, body=None, lines=(), status=200):
    """A 200 replacing the response (or answering a request) with http_head
    and body (None: a null body)."""
    head = http_head.encode() if isinstance(http_head, str) else http_head
    if body is None:
        return icap_reply(status, "OK", lines, "res-hdr=0, null-body=%d" % len(head), head)
    return icap_reply(status, "OK", lines, "res-hdr=0, res-body=%d" % len(head), head + chunked(body))


def reply_request(http_head, body=None, lines=()):
    """A 200 replacing the request with http_head and body (None: a null body)."""
    head = http_head.encode() if isinstance(http_head, str) else http_head
    if body is None:
        return icap_reply(200, "OK", lines, "req-hdr=0, null-body=%d" % len(head), head)
    return icap_reply(200, "OK", lines, "req-hdr=0, req-body=%d" % len(head), head + chunked(body))


def options_reply(preview=4096, lines=()):
    extra = list(lines)
    if preview is not None:
        extra.append("Preview: %d" % preview)
    return icap_reply(200, "OK", ["Methods: RESPMOD, REQMOD", 'ISTag: "stub-1"'] + extra, "null-body=0")


class Message:
    """One message as the stub read it."""

    def __init__(self, connection):
        self.connection = connection  # index of the connection it came on
        self.raw = b""  # every byte of the message, preview, rest and all
        self.head = b""
        self.method = ""
        self.uri = ""
        self.headers = {}  # lower-case names
        self.header_lines = []  # (name, value) in order
        self.encapsulated = {}
        self.http_heads = b""  # the encapsulated headers as sent
        self.body = b""
        self.preview_ended_with_ieof = False
        self.continued = False


class IcapStub:
    """Answers with respond(message) -> bytes (default 204; or byte pieces,
    see _send) and OPTIONS with options(message) -> bytes. With keep_alive
    false the connection closes after each answer. continue_after_preview
    decides whether a preview not ending in ieof gets 100 Continue before
    the answer."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.messages = []
        self.connections = 0
        self.lock = threading.Lock()
        self.respond = lambda message: reply_204()
        self.options = lambda message: options_reply()
        # Called after an answer: True closes the connection.
        self.close_after = lambda message: False
        self.continue_after_preview = True
        # Seconds between the bytes of an answer to REQMOD or RESPMOD (0:
        # sent at once), and the connections whose dripped answer the proxy
        # cut by closing.
        self.drip = 0
        self.drip_cut = []
        # Seconds an answer to REQMOD or RESPMOD is held back before its
        # first byte, as a service busy scanning holds it.
        self.delay = 0
        self.running = True
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while self.running:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                index = self.connections
                self.connections += 1
            threading.Thread(target=self._serve, args=(conn, index), daemon=True).start()

    def _serve(self, conn, index):
        conn.settimeout(30)
        reader = _Reader(conn)
        try:
            while True:
                message = Message(index)
                if not self._read_message(reader, message, conn):
                    return
                with self.lock:
                    self.messages.append(message)
                answer = self.options(message) if message.method == "OPTIONS" else self.respond(message)
                if answer and not self._send(conn, index, answer, message.method != "OPTIONS"):
                    return
                if self.close_after(message):
                    return
        except (OSError, ValueError):
            return
        finally:
            conn.close()

    def _send(self, conn, index, answer, may_drip):
        """Sends an answer after the delay, a byte at a time when dripping
        (neither for the answer to OPTIONS); False when the proxy closed the
        connection meanwhile.
        An answer too large to build whole may come as an iterable of byte
        pieces, sent as they come."""
        if may_drip and self.delay:
            time.sleep(self.delay)  # the time a slow service takes to scan
        if not isinstance(answer, (bytes, bytearray)):
            for piece in answer:
                conn.sendall(piece)
            return True
        if not self.drip or not may_drip:
            conn.sendall(answer)
            return True
        for byte in answer:
            try:
                conn.sendall(bytes([byte]))
            except OSError:
                with self.lock:
                    self.drip_cut.append(index)
                return False
            if not self.running:
                return False
            time.sleep(self.drip)  # the pace of a server that drips its answer
        return True

    def _read_message(self, reader, message, conn):
        head = reader.until(b"\r\n\r\n")
        if head is None:
            return False
        message.raw += head
        message.head = head
        lines = head.decode("latin-1").split("\r\n")
        message.method, message.uri = lines[0].split(" ")[:2]
        for line in lines[1:]:
            if not line:
                continue
            name, _, value = line.partition(":")
            message.header_lines.append((name, value.strip()))
            message.headers[name.strip().lower()] = value.strip()
        for part in message.headers.get("encapsulated", "").split(","):
            name, _, offset = part.strip().partition("=")
            if name:
                message.encapsulated[name] = int(offset)
        body_key = next((k for k in ("req-body", "res-body", "null-body", "opt-body") if k in message.encapsulated),
                        None)
        if body_key is not None and message.encapsulated[body_key] > 0:
            message.http_heads = reader.exactly(message.encapsulated[body_key])
            message.raw += message.http_heads
        if body_key in ("req-body", "res-body"):
            ieof = self._read_chunks(reader, message)
            message.preview_ended_with_ieof = ieof
            if "preview" in message.headers and not ieof and self.continue_after_preview:
                conn.sendall(b"ICAP/1.0 100 Continue\r\n\r\n")
                message.continued = True
                self._read_chunks(reader, message)
        return True

    def _read_chunks(self, reader, message):
        """Reads chunks to the last one; True when it carried ieof."""
        while True:
            line = reader.until(b"\r\n")
            message.raw += line
            size = int(line.split(b";")[0].strip(), 16)
            if size == 0:
                end = reader.exactly(2)
                message.raw += end
                return b"ieof" in line
            data = reader.exactly(size + 2)
            message.raw += data
            message.body += data[:-2]

    def of_method(self, method):
        with self.lock:
            return [m for m in self.messages if m.method == method]

    def close(self):
        self.running = False
        self.listener.close()


class _Reader:
    def __init__(self, conn):
        self.conn = conn
        self.buffer = b""

    def _more(self):
        data = self.conn.recv(65536)
        if not data:
            raise ValueError("closed")
        self.buffer += data

    def until(self, marker):
        try:
            while marker not in self.buffer:
                self._more()
        except ValueError:
            if not self.buffer:
                return None
            raise
        at = self.buffer.index(marker) + len(marker)
        out, self.buffer = self.buffer[:at], self.buffer[at:]
        return out

    def exactly(self, n):
        while len(self.buffer) < n:
            self._more()
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out
