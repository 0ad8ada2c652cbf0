#!/usr/bin/env python3
"""Fetches every object of an origin directory through a proxy and compares
each body by SHA-256 with the file: prints how many were compared, how many
differed, were cut short or failed, and how many came from the cache."""
import argparse
import hashlib
import os
import socket
import sys


def fetch(proxy, url, timeout):
    """(status line, headers, body) of one request on its own connection."""
    hostport = url.split("/")[2]
    with socket.create_connection(proxy, timeout=timeout) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (url, hostport)).encode())
        data = bytearray()
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers, body


def verdict(path, status, headers, body):
    """'same', 'cut' (shorter than the file, or than its Content-Length),
    'differs' or 'failed'."""
    if " 200 " not in status + " ":
        return "failed"
    with open(path, "rb") as f:
        want = f.read()
    length = headers.get("content-length")
    if len(body) < len(want) or (length is not None and int(length) != len(body)):
        return "cut"
    return "same" if hashlib.sha256(body).digest() == hashlib.sha256(want).digest() else "differs"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--proxy", required=True, help="host:port")
    ap.add_argument("--base", required=True, help="URL under which the origin serves the directory")
    ap.add_argument("--dir", required=True, help="the origin's directory of objects")
    ap.add_argument("--timeout", type=float, default=10.0)
    args = ap.parse_args()
    host, port = args.proxy.rsplit(":", 1)
    counts = {"same": 0, "cut": 0, "differs": 0, "failed": 0}
    hits = 0
    for name in sorted(os.listdir(args.dir)):
        try:
            status, headers, body = fetch((host, int(port)), args.base.rstrip("/") + "/" + name, args.timeout)
        except OSError:
            counts["failed"] += 1
            print("object %s: no answer" % name, file=sys.stderr)
            continue
        result = verdict(os.path.join(args.dir, name), status, headers, body)
        counts[result] += 1
        hits += headers.get("x-cache", "").startswith("HIT")
        if result != "same":
            print("object %s: %s (%s, %d bytes)" % (name, result, status, len(body)), file=sys.stderr)
    print("VERIFY compared=%d same=%d differs=%d cut=%d failed=%d hits=%d"
          % (sum(counts.values()), counts["same"], counts["differs"], counts["cut"], counts["failed"], hits))
    return 0


if __name__ == "__main__":
    sys.exit(main())
