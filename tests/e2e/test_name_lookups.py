"""Which sources of nsswitch.conf the daemon's lookups of servers follow:
"files" (the hosts file) and "dns", in the order of the "hosts:" line; the
others (mdns, myhostname ...) change nothing, and a line naming neither,
like no line, means the hosts file, then DNS. The daemon runs in a mount
namespace of its own where a resolver file, an nsswitch.conf and a hosts
file of the test's stand for the machine's."""
import os

import pytest

from clients import fetch
from configs import general_rule, minimal_config
from dns_server import NXDOMAIN, dns_server, named_proxy  # noqa: F401

# Where DNS and the hosts file disagree, DNS names an address where nothing
# listens: a request that reaches the origin was resolved by the hosts file.
DNS_ONLY_ADDRESS = "127.0.0.3"
HOSTS = "127.0.0.1 localhost\n127.0.0.1 inhosts.test both.test\n"
# Binds the resolver file, nsswitch.conf and the hosts file given over the
# machine's, then becomes the command.
BINDS = ('mount --bind "$0" /etc/resolv.conf && mount --bind "$1" /etc/nsswitch.conf && '
         'mount --bind "$2" /etc/hosts && shift 2 && exec "$@"')


def confined_with(proxy, workdir, nss_hosts):
    """Makes the proxy (not started yet) read an nsswitch.conf whose hosts
    line is nss_hosts (None: no such line) and the test's hosts file."""
    nsswitch = os.path.join(workdir, "nsswitch.conf")
    with open(nsswitch, "w") as f:
        f.write("passwd: files\n" + ("hosts: %s\n" % nss_hosts if nss_hosts is not None else ""))
    hosts = os.path.join(workdir, "hosts")
    with open(hosts, "w") as f:
        f.write(HOSTS)
    proxy.launcher = ["unshare", "--mount", "sh", "-c", BINDS, proxy.resolv, nsswitch, hosts]


def reached(proxy, origin, host):
    status, headers, body = fetch(proxy, "http://%s:%d/" % (host, origin.port))
    return status.split()[1] == "200" and body == b"hello from origin"


def asked(dns, name):
    return any(asked_name == name for asked_name, _, _ in dns.queries)


@pytest.mark.parametrize("nss_hosts, hosts_first, hosts_read", [
    ("files dns", True, True),
    ("dns files", False, True),
    ("files mdns4_minimal [NOTFOUND=return] dns myhostname", True, True),
    ("mdns4_minimal [NOTFOUND=return] dns myhostname", False, False),
    ("myhostname mdns4_minimal", True, True),  # neither: the hosts file, then DNS
    (None, True, True),
], ids=["files-dns", "dns-files", "files-mdns-dns-myhostname", "mdns-dns-myhostname", "neither", "no-line"])
def test_only_files_and_dns_are_followed_in_their_order(named_proxy, dns_server, origin, workdir,  # noqa: F811
                                                          nss_hosts, hosts_first, hosts_read):
    dns_server.default = NXDOMAIN
    dns_server.answers.update({"indns.test": "127.0.0.1", "both.test": DNS_ONLY_ADDRESS})
    proxy = named_proxy(minimal_config(general_rule()))
    confined_with(proxy, workdir, nss_hosts)
    proxy.start().wait_listening()

    assert reached(proxy, origin, "indns.test")
    assert reached(proxy, origin, "both.test") == hosts_first
    assert asked(dns_server, "both.test") == (not hosts_first)
    assert reached(proxy, origin, "inhosts.test") == hosts_read
