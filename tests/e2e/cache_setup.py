"""What the cache tests share: a configuration with one disk store, and a
single request read to its end."""
import socket

from harness import minimal_config

BOUND = 15.0


def config(store_dir, verify_md5=0):
    """A proxy with the cache on and one disk store in store_dir."""
    general = ("<general><hostname>proxy.test</hostname><tempdir>/tmp</tempdir><linelength>0</linelength>"
               "<poolsize>10</poolsize><pooltimeout>10</pooltimeout>"
               "<rule><enabled>1</enabled><comment>all</comment><ldapprofiles/><profiles/><ctimeout>10</ctimeout>"
               "<timeout>10</timeout><keeptimeout>10</keeptimeout><maxdbuffer>1M</maxdbuffer>"
               "<maxubuffer>64K</maxubuffer><bufferwait>0</bufferwait><cportrange>443</cportrange><encodemime/>"
               "<compressout>0</compressout><compressin>0</compressin><xforwardedfor>0</xforwardedfor><via>0</via>"
               "</rule></general>\n")
    cache = ("<cache><enabled>1</enabled><violations>0</violations><memorysize>16M</memorysize>"
             "<memoryextra>1M</memoryextra><minsize>0</minsize><maxsize>1M</maxsize>"
             "<prefetchwindow>0</prefetchwindow><icpport>0</icpport><icptimeout>2</icptimeout>"
             "<storeselection>0</storeselection><journallimit>0</journallimit><cleaninterval>0</cleaninterval>"
             "<store><enabled>1</enabled><comment>test store</comment><profiles/>"
             "<directory>%s</directory><size>64M</size><cleanamount>1M</cleanamount><md5>%d</md5></store>"
             "<refresh><enabled>1</enabled><comment>everyone</comment><profiles/><cache>1</cache>"
             "<minmod>0</minmod><maxage>86400</maxage><defaultage>3600</defaultage><lmfactor>10</lmfactor>"
             "</refresh></cache>\n" % (store_dir, verify_md5))
    return minimal_config(general + cache)


def fetch(proxy, url, extra=""):
    """One request on its own connection; the status line, headers (names in
    lower case) and body of the answer."""
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=BOUND) as sock:
        sock.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n%s\r\n" % (url, extra)).encode())
        data = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers, body
