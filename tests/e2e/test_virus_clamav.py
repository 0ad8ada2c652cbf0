"""Virus scanning against a real clamd: a signature made in the test from a
sample file, started on a free loopback port with its own configuration.
Blocked files get the "virus" page naming the signature; clean ones arrive
whole; sessions are pooled and replaced when clamd drops them; a failed scan
lets the body pass and never marks the cached object clean."""
import os
import shutil
import subprocess
import tempfile
import time

import pytest

from clients import fetch
from configs import access_rule, access_section, cache_section, clamav_rule, clamav_section, general_rule, \
    minimal_config
from harness import free_port, wait_for
from peers import make_private_dir, read_text, start_and_wait, stop_process

CLAMD = "/usr/sbin/clamd"
SIGTOOL = "/usr/bin/sigtool"
SIGNATURE = "quorvanel-sample.bin.UNOFFICIAL"
# Every level, debug included: the clean scans are shown by debug lines.
ALL_LEVELS = ("-d", "268435455")
CLAMD_START_BOUND = 120.0


class Clamd:
    """clamd with a one-signature database, TCP on loopback. read_timeout
    makes it drop idle sessions after that many seconds."""

    def __init__(self, sample, read_timeout=None):
        self.dir = make_private_dir("qv-clamd-")
        shutil.copy(sample, os.path.join(self.dir, "quorvanel-sample.bin"))
        signature = subprocess.run([SIGTOOL, "--md5", "quorvanel-sample.bin"], cwd=self.dir,
                                   capture_output=True, text=True, timeout=60, check=True).stdout
        self.db = os.path.join(self.dir, "db")
        os.mkdir(self.db)
        with open(os.path.join(self.db, "sample.hdb"), "w") as f:
            f.write(signature)
        self.port = free_port()
        self.log = os.path.join(self.dir, "clamd.log")
        self.conf = os.path.join(self.dir, "clamd.conf")
        lines = ["Foreground yes", "DatabaseDirectory %s" % self.db, "TCPSocket %d" % self.port,
                 "TCPAddr 127.0.0.1", "LogFile %s" % self.log, "PidFile %s" % os.path.join(self.dir, "pid"),
                 "StreamMaxLength 64M", "MaxScanSize 64M", "MaxFileSize 64M", "User root",
                 "SelfCheck 0"]
        if read_timeout:
            lines += ["ReadTimeout %d" % read_timeout, "CommandReadTimeout %d" % read_timeout]
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.proc = None

    def start(self):
        if not (os.path.exists(CLAMD) and os.path.exists(SIGTOOL)):
            pytest.fail("clamav-daemon and clamav must be installed (scripts/install-deps.sh)")
        out = open(self.log + ".out", "wb")
        self.proc = subprocess.Popen([CLAMD, "--foreground", "-c", self.conf], stdout=out,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        out.close()
        from peers import port_accepts
        up = wait_for(lambda: self.proc.poll() is not None or port_accepts(self.port), CLAMD_START_BOUND, 0.2)
        assert up and self.proc.poll() is None, read_text(self.log) + read_text(self.log + ".out")
        return self

    def stop(self):
        stop_process(self.proc)
        self.proc = None

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def sample():
    """An infected-looking file: random bytes whose MD5 becomes the signature."""
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(os.urandom(6000))
    yield f.name
    os.unlink(f.name)


@pytest.fixture
def clamd(sample):
    daemon = Clamd(sample).start()
    yield daemon
    daemon.close()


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
