#!/usr/bin/env python3
"""A filtering configuration of realistic size for the benchmark: 10,000
url-filtering host rules and 100 path patterns (none of which match the
benchmark's URLs, so every request walks them), a few header, redirect and
cookie rules, a MIME rule set, a limits rule that limits nothing and a
keyword list of 500 words for HTML pages. Writes the sections for quorvanel's configuration file and the
same hosts as a block list for e2guardian."""
import sys

HOSTS = 10000
PATHS = 100
KEYWORDS = 500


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


def redirect_rule(pattern, replacement):
    return rule("redirect", [("enabled", "true"), ("comment", "bench"), ("ldap_profiles", ""), ("profiles", ""),
                             ("pattern", pattern), ("replacement", replacement), ("port", -1),
                             ("send_302", "true"), ("url_coding", 0), ("applies_to", 2)])


def mime_rule(element, mime_type):
    return rule(element, [("enabled", "true"), ("comment", "bench"), ("ldap_profiles", ""), ("profiles", ""),
                          ("host", ""), ("path", ""), ("mime_type", mime_type), ("template", "")])


def keyword_rule(word):
    return rule("keyword", [("enabled", "true"), ("comment", "bench"), ("ldap_profiles", ""), ("profiles", ""),
                            ("mime_type", "^text/html"), ("keyword", word), ("score", 1)])


def limit_rule():
    fields = rule("limit", [("enabled", "true"), ("comment", "bench"), ("ldap_profiles", ""), ("profiles", ""),
                            ("action", "limit"), ("template", ""), ("download_quota", 0), ("upload_quota", 0),
                            ("max_requests", 0), ("transfer_rate", 0), ("recurring", "true"), ("limit_flags", "")])
    parts = "".join('<%s active="false">0,0</%s>' % (p, p) for p in ("month", "day_of_month", "weekday", "hour",
                                                                        "minute"))
    return fields.replace("</limit>", parts + "</limit>")


def policy_sections():
    redirects = "".join(redirect_rule("^http://old-site-%d\\.example/(.*)$" % n,
                                      "http://new-site-%d.example/$1" % n) for n in range(5))
    mimes = "".join(mime_rule("deny", t) for t in ("^application/x-msdownload", "^application/x-msi",
                                                    "^application/x-dosexec", "^video/", "^audio/"))
    keywords = "".join(keyword_rule("benchword%d" % n) for n in range(KEYWORDS))
    return ("<redirect><enabled>true</enabled>%s</redirect>\n"
            "<mime-filtering><enabled>true</enabled><policy>deny_listed</policy><template/>%s</mime-filtering>\n"
            "<keywords-filtering><enabled>true</enabled><threshold>1000</threshold><template/>%s"
            "</keywords-filtering>\n"
            "<limits><enabled>true</enabled>%s</limits>\n" % (redirects, mimes, keywords, limit_rule()))


def sections():
    url = "".join(url_rule(host=h) for h in hosts())
    url += "".join(url_rule(path="^/ads/banner-%d\\.(gif|png)" % n) for n in range(PATHS))
    header = (header_rule("deny", "^x-tracking", "", 3) + header_rule("deny", "^x-debug", "", 2) +
              header_rule("insert", "X-Filtered", "yes", 2))
    return ("<url-filtering><enabled>true</enabled><policy>0</policy><template/>%s</url-filtering>\n"
            "<header-filtering><enabled>true</enabled><policy>0</policy>%s</header-filtering>\n"
            "<cookies-filtering><enabled>true</enabled><policy>pass_unless_denied</policy>%s"
            "</cookies-filtering>\n" % (url, header, cookie_rule()) + policy_sections())


if __name__ == "__main__":
    with open(sys.argv[1], "w") as f:
        f.write(sections())
    with open(sys.argv[2], "w") as f:
        f.write("".join(h + "\n" for h in hosts()))
