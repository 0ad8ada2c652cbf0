#!/usr/bin/env python3
"""A filtering configuration of realistic size for the benchmark: 10,000
url-filtering host rules and 100 path patterns (none of which match the
benchmark's URLs, so every request walks them), a few header rules and a
cookie rule. Writes the sections for quorvanel's configuration file and the
same hosts as a block list for e2guardian."""
import sys

HOSTS = 10000
PATHS = 100


def hosts():
    return ["blocked-host-%d.example" % n for n in range(HOSTS)]


def rule(element, fields):
    return "<%s>%s</%s>" % (element, "".join(
        "<%s/>" % name if value == "" else "<%s>%s</%s>" % (name, value, name) for name, value in fields), element)


def url_rule(host="", path=""):
    return rule("deny", [("enabled", "true"), ("comment", "bench"), ("ldap_profiles", ""), ("profiles", ""),
                         ("host", host.replace(".", "\\.")), ("path", path), ("ip_ranges", ""), ("template", "")])


def header_rule(element, name, value, direction):
    return rule(element, [("enabled", "true"), ("comment", "bench"), ("ldap_profiles", ""), ("profiles", ""),
                          ("name", name), ("value", value), ("direction", direction)])


def cookie_rule():
    parts = "".join('<%s active="false">0,0</%s>' % (p, p)
                    for p in ("year", "month", "day_of_month", "weekday", "hour", "minute"))
    fields = rule("deny", [("enabled", "true"), ("comment", "bench"), ("ldap_profiles", ""), ("profiles", ""),
                           ("cookie_domain", "tracker"), ("cookie_path", ""), ("direction", "incoming"),
                           ("recurring", "false")])
    return fields.replace("</deny>", parts + "</deny>")


def sections():
    url = "".join(url_rule(host=h) for h in hosts())
    url += "".join(url_rule(path="^/ads/banner-%d\\.(gif|png)" % n) for n in range(PATHS))
    header = (header_rule("deny", "^x-tracking", "", 3) + header_rule("deny", "^x-debug", "", 2) +
              header_rule("insert", "X-Filtered", "yes", 2))
    return ("<url-filtering><enabled>true</enabled><policy>0</policy><template/>%s</url-filtering>\n"
            "<header-filtering><enabled>true</enabled><policy>0</policy>%s</header-filtering>\n"
            "<cookies-filtering><enabled>true</enabled><policy>pass_unless_denied</policy>%s"
            "</cookies-filtering>\n" % (url, header, cookie_rule()))


if __name__ == "__main__":
    with open(sys.argv[1], "w") as f:
        f.write(sections())
    with open(sys.argv[2], "w") as f:
        f.write("".join(h + "\n" for h in hosts()))
