"""Real LDAP directories for end-to-end tests: Debian's slapd, each started
by the test in the foreground on its own loopback port, with its own
slapd.conf and data loaded by slapadd in a private directory, never the
system's instance. Only an authenticated service account may search; users
may bind (to check their passwords) and read their own entry.

    from ldap_peers import directories  # noqa: F401

`directories.start(Directory.corp())` starts one; `stop()` and `start()` on
it take it down and bring it back on the same port with the same data;
`add(ldif)` adds entries through the running server as its root.
"""
import os
import shutil
import subprocess
import tempfile

import pytest

from harness import confined, free_port, read_text, wait_for
from peers import port_accepts, stop_process

SLAPD = "/usr/sbin/slapd"
SLAPADD = "/usr/sbin/slapadd"
LDAPMODIFY = "/usr/bin/ldapmodify"
SCHEMAS = ("core", "cosine", "nis", "inetorgperson")
BOUND = 15.0
ROOT_PASSWORD = "rootsecret"

CONF = """\
{includes}
pidfile {dir}/slapd.pid
argsfile {dir}/slapd.args
modulepath /usr/lib/ldap
moduleload back_mdb
database mdb
maxsize 10485760
suffix "{suffix}"
rootdn "cn=root,{suffix}"
rootpw {root_password}
directory {dir}/data
access to attrs=userPassword
    by dn.exact="{service}" none
    by self read
    by anonymous auth
    by * none
access to *
    by dn.exact="{service}" read
    by self read
    by * none
"""


def entry(dn, **attributes):
    """One LDIF entry; a list value gives one line per value."""
    lines = ["dn: " + dn]
    for name, value in attributes.items():
        for one in (value if isinstance(value, list) else [value]):
            lines.append("%s: %s" % (name, one))
    return "\n".join(lines) + "\n\n"


def person(uid, base, password, **more):
    return entry("uid=%s,ou=people,%s" % (uid, base), objectClass=["inetOrgPerson"], uid=uid, cn=uid, sn=uid,
                 userPassword=password, **more)


class Directory:
    """The data and service account of one directory."""

    def __init__(self, domain, service_password, entries):
        self.domain = domain
        self.suffix = ",".join("dc=" + part for part in domain.split("."))
        self.service_dn = "cn=proxy,ou=services," + self.suffix
        self.service_password = service_password
        top = domain.split(".")[0]
        self.ldif = (entry(self.suffix, objectClass=["dcObject", "organization"], dc=top, o=top)
                     + "".join(entry("ou=%s,%s" % (ou, self.suffix), objectClass="organizationalUnit", ou=ou)
                               for ou in ("people", "groups", "services", "teams"))
                     + entry(self.service_dn, objectClass=["organizationalRole", "simpleSecurityObject"],
                             cn="proxy", userPassword=service_password)
                     + entries(self.suffix))

    @staticmethod
    def corp():
        """corp.test: groups from a group filter, a groupOfNames with member
        DNs and a posixGroup with memberUid logins."""
        return Directory("corp.test", "corp-service-pw", lambda base: (
            person("alice", base, "alicepw") + person("bob", base, "bobpw")
            + entry("cn=staff,ou=groups," + base, objectClass="groupOfNames", cn="staff",
                    member="uid=alice,ou=people," + base)
            + entry("cn=devs,ou=groups," + base, objectClass="posixGroup", cn="devs", gidNumber=5000,
                    memberUid="bob")))

    @staticmethod
    def other():
        """other.test: the groups of a user are values of an attribute of its
        own entry (businessCategory holds group DNs)."""
        return Directory("other.test", "other-service-pw", lambda base: (
            person("carol", base, "carolpw", businessCategory="cn=sales,ou=teams," + base)
            + person("dan", base, "danpw", businessCategory="cn=support,ou=teams," + base)))


class Slapd:
    """One running slapd serving one Directory."""

    def __init__(self, directory):
        self.directory = directory
        self.dir = tempfile.mkdtemp(prefix="qv-slapd-")
        self.port = free_port()
        self.proc = None
        os.makedirs(os.path.join(self.dir, "data"))
        self.conf = os.path.join(self.dir, "slapd.conf")
        includes = "\n".join("include /etc/ldap/schema/%s.schema" % s for s in SCHEMAS)
        with open(self.conf, "w") as f:
            f.write(CONF.format(includes=includes, dir=self.dir, suffix=directory.suffix,
                                root_password=ROOT_PASSWORD, service=directory.service_dn))
        ldif = os.path.join(self.dir, "data.ldif")
        with open(ldif, "w") as f:
            f.write(directory.ldif)
        loaded = subprocess.run(confined([SLAPADD, "-f", self.conf, "-l", ldif]), capture_output=True, text=True,
                                timeout=60)
        if loaded.returncode != 0:
            pytest.fail("slapadd failed:\n%s%s" % (loaded.stdout, loaded.stderr))

    @property
    def url(self):
        return "ldap://127.0.0.1:%d" % self.port

    def start(self):
        log = open(os.path.join(self.dir, "slapd.out"), "ab")
        try:
            # -d 0 keeps slapd in the foreground without debug output.
            self.proc = subprocess.Popen(confined([SLAPD, "-d", "0", "-f", self.conf, "-h", self.url + "/"]),
                                         stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        finally:
            log.close()
        if not wait_for(lambda: self.proc.poll() is not None or port_accepts(self.port), BOUND) \
                or self.proc.poll() is not None:
            out = read_text(os.path.join(self.dir, "slapd.out"))[-2000:]
            self.stop()
            pytest.fail("slapd did not start:\n" + out)
        return self

    def stop(self):
        stop_process(self.proc)
        self.proc = None
        assert wait_for(lambda: not port_accepts(self.port), BOUND), "slapd still listening"

    def add(self, ldif):
        """Adds entries (or, with changetype lines, changes them) as the root DN."""
        done = subprocess.run(confined([LDAPMODIFY, "-x", "-a", "-H", self.url,
                                        "-D", "cn=root," + self.directory.suffix, "-w", ROOT_PASSWORD]),
                              input=ldif, capture_output=True, text=True, timeout=30)
        assert done.returncode == 0, done.stdout + done.stderr

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def directories():
    """Starts Slapd peers for a test (directories.start(Directory.corp())) and
    stops them afterwards."""
    if not all(os.access(p, os.X_OK) for p in (SLAPD, SLAPADD, LDAPMODIFY)):
        pytest.fail("slapd and ldap-utils are needed (scripts/install-deps.sh installs them)")
    made = []

    class Starter:
        @staticmethod
        def start(directory):
            server = Slapd(directory).start()
            made.append(server)
            return server

    yield Starter
    for server in made:
        server.close()
