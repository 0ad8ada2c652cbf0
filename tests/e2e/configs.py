"""Configuration text for the end-to-end tests: the document around the
sections, an access section admitting this machine, a general section with
one rule for everyone, an upstream peer, and the cache with one disk store.
Tests change only the fields they are about and take the rest from the
tables here."""

# Global fields of the general section, in the order of its description.
GENERAL_FIELDS = {
    "hostname": "proxy.test", "tempdir": "/tmp", "linelength": 0, "poolsize": 10, "pooltimeout": 10,
}

# Fields of a general rule that applies to everyone.
RULE_FIELDS = {
    "enabled": 1, "comment": "all", "ldapprofiles": "", "profiles": "", "ctimeout": 10, "timeout": 10,
    "keeptimeout": 10, "maxdbuffer": "1M", "maxubuffer": "64K", "bufferwait": 0, "cportrange": "443",
    "encodemime": "", "compressout": 0, "compressin": 0, "xforwardedfor": 0, "via": 0,
}


# Fields of an access rule, in the order of its description: this machine
# with every permission, no login.
ACCESS_RULE_FIELDS = {
    "enabled": "true", "comment": "loopback", "log": "false", "ldap_profiles": "", "interfaces": "",
    "client_ranges": "127.0.0.1", "auth_mode": 0, "user": "", "password": "", "permissions": 127, "bypass": 0,
    "interface_user": "", "interface_password": "", "add_profiles": "",
}


def access_rule(**changes):
    """The fields of one access rule, loopback with every permission unless changed."""
    return elements(changed(ACCESS_RULE_FIELDS, changes))


def access_section(allow=(), deny=(), policy=1, ntlm="false"):
    """An access section with the given allow and deny rules (texts of access_rule)."""
    return ("<access><policy>%d</policy><ntlm>%s</ntlm>%s%s</access>\n"
            % (policy, ntlm, "".join("<allow>%s</allow>" % r for r in allow),
               "".join("<deny>%s</deny>" % r for r in deny)))


def deep_nesting():
    """Elements nesting far deeper than any real file or reply: a parser
    that recursed into them would run off its thread's stack."""
    return "<a>" * 200000 + "</a>" * 200000


def minimal_config(body=""):
    """The document around the sections. Without an access section of its
    own the body gets one admitting this machine with every permission,
    since a proxy without access rules refuses every client."""
    if "<access>" not in body:
        body = access_section(allow=[access_rule()]) + body
    return "<?xml version=\"1.0\" ?>\n<quorvanel>\n%s</quorvanel>\n" % body


def elements(fields):
    """One element per field, in order; an empty value gives an empty element."""
    return "".join("<%s/>" % name if value == "" else "<%s>%s</%s>" % (name, value, name)
                   for name, value in fields.items())


def changed(table, changes):
    """The table with some of its values changed; a name it lacks is a
    mistake in the test, not a new field."""
    unknown = set(changes) - set(table)
    if unknown:
        raise KeyError("no such field: %s" % ", ".join(sorted(unknown)))
    return dict(table, **changes)


def general_rule(with_globals=True, **changes):
    """A general section with one rule for everyone. Keyword arguments change
    fields of either table; with with_globals false the section's own defaults hold
    for the global fields."""
    global_changes = {name: value for name, value in changes.items() if name in GENERAL_FIELDS}
    rule_changes = {name: value for name, value in changes.items() if name not in GENERAL_FIELDS}
    if global_changes and not with_globals:
        raise ValueError("global fields changed but left out: %s" % ", ".join(sorted(global_changes)))
    global_fields = elements(changed(GENERAL_FIELDS, global_changes)) if with_globals else ""
    return "<general>%s<rule>%s</rule></general>\n" % (global_fields, elements(changed(RULE_FIELDS, rule_changes)))


# Fields of a profile rule that applies to every request and changes nothing.
# The time parts are switchable: an empty one is written switched off.
PROFILE_FIELDS = {
    "enabled": "true", "comment": "rule", "log": "false", "ldap_profiles": "", "profiles": "", "scheme": "",
    "host": "", "path": "", "response_type": "", "ports": "", "url_commands": "", "proxy_host": "",
    "request_header": "", "response_header": "", "month": "", "day_of_month": "", "weekday": "", "hour": "",
    "minute": "", "recurring": "true", "add_profiles": "", "remove_profiles": "",
}
PROFILE_TIME_PARTS = ("month", "day_of_month", "weekday", "hour", "minute")


def profile_rule(**changes):
    """One profile entry; a time part is given as "low,high"."""
    fields = changed(PROFILE_FIELDS, changes)
    parts = "".join('<%s active="%s">%s</%s>' % (name, "true" if fields[name] else "false",
                                                  fields[name] or "0,0", name)
                    for name in PROFILE_TIME_PARTS)
    plain = {name: value for name, value in fields.items() if name not in PROFILE_TIME_PARTS}
    return "<profile>%s%s</profile>" % (elements(plain), parts)


def profiles_section(*rules):
    """A profiles section holding the given profile_rule entries, in order."""
    return "<profiles>%s</profiles>\n" % "".join(rules)


def forward_section(port, peer_type, user="", password="", host="127.0.0.1"):
    """A forward section with one upstream peer for http, ftp and CONNECT."""
    return ("<forward><enabled>true</enabled><carp>false</carp><carp_modulus>0</carp_modulus>"
            "<forward><enabled>true</enabled><comment>peer</comment><ldap_profiles/><profiles/>"
            "<host>%s</host><user>%s</user><password>%s</password><domain/><port>%d</port>"
            "<icp>none</icp><icp_port>3130</icp_port><type>%s</type><protocols>http,ftp,connect</protocols>"
            "</forward></forward>\n" % (host, user, password, port, peer_type))


def cache_section(store_dir, verify_md5=0, memory_size="16M", max_size="1M", store_size="64M"):
    """The cache on, with one disk store in store_dir and a refresh rule for
    everyone; its memory budget, largest object and store size as given."""
    return ("<cache><enabled>1</enabled><violations>0</violations><memorysize>%s</memorysize>"
            "<memoryextra>1M</memoryextra><minsize>0</minsize><maxsize>%s</maxsize>"
            "<prefetchwindow>0</prefetchwindow><icpport>0</icpport><icptimeout>2</icptimeout>"
            "<storeselection>0</storeselection><journallimit>0</journallimit><cleaninterval>0</cleaninterval>"
            "<store><enabled>1</enabled><comment>test store</comment><profiles/>"
            "<directory>%s</directory><size>%s</size><cleanamount>1M</cleanamount><md5>%d</md5></store>"
            "<refresh><enabled>1</enabled><comment>everyone</comment><profiles/><cache>1</cache>"
            "<minmod>0</minmod><maxage>86400</maxage><defaultage>3600</defaultage><lmfactor>10</lmfactor>"
            "</refresh></cache>\n" % (memory_size, max_size, store_dir, store_size, verify_md5))


def cache_config(store_dir, verify_md5=0):
    """A proxy with the cache on and one disk store in store_dir."""
    return minimal_config(general_rule() + cache_section(store_dir, verify_md5))


# Fields of a URL-filter rule, in the order of its description: enabled, no condition.
URL_FILTER_RULE_FIELDS = {
    "enabled": "true", "comment": "rule", "ldap_profiles": "", "profiles": "", "host": "", "path": "",
    "ip_ranges": "", "template": "",
}


def urlfilter_rule(**changes):
    """The fields of one url-filtering allow or deny entry."""
    return elements(changed(URL_FILTER_RULE_FIELDS, changes))


def urlfilter_section(allow=(), deny=(), policy=0, template="", enabled="true"):
    """A url-filtering section with the given urlfilter_rule entries."""
    return ("<url-filtering>%s%s%s</url-filtering>\n"
            % (elements({"enabled": enabled, "policy": policy, "template": template}),
               "".join("<allow>%s</allow>" % r for r in allow), "".join("<deny>%s</deny>" % r for r in deny)))


# Fields of a header-filter rule: both directions, any name and value.
HEADER_RULE_FIELDS = {
    "enabled": "true", "comment": "rule", "ldap_profiles": "", "profiles": "", "name": "", "value": "",
    "direction": 3,
}


def header_rule(**changes):
    """The fields of one header-filtering allow, deny or insert entry."""
    return elements(changed(HEADER_RULE_FIELDS, changes))


def headerfilter_section(allow=(), deny=(), insert=(), policy=0, enabled="true"):
    """A header-filtering section with the given header_rule entries."""
    return ("<header-filtering>%s%s%s%s</header-filtering>\n"
            % (elements({"enabled": enabled, "policy": policy}),
               "".join("<allow>%s</allow>" % r for r in allow), "".join("<deny>%s</deny>" % r for r in deny),
               "".join("<insert>%s</insert>" % r for r in insert)))


# Fields of a cookie-filter rule: both directions, no window, no pattern.
COOKIE_RULE_FIELDS = {
    "enabled": "true", "comment": "rule", "ldap_profiles": "", "profiles": "", "year": "", "month": "",
    "day_of_month": "", "weekday": "", "hour": "", "minute": "", "cookie_domain": "", "cookie_path": "",
    "direction": "both", "recurring": "false",
}
COOKIE_TIME_PARTS = ("year", "month", "day_of_month", "weekday", "hour", "minute")


def cookie_rule(**changes):
    """One cookies-filtering entry's fields; a time part is given as "low,high";
    direction is incoming, outgoing or both."""
    fields = changed(COOKIE_RULE_FIELDS, changes)
    parts = "".join('<%s active="%s">%s</%s>' % (name, "true" if fields[name] else "false",
                                                  fields[name] or "0,0", name)
                    for name in COOKIE_TIME_PARTS)
    plain = {name: value for name, value in fields.items() if name not in COOKIE_TIME_PARTS}
    return elements(plain) + parts


def cookiefilter_section(allow=(), deny=(), policy="pass_unless_denied", enabled="true"):
    """A cookies-filtering section with the given cookie_rule entries; policy
    pass_unless_denied or remove_unless_allowed."""
    return ("<cookies-filtering>%s%s%s</cookies-filtering>\n"
            % (elements({"enabled": enabled, "policy": policy}),
               "".join("<allow>%s</allow>" % r for r in allow), "".join("<deny>%s</deny>" % r for r in deny)))


# Fields of a MIME-filter rule, in the order of its description: every
# response of every request, until changed.
MIME_RULE_FIELDS = {
    "enabled": "true", "comment": "rule", "ldap_profiles": "", "profiles": "", "host": "", "path": "",
    "mime_type": "", "template": "",
}


def mime_rule(**changes):
    """The fields of one MIME-filter rule."""
    return elements(changed(MIME_RULE_FIELDS, changes))


def mime_section(allow=(), deny=(), policy="deny_listed", template="", enabled="true"):
    """A MIME-filter section with the given allow and deny rules (texts of mime_rule)."""
    return ("<mime-filtering><enabled>%s</enabled><policy>%s</policy>%s%s%s</mime-filtering>\n"
            % (enabled, policy, elements({"template": template}),
               "".join("<allow>%s</allow>" % r for r in allow), "".join("<deny>%s</deny>" % r for r in deny)))


# Fields of a keyword rule, in the order of its description.
KEYWORD_RULE_FIELDS = {
    "enabled": "true", "comment": "rule", "ldap_profiles": "", "profiles": "", "mime_type": "", "keyword": "",
    "score": 0,
}


def keyword_rule(**changes):
    """The fields of one keyword rule."""
    return "<keyword>%s</keyword>" % elements(changed(KEYWORD_RULE_FIELDS, changes))


def keyword_section(*rules, threshold=10, template="", enabled="true"):
    """A keyword-filter section holding the given keyword_rule entries, in order."""
    return ("<keywords-filtering><enabled>%s</enabled><threshold>%d</threshold>%s%s</keywords-filtering>\n"
            % (enabled, threshold, elements({"template": template}), "".join(rules)))


# Fields of a redirect rule, in the order of its description: a request
# rule that rewrites the request quietly.
REDIRECT_RULE_FIELDS = {
    "enabled": "true", "comment": "rule", "ldap_profiles": "", "profiles": "", "pattern": "", "replacement": "",
    "port": -1, "send_302": "false", "url_coding": 0, "applies_to": 1,
}


def redirect_rule(**changes):
    """One redirect entry."""
    return "<redirect>%s</redirect>" % elements(changed(REDIRECT_RULE_FIELDS, changes))


def redirect_section(*rules, enabled="true"):
    """A redirect section holding the given redirect_rule entries, in order."""
    return "<redirect><enabled>%s</enabled>%s</redirect>\n" % (enabled, "".join(rules))


# Fields of a rewrite rule, in the order of its description: a response
# body rule for every type.
REWRITE_RULE_FIELDS = {
    "enabled": "true", "comment": "rule", "profiles": "", "mime_type": "", "pattern": "", "replacement": "",
    "applies_to": 4,
}


def rewrite_rule(**changes):
    """One rewrite entry."""
    return "<rewrite>%s</rewrite>" % elements(changed(REWRITE_RULE_FIELDS, changes))


def rewrite_section(*rules, enabled="true"):
    """A rewrite section holding the given rewrite_rule entries, in order."""
    return "<rewrite><enabled>%s</enabled>%s</rewrite>\n" % (enabled, "".join(rules))


# Fields of a limit rule that applies to every request and limits nothing.
# The time parts are switchable: an empty one is written switched off.
LIMIT_FIELDS = {
    "enabled": "true", "comment": "rule", "ldap_profiles": "", "profiles": "", "action": "limit", "template": "",
    "month": "", "day_of_month": "", "weekday": "", "hour": "", "minute": "", "download_quota": 0,
    "upload_quota": 0, "max_requests": 0, "transfer_rate": 0, "recurring": "true", "limit_flags": "",
}
LIMIT_TIME_PARTS = ("month", "day_of_month", "weekday", "hour", "minute")


def limit_rule(**changes):
    """One limit entry; a time part is given as "low,high", action as "limit"
    or "block", limit_flags as a comma list of "cached", "nocount", "sharedrate"."""
    fields = changed(LIMIT_FIELDS, changes)
    parts = "".join('<%s active="%s">%s</%s>' % (name, "true" if fields[name] else "false",
                                                  fields[name] or "0,0", name)
                    for name in LIMIT_TIME_PARTS)
    plain = {name: value for name, value in fields.items() if name not in LIMIT_TIME_PARTS}
    return "<limit>%s%s</limit>" % (elements(plain), parts)


def limits_section(*rules, enabled="true"):
    """A limits section, switched on unless told otherwise, holding the given
    limit_rule entries in order."""
    return "<limits><enabled>%s</enabled>%s</limits>\n" % (enabled, "".join(rules))


def ftp_section(passive=1, timeout=5, user="anonymous", password="guest@example.org", sortorder=0, sortfield=1):
    """The ftp section: data connection mode, reply timeout, default login
    and the default sort of listings (order 0 ascending, field 1 name)."""
    return ("<ftp><passive>%d</passive><timeout>%d</timeout><user>%s</user><password>%s</password>"
            "<sortorder>%d</sortorder><sortfield>%d</sortfield></ftp>\n"
            % (passive, timeout, user, password, sortorder, sortfield))
def scanner_rule(**fields):
    """One rule of a virus-scanner section, the fields given in their order."""
    return "<rule>%s</rule>" % elements(fields)


def clamav_section(port, address="127.0.0.1", rules=None, template=""):
    """Section "clamav" on, with clamd at address and port, and by default one
    rule scanning every response."""
    if rules is None:
        rules = [clamav_rule()]
    return ("<clamav><enabled>true</enabled><clamd_address>%s</clamd_address><clamd_port>%d</clamd_port>"
            "%s%s</clamav>\n" % (address, port, elements({"template": template}), "".join(rules)))


def clamav_rule(**changes):
    """A ClamAV rule for every request unless changed."""
    fields = changed({"enabled": "true", "comment": "all", "ldap_profiles": "", "profiles": "", "template": ""},
                     changes)
    return scanner_rule(**fields)


def file_scanner_rule(**changes):
    """A Kaspersky or Sophie rule (an F-Prot rule with extra fields) for every
    request unless changed."""
    fields = changed({"enabled": "true", "comment": "all", "profiles": "", "template": ""},
                     {k: v for k, v in changes.items() if k in ("enabled", "profiles", "template")})
    extra = {k: v for k, v in changes.items() if k not in fields}
    return scanner_rule(**dict(fields, **extra))


def kaspersky_section(socket_path, rules=None):
    rules = rules if rules is not None else [file_scanner_rule()]
    return ("<kaspersky><enabled>true</enabled><template/><socket_path>%s</socket_path>%s</kaspersky>\n"
            % (socket_path, "".join(rules)))


def sophie_section(socket_path="", host="", port=0, rules=None):
    rules = rules if rules is not None else [file_scanner_rule()]
    return ("<sophie><enabled>true</enabled>%s<port>%d</port><template/>%s</sophie>\n"
            % (elements({"socket_path": socket_path, "host": host}), port, "".join(rules)))


def fprot_section(rules=None):
    rules = rules if rules is not None else [file_scanner_rule(archive_depth=5, scan_options="")]
    return "<fprot><enabled>true</enabled><template/>%s</fprot>\n" % "".join(rules)


def icp_cache_section(store_dir, icp_port=0, icp_timeout=2000):
    """cache_section with an ICP server on icp_port (0: none) and the ICP
    timeout in milliseconds."""
    default = "<icpport>0</icpport><icptimeout>2</icptimeout>"
    text = cache_section(store_dir)
    assert default in text, "cache_section no longer writes its ICP fields as expected"
    return text.replace(default, "<icpport>%d</icpport><icptimeout>%d</icptimeout>" % (icp_port, icp_timeout))


def icp_forward_section(*peers):
    """A forward section ranking by ICP: each peer is (http_port, icp mode
    "parent", "sibling" or "none", icp_port), all on 127.0.0.1."""
    rules = "".join(
        "<forward><enabled>true</enabled><comment>peer</comment><ldap_profiles/><profiles/>"
        "<host>127.0.0.1</host><user/><password/><domain/><port>%d</port><icp>%s</icp><icp_port>%d</icp_port>"
        "<type>http</type><protocols>http,ftp,connect</protocols></forward>" % peer for peer in peers)
    return "<forward><enabled>true</enabled><carp>false</carp><carp_modulus>0</carp_modulus>%s</forward>\n" % rules


# Fields of a prefetch rule, in the order of its description: links of every
# page, at any depth, of any size.
PREFETCH_RULE_FIELDS = {
    "enabled": 1, "comment": "rule", "profiles": "", "tag": "", "attribute": "", "url_pattern": "",
    "size_cap": 0, "max_depth": 0,
}


def prefetch_rule(**changes):
    """The fields of one prefetch rule."""
    return "<rule>%s</rule>" % elements(changed(PREFETCH_RULE_FIELDS, changes))


def prefetch_section(*rules, enabled=1, threads=2, queuesize=100, hostlimit=0):
    """A prefetch section holding the given prefetch_rule entries."""
    return ("<prefetch>%s%s</prefetch>\n"
            % (elements({"enabled": enabled, "threads": threads, "queuesize": queuesize, "hostlimit": hostlimit}),
               "".join(rules)))


# Fields of a "pixsieve" rule of the image-filter plug-in, in the order of
# its description: every request, threshold 0.
PIXSIEVE_RULE_FIELDS = {"enabled": "true", "comment": "images", "profiles": "", "threshold": 0, "template": ""}


def pixsieve_rule(**changes):
    return "<rule>%s</rule>" % elements(changed(PIXSIEVE_RULE_FIELDS, changes))


def pixsieve_section(engine_dir, *rules, template="", enabled="true"):
    """The image filter's section with the given pixsieve_rule entries."""
    return ("<pixsieve><enabled>%s</enabled><engine_dir>%s</engine_dir>%s%s</pixsieve>\n"
            % (enabled, engine_dir, elements({"template": template}), "".join(rules)))


def icap_entry(port, service="/respmod", methods="respmod", **changes):
    """One ICAP service entry on the loopback stub or server at port; methods
    a comma list of "reqmod" and "respmod"."""
    fields = changed({"enabled": "true", "comment": "service", "profiles": "", "host": "127.0.0.1",
                      "service": service, "port": port, "methods": methods}, changes)
    return "<icap>%s</icap>" % elements(fields)


def icap_section(*entries, enabled="true"):
    """Section "icap" with the given entries (texts of icap_entry)."""
    return "<icap><enabled>%s</enabled>%s</icap>\n" % (enabled, "".join(entries))


def external_rule(command, stages="responses", input_mode="stdin", auth_program="false", input_headers="",
                  **changes):
    """One external-program rule for every request unless changed; stages a
    comma list of "requests", "responses", "authentication", input_headers
    one of "request", "response"."""
    fields = changed({"enabled": "true", "comment": "program", "ldap_profiles": "", "profiles": "",
                      "command": command, "input_mode": input_mode, "stages": stages,
                      "auth_program": auth_program, "input_headers": input_headers}, changes)
    return "<program>%s</program>" % elements(fields)


def external_section(*rules, enabled="true"):
    """Section "external" with the given rules (texts of external_rule)."""
    return "<external><enabled>%s</enabled>%s</external>\n" % (enabled, "".join(rules))
