"""Category profiles in the running daemon, asking a category service the
tests control (MX records under a zone of the DNS fixture): a scored site
gets the profile a rule adds and a URL-filter rule on that profile blocks
it, the two passes around the profile rules, the ranges that hold the
scores of unknown sites, one query per site and per request, no query for
address literals, a service whose answers stall or break ending at the
lookup's deadline, the hint files and the host feed at start-up, the cache
file across restarts, and the "/orvex" page, read plainly and in a browser."""
import os
import signal
import time

import pytest

from browser import browser  # noqa: F401
from clients import BOUND, fetch
from configs import (elements, general_rule, minimal_config, profile_rule, profiles_section, urlfilter_rule,
                     urlfilter_section)
from dns_server import CLOSED, LOOKUP_BOUND, STALLED, DnsServer, NamedProxy, mx
from harness import wait_for

ZONE = "cat.test"
INTERFACE = "http://quorvanel.cfg"
ALL = ",".join(str(i) for i in range(32))


def orvex_rule(categories, score_range, add="", remove="", profiles="", log="false"):
    return "<rule>%s</rule>" % elements({
        "enabled": "true", "comment": "rule", "log": log, "ldap_profiles": "", "profiles": profiles,
        "categories": categories, "score_range": score_range, "add_profiles": add, "remove_profiles": remove})


def orvex_section(*rules, hints="", enabled="true"):
    return "<Orvex>%s%s</Orvex>\n" % (elements({"enabled": enabled, "hints_directory": hints}), "".join(rules))


def blocking(*profiles):
    """A URL filter that blocks requests holding any of the profiles."""
    return urlfilter_section(deny=[urlfilter_rule(profiles=p) for p in profiles])


def score_line(site, **scores):
    values = [0] * 32
    for keyword, value in scores.items():
        values[KEYWORDS.index(keyword)] = value
    return "%s\t%s" % (site, ",".join(str(v) for v in values))


KEYWORDS = ["ads", "adult", "adult_education", "arts", "chat", "drugs", "education", "fileshare", "finance",
            "gambling", "games", "government", "hacking", "hate", "highrisk", "housekeeping", "instantmessaging",
            "jobs", "leisure", "mail", "multimedia", "news", "porn", "proxy", "searchengines", "shopping",
            "social", "sports", "systemutils", "travel", "business"]


@pytest.fixture
def cat_dns():
    server = DnsServer(zone=ZONE)
    yield server
    server.close()


@pytest.fixture
def orvex_proxy(workdir, cat_dns):
    """Makes daemons that ask cat_dns, with the category zone, the host feed
    beside their own access log (-l after -a names it) and every log level."""
    made = []

    def make(body, dump_seconds=3600):
        proxy = NamedProxy(workdir, minimal_config(general_rule() + body), cat_dns,
                           env={"QUORVANEL_ORVEX_DUMP_SECONDS": str(dump_seconds)})
        # Every level, debug included: the score files and the feed log
        # their counts there.
        proxy.args += ["-Z", ZONE, "-a", proxy.access_log, "-l", proxy.log, "-d", str((1 << 28) - 1)]
        made.append(proxy)
        return proxy.start().wait_listening()

    yield make
    for p in made:
        p.stop()
        p.assert_sane()


def status_of(proxy, url):
    """"blocked" when the URL filter's page answered, "passed" when the
    origin did."""
    status, headers, body = fetch(proxy, url)
    if headers.get("x-template") == "blocked":
        return "blocked"
    assert status.split()[1] == "200" and body == b"hello from origin", (status, headers, body[:200])
    return "passed"


def asked(dns, site):
    return dns.mx_queries().count("%s.%s" % (site, ZONE))


def test_a_scored_site_gets_the_profile_and_is_asked_once(orvex_proxy, cat_dns, origin):
    cat_dns.answers["adult.test.cat.test"] = mx((80, "porn"), (5, "chat"))
    cat_dns.answers["news.test.cat.test"] = mx((90, "news"), (70, "porn.x"))
    proxy = orvex_proxy(orvex_section(orvex_rule("porn", "50-100", add="adult_block")) + blocking("adult_block"))

    assert status_of(proxy, "http://adult.test:%d/" % origin.port) == "blocked"
    assert not origin.requests
    # An exchange with further labels is no keyword.
    assert status_of(proxy, "http://news.test:%d/" % origin.port) == "passed"
    # Cached: the second request asks nothing, a trailing dot is the same site.
    assert status_of(proxy, "http://adult.test:%d/again" % origin.port) == "blocked"
    assert status_of(proxy, "http://adult.test.:%d/dotted" % origin.port) == "blocked"
    assert asked(cat_dns, "adult.test") == 1
    assert wait_for(lambda: "orvex: cache[1]: Added :adult.test" in proxy.read_log(), BOUND)

    # A site the service does not know is asked once per request, not at
    # every profile pass, and is not kept.
    for n in range(2):
        assert status_of(proxy, "http://unknown.test:%d/%d" % (origin.port, n)) == "passed"
        assert asked(cat_dns, "unknown.test") == n + 1
    assert "Orvex: failed to lookup site: unknown.test" in proxy.read_log()

    # Address literals and the web interface ask nothing.
    before = len(cat_dns.mx_queries())
    assert status_of(proxy, "http://127.0.0.1:%d/literal" % origin.port) == "passed"
    status, _, _ = fetch(proxy, INTERFACE + "/template/logo")
    assert status.split()[1] == "200"
    assert len(cat_dns.mx_queries()) == before


def test_no_lookup_while_the_section_is_disabled(orvex_proxy, cat_dns, origin):
    cat_dns.answers["adult.test.cat.test"] = mx((80, "porn"))
    proxy = orvex_proxy(orvex_section(orvex_rule("porn", "50-100", add="adult_block"), enabled="false") +
                        blocking("adult_block"))
    assert status_of(proxy, "http://adult.test:%d/" % origin.port) == "passed"
    assert cat_dns.mx_queries() == []


def test_pass_zero_runs_before_the_profile_rules_and_pass_one_after(orvex_proxy, cat_dns, origin):
    cat_dns.answers["adult.test.cat.test"] = mx((80, "porn"))
    rules = orvex_section(
        orvex_rule("porn", "50-100", add="adult_block", log="true"),
        # With a profile list: never in pass 0, so never before the profile rule.
        orvex_rule("porn", "50-100", add="late", profiles="early", log="true"))
    # Holds only when pass 0 has run already; removes what it added.
    profile = profiles_section(profile_rule(profiles="adult_block", add_profiles="early",
                                            remove_profiles="adult_block", log="true"))
    proxy = orvex_proxy(rules + profile + blocking("adult_block"))

    # The profile rule's removal is undone by pass 1: the request stays blocked.
    assert status_of(proxy, "http://adult.test:%d/" % origin.port) == "blocked"
    assert wait_for(lambda: "Orvex: host:adult.test Added:  Profile: late" in proxy.read_log(), BOUND)
    lines = proxy.read_log().splitlines()

    def first(text):
        return next(i for i, line in enumerate(lines) if text in line)

    added = first("Orvex: host:adult.test Added:  Profile: adult_block")
    removed = first("Removed Profile: adult_block")
    late = first("Orvex: host:adult.test Added:  Profile: late")
    assert added < removed < late, lines[added:late + 1]
    again = [i for i, line in enumerate(lines) if "Added:  Profile: adult_block" in line]
    assert len(again) >= 2 and again[1] > removed, lines


@pytest.mark.parametrize("score_range,unknown,scored_0,scored_1,scored_2", [
    ("-1", "passed", "blocked", "blocked", "passed"),
    ("-1-0", "blocked", "blocked", "passed", "passed"),
], ids=["minus-1-is-0-to-1", "minus-1-to-0"])
def test_ranges_and_unknown_sites(orvex_proxy, cat_dns, origin, score_range, unknown, scored_0, scored_1, scored_2):
    for score in (0, 1, 2):
        cat_dns.answers["s%d.test.cat.test" % score] = mx((score, "chat"), (9, "news"))
    proxy = orvex_proxy(orvex_section(orvex_rule("chat", score_range, add="hit")) + blocking("hit"))
    assert status_of(proxy, "http://unknown.test:%d/" % origin.port) == unknown
    assert status_of(proxy, "http://s0.test:%d/" % origin.port) == scored_0
    assert status_of(proxy, "http://s1.test:%d/" % origin.port) == scored_1
    assert status_of(proxy, "http://s2.test:%d/" % origin.port) == scored_2


@pytest.mark.parametrize("answer", [STALLED, CLOSED], ids=["tcp-stalls-after-truncation", "tcp-closed"])
def test_a_category_lookup_that_stalls_or_breaks_ends_at_its_deadline(orvex_proxy, cat_dns, origin, answer):
    cat_dns.answers["stuck.test.cat.test"] = answer
    proxy = orvex_proxy(orvex_section(orvex_rule("porn", "50-100", add="adult_block")) + blocking("adult_block"))
    began = time.monotonic()
    assert status_of(proxy, "http://stuck.test:%d/" % origin.port) == "passed"
    assert time.monotonic() - began < LOOKUP_BOUND
    assert [t for name, _, t in cat_dns.queries if name == "stuck.test.cat.test"] == ["udp", "tcp"]
    assert wait_for(lambda: "Orvex: failed to lookup site: stuck.test" in proxy.read_log(), BOUND)


def hints_write(directory, files):
    os.makedirs(directory, exist_ok=True)
    for name, lines in files.items():
        with open(os.path.join(directory, name), "w") as f:
            f.write("\n".join(lines) + "\n")


def test_hint_files_and_the_host_feed_fill_the_cache_at_start(orvex_proxy, cat_dns, origin, workdir):
    hints = os.path.join(workdir, "hints")
    hints_write(hints, {
        "a.orvex": [score_line("hinted.test", porn=90)],
        "b.orvex": [score_line("hinted.test", porn=10), score_line("second.test", porn=70),
                    # An over-long line whose tail, read as a line of its own,
                    # would be a site.
                    "short.test\t1,2,3", "x" * 2047 + score_line("tail.test", porn=90)],
        "a.orvex.old": [score_line("old.test", porn=90)],
    })
    first_listed = next(name for name in os.listdir(hints) if name in ("a.orvex", "b.orvex"))
    cat_dns.answers["feed-one.test.cat.test"] = mx((70, "porn"))
    with open(os.path.join(workdir, "access.log"), "w") as f:
        for host in ("feed-one.test", "feed-two.test", "127.0.0.9"):
            f.write("1700000000.000 5 127.0.0.1 TCP_MISS/200 100 GET http://%s/ - DIRECT/x text/html\n" % host)

    proxy = orvex_proxy(orvex_section(orvex_rule("porn", "50-100", add="adult_block"), hints=hints) +
                        blocking("adult_block"))
    feed = proxy.access_log + ".orvfeed"
    assert wait_for(lambda: "Orvex: read from orvfeed:%s, records: 3" % feed in proxy.read_log(), BOUND), \
        proxy.read_log()[-3000:]
    assert not os.path.exists(feed)
    assert asked(cat_dns, "feed-one.test") == 1 and asked(cat_dns, "feed-two.test") == 1
    log = proxy.read_log()
    assert "Orvex: read from %s/b.orvex, records: 2" % hints in log, log
    assert "Orvex: score file %s/b.orvex: 1 lines too long, skipped" % hints in log, log
    assert "a.orvex.old" not in log

    before = len(cat_dns.mx_queries())
    # The first hint file the directory lists wins.
    expected = "blocked" if first_listed == "a.orvex" else "passed"
    assert status_of(proxy, "http://hinted.test:%d/" % origin.port) == expected
    assert status_of(proxy, "http://second.test:%d/" % origin.port) == "blocked"
    assert status_of(proxy, "http://feed-one.test:%d/" % origin.port) == "blocked"
    assert len(cat_dns.mx_queries()) == before
    for site in ("old.test", "tail.test"):
        assert status_of(proxy, "http://%s:%d/" % (site, origin.port)) == "passed"
        assert asked(cat_dns, site) == 1


def cache_file_sites(path):
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        text = f.read()
    sites = {}
    for line in text.split("\n")[1:]:
        site, _, scores = line.partition("\t")
        sites[site] = scores
    return sites


def test_the_cache_file_survives_sigterm_and_restarts(orvex_proxy, cat_dns, origin, workdir):
    hints = os.path.join(workdir, "hints", "made", "by", "the", "daemon")
    cache = os.path.join(hints, "orvex.cache")
    section = orvex_section(orvex_rule("porn", "50-100", add="adult_block"), hints=hints) + blocking("adult_block")
    cat_dns.answers["first.test.cat.test"] = mx((80, "porn"))
    cat_dns.answers["second.test.cat.test"] = mx((60, "porn"), (3, "ads"))

    # No periodic dump within the test: the exit writes the file.
    proxy = orvex_proxy(section, dump_seconds=3600)
    assert status_of(proxy, "http://first.test:%d/" % origin.port) == "blocked"
    proxy.stop()
    sites = cache_file_sites(cache)
    assert list(sites) == ["first.test"], sites
    with open(cache) as f:
        text = f.read()
    assert text.startswith("\nfirst.test\t") and not text.endswith("\n"), repr(text)
    assert not os.path.exists(cache + ".new")

    # The periodic dump writes a new site, renamed over the old file; a
    # kill leaves it whole.
    proxy = orvex_proxy(section, dump_seconds=1)
    assert status_of(proxy, "http://first.test:%d/" % origin.port) == "blocked"
    assert asked(cat_dns, "first.test") == 1
    assert status_of(proxy, "http://second.test:%d/" % origin.port) == "blocked"
    assert wait_for(lambda: "second.test" in cache_file_sites(cache), BOUND)
    assert set(cache_file_sites(cache)) == {"first.test", "second.test"}
    proxy.proc.send_signal(signal.SIGKILL)
    proxy.proc.wait(BOUND)

    proxy = orvex_proxy(section, dump_seconds=1)
    assert wait_for(lambda: "Orvex: read from %s, records: 2" % cache in proxy.read_log(), BOUND)
    assert status_of(proxy, "http://second.test:%d/" % origin.port) == "blocked"
    assert asked(cat_dns, "first.test") == 1 and asked(cat_dns, "second.test") == 1


def orvex_page(proxy, query):
    status, _, body = fetch(proxy, INTERFACE + "/orvex" + query, "Referer: %s/orvex\r\n" % INTERFACE)
    assert status.split()[1] == "200", status
    return body.decode("utf-8", "replace")


def test_the_orvex_page_with_and_without_refresh(orvex_proxy, cat_dns):
    cat_dns.answers["one.test.cat.test"] = mx((80, "porn"), (7, "business"))
    cat_dns.answers["two.test.cat.test"] = mx((12, "ads"))
    # The page works while the section is disabled.
    proxy = orvex_proxy(orvex_section(enabled="false"))

    page = orvex_page(proxy, "")
    assert "Enter the comma separated list of domains to identify Orvex" in page
    assert 'name="refresh" value="yes" checked' in page

    page = orvex_page(proxy, "?domain=one.test,,two.test&refresh=no")
    assert page.count('<tr class="listhead"><td align="center">') == 2, page
    assert "<td>Porn</td>" in page and "<td>Business</td>" in page and "<td>80</td>" in page
    assert page.index("one.test") < page.index("two.test")
    assert '<tr class="listodd">' in page and '<tr class="listeven">' in page
    assert asked(cat_dns, "one.test") == 1 and asked(cat_dns, "two.test") == 1

    # Without refresh a cached site is shown from the cache; with it (the
    # default) the service is asked again.
    orvex_page(proxy, "?domain=one.test&refresh=no")
    assert asked(cat_dns, "one.test") == 1
    cat_dns.answers["one.test.cat.test"] = mx((33, "porn"))
    page = orvex_page(proxy, "?domain=one.test")
    assert asked(cat_dns, "one.test") == 2 and "<td>33</td>" in page
    page = orvex_page(proxy, "?domain=one.test&refresh=yes")
    assert asked(cat_dns, "one.test") == 3

    # Names are escaped; an unknown site shows zeros.
    page = orvex_page(proxy, "?domain=bad%3Cb%3E.test&refresh=no")
    assert "bad&lt;b&gt;.test" in page and "bad<b>" not in page


def test_the_orvex_page_in_a_browser(orvex_proxy, cat_dns, browser):  # noqa: F811
    cat_dns.answers["shown.test.cat.test"] = mx((42, "travel"), (17, "porn"))
    proxy = orvex_proxy(orvex_section())
    page = browser(proxy)
    page.get(INTERFACE + "/orvex")
    assert wait_for(lambda: "identify Orvex" in page.driver.page_source, BOUND)
    page.driver.find_element("name", "domain").send_keys("shown.test")
    # The form sits between table rows, so the parser leaves the inputs
    # outside it; they still belong to it.
    page.driver.find_element("css selector", "input[type=submit][value=Submit]").click()
    assert wait_for(lambda: "<td>42</td>" in page.driver.page_source, BOUND), page.driver.page_source[-3000:]
    cells = [c.text for c in page.driver.find_elements("css selector", "table.list td")]
    assert "Travel" in cells and "Porn" in cells and "17" in cells, cells
    page.shot("orvex-scores")
    assert asked(cat_dns, "shown.test") == 1


def test_a_crash_saves_the_cache_file(orvex_proxy, cat_dns, origin, workdir):
    hints = os.path.join(workdir, "hints")
    cat_dns.answers["crash.test.cat.test"] = mx((80, "porn"))
    proxy = orvex_proxy(orvex_section(orvex_rule("porn", "50-100", add="adult_block"), hints=hints) +
                        blocking("adult_block"))
    assert status_of(proxy, "http://crash.test:%d/" % origin.port) == "blocked"
    proxy.proc.send_signal(signal.SIGSEGV)
    assert proxy.proc.wait(BOUND) == 1
    assert "Received Signal for Segmentation violation" in proxy.read_log()
    assert list(cache_file_sites(os.path.join(hints, "orvex.cache"))) == ["crash.test"]
