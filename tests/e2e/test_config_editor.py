"""The configuration editor of the web interface, driven with the forms its
pages carry: entries added, moved, edited, cloned and deleted, each change in
force for the next request, refusals shown, passwords kept off the pages,
and a saved file that starts a proxy with the same values."""
import base64
import os
import re
import shutil

from selenium.webdriver.support.expected_conditions import staleness_of
from selenium.webdriver.support.ui import Select, WebDriverWait

from browser import browser  # noqa: F401
from clients import BOUND, fetch
from configs import access_rule, access_section, forward_section, general_rule, minimal_config
from forms import entry_ids, field_position, form_with, interface_get, interface_post, interface_token
from harness import wait_for
from test_fetch_sync import install_modules
from test_web_interface import export, rule_comments

SECTION = "/config?section=%s"


def section_page(proxy, section):
    status, _, page = interface_get(proxy, SECTION % section)
    assert status.endswith("200 OK"), status
    return page


def dialog(proxy, section, subsection, entry=None):
    path = SECTION % section + "&subsection=%s&dialog=show" % subsection
    if entry is not None:
        path += "&id=%d" % entry
    return interface_get(proxy, path)[2]


def act(proxy, section, subsection, action, entry, extra="", token=None):
    """Follows an entry's changing link, with the page's form token unless
    another is given."""
    token = interface_token(proxy) if token is None else token
    path = SECTION % section + "&subsection=%s&action=%s&token=%s&id=%d%s" % (subsection, action, token, entry,
                                                                            extra)
    return interface_get(proxy, path)[2]


def listings(page):
    """The entry listings of a section page, without the ids and the form
    tokens of their links (each proxy, and each login, has its own)."""
    tables = re.findall(r'<table class="entrydialog".*?</table>', page, re.S)
    return [re.sub(r"token=[0-9a-f]+", "token=T", re.sub(r"id=\d+", "id=N", table)) for table in tables]


def origin_saw_via(proxy, origin):
    fetch(proxy, origin.url("/via"))
    return any(name.lower() == "via" for name in origin.requests[-1][2])


def test_entries_change_in_order_and_take_effect_at_once(proxy_factory, origin, workdir):
    proxy = proxy_factory(minimal_config(general_rule(comment="everyone"))).start().wait_listening()
    page = section_page(proxy, "general")
    (everyone,) = entry_ids(page, "general", "rule")
    assert not origin_saw_via(proxy, origin)

    added = dialog(proxy, "general", "rule")
    form = form_with(added, "action", "add")
    form[field_position(added, "Comment")] = "with via"
    form[field_position(added, "Via")] = "1"
    page = interface_post(proxy, "/config", form)[2]
    ids = entry_ids(page, "general", "rule")
    assert ids[0] == everyone and len(ids) == 2
    assert not origin_saw_via(proxy, origin), "the first rule that matches decides"

    page = act(proxy, "general", "rule", "shift", ids[1], "&direction=top")
    ids = entry_ids(page, "general", "rule")
    assert ids[1] == everyone and ids[0] not in (everyone,), "the moved entry comes back with a new id"
    assert origin_saw_via(proxy, origin)

    edit = dialog(proxy, "general", "rule", ids[0])
    form = form_with(edit, "action", "edit")
    assert form["id"] == str(ids[0])
    form[field_position(edit, "Via")] = "0"
    for unfit in ("soon", "-5", "99999999999999999999"):
        form[field_position(edit, "Connect timeout")] = unfit
        refused = interface_post(proxy, "/config", form)[2]
        assert "Connect timeout must be an integer" in refused, unfit
        assert origin_saw_via(proxy, origin), "a refused edit changes nothing"
    form[field_position(edit, "Connect timeout")] = "5"
    page = interface_post(proxy, "/config", form)[2]
    assert not origin_saw_via(proxy, origin)

    page = act(proxy, "general", "rule", "clone", ids[0])
    cloned = entry_ids(page, "general", "rule")
    assert len(cloned) == 3 and cloned[1:] == ids
    assert listings(page)[0] == listings(page)[1]
    page = act(proxy, "general", "rule", "delete", cloned[0])
    assert entry_ids(page, "general", "rule") == ids

    token = interface_token(proxy)
    for action in ("delete", "edit", "clone", "shift", "anything"):
        refused = interface_post(proxy, "/config", {"section": "general", "subsection": "rule", "action": action,
                                                     "F0": "overwritten.test", "token": token})[2]
        assert "Entry ID doesn't exist" in refused
    page = section_page(proxy, "general")
    assert 'value="proxy.test"' in page and "overwritten.test" not in page
    assert entry_ids(page, "general", "rule") == ids

    saved = os.path.join(workdir, "saved.xml")
    assert "File saved" in interface_post(proxy, "/save", {"filename": saved, "token": interface_token(proxy)})[2]
    with open(saved) as f:
        again = proxy_factory(f.read()).start().wait_listening()
    assert listings(section_page(again, "general")) == listings(page)


def upstream_asking_credentials(origin, target):
    """The origin as an upstream proxy for target that answers 407 until a
    request carries credentials; the credentials it got, decoded."""
    got = []

    def answer(handler, body):
        value = handler.headers.get("Proxy-Authorization")
        if value:
            got.append(base64.b64decode(value.split()[1]).decode())
            handler.send_response(200)
            payload = b"through the peer"
        else:
            handler.send_response(407)
            handler.send_header("Proxy-Authenticate", 'Basic realm="peer"')
            payload = b""
        handler.send_header("Content-Length", str(len(payload)))
        handler.end_headers()
        handler.wfile.write(payload)

    # The proxy names the port in the URL it sends a peer.
    origin.routes[target.replace(".invalid/", ".invalid:80/")] = answer
    return got


def test_passwords_are_kept_off_the_pages(proxy_factory, origin):
    config = general_rule() + forward_section(origin.port, "http", user="alice", password="s3cret")
    proxy = proxy_factory(minimal_config(config)).start().wait_listening()
    target = "http://example.invalid/secret"
    got = upstream_asking_credentials(origin, target)
    fetch(proxy, target)
    assert got[-1] == "alice:s3cret"

    page = section_page(proxy, "forward")
    assert "s3cret" not in page
    (peer,) = entry_ids(page, "forward", "forward")
    edit = dialog(proxy, "forward", "forward", peer)
    assert "s3cret" not in edit
    password = field_position(edit, "Password")
    form = form_with(edit, "action", "edit")
    assert form[password] == ""

    page = interface_post(proxy, "/config", form)[2]
    fetch(proxy, target)
    assert got[-1] == "alice:s3cret", "an empty password input keeps the password"

    form[password] = "n3w"
    page = interface_post(proxy, "/config", form)[2]
    assert "n3w" not in page
    (peer,) = entry_ids(page, "forward", "forward")
    fetch(proxy, target)
    assert got[-1] == "alice:n3w"

    assert "n3w" not in section_page(proxy, "forward").split("matchvalue")[0]
    searched = interface_post(proxy, "/config", {"section": "forward", "matchvalue": "n3w"})[2]
    assert entry_ids(searched, "forward", "forward") == [], "a search does not probe a password"

    form = form_with(dialog(proxy, "forward", "forward", peer), "action", "edit")
    form[password + "_clear"] = "on"
    page = interface_post(proxy, "/config", form)[2]
    assert "empty keeps the password set" not in dialog(proxy, "forward", "forward",
                                                        entry_ids(page, "forward", "forward")[0])
    answered = len(got)
    status, _, _ = fetch(proxy, target)
    assert "407" in status and len(got) == answered, "without a password the peer's challenge goes unanswered"


# The general rule's fields by form key: their positions in its description.
COMMENT, VIA = "F1", "F15"


class EditorInBrowser:
    """A logged-in browser on the "general" section of the editor."""

    def __init__(self, page):
        self.page = page
        self.driver = page.driver

    def login(self, user, password):
        self.page.get("http://quorvanel.cfg/")
        self.driver.find_element("name", "username").send_keys(user)
        self.driver.find_element("name", "password").send_keys(password)
        self.driver.find_element("css selector", "input[type=submit]").click()
        assert wait_for(lambda: "Top Menu" in self.driver.page_source, BOUND), self.driver.page_source

    def open_general(self):
        self.driver.find_element("link text", "Config").click()
        assert wait_for(lambda: "Select a Section to Configure" in self.driver.page_source, BOUND)
        self.driver.find_element("name", "section").send_keys("General")
        self.driver.find_element("xpath", "//select[@name='section']/../input[@type='submit']").click()
        assert wait_for(lambda: "general section" in self.driver.page_source, BOUND)

    def ids(self):
        return entry_ids(self.driver.page_source, "general", "rule")

    def click(self, xpath, expect):
        self.driver.find_element("xpath", xpath).click()
        assert wait_for(lambda: expect in self.driver.page_source, BOUND), self.driver.page_source

    def entry_link(self, entry, text):
        self.click("//a[text()='%s' and contains(@href, 'id=%d')]" % (text, entry), "general section")

    def fill(self, values):
        for name, value in values.items():
            box = self.driver.find_element("name", name)
            box.clear()
            box.send_keys(value)

    def submit(self, action, expect="general section"):
        self.click("//form[input[@name='action' and @value='%s']]//input[@type='submit']" % action, expect)


def general_section_in_browser(proxy_factory, browser):
    """A proxy with one general rule ("everyone"), and the browser logged in
    to its interface on the general section's page: the proxy, the editor
    and that rule's id."""
    access = access_section(allow=[access_rule(interface_user="admin", interface_password="open sesame")])
    proxy = proxy_factory(minimal_config(access + general_rule(comment="everyone"))).start().wait_listening()
    editor = EditorInBrowser(browser(proxy))
    editor.login("admin", "open sesame")
    editor.open_general()
    (everyone,) = editor.ids()
    return proxy, editor, everyone


def test_browser_edits_a_section_and_each_change_takes_effect(proxy_factory, origin, browser, workdir):
    proxy, editor, everyone = general_section_in_browser(proxy_factory, browser)
    editor.page.shot("section")

    editor.click("//a[text()='Add']", "value=\"add\"")
    editor.fill({COMMENT: "with via", VIA: "1"})
    editor.page.shot("add")
    editor.submit("add")
    ids = editor.ids()
    assert ids[0] == everyone and len(ids) == 2
    assert not origin_saw_via(proxy, origin)

    editor.entry_link(ids[1], "Top")
    ids = editor.ids()
    assert ids[1] == everyone and len(ids) == 2, "ids are read again: the moved entry has a new one"
    assert origin_saw_via(proxy, origin)

    editor.click("//a[text()='Edit' and contains(@href, 'id=%d')]" % ids[0], "value=\"edit\"")
    editor.fill({VIA: "0", COMMENT: "via switched off"})
    editor.submit("edit")
    assert "via switched off" in editor.driver.page_source
    assert not origin_saw_via(proxy, origin)

    editor.entry_link(ids[0], "Clone")
    assert len(editor.ids()) == 3 and editor.ids()[1:] == ids
    editor.entry_link(editor.ids()[0], "Delete")
    assert editor.ids() == ids
    editor.page.shot("edited")

    saved = os.path.join(workdir, "saved.xml")
    editor.click("//a[text()='Save settings']", "Save settings")
    editor.fill({"filename": saved})
    editor.click("//form[@action='save']//input[@type='submit']", "File saved")
    edited = listings(interface_page_of(editor))
    assert len(edited) == 2

    with open(saved) as f:
        again = proxy_factory(f.read()).start().wait_listening()
    second = EditorInBrowser(browser(again))
    second.login("admin", "open sesame")
    second.open_general()
    assert listings(second.driver.page_source) == edited


def interface_page_of(editor):
    """The editor's "general" page as the browser shows it now."""
    editor.open_general()
    return editor.driver.page_source


def test_browser_saves_a_letter_outside_ascii_and_the_file_loads_again(proxy_factory, browser, workdir):
    proxy, editor, everyone = general_section_in_browser(proxy_factory, browser)
    editor.click("//a[text()='Edit' and contains(@href, 'id=%d')]" % everyone, "value=\"edit\"")
    editor.fill({COMMENT: "Caf\u00e9"})
    editor.submit("edit")
    assert "Caf\u00e9" in editor.driver.page_source

    saved = os.path.join(workdir, "saved.xml")
    editor.click("//a[text()='Save settings']", "Save settings")
    editor.fill({"filename": saved})
    editor.click("//form[@action='save']//input[@type='submit']", "File saved")
    with open(saved, "rb") as f:
        assert b"<comment>Caf\xc3\xa9</comment>" in f.read()

    editor.click("//a[text()='Load settings']", "Load settings")
    editor.fill({"filename": saved})
    editor.click("//form[@action='load']//input[@type='submit']", "File loaded")
    again = proxy_factory(minimal_config())
    shutil.copy(saved, again.config)
    again.start().wait_listening()
    _, headers, _ = interface_post(again, "/config", {"username": "admin", "password": "open sesame"})
    login = headers["set-cookie"].split(";")[0]
    page = interface_get(again, SECTION % "general", cookie=login)[2].encode("latin-1")
    assert b"<td>Caf\xc3\xa9</td>" in page, page


def text_field_forms(proxy):
    """The general rule's edit and add forms with their Comment, and the
    global form with its host name: (form, field, label) each."""
    page = section_page(proxy, "general")
    (rule,) = entry_ids(page, "general", "rule")
    edit = form_with(dialog(proxy, "general", "rule", rule), "action", "edit")
    add = form_with(dialog(proxy, "general", "rule"), "action", "add")
    hostname = field_position(page, "Proxy host name")
    return [(edit, COMMENT, "Comment"), (add, COMMENT, "Comment"),
            (form_with(page, "action", "global"), hostname, "Proxy host name")]


def assert_refused_by_every_form(proxy, forms, value, kind):
    for form, field, label in forms:
        refused = interface_post(proxy, "/config", dict(form, **{field: value}))[2]
        assert "%s must be %s" % (label, kind) in refused, (label, value)


def test_posted_values_that_are_not_utf8_are_refused_naming_the_field(proxy_factory, workdir):
    proxy = proxy_factory(minimal_config(general_rule(comment="kept"))).start().wait_listening()
    forms = text_field_forms(proxy)
    # Each bound of the encoding from the side it refuses: a Latin-1 letter,
    # a lone continuation, a lead byte cut short, over-long forms, a
    # surrogate, past U+10FFFF, bytes that never occur.
    for value in (b"Caf\xe9", b"\x80", b"caf\xc3", b"\xe2\x82", b"\xc0\xa9", b"\xc1\xbf", b"\xe0\x9f\xbf",
                  b"\xf0\x8f\xbf\xbf", b"\xed\xa0\x80", b"\xed\xbf\xbf", b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80",
                  b"\xfe", b"\xff"):
        assert_refused_by_every_form(proxy, forms, value, "UTF-8 text")
    document = export(proxy)[2]
    assert rule_comments(document) == [b"kept"] and b"<hostname>proxy.test</hostname>" in document

    # The same bounds from the side they take, stored as sent.
    for value in ("Caf\u00e9", "\u007f", "\u0080", "\u07ff", "\u0800", "\ud7ff", "\ue000",
                  "\U00010000", "\U0010ffff"):
        page = interface_post(proxy, "/config", dict(forms[0][0], **{COMMENT: value}))[2]
        assert "must be" not in page, value
        assert rule_comments(export(proxy)[2]) == [value.encode()], value
    saved = os.path.join(workdir, "saved.xml")
    assert "File saved" in interface_post(proxy, "/save", {"filename": saved, "token": interface_token(proxy)})[2]
    assert "File loaded" in interface_post(proxy, "/load", {"filename": saved, "overwrite": "yes",
                                                            "token": interface_token(proxy)})[2]
    assert rule_comments(export(proxy)[2]) == ["\U0010ffff".encode()]


def test_posted_values_holding_nul_are_refused_naming_the_field(proxy_factory):
    """A zero byte would end the value in the configuration file."""
    proxy = proxy_factory(minimal_config(general_rule(comment="kept"))).start().wait_listening()
    forms = text_field_forms(proxy)
    for value in (b"a\x00b", b"\x00", b"trailing\x00", b"\x00leading"):
        assert_refused_by_every_form(proxy, forms, value, "text without NUL characters")
    document = export(proxy)[2]
    assert rule_comments(document) == [b"kept"] and b"<hostname>proxy.test</hostname>" in document


# What a form's value must be for the configuration file to carry it, by the
# kind of refusal.
CONTROL = "text without control characters other than tab and line breaks"
NONCHARACTER = "text without the characters U+FFFE and U+FFFF"
MARK = "text that does not start with U+FEFF"


def test_posted_values_the_file_cannot_carry_are_refused_and_a_save_that_meets_one_names_it(proxy_factory, workdir):
    """XML has no character for a C0 control other than tab and the line
    breaks, nor for U+FFFE and U+FFFF, and the reader drops a leading
    U+FEFF: such a value is refused naming its field, and a save that finds
    one (loaded from a file) fails naming it."""
    proxy = proxy_factory(minimal_config(general_rule(comment="kept"))).start().wait_listening()
    forms = text_field_forms(proxy)
    for value, kind in (("form\ffeed", CONTROL), ("\x01", CONTROL), ("\x08", CONTROL), ("\x0b", CONTROL),
                        ("\x0e", CONTROL), ("\x1f", CONTROL), ("\ufffe", NONCHARACTER), ("end\uffff", NONCHARACTER),
                        ("\ufeffkept", MARK)):
        assert_refused_by_every_form(proxy, forms, value.encode(), kind)
    document = export(proxy)[2]
    assert rule_comments(document) == [b"kept"] and b"<hostname>proxy.test</hostname>" in document
    # Each from the side taken, as the export writes it.
    for value, written in (("tab\there", b"tab&#x09;here"), ("\x7f", b"\x7f"), ("\ufffd", "\ufffd".encode()),
                           ("kept\ufeff", "kept\ufeff".encode())):
        page = interface_post(proxy, "/config", dict(forms[0][0], **{COMMENT: value}))[2]
        assert "must be" not in page, value
        assert rule_comments(export(proxy)[2]) == [written], value

    hand = os.path.join(workdir, "hand.xml")
    with open(hand, "w") as f:
        f.write(minimal_config(general_rule(comment="form&#x0C;feed")))
    assert "File loaded" in interface_post(proxy, "/load", {"filename": hand, "overwrite": "yes",
                                                            "token": interface_token(proxy)})[2]
    saved = os.path.join(workdir, "saved.xml")
    page = interface_post(proxy, "/save", {"filename": saved, "token": interface_token(proxy)})[2]
    assert "Saved failed" in page and "section general, entry rule 1, field comment must be %s" % CONTROL in page, page
    assert not os.path.exists(saved)


# A section of its own for the example test module: a line and a text area.
NOTES_MODULE = """<?xml version="1.0" ?>
<section>
  <example>
    <comment>Module example</comment>
    <desc>Lines of notes.</desc>
    <global>
      <greeting n="0"><comment>Greeting</comment><value>hello</value><type>STRING</type><desc>A line.</desc></greeting>
      <notes n="1"><comment>Notes</comment><value/><type>MULTILINE_STRING</type><desc>Lines.</desc></notes>
    </global>
  </example>
</section>
"""


def test_browser_saves_a_text_area_left_with_an_empty_line_again_and_refuses_what_the_file_cannot_carry(
        proxy_factory, browser, workdir):
    proxy = proxy_factory(minimal_config(general_rule()))
    modules = install_modules(proxy.dir, "libexample.so")
    with open(os.path.join(modules, "example.xml"), "w") as f:
        f.write(NOTES_MODULE)
    proxy.start().wait_listening()
    page = browser(proxy)
    driver = page.driver

    def clicked(xpath):
        """The page a click on a link or a button brings."""
        old = driver.find_element("tag name", "html")
        driver.find_element("xpath", xpath).click()
        WebDriverWait(driver, BOUND).until(staleness_of(old))
        return driver.page_source

    def example_opened():
        clicked("//a[text()='Config']")
        Select(driver.find_element("name", "section")).select_by_value("example")
        assert "example section" in clicked("//select[@name='section']/../input[@type='submit']")

    def globals_sent(values):
        for name, value in values.items():
            driver.execute_script("document.getElementsByName(arguments[0])[0].value = arguments[1]", name, value)
        return clicked("//form[input[@name='action' and @value='global']]//input[@type='submit']")

    def saved_notes():
        clicked("//a[text()='Save settings']")
        box = driver.find_element("name", "filename")
        box.clear()
        box.send_keys(saved)
        assert "File saved" in clicked("//form[@action='save']//input[@type='submit']"), driver.page_source
        with open(saved, "rb") as f:
            return re.search(rb"<notes>(.*)</notes>", f.read(), re.S).group(1)

    saved = os.path.join(workdir, "saved.xml")
    page.get("http://quorvanel.cfg/")
    example_opened()
    driver.find_element("name", "F1").send_keys("\n")
    globals_sent({})
    page.shot("empty line")
    assert saved_notes() == b"<![CDATA[\n]]>"

    example_opened()
    for value, kind in (("form\ffeed", CONTROL), ("\ufeffhello", MARK)):
        refused = globals_sent({"F0": value})
        assert "Greeting must be %s" % kind in refused, refused
    page.shot("refused")
    assert b"<greeting>hello</greeting>" in export(proxy)[2]
    # The page of a refusal shows the values in force: sent again as it shows
    # them, the empty line stays, and saves again.
    globals_sent({})
    assert saved_notes() == b"<![CDATA[\n]]>"
