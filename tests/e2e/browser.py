"""A real browser for end-to-end tests: headless Chromium driven through
selenium and chromium-driver, sending everything (loopback included) through
the proxy under test, with screenshots kept in the test's own temporary
directory. Import the fixture a test needs:

    from browser import browser  # noqa: F401

and start one per proxy: `page = browser(proxy)`; then `page.get(url)`,
`page.driver` (a selenium WebDriver) and `page.shot("name")`.
"""
import os
import shutil
import tempfile

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service

from peers import chromium_path

CHROMEDRIVER = "/usr/bin/chromedriver"
PAGE_LOAD_BOUND = 30


class Browser:
    """One headless Chromium with a fresh profile, through one proxy."""

    def __init__(self, proxy, shots_dir):
        self.shots_dir = shots_dir
        self.profile = tempfile.mkdtemp(prefix="qv-selenium-")
        options = webdriver.ChromeOptions()
        options.binary_location = chromium_path()
        for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-dev-shm-usage", "--window-size=1280,1024",
                     "--user-data-dir=%s" % self.profile,
                     "--proxy-server=http://127.0.0.1:%d" % proxy.port,
                     "--proxy-bypass-list=<-loopback>"):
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
            shutil.rmtree(self.profile, ignore_errors=True)


@pytest.fixture
def browser(tmp_path):
    """Starts a Browser through a proxy: browser(proxy). Screenshots go to
    the test's temporary directory (tmp_path/screenshots)."""
    if chromium_path() is None or not os.access(CHROMEDRIVER, os.X_OK):
        pytest.fail("chromium and chromium-driver are needed (scripts/install-deps.sh installs them)")
    shots_dir = tmp_path / "screenshots"
    shots_dir.mkdir()
    made = []

    def start(proxy):
        b = Browser(proxy, str(shots_dir))
        made.append(b)
        return b

    yield start
    for b in made:
        b.close()
