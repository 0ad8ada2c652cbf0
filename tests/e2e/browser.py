"""A real browser for end-to-end tests: headless Chromium driven through
selenium and chromium-driver, sending the tests' own names and the web
interface through the proxy under test and none of its own traffic, with
screenshots kept in the test's own temporary directory. Import the fixture a
test needs:

    from browser import browser  # noqa: F401

and start one per proxy: `page = browser(proxy)`; then `page.get(url)`,
`page.driver` (a selenium WebDriver) and `page.shot("name")`. The proxy must
resolve through a DNS server of the tests (every daemon the tests start
does): the test fails when a daemon it browsed through looked up a name
outside the tests' own.
"""
import os

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service

from dns_server import names_resolver_required
from peers import Chromium, chromium_path

CHROMEDRIVER = "/usr/bin/chromedriver"
PAGE_LOAD_BOUND = 30


class Browser:
    """One headless Chromium with a fresh profile, through one proxy."""

    def __init__(self, proxy, shots_dir):
        self.shots_dir = shots_dir
        # The tests' Chromium, its command run by chromium-driver instead.
        self.chromium = Chromium(chromium_path())
        binary, *flags = self.chromium.command("127.0.0.1:%d" % proxy.port,
                                               "--disable-dev-shm-usage", "--window-size=1280,1024")
        options = webdriver.ChromeOptions()
        options.binary_location = binary
        for flag in flags:
            options.add_argument(flag)
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        self.driver.set_page_load_timeout(PAGE_LOAD_BOUND)

    def get(self, url):
        self.driver.get(url)

    def shot(self, name):
        """Saves a screenshot of the current page as name.png; its path."""
        path = os.path.join(self.shots_dir, name + ".png")
        self.driver.save_screenshot(path)
        return path

    def close(self):
        try:
            self.driver.quit()
        finally:
            self.chromium.close()


@pytest.fixture
def browser(tmp_path, names_resolver):
    """Starts a Browser through a proxy: browser(proxy). Screenshots go to
    the test's temporary directory (tmp_path/screenshots). Afterwards the
    test fails when a daemon it browsed through, or any daemon resolving
    through names_resolver, asked for a name outside the tests' own."""
    names_resolver_required(names_resolver)
    if chromium_path() is None or not os.access(CHROMEDRIVER, os.X_OK):
        pytest.fail("chromium and chromium-driver are needed (scripts/install-deps.sh installs them)")
    shots_dir = tmp_path / "screenshots"
    shots_dir.mkdir()
    made = []
    # names_resolver checks itself, over this test's queries only.
    resolvers = []

    def start(proxy):
        assert proxy.resolver is not None, "a proxy under a browser must resolve through a DNS server of the tests"
        if proxy.resolver is not names_resolver and proxy.resolver not in resolvers:
            resolvers.append(proxy.resolver)
        b = Browser(proxy, str(shots_dir))
        made.append(b)
        return b

    yield start
    for b in made:
        b.close()
    for resolver in resolvers:
        resolver.assert_no_outside_names()
