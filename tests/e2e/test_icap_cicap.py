"""ICAP against a real server: Debian's c-icap in the foreground on a free
loopback port with its own configuration, its virus-scan service asking the
clamd the ClamAV tests run (with their own signature), its URL-check service
refusing one host, and its echo service."""
import os
import shutil
import socket
import subprocess

import pytest

from clients import extended_line, fetch
from configs import general_rule, icap_entry, icap_section, minimal_config
from harness import confined, free_port, read_text, wait_for
from icap_stub import IcapStub
from peers import CLAMD_SIGNATURE, clamd, make_private_dir, port_accepts, sample, stop_process  # noqa: F401

C_ICAP = "/usr/bin/c-icap"
SERVICES = "/usr/lib/x86_64-linux-gnu/c_icap"
TEMPLATES = "/usr/share/c_icap/templates/"
MAGIC = "/etc/c-icap/c-icap.magic"
ALL_LEVELS = ("-d", "268435455")
START_BOUND = 30.0


class CIcap:
    """c-icap with the echo, virus-scan and URL-check services; denied_hosts
    are refused by the URL check."""

    def __init__(self, clamd_port=None, denied_hosts=()):
        self.dir = make_private_dir("qv-cicap-")
        self.port = free_port()
        shutil.copy(MAGIC, os.path.join(self.dir, "c-icap.magic"))
        denied = os.path.join(self.dir, "denyhosts.txt")
        with open(denied, "w") as f:
            f.write("".join(host + "\n" for host in denied_hosts) or "none.invalid\n")
        lines = [
            "PidFile %s/c-icap.pid" % self.dir, "CommandsSocket %s/c-icap.ctl" % self.dir,
            "Timeout 60", "MaxKeepAliveRequests 100", "KeepAliveTimeout 60", "StartServers 1", "MaxServers 1",
            "MinSpareThreads 2", "MaxSpareThreads 10", "ThreadsPerChild 10", "Port 127.0.0.1:%d" % self.port,
            "TmpDir %s" % self.dir, "MaxMemObject 131072", "DebugLevel 1", "ModulesDir %s" % SERVICES,
            "ServicesDir %s" % SERVICES, "TemplateDir %s" % TEMPLATES, "TemplateDefaultLanguage en",
            "LoadMagicFile %s/c-icap.magic" % self.dir, "ServerLog %s/server.log" % self.dir,
            "AccessLog %s/access.log" % self.dir,
            "Service echo srv_echo.so",
            "Service url_check_module srv_url_check.so",
            'url_check.LookupTableDB denyhosts host hash:%s "Denied hosts"' % denied,
            "url_check.Profile default block denyhosts",
            "url_check.Profile default pass ALL",
        ]
        if clamd_port:
            lines += [
                "Module common clamd_mod.so", "clamd_mod.ClamdHost 127.0.0.1", "clamd_mod.ClamdPort %d" % clamd_port,
                "Service antivirus_module virus_scan.so",
                "ServiceAlias avscan virus_scan?allow204=on&sizelimit=off&mode=simple",
                "virus_scan.ScanFileTypes TEXT DATA EXECUTABLE ARCHIVE GIF JPEG MSOFFICE",
                "virus_scan.MaxObjectSize 64M", "virus_scan.DefaultEngine clamd",
            ]
        self.conf = os.path.join(self.dir, "c-icap.conf")
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.proc = None

    def start(self):
        if not os.path.exists(C_ICAP):
            pytest.fail("c-icap must be installed (scripts/install-deps.sh)")
        out = open(os.path.join(self.dir, "stdout.txt"), "wb")
        self.proc = subprocess.Popen(confined([C_ICAP, "-N", "-f", self.conf]), stdout=out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        out.close()
        up = wait_for(lambda: self.proc.poll() is not None or port_accepts(self.port), START_BOUND, 0.1)
        assert up and self.proc.poll() is None, self.logs()
        return self

    def logs(self):
        return "".join(read_text(os.path.join(self.dir, name)) for name in ("stdout.txt", "server.log"))

    def close(self):
        stop_process(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


def icap_proxy(proxy_factory, *entries):
    config = minimal_config(icap_section(*entries) + general_rule(maxdbuffer="16M", timeout=30))
    return proxy_factory(config, ALL_LEVELS).start().wait_listening()


def serve(origin, path, body):
    origin.routes[path] = (200, {"Content-Type": "application/octet-stream"}, body)
    return origin.url(path)


def test_respmod_blocks_the_signed_file_and_passes_a_clean_10mib_body(proxy_factory, origin, clamd, sample):
    server = CIcap(clamd_port=clamd.port).start()
    try:
        p = icap_proxy(proxy_factory, icap_entry(server.port, service="/avscan"))
        with open(sample, "rb") as f:
            evil = serve(origin, "/evil.bin", f.read())
        status, _, body = fetch(p, evil, timeout=60)
        assert b"quorvanel-sample" in body or b"VIRUS" in body.upper(), (status, body[:500], server.logs())
        line = extended_line(p, evil)
        assert "ICAP/'" in line and "'/RESPMOD" in line, line
        assert CLAMD_SIGNATURE in line, line
        clean = os.urandom(10 * 1024 * 1024)
        status, _, body = fetch(p, serve(origin, "/clean.bin", clean), timeout=120)
        assert " 200 " in status and body == clean
        assert "preview size set to: 4294967295" not in p.read_log()
    finally:
        server.close()


def echo_answers_204(port):
    """Whether the echo service answers 204 to a RESPMOD whose body is given
    in full, as a client that allows 204 expects."""
    request = (b"RESPMOD icap://127.0.0.1:%d/echo ICAP/1.0\r\nHost: 127.0.0.1:%d\r\nAllow: 204\r\n"
               b"Encapsulated: res-hdr=0, res-body=19\r\n\r\nHTTP/1.1 200 OK\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
               % (port, port))
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request)
        reply = s.recv(4096)
    return reply.startswith(b"ICAP/1.0 204")


def test_the_echo_service_leaves_the_page_unchanged(proxy_factory, origin):
    server = CIcap().start()
    stub = None
    try:
        page = os.urandom(50000)
        url = serve(origin, "/page.bin", page)
        p = icap_proxy(proxy_factory, icap_entry(server.port, service="/echo"))
        status, _, body = fetch(p, url)
        assert " 200 " in status and body == page
        if echo_answers_204(server.port):
            assert wait_for(lambda: "RESPMOD: 204 no modification needed" in p.read_log(), 10)
            return
        # This c-icap echoes the page back with a 200: the same page comes
        # back whole, and the 204 runs on the scripted server instead.
        assert wait_for(lambda: "RESPMOD: response modified" in p.read_log(), 10)
        p.stop()
        stub = IcapStub()
        p = icap_proxy(proxy_factory, icap_entry(stub.port, service="/echo"))
        status, _, body = fetch(p, url)
        assert " 200 " in status and body == page
        assert wait_for(lambda: "RESPMOD: 204 no modification needed" in p.read_log(), 10)
    finally:
        server.close()
        if stub:
            stub.close()


def test_reqmod_url_check_keeps_a_refused_url_from_the_origin(proxy_factory, origin):
    server = CIcap(denied_hosts=["127.0.0.1"]).start()
    try:
        p = icap_proxy(proxy_factory, icap_entry(server.port, service="/url_check", methods="reqmod"))
        origin.routes["/secret"] = (200, {"Content-Type": "text/plain"}, b"secret")
        origin.routes["/open"] = (200, {"Content-Type": "text/plain"}, b"open")
        status, _, body = fetch(p, origin.url("/secret"))
        assert b"denied" in body.lower(), (status, body[:300])
        assert origin.requests == []
        status, _, body = fetch(p, "http://localhost:%d/open" % origin.port)
        assert body == b"open"
        assert [r[1] for r in origin.requests] == ["/open"]
    finally:
        server.close()
