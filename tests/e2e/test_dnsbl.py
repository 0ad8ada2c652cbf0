"""The DNS block list in the running daemon, resolving through a DNS server
the tests control: the name looked up for hosts of one, two and three
labels, the block page with its variables, record and log line, the answers
that let a request through, the cases that make no lookup at all, a
"not found" answer kept so that the next request asks nothing, and resolvers
that misbehave: a lookup ends at its deadline whatever the transport, holds
no lock a configuration change waits for, counts a broken exchange as a
failure, and ends when its client leaves, with nothing fetched for it."""
import os
import time

import pytest

from clients import BOUND, Client, fetch, get_request
from configs import access_rule, access_section, elements, general_rule, minimal_config
from dns_server import (CLOSED, LOOKUP_BOUND, NXDOMAIN, SERVFAIL, SILENT, STALLED, TRUNCATED,  # noqa: F401
                        dns_server, named_proxy, while_lookups_stall)
from forms import interface_token, load_own_configuration
from harness import wait_for
from test_request_road import records

ZONE = "bl.test"
RANGES = "127.0.0.2-127.0.0.255"


def dnsbl_section(enabled="true", zone=ZONE, ranges=RANGES, template=""):
    return "<dnsbl>%s</dnsbl>\n" % elements(
        {"enabled": enabled, "template": template, "zone": zone, "listed_ranges": ranges})


def page_template(workdir):
    """A block page that shows the variables the block list sets."""
    path = os.path.join(workdir, "dnsbl.html")
    with open(path, "w") as f:
        f.write("filter=@FILTER@ address=@DNSBL_IP@ reason=@REASON@\n")
    return ("<templates><directory/><template>%s</template></templates>\n" % elements({
        "enabled": "true", "comment": "", "ldapprofiles": "", "profiles": "", "name": "dnsbl-page",
        "file": path, "mime": "text/html", "code": -1, "type": "file", "parse": "true"}))


def start(named_proxy, sections, access=None):
    body = (access or "") + general_rule() + sections
    return named_proxy(minimal_config(body)).start().wait_listening()


def passed(proxy, url):
    status, headers, body = fetch(proxy, url)
    return status.split()[1] == "200" and "x-template" not in headers and body == b"hello from origin"


def test_query_names_take_the_last_two_labels(named_proxy, dns_server, origin):
    proxy = start(named_proxy, dnsbl_section())
    hosts = ["www.three.test", "two.test", "single", "a.b.four.test", "dotted.test."]
    for host in hosts:
        assert passed(proxy, "http://%s:%d/" % (host, origin.port)), host
    assert dns_server.zone_queries() == [
        "three.test.bl.test", "two.test.bl.test", "single.bl.test", "four.test.bl.test", "dotted.test.bl.test"]
    # An address names no domain: nothing is asked for it.
    assert passed(proxy, "http://127.0.0.1:%d/" % origin.port)
    assert len(dns_server.zone_queries()) == len(hosts)


def test_a_listed_answer_refuses_with_the_block_page(named_proxy, dns_server, origin, workdir):
    dns_server.answers["listed.test.bl.test"] = "127.0.0.2"
    proxy = start(named_proxy, page_template(workdir) + dnsbl_section(template="dnsbl-page"))

    url = "http://www.listed.test:%d/x" % origin.port
    status, headers, body = fetch(proxy, url)
    assert status.split()[1] == "200" and headers.get("x-template") == "dnsbl-page", (status, headers)
    assert body.strip() == b"filter=DNS BlackList address=127.0.0.2 reason=", body
    assert not origin.requests
    native, extended = records(proxy, "www.listed.test")
    assert "TCP_DENIED/403" in native[0], native
    assert " 403 " in extended[0] and "DNSBL" in extended[0] and "127.0.0.2" in extended[0], extended
    assert wait_for(lambda: "domain www.listed.test is blacklisted" in proxy.read_log(), BOUND)

    # An answer too long for UDP is fetched over TCP and counts the same.
    dns_server.answers["long.test.bl.test"] = (TRUNCATED, "127.0.0.9")
    status, headers, body = fetch(proxy, "http://long.test:%d/x" % origin.port)
    assert headers.get("x-template") == "dnsbl-page" and b"address=127.0.0.9" in body, (status, headers, body)
    assert [t for name, _, t in dns_server.queries if name == "long.test.bl.test"] == ["udp", "tcp"]

    # A trailing dot is the same listed domain, and the built-in page is the default.
    plain = start(named_proxy, dnsbl_section())
    status, headers, _ = fetch(plain, "http://listed.test.:%d/x" % origin.port)
    assert headers.get("x-template") == "blocked", (status, headers)
    assert not origin.requests


# An answer that claims one address record and ends inside it.
CUT_ANSWER = bytes.fromhex("818000010001000000000563"
                           "6c65616e047465737402626c04746573740000010001c00c000100010000003c0004")


@pytest.mark.parametrize("answer", ["127.0.0.1", "10.0.0.2", NXDOMAIN, SERVFAIL, CUT_ANSWER],
                         ids=["loopback", "outside", "nxdomain", "servfail", "cut"])
def test_answers_that_do_not_list_let_the_request_through(named_proxy, dns_server, origin, answer):
    dns_server.answers["clean.test.bl.test"] = answer
    proxy = start(named_proxy, dnsbl_section())
    assert passed(proxy, "http://www.clean.test:%d/" % origin.port)
    assert "clean.test.bl.test" in dns_server.zone_queries()
    _, extended = records(proxy, "www.clean.test")
    assert "DNSBL" not in extended[0], extended
    assert "blacklisted" not in proxy.read_log()


@pytest.mark.parametrize("section", [
    dnsbl_section(enabled="false"), dnsbl_section(zone=""), dnsbl_section(ranges=""),
], ids=["disabled", "no-zone", "no-ranges"])
def test_no_lookup_when_the_block_list_is_off(named_proxy, dns_server, origin, section):
    dns_server.answers["listed.test.bl.test"] = "127.0.0.2"
    proxy = start(named_proxy, section)
    assert passed(proxy, "http://www.listed.test:%d/" % origin.port)
    assert dns_server.zone_queries() == []


def test_no_lookup_for_the_web_interface_or_with_the_bypass_letter(named_proxy, dns_server, origin):
    dns_server.answers["listed.test.bl.test"] = "127.0.0.2"
    dns_server.answers["quorvanel.cfg.bl.test"] = "127.0.0.2"
    proxy = start(named_proxy, dnsbl_section())
    assert passed(proxy, "http://xx--bypass[d].www.listed.test:%d/" % origin.port)
    status, headers, _ = fetch(proxy, "http://quorvanel.cfg/template/logo")
    assert status.split()[1] == "200" and headers.get("content-type") == "image/gif", (status, headers)
    assert dns_server.zone_queries() == []

    # Without the bypass permission the letter does not open the list.
    strict = start(named_proxy, dnsbl_section(), access_section(allow=[access_rule(permissions=127 - 32)]))
    _, headers, _ = fetch(strict, "http://xx--bypass[d].www.listed.test:%d/" % origin.port)
    assert headers.get("x-template") == "blocked", headers
    assert dns_server.zone_queries() == ["listed.test.bl.test"]


def test_not_found_is_kept_and_a_failure_is_a_warning(named_proxy, dns_server, origin):
    dns_server.answers["flaky.test.bl.test"] = SERVFAIL
    proxy = start(named_proxy, dnsbl_section())
    for _ in range(2):
        assert passed(proxy, "http://www.clean.test:%d/" % origin.port)
    assert dns_server.zone_queries() == ["clean.test.bl.test"]
    assert "clean.test.bl.test" not in proxy.read_log()

    # A failing zone lets the request through, with a warning.
    assert passed(proxy, "http://www.flaky.test:%d/" % origin.port)
    assert "flaky.test.bl.test" in dns_server.zone_queries()
    assert wait_for(lambda: "lookup of flaky.test.bl.test failed" in proxy.read_log(), BOUND)


def timed(action):
    began = time.monotonic()
    result = action()
    return result, time.monotonic() - began


@pytest.mark.parametrize("answer", [STALLED, SILENT], ids=["tcp-stalls-after-truncation", "no-answer"])
def test_a_lookup_ends_at_its_deadline_whatever_the_transport(named_proxy, dns_server, origin, answer):
    dns_server.answers["stuck.test.bl.test"] = answer
    dns_server.answers["www.stuck-origin.test"] = answer
    proxy = start(named_proxy, dnsbl_section())

    # The block list gives up on the zone and lets the request through.
    through, took = timed(lambda: passed(proxy, "http://www.stuck.test:%d/through" % origin.port))
    assert through and took < LOOKUP_BOUND, took
    assert wait_for(lambda: "lookup of stuck.test.bl.test failed" in proxy.read_log(), BOUND)
    if answer == STALLED:
        assert [t for name, _, t in dns_server.queries if name == "stuck.test.bl.test"] == ["udp", "tcp"]

    # The server's own name: the "nodns" page, as for any name that fails.
    (status, headers, _), took = timed(lambda: fetch(proxy, "http://www.stuck-origin.test:%d/nodns" % origin.port))
    assert headers.get("x-template") == "nodns" and took < LOOKUP_BOUND, (status, headers, took)
    assert [path for _, path, _, _ in origin.requests] == ["/through"]


def test_a_broken_exchange_is_a_failure_not_an_answer(named_proxy, dns_server, origin):
    dns_server.answers["broken.test.bl.test"] = CLOSED
    proxy = start(named_proxy, dnsbl_section())
    assert passed(proxy, "http://www.broken.test:%d/" % origin.port)
    assert [t for name, _, t in dns_server.queries if name == "broken.test.bl.test"][:2] == ["udp", "tcp"]
    # A failure (kept only briefly, with a warning), not "not listed".
    assert wait_for(lambda: "lookup of broken.test.bl.test failed" in proxy.read_log(), BOUND), proxy.read_log()


def test_a_configuration_load_does_not_wait_for_stalled_lookups(named_proxy, dns_server, origin):
    # Lookups that would stall far longer than a load takes.
    proxy = named_proxy(minimal_config(general_rule() + dnsbl_section()), resolver_timeout=30)
    proxy.start().wait_listening()
    token = interface_token(proxy)
    hosts = ["www.stall%d.test" % n for n in range(4)]
    for host in hosts:
        dns_server.answers[host[4:] + ".bl.test"] = STALLED
    requests = [lambda host=host: passed(proxy, "http://%s:%d/" % (host, origin.port)) for host in hosts]
    page, still_held, results = while_lookups_stall(dns_server, requests, lambda: load_own_configuration(proxy, token))
    assert "File loaded" in page, page[-2000:]
    # Loaded while every lookup still waited for its zone; a failed lookup
    # then lets its request through.
    assert still_held
    assert results == [True] * len(hosts)


def test_a_client_that_leaves_during_a_lookup_has_nothing_fetched(named_proxy, dns_server, origin):
    dns_server.answers["gone.test.bl.test"] = SILENT
    proxy = start(named_proxy, dnsbl_section())
    with Client(proxy.port) as client:
        client.send(get_request("http://www.gone.test:%d/left" % origin.port))
        assert wait_for(lambda: "gone.test.bl.test" in dns_server.zone_queries(), BOUND)
    left = "client left before www.gone.test/left was forwarded"
    assert wait_for(lambda: origin.requests or left in proxy.read_log(), BOUND), proxy.read_log()
    assert not origin.requests
    # The next client's request for the same name asks the zone again: a
    # lookup its client left is no answer to keep.
    dns_server.answers["gone.test.bl.test"] = NXDOMAIN
    assert passed(proxy, "http://www.gone.test:%d/again" % origin.port)
    assert dns_server.zone_queries().count("gone.test.bl.test") == 2
