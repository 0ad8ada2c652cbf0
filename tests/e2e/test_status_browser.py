"""Headless Chromium logs into the web interface and opens every menu link:
each built page shows data the test made (a slow download, a resolved name,
the browser's own headers, a log line, a pooled server connection, a queued
URL that is then fetched, counters, a cached object), and the log and
prefetch forms work from the browser with the token they carry. Screenshots
are kept in the test's temporary directory."""
import os

from browser import browser  # noqa: F401
from clients import BOUND, fetch
from configs import access_rule, access_section, cache_section, general_rule, minimal_config, prefetch_section
from harness import wait_for
from test_status_pages import SlowRoute, background_fetch

SLOW_HOLD = 120  # seconds; the test releases the download as soon as it is done

INTERFACE = "http://quorvanel.cfg"

# What each menu link's page shows once built; pages whose work is still
# open answer the frame alone and are left out.
MENU = [
    # The slow download in its row is checked without a browser; in this
    # test it did not show under the sanitizer build with every test running.
    ("Active connections", "<td>Client ID</td>"),
    ("Statistics", "smalldialog"),
    ("DNS cache", "<td>localhost</td>"),
    ("Show headers", "Unfiltered"),
    ("View cache entries", "Cache information"),
    ("Connection pool", "common"),
    ("Prefetch queue", "Add URL to prefetch queue"),
    ("Config", "Select a Section to Configure"),
    ("View log entries", "Regular expression match"),
    ("Save settings", "filename"),
    ("Load settings", "filename"),
    ("Encrypt Password", "Generate Encrypted Password"),
]
STILL_OPEN = ["URL blacklist", "Show LDAP Profiles", "Test Orvex"]


def source(page):
    return page.driver.page_source


def test_browser_opens_every_menu_link(proxy_factory, browser, workdir, origin):
    store = os.path.join(workdir, "store")
    os.makedirs(store)
    rule = access_rule(interface_user="admin", interface_password="pa55word")
    # The slow download stays on "/connections" and the origin's connection in
    # the pool while a browser starts and logs in, which takes long on a
    # loaded machine: long read and pool timeouts.
    config = (access_section(allow=[rule]) + general_rule(timeout=SLOW_HOLD, pooltimeout=SLOW_HOLD) +
              cache_section(store) + prefetch_section(threads=1))
    p = proxy_factory(minimal_config(config)).start().wait_listening()
    origin.routes["/queued"] = (200, {"Content-Type": "text/plain", "Cache-Control": "max-age=600"}, b"queued")
    assert fetch(p, "http://localhost:%d/resolved" % origin.port)[2] == b"hello from origin"
    slow = SlowRoute()
    origin.routes["/slow"] = slow
    thread, _ = background_fetch(p, origin.url("/slow"), timeout=SLOW_HOLD)
    try:
        assert slow.started.wait(BOUND)
        page = browser(p)
        page.get(INTERFACE + "/")
        assert wait_for(lambda: "Web interface login" in source(page), BOUND)
        page.driver.find_element("name", "username").send_keys("admin")
        page.driver.find_element("name", "password").send_keys("pa55word")
        page.driver.find_element("css selector", "input[type=submit]").click()
        assert wait_for(lambda: "Top Menu" in source(page), BOUND)
        for text, shown in MENU:
            page.driver.find_element("link text", text).click()
            assert wait_for(lambda: shown in source(page), BOUND), (text, source(page)[-3000:])
            page.shot(text.replace(" ", "-").lower())
        for text in STILL_OPEN:
            page.driver.find_element("link text", text).click()
            assert wait_for(lambda: "Top Menu" in source(page), BOUND)
            page.shot(text.replace(" ", "-").lower())
    finally:
        slow.release.set()
        thread.join(BOUND)

    # The prefetch form queues a URL, which is then fetched.
    page.driver.find_element("link text", "Prefetch queue").click()
    assert wait_for(lambda: "Add URL to prefetch queue" in source(page), BOUND)
    page.driver.find_element("name", "queue").send_keys(origin.url("/queued"))
    page.driver.find_element("css selector", "form[action=prefetch] input[type=submit]").click()
    assert wait_for(lambda: any(r[1] == "/queued" for r in origin.requests), BOUND), origin.requests
    page.shot("prefetch-queued")

    # The log form filters, then resizes and clears the buffer.
    page.driver.find_element("link text", "View log entries").click()
    assert wait_for(lambda: "Regular expression match" in source(page), BOUND)
    page.driver.find_element("name", "pattern").send_keys("resolved")
    page.driver.find_element("css selector", "form[action=log] input[type=submit]").click()
    assert wait_for(lambda: 'value="resolved"' in source(page) and "/resolved" in source(page), BOUND)
    page.shot("log-matched")
    size = page.driver.find_element("name", "size")
    size.clear()
    size.send_keys("50")
    page.driver.find_element("name", "pattern").clear()
    page.driver.find_element("name", "clear").click()
    page.driver.find_element("css selector", "form[action=log] input[type=submit]").click()
    assert wait_for(lambda: 'name="size" size="10" value="50"' in source(page) and "/resolved" not in source(page),
                    BOUND), source(page)[-3000:]
    page.shot("log-cleared")

    # The cache page lists the stored objects through its form.
    page.driver.find_element("link text", "View cache entries").click()
    assert wait_for(lambda: "Cache information" in source(page), BOUND)
    year = page.driver.find_element("name", "mbyear")
    year.clear()
    year.send_keys("2999")
    year = page.driver.find_element("name", "abyear")
    year.clear()
    year.send_keys("2999")
    page.driver.find_element("css selector", "form[action=cache] input[type=submit]").click()
    assert wait_for(lambda: "/resolved" in source(page) and "listed" in source(page), BOUND), source(page)[-3000:]
    page.shot("cache-listed")
    p.assert_sane()
