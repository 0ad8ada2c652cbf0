"""The "/password" page through the running daemon, over HTTP and in
headless Chromium: the form, its refusals, arguments taken from a POST body
only, and a stored form that reads back with the key it was made with. The
reading back here is written apart from the daemon's code (RC4, base64 and
the code table), so it also holds the stored form to what configurations
already carry."""
import base64
import re
import urllib.parse

from browser import browser  # noqa: F401
from clients import BOUND
from configs import general_rule, minimal_config
from forms import interface_get, interface_post
from harness import read_text, wait_for

INTERFACE = "http://quorvanel.cfg"
KEY = "Installation_Key_2026"
PASSWORD = "Service-Account pw 1"

CODES = ("qZ 7U Hc 4y Y4 Us HY Up Sx GM r9 xS DV 85 uJ 6o Ng dL JJ Fv xR 2p Tw 3d LT WZ hV Zi ui RZ P4 NP "
         "gx Z5 uY KK rj bo Zv u3 Nd EU 7F UM 7P RW Yy eY 72 jh Ee P2 Zx yg hr s8 FA PB VE e7 3c qN tZ hq").split()
ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"

STORED_ROW = re.compile(r'<tr class="listeven"><td align="center" width="25%">([A-Za-z0-9]+)</td></tr>\n')
FORM = '<form action="password" method="POST">\n'


def rc4(key, data):
    state = list(range(256))
    j = 0
    for i in range(256):
        j = (j + state[i] + key[i % len(key)]) % 256
        state[i], state[j] = state[j], state[i]
    i = j = 0
    out = bytearray()
    for byte in data:
        i = (i + 1) % 256
        j = (j + state[i]) % 256
        state[i], state[j] = state[j], state[i]
        out.append(byte ^ state[(state[i] + state[j]) % 256])
    return bytes(out)


def read_back(stored, key):
    """The password a stored form gives back under the key (its first 16
    bytes, zero-filled)."""
    text = "".join(ALPHABET[CODES.index(stored[at:at + 2])] for at in range(0, len(stored), 2))
    enciphered = base64.b64decode(text + "=" * (-len(text) % 4))
    return rc4((key.encode() + b"\0" * 16)[:16], enciphered).decode("latin-1")


def stored_forms(page):
    return STORED_ROW.findall(page)


def post(proxy, active, scode, scode1):
    status, _, page = interface_post(proxy, "/password", {"active": active, "scode": scode, "scode1": scode1})
    assert " 200 " in status
    return page


def test_password_page_over_http(proxy_factory):
    # The general rule's upload buffer lets a posted form reach the page.
    p = proxy_factory(minimal_config(general_rule())).start().wait_listening()

    status, _, page = interface_get(p, "/password")
    assert " 200 " in status
    assert "Generate Encrypted Password" in page and FORM in page
    assert not stored_forms(page)

    # Arguments in a URL are not taken: a link or bookmark carrying a key and
    # password shows the form only. (Logs keep URLs, so these are not the
    # key and password posted below, which no log may show.)
    query = urllib.parse.urlencode({"active": "Query_Key", "scode": "query-pw", "scode1": "query-pw"})
    status, _, page = interface_get(p, "/password?" + query)
    assert FORM in page and not stored_forms(page)
    assert "Query_Key" not in page

    refusals = [
        ({"active": "Key-2026", "scode": "pw", "scode1": "pw"},
         'Please use only <font><B>Alphanumeric Characters.</b></font>\n'
         '<BR><a href="/password">Click here to try again.</a>\n'),
        ({"active": "<script>alert(1)</script>", "scode": "pw", "scode1": "pw"}, "Please use only <font>"),
        ({"active": KEY, "scode": "pw", "scode1": "pW"},
         'The Entered <font><B>"Password"</b></font> and the <font><B>"Confirm Password"</b></font> fields do not '
         'match or, are empty.<BR><a href="/password">Click here to try again.</a>\n'),
        # Longer passwords would make stored forms that nothing reads back.
        ({"active": KEY, "scode": "p" * 768, "scode1": "p" * 768}, "longer than <B>767 bytes</B>"),
    ]
    for values, answer in refusals:
        page = post(p, values["active"], values["scode"], values["scode1"])
        assert answer in page, values["active"]
        assert not stored_forms(page) and FORM not in page
        assert "<script>" not in page
    # A missing field gives the form again.
    page = post(p, KEY, PASSWORD, "")
    assert FORM in page and not stored_forms(page)

    page = post(p, KEY, PASSWORD, PASSWORD)
    forms = stored_forms(page)
    assert len(forms) == 1, page
    assert len(forms[0]) == 2 * ((4 * len(PASSWORD) + 2) // 3)
    assert read_back(forms[0], KEY) == PASSWORD
    assert read_back(forms[0], "Another_Key") != PASSWORD
    assert KEY not in page and PASSWORD not in page
    # The same key and password always give the same stored form.
    assert stored_forms(post(p, KEY, PASSWORD, PASSWORD)) == forms
    longest = "L" * 767
    assert read_back(stored_forms(post(p, KEY, longest, longest))[0], KEY) == longest

    for path in (p.log, p.access_log):
        text = read_text(path)
        assert KEY not in text and PASSWORD not in text and "Service-Account" not in text


def test_password_page_in_a_browser(proxy_factory, browser):
    p = proxy_factory(minimal_config(general_rule())).start().wait_listening()
    page = browser(p)
    page.get(INTERFACE + "/")
    assert wait_for(lambda: "Top Menu" in page.driver.page_source, BOUND)
    page.driver.find_element("link text", "Encrypt Password").click()
    assert wait_for(lambda: "Generate Encrypted Password" in page.driver.page_source, BOUND)
    page.shot("password-form")

    def submit(key, password, confirmation):
        page.driver.find_element("name", "active").send_keys(key)
        page.driver.find_element("name", "scode").send_keys(password)
        page.driver.find_element("name", "scode1").send_keys(confirmation)
        page.driver.find_element("css selector", "input[type=submit]").click()

    submit("Key 2026", PASSWORD, PASSWORD)
    assert wait_for(lambda: "Alphanumeric Characters." in page.driver.page_source, BOUND)
    page.shot("password-key-refused")
    page.driver.find_element("link text", "Click here to try again.").click()
    assert wait_for(lambda: "Re-enter the Password" in page.driver.page_source, BOUND)

    submit(KEY, PASSWORD, PASSWORD + "x")
    assert wait_for(lambda: "do not match" in page.driver.page_source, BOUND)
    page.driver.find_element("link text", "Click here to try again.").click()
    assert wait_for(lambda: "Re-enter the Password" in page.driver.page_source, BOUND)

    submit(KEY, PASSWORD, PASSWORD)
    assert wait_for(lambda: page.driver.find_elements("css selector", "tr.listeven td"), BOUND)
    page.shot("password-stored")
    stored = page.driver.find_element("css selector", "tr.listeven td").text
    assert read_back(stored, KEY) == PASSWORD
    assert KEY not in page.driver.page_source and PASSWORD not in page.driver.page_source
