"""The proxy fetching for itself: the configuration loaded from a URL through
"/load", a slave following its master's export (and refusing exports that
would harm it), and modules loaded from the module directory."""
import base64
import os
import shutil
import threading
import time
from xml.dom import minidom
from xml.etree import ElementTree

import pytest

from clients import BOUND, fetch
from configs import deep_nesting, general_rule, minimal_config
from harness import BIN, Proxy, wait_for
from peers import read_text
from forms import entry_ids, field_position, form_with, interface_get, interface_post, interface_token
from test_web_interface import INTERFACE, export, general_file, interface, next_second, post_change, rule_comments

MODULES = os.environ.get("QUORVANEL_MODULES", os.path.join(os.path.dirname(BIN), "tests", "modules"))


def config_with(comment, ctimeout=10):
    return minimal_config(general_rule(comment=comment, ctimeout=ctimeout))


def nested_config():
    """A configuration whose elements nest far deeper than any real one."""
    return "<quorvanel>%s</quorvanel>" % deep_nesting()


@pytest.fixture
def proxy(proxy_factory):
    return proxy_factory(config_with("first")).start().wait_listening()


@pytest.fixture
def other_proxies(workdir):
    """Makes more proxies, each in a directory of its own, and stops them."""
    made = []

    def make(name, config_xml, extra_args=()):
        directory = os.path.join(workdir, name)
        os.makedirs(os.path.join(directory, "modules"), exist_ok=True)
        p = Proxy(directory, config_xml, extra_args)
        made.append(p)
        return p

    yield make
    for p in made:
        p.stop()
        p.assert_sane()


def xml_route(text, status=200, last_modified=None):
    headers = {"Content-Type": "text/xml"}
    if last_modified:
        headers["Last-Modified"] = last_modified
    return (status, headers, text.encode())


def load_url(proxy, url, timeout=BOUND):
    from urllib.parse import quote
    return post_change(proxy, "/load", "filename=%s&overwrite=yes" % quote(url, safe=""), timeout=timeout)[2]


# --- the configuration from a URL -------------------------------------------

def test_load_from_a_url_puts_the_document_in_force(proxy, origin):
    origin.routes["/cfg.xml"] = xml_route(config_with("fetched"))
    assert b"File loaded" in load_url(proxy, origin.url("/cfg.xml"))
    assert rule_comments(export(proxy)[2]) == [b"fetched"]


@pytest.mark.parametrize("route", [
    xml_route(config_with("missing"), status=404),
    xml_route("<quorvanel><general>"),                  # does not parse
    xml_route("<other>%s</other>" % general_rule()),    # not a configuration
    xml_route(config_with("flawed", ctimeout="soon")),  # a value that does not convert
    xml_route(nested_config()),                          # nested too deeply to be read
    xml_route(config_with("unfit", ctimeout=-5)),        # a value that does not fit its field
    None,                                                # nothing listens
])
def test_failed_url_load_says_so_and_keeps_the_running_values(proxy, origin, route):
    url = origin.url("/cfg.xml") if route else "http://127.0.0.1:1/cfg.xml"
    origin.routes["/cfg.xml"] = route
    _, before, document = export(proxy)
    body = load_url(proxy, url)
    assert b"Load failed" in body and b"File loaded" not in body
    _, after, kept = export(proxy)
    assert rule_comments(kept) == [b"first"] and after["last-modified"] == before["last-modified"]
    # A later export and save still work on the kept document.
    saved = os.path.join(proxy.dir, "after.xml")
    assert b"File saved" in post_change(proxy, "/save", "filename=%s" % saved)[2]


def test_url_credentials_go_as_basic_and_never_to_the_log(proxy, origin):
    origin.routes["/cfg.xml"] = xml_route(config_with("private"))
    url = origin.url("/cfg.xml").replace("http://", "http://admin:s3cret-word@")
    assert b"File loaded" in load_url(proxy, url)
    sent = [headers for _, path, headers, _ in origin.requests if path == "/cfg.xml"]
    assert len(sent) == 1
    assert sent[0]["Authorization"] == "Basic " + base64.b64encode(b"admin:s3cret-word").decode()
    origin.routes["/cfg.xml"] = xml_route("broken", status=500)
    assert b"Load failed" in load_url(proxy, url)
    # Asked for in the query, the URL reaches the access logs masked.
    from urllib.parse import quote
    assert b"Load failed" in interface(proxy, "/load?filename=%s&overwrite=yes&token=%s"
                                      % (quote(url, safe=""), interface_token(proxy)))[2]
    assert wait_for(lambda: "admin:*****@" in read_text(proxy.access_log), BOUND)
    for path in (proxy.log, proxy.access_log, proxy.ext_log):
        assert "s3cret-word" not in read_text(path), path


def test_oversized_body_is_refused(proxy, origin):
    chunks = 1000  # far past the limit, bounded all the same
    sent, done = [], threading.Event()

    def endless(handler, _body):
        handler.send_response(200)
        handler.send_header("Content-Type", "text/xml")
        handler.end_headers()
        chunk = b"<!-- " + b"x" * 65536 + b" -->"
        try:
            for _ in range(chunks):
                handler.wfile.write(chunk)
                sent.append(len(chunk))
        except OSError:
            pass
        finally:
            done.set()
        handler.close_connection = True
    origin.routes["/big.xml"] = endless
    # A slow machine takes a while to read up to the limit (an instrumented
    # build alone, a minute on two busy cores); what shows the refusal is
    # that the proxy let the connection go before the origin sent everything.
    assert b"Load failed" in load_url(proxy, origin.url("/big.xml"), timeout=12 * BOUND)
    assert done.wait(12 * BOUND) and len(sent) < chunks, len(sent)


# --- slave synchronisation --------------------------------------------------

def slave_args(port, interval=1, keep="network,cache"):
    return ["-M", "127.0.0.1:%d" % port, "-I", str(interval), "-E", keep]


def slave_comments(slave):
    return rule_comments(export(slave)[2])


def test_slave_follows_the_master_and_outlives_it(proxy_factory, other_proxies, workdir):
    master = proxy_factory(config_with("master-one")).start().wait_listening()
    slave = other_proxies("slave", config_with("slave-own"), slave_args(master.port)).start().wait_listening()
    assert wait_for(lambda: slave_comments(slave) == [b"master-one"], BOUND), slave.read_log()
    log = slave.read_log()
    assert "syncronized section: general" in log and "synchronized local configuration file %s" % slave.config in log
    assert "syncronized section: network" not in log and "syncronized section: cache" not in log
    with open(slave.config) as f:
        assert "master-one" in f.read()

    # An edit through the master's web interface reaches the slave.
    next_second()
    two = os.path.join(workdir, "two.xml")
    with open(two, "w") as f:
        f.write(config_with("master-two"))
    assert b"File loaded" in post_change(master, "/load", "filename=%s&overwrite=yes" % two)[2]
    assert wait_for(lambda: slave_comments(slave) == [b"master-two"], BOUND), slave.read_log()
    # An unchanged master is not loaded again at the next intervals. The
    # second save is logged after the configuration changed: wait for it.
    saves = 2
    assert wait_for(lambda: slave.read_log().count("synchronized local configuration file") == saves, BOUND), \
        slave.read_log()
    time.sleep(2.5)
    assert slave.read_log().count("synchronized local configuration file") == saves

    # A master that is down leaves the slave on its last configuration.
    master.stop()
    assert wait_for(lambda: "No Response from 127.0.0.1:%d" % master.port in slave.read_log(), BOUND)
    assert "failed to syncronize with master" in slave.read_log()
    assert slave_comments(slave) == [b"master-two"]


@pytest.mark.parametrize("route, line", [
    (xml_route("<quorvanel><general>", last_modified="Mon, 01 Jan 2024 00:00:00 GMT"), "invalid data recieved"),
    (xml_route("<other/>", last_modified="Mon, 01 Jan 2024 00:00:00 GMT"), "invalid data recieved"),
    (xml_route(config_with("flawed", ctimeout="soon"), last_modified="Mon, 01 Jan 2024 00:00:00 GMT"),
     "invalid data recieved"),
    (xml_route(nested_config(), last_modified="Mon, 01 Jan 2024 00:00:00 GMT"), "invalid data recieved"),
    (xml_route(minimal_config(general_rule(comment="unfit", maxdbuffer="99999999999G")),
               last_modified="Mon, 01 Jan 2024 00:00:00 GMT"), "invalid data recieved"),
    (xml_route(config_with("undated")), "Cannot estimate last configuration update of 127.0.0.1"),
    (xml_route("", status=500, last_modified="Mon, 01 Jan 2024 00:00:00 GMT"), "responded with 500"),
])
def test_slave_refuses_a_harmful_export_and_keeps_running(other_proxies, origin, route, line):
    origin.routes["/quorvanel.cfg/xml"] = route
    slave = other_proxies("slave", config_with("slave-own"), slave_args(origin.port)).start().wait_listening()
    assert wait_for(lambda: line in slave.read_log(), BOUND), slave.read_log()
    assert "failed to syncronize with master" in slave.read_log()
    assert slave_comments(slave) == [b"slave-own"]
    # Once the export is good the slave takes it.
    origin.routes["/quorvanel.cfg/xml"] = xml_route(config_with("repaired"),
                                                    last_modified="Tue, 02 Jan 2024 00:00:00 GMT")
    assert wait_for(lambda: slave_comments(slave) == [b"repaired"], BOUND), slave.read_log()


def latin1_file(path, comment):
    """A configuration written by hand in Latin-1, with no declaration to
    say so."""
    with open(path, "wb") as f:
        f.write(config_with(comment).replace('<?xml version="1.0" ?>\n', "").encode("latin-1"))


def as_shown(page):
    """A page of the interface as a browser reads it: in UTF-8, as it says."""
    return page.encode("latin-1").decode("utf-8", errors="replace")


def rule_dialog(proxy, rule):
    """The rule's edit dialog, its values as a browser shows them."""
    return as_shown(interface_get(proxy, "/config?section=general&subsection=rule&dialog=show&id=%d" % rule)[2])


def export_of_a_start_from(other_proxies, path):
    """What a new daemon started on the file at `path` exports."""
    again = other_proxies("again", config_with("placeholder"))
    shutil.copy(path, again.config)
    again.start().wait_listening()
    document = export(again)[2]
    again.stop()
    return document


def slave_reads_back(other_proxies, master, comments):
    """A new slave of the master gets the rule comments, in force and in its
    own file, as a standard XML reader reads them."""
    next_second()
    slave = other_proxies("slave", config_with("slave-own"), slave_args(master.port)).start().wait_listening()
    assert wait_for(lambda: read_comments(export(slave)[2]) == comments, BOUND), slave.read_log()
    assert wait_for(lambda: "synchronized local configuration file %s" % slave.config in slave.read_log(), BOUND)
    assert file_comments(slave.config) == comments


def test_hand_written_latin1_value_outlives_an_edit_a_save_a_load_and_a_slave(proxy_factory, other_proxies, workdir):
    master = proxy_factory(config_with("placeholder"))
    latin1_file(master.config, "Caf\u00e9")
    master.start().wait_listening()
    assert rule_comments(export(master)[2]) == [b"Caf\xe9"]

    # The editor shows the value as text and sends it back as it shows it;
    # an edit of another field leaves the stored bytes as they are.
    (rule,) = entry_ids(interface_get(master, "/config?section=general")[2], "general", "rule")
    edit = rule_dialog(master, rule)
    form = form_with(edit, "action", "edit")
    assert form[field_position(edit, "Comment")] == "Caf\u00e9", edit
    form[field_position(edit, "Via")] = "1"
    assert "must be" not in interface_post(master, "/config", form)[2]
    document = export(master)[2]
    assert rule_comments(document) == [b"Caf\xe9"] and b"<via>1</via>" in document

    saved = os.path.join(workdir, "saved.xml")
    assert "File saved" in interface_post(master, "/save", {"filename": saved, "token": interface_token(master)})[2]
    with open(saved, "rb") as f:
        text = f.read()
    assert b"<comment>Caf\xe9</comment>" in text and b"<?xml" not in text, text[:200]
    assert "File loaded" in interface_post(master, "/load", {"filename": saved, "overwrite": "yes",
                                                             "token": interface_token(master)})[2]
    assert export(master)[2] == document
    assert export_of_a_start_from(other_proxies, saved) == document

    # What the master exports its slave reads back as the same value.
    next_second()
    slave = other_proxies("slave", config_with("slave-own"), slave_args(master.port)).start().wait_listening()
    assert wait_for(lambda: slave_comments(slave) == [b"Caf\xe9"], BOUND), slave.read_log()
    assert b"<via>1</via>" in export(slave)[2]
    assert wait_for(lambda: "synchronized local configuration file %s" % slave.config in slave.read_log(), BOUND)
    with open(slave.config, "rb") as f:
        assert b"<comment>Caf\xe9</comment>" in f.read()

    # Changed in its own field, the value is taken as typed, in UTF-8.
    (rule,) = entry_ids(interface_get(master, "/config?section=general")[2], "general", "rule")
    edit = rule_dialog(master, rule)
    form = form_with(edit, "action", "edit")
    form[field_position(edit, "Comment")] = "Cr\u00e8me"
    assert "must be" not in interface_post(master, "/config", form)[2]
    assert wait_for(lambda: slave_comments(slave) == [b"Cr\xc3\xa8me"], BOUND), slave.read_log()


def read_comments(document):
    """The rule comments of a document as a standard XML reader reads them."""
    general = ElementTree.fromstring(document).find("general")
    return [rule.findtext("comment") for rule in general.findall("rule")]


def file_comments(path):
    with open(path, "rb") as f:
        return read_comments(f.read())


def edit_comment(proxy, rule, value):
    """Types `value` into the rule's Comment as a browser would send it;
    the page's answer."""
    edit = rule_dialog(proxy, rule)
    form = form_with(edit, "action", "edit")
    form[field_position(edit, "Comment")] = value
    return interface_post(proxy, "/config", form)[2]


def save_and_load(proxy, path):
    token = interface_token(proxy)
    assert "File saved" in interface_post(proxy, "/save", {"filename": path, "token": token})[2]
    assert "File loaded" in interface_post(proxy, "/load", {"filename": path, "overwrite": "yes",
                                                            "token": interface_token(proxy)})[2]


SPACED = ["a  b", " lead and trail ", "trailing "]


def test_values_with_spaces_outlive_a_save_a_load_a_restart_and_a_slave(proxy_factory, other_proxies, workdir):
    master = proxy_factory(config_with("placeholder"))
    general_file(master.config, "one", "two", "three")
    master.start().wait_listening()
    rules = entry_ids(interface_get(master, "/config?section=general")[2], "general", "rule")
    for rule, value in zip(rules, SPACED):
        assert "must be" not in edit_comment(master, rule, value)
    assert read_comments(export(master)[2]) == SPACED

    saved = os.path.join(workdir, "saved.xml")
    save_and_load(master, saved)
    assert file_comments(saved) == SPACED
    assert read_comments(export(master)[2]) == SPACED
    # The editor shows each as it is.
    rules = entry_ids(interface_get(master, "/config?section=general")[2], "general", "rule")
    for rule, value in zip(rules, SPACED):
        edit = rule_dialog(master, rule)
        assert form_with(edit, "action", "edit")[field_position(edit, "Comment")] == value
    assert read_comments(export_of_a_start_from(other_proxies, saved)) == SPACED

    slave_reads_back(other_proxies, master, SPACED)


def test_latin1_declared_file_edited_reads_back_the_same_in_the_daemon_and_a_standard_reader(
        proxy_factory, other_proxies, workdir):
    master = proxy_factory(config_with("placeholder"))
    declaration = '<?xml version="1.0" encoding="ISO-8859-1"?>\n'
    with open(master.config, "wb") as f:
        f.write((declaration + config_with("Caf\u00e9").replace('<?xml version="1.0" ?>\n', "")).encode("latin-1"))
    master.start().wait_listening()
    (rule,) = entry_ids(interface_get(master, "/config?section=general")[2], "general", "rule")
    # A character Latin-1 has no byte for is refused, naming the field.
    assert "Comment must be ISO-8859-1 text" in edit_comment(master, rule, "5 \u20ac")
    assert read_comments(export(master)[2]) == ["Caf\u00e9"]
    assert "must be" not in edit_comment(master, rule, "Cr\u00e8me")
    document = export(master)[2]
    assert rule_comments(document) == [b"Cr\xe8me"] and read_comments(document) == ["Cr\u00e8me"]

    saved = os.path.join(workdir, "saved.xml")
    save_and_load(master, saved)
    with open(saved, "rb") as f:
        text = f.read()
    assert text.startswith(b'<?xml version="1.0" encoding="ISO-8859-1" ?>') and b"\xc3" not in text, text[:200]
    assert file_comments(saved) == ["Cr\u00e8me"]
    comments = minidom.parse(saved).getElementsByTagName("general")[0].getElementsByTagName("comment")
    assert [c.firstChild.data for c in comments] == ["Cr\u00e8me"]
    assert export(master)[2] == document
    (rule,) = entry_ids(interface_get(master, "/config?section=general")[2], "general", "rule")
    edit = rule_dialog(master, rule)
    assert form_with(edit, "action", "edit")[field_position(edit, "Comment")] == "Cr\u00e8me"
    assert export_of_a_start_from(other_proxies, saved) == document

    slave_reads_back(other_proxies, master, ["Cr\u00e8me"])


def test_a_trickling_master_does_not_hold_the_timers(other_proxies, origin):
    def trickle(handler, _body):
        handler.send_response(200)
        handler.send_header("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT")
        handler.end_headers()
        try:
            for _ in range(120):  # a byte a second: each wait is short, the whole is not
                handler.wfile.write(b" ")
                handler.wfile.flush()
                time.sleep(1)
        except OSError:
            pass
        handler.close_connection = True
    origin.routes["/quorvanel.cfg/xml"] = trickle
    slave = other_proxies("slave", config_with("slave-own"), slave_args(origin.port)).start()
    # Start-up synchronises once before listening: the deadline lets it go on.
    slave.wait_listening(timeout=60)
    assert "failed to syncronize with master" in slave.read_log()


# --- modules ------------------------------------------------------------------

def install_modules(proxy_dir, *files, renamed=None):
    target = os.path.join(proxy_dir, "modules")
    for name in files:
        shutil.copy(os.path.join(MODULES, name), os.path.join(target, (renamed or {}).get(name, name)))
    return target


def config_page(proxy):
    return fetch(proxy, INTERFACE + "/config", "Referer: %s/\r\n" % INTERFACE)[2]


def test_modules_load_and_a_failing_one_leaves_nothing_behind(proxy_factory, workdir, origin):
    p = proxy_factory(config_with("first"))
    install_modules(p.dir, "libexample.so", "example.xml", "broken.so", "broken.xml")
    p.start().wait_listening()
    log = p.read_log()
    assert "loaded %s/modules/libexample.so" % p.dir in log
    assert "failed to load %s/modules/broken.so" % p.dir in log
    page = config_page(p)
    assert b"Module example" in page and b"Module broken" not in page
    # The failed module's processor would answer every request: it is gone.
    status, _, body = fetch(p, origin.url("/"))
    assert status.split()[1] == "200" and body == b"hello from origin"


@pytest.mark.parametrize("files, renamed, refused", [
    # The same module twice, with and without the prefix.
    (("libexample.so", "example.xml"), {"libexample.so": "example.so"}, "a module of that name is loaded already"),
])
def test_a_module_of_a_taken_name_is_refused(proxy_factory, files, renamed, refused):
    p = proxy_factory(config_with("first"))
    install_modules(p.dir, *files)
    install_modules(p.dir, *files, renamed=renamed)
    p.start().wait_listening()
    log = p.read_log()
    assert log.count("module: loaded ") == 1 and refused in log


def test_a_module_whose_section_is_built_in_is_refused(proxy_factory):
    p = proxy_factory(config_with("first"))
    target = install_modules(p.dir, "libexample.so")
    with open(os.path.join(MODULES, "example.xml")) as f:
        description = f.read().replace("example>", "ftp>")
    with open(os.path.join(target, "example.xml"), "w") as f:
        f.write(description)
    p.start().wait_listening()
    assert "module example refused: section ftp is registered already" in p.read_log()
    page = config_page(p)
    assert b"Module" not in page and b">FTP<" in page
