"""Virus scanning against a real clamd: a signature made in the test from a
sample file, started on a free loopback port with its own configuration.
Blocked files get the "virus" page naming the signature; clean ones arrive
whole; sessions are pooled and replaced when clamd drops them; a failed scan
lets the body pass and never marks the cached object clean."""
import os
import time

import pytest

from clients import fetch
from configs import access_rule, access_section, cache_section, clamav_rule, clamav_section, general_rule, \
    minimal_config
from harness import read_text, wait_for
from peers import CLAMD_SIGNATURE, Clamd, clamd, sample  # noqa: F401

SIGNATURE = CLAMD_SIGNATURE
# Every level, debug included: the clean scans are shown by debug lines.
ALL_LEVELS = ("-d", "268435455")


def payload(path):
    with open(path, "rb") as f:
        return f.read()


def serve(origin, path, body):
    origin.routes[path] = (200, {"Content-Type": "application/octet-stream", "Cache-Control": "max-age=3600"}, body)
    return origin.url(path)


def scanning_proxy(proxy_factory, port, rules=None, extra="", access=None, address="127.0.0.1"):
    body = clamav_section(port, address=address, rules=rules) + extra
    if access is not None:
        body = access + body
    config = minimal_config(body + general_rule(maxdbuffer="16M", timeout=5))
    return proxy_factory(config, ALL_LEVELS).start().wait_listening()


def antivirus_lines(proxy):
    return "\n".join(line for line in proxy.read_log().splitlines() if "antivirus" in line)


def ext_records(proxy, needle):
    return [line for line in read_text(proxy.ext_log).splitlines() if needle in line]


def test_the_signed_file_is_blocked_and_a_clean_10mib_file_passes_over_one_session(proxy_factory, origin,
                                                                                     clamd, sample):
    p = scanning_proxy(proxy_factory, clamd.port)
    evil = serve(origin, "/evil.bin", payload(sample))
    clean_body = os.urandom(10 * 1024 * 1024)

    status, _, body = fetch(p, evil, timeout=60)
    assert b"Virus" in body and SIGNATURE.encode() in body, body[:400]
    assert b"FOUND" not in body
    assert "ClamAV: detected %s virus" % SIGNATURE in p.read_log()
    records = wait_for(lambda: ext_records(p, '"ClamAV %s"' % SIGNATURE), 10)
    assert records and " 403 " in records[0], read_text(p.ext_log)
    # The record is one line: the name carries no line end.
    assert all(line.count('"ClamAV') <= 1 for line in read_text(p.ext_log).splitlines())

    for n in range(3):  # three objects, none a cache hit of another
        status, headers, body = fetch(p, serve(origin, "/clean-%d.bin" % n, clean_body), timeout=60)
        assert status.startswith("HTTP/1.1 200"), status
        assert body == clean_body
    assert wait_for(lambda: p.read_log().count("ClamAV: no viruses found") == 3, 10), antivirus_lines(p)
    log = p.read_log()
    # One session carries every scan.
    assert log.count("Created new clam connection") == 1, antivirus_lines(p)
    assert log.count("Idle clam connection found in pool") == 3, antivirus_lines(p)


@pytest.mark.parametrize("rule_changes, access_changes", [
    ({"enabled": "false"}, {}),
    ({"profiles": "nosuchprofile"}, {}),
    # No directory user holds a directory profile.
    ({"ldap_profiles": "staff"}, {}),
    ({}, {"bypass": 2048}),
])
def test_rules_profiles_and_the_bypass_bit_decide_whether_clamd_is_asked(proxy_factory, origin, clamd, sample,
                                                                          rule_changes, access_changes):
    access = access_section(allow=[access_rule(**access_changes)])
    p = scanning_proxy(proxy_factory, clamd.port, rules=[clamav_rule(**rule_changes)], access=access)
    evil_body = payload(sample)
    _, _, body = fetch(p, serve(origin, "/evil.bin", evil_body))
    assert body == evil_body
    assert "clam connection" not in p.read_log()


def test_the_first_enabled_rule_supplies_the_template(proxy_factory, origin, clamd, sample):
    rules = [clamav_rule(enabled="false", template="blocked"), clamav_rule(template="virus"),
             clamav_rule(template="blocked")]
    p = scanning_proxy(proxy_factory, clamd.port, rules=rules)
    _, _, body = fetch(p, serve(origin, "/evil.bin", payload(sample)))
    assert SIGNATURE.encode() in body, body[:400]


def test_a_session_clamd_dropped_while_parked_is_replaced(proxy_factory, origin, sample):
    daemon = Clamd(sample, read_timeout=1).start()
    try:
        p = scanning_proxy(proxy_factory, daemon.port)
        evil = serve(origin, "/evil.bin", payload(sample))
        _, _, body = fetch(p, evil)
        assert SIGNATURE.encode() in body
        time.sleep(3)  # longer than clamd keeps an idle session
        _, _, body = fetch(p, evil)
        assert SIGNATURE.encode() in body, body[:400]
        log = p.read_log()
        assert log.count("ClamAV: detected %s virus" % SIGNATURE) == 2, log
        assert log.count("Created new clam connection") == 2, log
        assert "failed to check file" not in log
    finally:
        daemon.close()


def test_with_clamd_down_the_body_passes_is_logged_and_is_not_marked_clean(proxy_factory, origin, sample,
                                                                              tmp_path):
    daemon = Clamd(sample)
    try:
        store = tmp_path / "store"
        store.mkdir()
        p = scanning_proxy(proxy_factory, daemon.port, extra=cache_section(str(store)))
        evil_body = payload(sample)
        evil = serve(origin, "/cached-evil.bin", evil_body)
        _, _, body = fetch(p, evil)
        assert body == evil_body  # the failure lets it pass
        log = p.read_log()
        assert "ClamAV: Please Verify that ClamAV is listening on 127.0.0.1:%d" % daemon.port in log
        assert "error: ClamAV: failed to check file for viruses" in log
        # The cached copy was never vouched for: once clamd is back, the hit
        # is scanned and blocked.
        daemon.start()
        _, _, body = fetch(p, evil)
        assert SIGNATURE.encode() in body, body[:400]
        assert len(origin.requests) == 1, origin.requests
    finally:
        daemon.close()


def test_a_clean_scan_marks_the_cached_object_and_later_hits_skip_scanning(proxy_factory, origin, clamd,
                                                                           tmp_path):
    store = tmp_path / "store"
    store.mkdir()
    p = scanning_proxy(proxy_factory, clamd.port, extra=cache_section(str(store)))
    clean_body = os.urandom(20000)
    url = serve(origin, "/cached-clean.bin", clean_body)
    for _ in range(2):
        _, _, body = fetch(p, url)
        assert body == clean_body
    log = p.read_log()
    assert log.count("ClamAV: no viruses found") == 1, log
    assert "ClamAV: cached file already checked for viruses" in log, "\n".join(l for l in log.splitlines() if "clam" in l.lower() or "cach" in l.lower() or "buffer" in l.lower())
    assert len(origin.requests) == 1
