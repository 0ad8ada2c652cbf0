"""Profile rules in the running daemon: names given by a host rule and by a
rule that wants them, a rule on the response's type, and the extended
access log's profiles column and activity-log lines that show them."""
import re

from clients import extended_line, fetch
from configs import general_rule, minimal_config, profile_rule, profiles_section
from peers import local_names  # noqa: F401


def extended_profiles(proxy, url):
    """The profiles column of the extended access-log line of url."""
    found = extended_line(proxy, url)
    # ... "filter_name filter_reason" "profiles" "interface_ip:interface_port"
    match = re.search(r'"([^"]*)" "[^"]*"$', found)
    assert match, found
    return match.group(1)


def test_rules_give_profiles_that_the_access_log_shows(proxy_factory, origin, local_names):
    host = local_names.add("profiles")
    origin.routes["/plain"] = (200, {"Content-Type": "text/plain"}, b"plain")
    origin.routes["/page"] = (200, {"Content-Type": "text/html; charset=utf-8"}, b"<p>page</p>")
    rules = profiles_section(
        profile_rule(host="^%s$" % host.replace(".", r"\."), add_profiles="ex", log="true"),
        profile_rule(profiles="ex", add_profiles="ex2"),
        profile_rule(response_type="^text/html", add_profiles="html"))
    proxy = proxy_factory(minimal_config(general_rule() + rules)).start().wait_listening()

    named = "http://%s:%d/plain" % (host, origin.port)
    other = "http://127.0.0.1:%d/plain" % origin.port
    html = "http://127.0.0.1:%d/page" % origin.port
    for url in (named, other, html):
        status, _, _ = fetch(proxy, url)
        assert status.startswith("HTTP/1.1 200 "), (url, status)

    assert extended_profiles(proxy, named) == "ex,ex2"
    assert extended_profiles(proxy, other) == ""
    assert extended_profiles(proxy, html) == "html"
    log = proxy.read_log()
    # The access rule's set-up starts the request's profiles afresh, so the
    # rule adds "ex" once before and once after it.
    assert log.count("Added Profile: ex\n") == 2, log
    assert "Added Profile: ex2" not in log and "Added Profile: html" not in log, log
