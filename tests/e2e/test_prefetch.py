"""Prefetching: links of an HTML page that passes the proxy are fetched into
the cache before any client asks for them, for the client whose page named
them, so a later request is a hit; a link that client may not fetch, and a
link to the proxy itself, is never fetched."""
import os

import pytest

from clients import fetch
from configs import (access_rule, access_section, cache_section, general_rule, minimal_config, prefetch_rule,
                     prefetch_section, urlfilter_rule, urlfilter_section)
from harness import read_text as read, wait_for

PREFETCH_AGENT = "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)"
BOUND = 15.0

IMAGE = (200, {"Content-Type": "image/png", "Cache-Control": "max-age=3600"}, b"\x89PNG image bytes")
STYLE = (200, {"Content-Type": "text/css", "Cache-Control": "max-age=3600"}, b"body { color: black }")


def link_rules():
    return (prefetch_rule(comment="images", tag="img", attribute="src"),
            prefetch_rule(comment="style sheets", tag="link", attribute="href"))


def config(store, *sections, threads=2):
    # A prefetched object is kept unreplaced for a minute, longer than any test.
    cache = cache_section(store).replace("<prefetchwindow>0</prefetchwindow>", "<prefetchwindow>60</prefetchwindow>")
    return minimal_config(general_rule() + cache + prefetch_section(*link_rules(), threads=threads)
                          + "".join(sections))


def page(*links, cache_control="no-store"):
    return (200, {"Content-Type": "text/html", "Cache-Control": cache_control},
            ("<html><head>%s</head><body>page</body></html>" % "".join(links)).encode())


def requests_for(origin, path):
    return [r for r in origin.requests if r[1] == path]


@pytest.fixture
def store(workdir):
    path = os.path.join(workdir, "store")
    os.makedirs(path)
    return path


def test_linked_image_and_style_sheet_are_prefetched_and_then_hit(proxy_factory, store, origin):
    origin.routes["/dir/page.html"] = page('<link rel="stylesheet" href="style.css">', '<img src="/img/logo.png">',
                                           cache_control="max-age=3600")
    origin.routes["/img/logo.png"] = IMAGE
    origin.routes["/dir/style.css"] = STYLE
    p = proxy_factory(config(store)).start().wait_listening()

    status, _, body = fetch(p, origin.url("/dir/page.html"))
    assert " 200 " in status and b"page" in body
    assert wait_for(lambda: requests_for(origin, "/img/logo.png") and requests_for(origin, "/dir/style.css"),
                    BOUND), origin.requests
    for path in ("/img/logo.png", "/dir/style.css"):
        _, _, headers, _ = requests_for(origin, path)[0]
        assert headers.get("User-Agent") == PREFETCH_AGENT
        # A prefetch names its own URL as the page it came from.
        assert headers.get("Referer") == origin.url(path)
    # Logged once the answer's header is in, which can be after the origin
    # has seen the request.
    assert wait_for(lambda: "prefetch: GET %s" % origin.url("/img/logo.png") in read(p.log), BOUND), read(p.log)

    def image_hit():
        status, headers, body = fetch(p, origin.url("/img/logo.png"))
        return headers.get("x-cache", "").startswith("HIT") and (status, headers, body)
    status, headers, body = wait_for(image_hit, BOUND)
    assert " 200 " in status and body == IMAGE[2], headers
    assert len(requests_for(origin, "/img/logo.png")) == 1
    image_lines = [line for line in read(p.access_log).splitlines() if "/img/logo.png" in line]
    # The prefetch itself writes no access-log line; every request of the
    # client (a first one may have joined the prefetch still writing) is a hit.
    assert image_lines and all(" TCP_HIT/200 " in line for line in image_lines), image_lines
    # The page again, now from the cache: its links pass the link rules once
    # more (and are found cached) while the stored page streams out.
    status, headers, body = fetch(p, origin.url("/dir/page.html"))
    assert " 200 " in status and b"page" in body and headers.get("x-cache", "").startswith("HIT"), headers
    assert len(requests_for(origin, "/dir/page.html")) == 1
    p.assert_sane()


def test_prefetch_url_command_queues_the_request_and_answers_at_once(proxy_factory, store, origin):
    origin.routes["/queued.png"] = IMAGE
    p = proxy_factory(config(store)).start().wait_listening()
    command_url = "http://xx--prefetch.127.0.0.1:%d/queued.png" % origin.port
    status, _, _ = fetch(p, command_url, extra="User-Agent: browser/1.0\r\n")
    assert " 404 " in status
    assert wait_for(lambda: requests_for(origin, "/queued.png"), BOUND)
    _, _, headers, _ = requests_for(origin, "/queued.png")[0]
    # A queued request keeps its own header lines.
    assert headers.get("User-Agent") == "browser/1.0"
    # The object is in the cache only once the prefetch has the origin's
    # answer; a client asking before that goes to the origin itself. Asked
    # from the cache only ("offline"), the proxy never goes there.
    offline_url = "http://xx--offline.127.0.0.1:%d/queued.png" % origin.port
    assert wait_for(lambda: " 200 " in fetch(p, offline_url)[0], BOUND)
    status, headers, body = wait_for(lambda: (lambda r: r[1].get("x-cache", "").startswith("HIT") and r)(
        fetch(p, origin.url("/queued.png"))), BOUND)
    assert body == IMAGE[2] and len(requests_for(origin, "/queued.png")) == 1
    p.assert_sane()


def test_links_the_client_may_not_fetch_are_never_prefetched(proxy_factory, store, origin):
    # The client's access rule gives it the profile "pupils"; the URL filter
    # keeps pupils out of /intranet. The page names that, the web interface by
    # its reserved host and by the proxy's own address and port, then a
    # harmless image. One worker takes the links in page order, so once the
    # image has been fetched the others have been decided.
    filters = urlfilter_section(deny=[urlfilter_rule(comment="intranet", profiles="pupils", path="^/intranet")])
    access = access_section(allow=[access_rule(add_profiles="pupils")])
    p = proxy_factory(config(store, access, filters, threads=1))
    origin.routes["/page.html"] = page(
        '<img src="/intranet/secret.png">',
        '<img src="http://quorvanel.cfg/xml">',
        '<img src="http://127.0.0.1:%d/quorvanel.cfg/xml">' % p.port,
        '<img src="/public.png">')
    origin.routes["/intranet/secret.png"] = IMAGE
    origin.routes["/public.png"] = IMAGE
    p.start().wait_listening()

    status, _, _ = fetch(p, origin.url("/page.html"))
    assert " 200 " in status
    assert wait_for(lambda: requests_for(origin, "/public.png"), BOUND), origin.requests
    assert requests_for(origin, "/intranet/secret.png") == []
    log = read(p.log)
    assert "prefetch of %s refused: request checks" % origin.url("/intranet/secret.png") in log, log
    assert "prefetch of http://quorvanel.cfg:80/xml refused" in log or \
        "prefetch of http://quorvanel.cfg/xml refused" in log, log
    # Nothing reached the web interface (a fetch through the proxy's own
    # listener would have been answered with the configuration export): every
    # request the proxy answered itself is the listening probe's.
    answered_by_proxy = [line for line in read(p.access_log).splitlines()
                         if "DIRECT/quorvanel" in line and "TCP_DENIED/408" not in line]
    assert answered_by_proxy == []
    assert "prefetch of http://127.0.0.1:%d/quorvanel.cfg/xml refused: the proxy itself" % p.port in log, log
    # The client itself is refused the intranet as well.
    status, _, _ = fetch(p, origin.url("/intranet/secret.png"))
    assert " 200 " not in status or requests_for(origin, "/intranet/secret.png") == []
    p.assert_sane()
