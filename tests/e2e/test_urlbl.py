"""The URL blacklist in the running daemon, over a database the tests write
(two categories, domains and URL prefixes): the load and its log lines,
host-suffix and path-prefix matching, both policies with allow exceptions,
categories taken in name order, the template choice and the record, a
database directory that does not open, the cases that never consult the
list, and the "/urlbl" search page in headless Chromium. Hosts resolve
through the tests' own DNS server, which answers 127.0.0.1 for every name,
so a request the list lets through reaches the origin."""
import os

import pytest

from browser import browser  # noqa: F401
from clients import BOUND, fetch
from configs import access_rule, access_section, elements, general_rule, minimal_config
from dns_server import dns_server, named_proxy  # noqa: F401
from harness import wait_for
from test_request_road import records

# A line long enough to be read in pieces; its tail "com" must list nothing.
LONG_LINE = "a" * 3000 + ".com"

DATABASE = {
    "ads": {
        # An address is listed as itself; "0.0.1" is no suffix of 127.0.0.1.
        "domains": "b.c\r\nshared.test\n%s\n127.0.0.2\n0.0.1\n" % LONG_LINE,
        "urls": "e.f/banner\ne.f/Second\nshared.test/only-this\n",
    },
    "gambling": {
        "domains": "casino.test\nshared.test\n<i>odd</i>.test\n",
        "urls": "e.f/bet\n",
    },
}


def database(workdir, categories=None):
    """The database directory with the given categories (name -> file -> text)."""
    root = os.path.join(workdir, "blacklist")
    for name, files in (categories or DATABASE).items():
        os.makedirs(os.path.join(root, name))
        for file, text in files.items():
            with open(os.path.join(root, name, file), "w") as f:
                f.write(text)
    # Not a category: a plain file beside them.
    with open(os.path.join(root, "README"), "w") as f:
        f.write("b.c\n")
    return root


def blacklist_rule(categories, template="", profiles=""):
    return elements({"enabled": "true", "comment": "rule", "ldap_profiles": "", "profiles": profiles,
                     "categories": categories, "template": template})


def urlbl_section(directory, allow=(), deny=(), policy=0, template="", enabled="true"):
    return ("<urlblacklist>%s%s%s</urlblacklist>\n"
            % (elements({"enabled": enabled, "policy": policy, "database_directory": directory,
                         "template": template}),
               "".join("<allow>%s</allow>" % r for r in allow), "".join("<deny>%s</deny>" % r for r in deny)))


def page_templates(workdir, *names):
    """File templates of those names that show the variables the list sets."""
    entries = []
    for name in names:
        path = os.path.join(workdir, name + ".html")
        with open(path, "w") as f:
            f.write("page=%s filter=@FILTER@ category=@CATEGORY@ reason=@REASON@\n" % name)
        entries.append("<template>%s</template>" % elements({
            "enabled": "true", "comment": "", "ldapprofiles": "", "profiles": "", "name": name, "file": path,
            "mime": "text/html", "code": -1, "type": "file", "parse": "true"}))
    return "<templates><directory/>%s</templates>\n" % "".join(entries)


def start(named_proxy, sections, access=None):
    body = (access or "") + general_rule() + sections
    return named_proxy(minimal_config(body)).start().wait_listening()


def passes(proxy, origin, host, path="/"):
    status, headers, body = fetch(proxy, "http://%s:%d%s" % (host, origin.port, path))
    return status.split()[1] == "200" and "x-template" not in headers and body == b"hello from origin"


def refused_with(proxy, origin, host, path="/"):
    """The template a refusal answered with, or None when the request passed."""
    status, headers, body = fetch(proxy, "http://%s:%d%s" % (host, origin.port, path))
    if "x-template" not in headers:
        assert body == b"hello from origin", (host, path, status, headers, body)
        return None
    assert status.split()[1] == "200", (status, headers)
    return headers["x-template"]


def test_domains_list_every_host_ending_in_them(named_proxy, origin, workdir):
    proxy = start(named_proxy, urlbl_section(database(workdir), deny=[blacklist_rule("ads")]))
    assert wait_for(lambda: "URL blacklist: loaded 2 categories" in proxy.read_log(), BOUND)
    # The over-long line is left out whole, on a warnings line of its own.
    assert "skipped 1 over-long lines in %s" % os.path.join(workdir, "blacklist") in proxy.read_log()

    for host in ["b.c", "a.b.c", "x.a.b.c", "b.c.", "shared.test"]:
        assert refused_with(proxy, origin, host) == "blacklisted", host
    assert not origin.requests
    for host in ["xb.c", "b.c.d", "shop.com", "casino.test", "127.0.0.1"]:
        assert passes(proxy, origin, host), host
    # The listed address in another of its forms (the request never leaves).
    assert refused_with(proxy, origin, "2130706434") == "blacklisted"

    native, extended = records(proxy, "x.a.b.c")
    assert "TCP_DENIED/403" in native[0], native
    assert " 403 " in extended[0] and "urlbl" in extended[0] and "ads" in extended[0], extended
    log = proxy.read_log()
    assert "URL blacklist: [IP:127.0.0.1] match found in ads category" in log
    assert "URL blacklist: blocked x.a.b.c/" in log


def test_urls_list_path_prefixes_compared_without_case(named_proxy, origin, workdir):
    proxy = start(named_proxy, urlbl_section(database(workdir), deny=[blacklist_rule("ads")]))
    for path in ["/Banner/x.gif", "/banner", "/second/page", "/%62anner/x.gif", "/%53econd"]:
        assert refused_with(proxy, origin, "e.f", path) == "blacklisted", path
    for path in ["/img/banner", "/", "/banne"]:
        assert passes(proxy, origin, "e.f", path), path
    # Listed in "domains" as well as in "urls": the whole domain stays listed.
    assert refused_with(proxy, origin, "shared.test", "/elsewhere") == "blacklisted"


def test_policy_0_allow_rules_save_a_request_that_still_carries_its_category(named_proxy, origin, workdir):
    sections = page_templates(workdir, "urlbl-page") + urlbl_section(
        database(workdir), allow=[blacklist_rule("ads")], deny=[blacklist_rule("gambling", "urlbl-page")])
    proxy = start(named_proxy, sections)

    assert passes(proxy, origin, "www.shared.test")
    _, extended = records(proxy, "www.shared.test")
    assert "urlbl" in extended[0] and "ads" in extended[0] and " 200 " in extended[0], extended

    status, headers, body = fetch(proxy, "http://casino.test:%d/" % origin.port)
    assert headers.get("x-template") == "urlbl-page", (status, headers)
    assert body.strip() == b"page=urlbl-page filter=URL BlackList category=gambling reason=", body


def test_policy_1_refuses_what_no_allow_rule_lets_through(named_proxy, origin, workdir):
    sections = page_templates(workdir, "section-page", "deny-page") + urlbl_section(
        database(workdir), policy=1, template="section-page", allow=[blacklist_rule("ads")],
        deny=[blacklist_rule("gambling", "deny-page")])
    proxy = start(named_proxy, sections)

    assert passes(proxy, origin, "b.c")
    assert passes(proxy, origin, "e.f", "/banner")
    # Nothing lets these through: the section's own template, no category.
    for host, path in [("unlisted.test", "/"), ("e.f", "/bet")]:
        status, headers, body = fetch(proxy, "http://%s:%d%s" % (host, origin.port, path))
        assert headers.get("x-template") == "section-page", (host, status, headers)
        assert body.strip() == b"page=section-page filter= category= reason=", body
    # Allowed by one rule, refused by a deny rule naming another category.
    status, headers, body = fetch(proxy, "http://shared.test:%d/" % origin.port)
    assert headers.get("x-template") == "deny-page", (status, headers)
    assert b"category=gambling" in body, body
    _, extended = records(proxy, "shared.test")
    assert " 403 " in extended[0] and "urlbl" in extended[0] and "gambling" in extended[0], extended


def test_categories_are_taken_in_name_order_and_the_rule_template_first(named_proxy, origin, workdir):
    sections = page_templates(workdir, "rule-page", "section-page") + urlbl_section(
        database(workdir), template="section-page", deny=[blacklist_rule("gambling,ads", "rule-page")])
    proxy = start(named_proxy, sections)
    # Listed in both: the category first by name, whatever the rule's order.
    status, headers, body = fetch(proxy, "http://shared.test:%d/" % origin.port)
    assert headers.get("x-template") == "rule-page", (status, headers)
    assert b"category=ads" in body, body
    status, headers, body = fetch(proxy, "http://e.f:%d/bet/1" % origin.port)
    assert headers.get("x-template") == "rule-page" and b"category=gambling" in body, (headers, body)


@pytest.mark.parametrize("policy,refused", [(0, False), (1, True)], ids=["policy-0", "policy-1"])
def test_a_database_directory_that_does_not_open(named_proxy, origin, workdir, policy, refused):
    # A file, not a directory: unreadable whoever runs the test.
    path = os.path.join(workdir, "not-a-directory")
    with open(path, "w") as f:
        f.write("b.c\n")
    proxy = start(named_proxy, urlbl_section(path, policy=policy, allow=[blacklist_rule("ads")],
                                             deny=[blacklist_rule("ads")]))
    assert wait_for(lambda: "URL blacklist: failed to load URL blacklist from %s" % path in proxy.read_log(), BOUND)
    for host in ["b.c", "anything.test"]:
        if refused:
            assert refused_with(proxy, origin, host) == "blacklisted", host
        else:
            assert passes(proxy, origin, host), host
    # The web interface is never refused by the list.
    status, headers, _ = fetch(proxy, "http://quorvanel.cfg/template/logo")
    assert status.split()[1] == "200" and headers.get("content-type") == "image/gif", (status, headers)


def test_disabled_or_bypassed_the_list_decides_and_records_nothing(named_proxy, origin, workdir):
    root = database(workdir)
    # Disabled: loaded all the same, ready for an edit that enables it.
    off = start(named_proxy, urlbl_section(root, enabled="false", deny=[blacklist_rule("ads")]))
    assert wait_for(lambda: "URL blacklist: loaded 2 categories" in off.read_log(), BOUND)
    assert passes(off, origin, "b.c")
    _, extended = records(off, "b.c")
    assert "urlbl" not in extended[0], extended

    bypassing = access_section(allow=[access_rule(bypass=8192)])
    on = start(named_proxy, urlbl_section(root, policy=1, deny=[blacklist_rule("ads")]), access=bypassing)
    assert passes(on, origin, "b.c")
    assert passes(on, origin, "unlisted.test")
    _, extended = records(on, "b.c")
    assert "urlbl" not in extended[0], extended
    assert "match found" not in on.read_log()


def source(page):
    return page.driver.page_source


def test_urlbl_page_lists_and_searches_the_database(proxy_factory, browser, workdir):
    rule = access_rule(interface_user="admin", interface_password="pa55word")
    config = access_section(allow=[rule]) + general_rule() + urlbl_section(database(workdir), enabled="false")
    proxy = proxy_factory(minimal_config(config)).start().wait_listening()
    page = browser(proxy)
    page.get("http://quorvanel.cfg/")
    assert wait_for(lambda: "Web interface login" in source(page), BOUND)
    page.driver.find_element("name", "username").send_keys("admin")
    page.driver.find_element("name", "password").send_keys("pa55word")
    page.driver.find_element("css selector", "input[type=submit]").click()
    assert wait_for(lambda: "Top Menu" in source(page), BOUND)

    # First visit: every category ticked, no listing.
    page.driver.find_element("link text", "URL blacklist").click()
    assert wait_for(lambda: "Search URL blacklist" in source(page), BOUND)
    boxes = page.driver.find_elements("css selector", "table.checklist input[type=checkbox]")
    assert [b.get_attribute("name") for b in boxes] == ["ads", "gambling"]
    assert all(b.is_selected() for b in boxes)
    assert "<td>Category</td>" not in source(page)
    page.shot("urlbl-first-visit")

    def submit():
        page.driver.find_element("css selector", "form[action=urlbl] input[type=submit]").click()

    def listed():
        rows = page.driver.find_elements("css selector", "table.list tr.listeven, table.list tr.listodd")
        return [tuple(cell.text for cell in row.find_elements("tag name", "td")) for row in rows]

    # One category ticked, no pattern: all of it, whole domains with "/".
    page.driver.find_element("name", "gambling").click()
    submit()
    assert wait_for(lambda: "<td>Category</td>" in source(page), BOUND)
    assert listed() == [("ads", "0.0.1", "/"), ("ads", "127.0.0.2", "/"), ("ads", "b.c", "/"),
                        ("ads", "e.f", "/banner"), ("ads", "e.f", "/Second"), ("ads", "shared.test", "/")]
    assert not page.driver.find_element("name", "gambling").is_selected()
    page.shot("urlbl-one-category")

    # A domain pattern and a path pattern, both case-blind.
    page.driver.find_element("name", "gambling").click()
    page.driver.find_element("name", "domain").send_keys("^E\\.F$")
    page.driver.find_element("name", "file").send_keys("SECOND|bet")
    submit()
    assert wait_for(lambda: 'value="SECOND|bet"' in source(page), BOUND)
    assert listed() == [("ads", "e.f", "/Second"), ("gambling", "e.f", "/bet")]

    # A path pattern that "/" does not match leaves whole domains out; what
    # the files hold is shown as text.
    page.driver.find_element("name", "domain").clear()
    page.driver.find_element("name", "domain").send_keys("odd|casino")
    submit()
    assert wait_for(lambda: 'value="odd|casino"' in source(page), BOUND)
    assert listed() == []
    page.driver.find_element("name", "file").clear()
    submit()
    assert wait_for(lambda: "casino.test" in source(page), BOUND)
    assert listed() == [("gambling", "<i>odd</i>.test", "/"), ("gambling", "casino.test", "/")]
    assert "&lt;i&gt;odd" in source(page)
    page.shot("urlbl-searched")
    proxy.assert_sane()
