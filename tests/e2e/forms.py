"""The web interface as a form-filling client sees it: pages asked for from
a page of the interface (so their forms count), the form token a change must
carry, the forms of a page with what a browser would send for each, and the
entry ids of the editor's links."""
import html.parser
import re
import urllib.parse

from clients import Client

REFERER = "http://quorvanel.cfg/config"


def _cookie_line(cookie):
    return "Cookie: %s\r\n" % cookie if cookie else ""


def interface_get(proxy, path, referer=REFERER, cookie=None):
    """GET of an interface path (query included): status, headers, page text."""
    with Client(proxy.port) as client:
        client.send(("GET http://quorvanel.cfg%s HTTP/1.1\r\nHost: quorvanel.cfg\r\nReferer: %s\r\n%s\r\n"
                     % (path, referer, _cookie_line(cookie))).encode())
        status, headers, body = client.answer()
    return status, headers, body.decode("latin-1")


def interface_post(proxy, path, values, referer=REFERER, cookie=None):
    """POST of form values to an interface path: status, headers, page text."""
    body = urllib.parse.urlencode(values)
    with Client(proxy.port) as client:
        client.send(("POST http://quorvanel.cfg%s HTTP/1.1\r\nHost: quorvanel.cfg\r\nReferer: %s\r\n%s"
                     "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n%s"
                     % (path, referer, _cookie_line(cookie), len(body), body)).encode())
        status, headers, page = client.answer()
    return status, headers, page.decode("latin-1")


def token_of(page):
    """The form token that the page's changing forms carry."""
    found = re.search(r'name="token" value="([0-9a-f]+)"', page)
    if not found:
        raise AssertionError("no form token in:\n%s" % page)
    return found.group(1)


def interface_token(proxy, cookie=None):
    """The form token a change must carry, as a script gets it: from the
    hidden input of a form that changes something (the "/save" form), with
    the login cookie when the access rule asks for a login."""
    return token_of(interface_get(proxy, "/save", cookie=cookie)[2])


def load_own_configuration(proxy, token):
    """Loads the daemon's own configuration file through "/load" again, in
    place of the running one, as a script would: the page text."""
    return interface_post(proxy, "/load", {"filename": proxy.config, "overwrite": "yes", "token": token})[2]


class _FormParser(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.forms = []
        self.select = None
        self.area = None
        self.area_opened = False

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form":
            self.forms.append({"action": a.get("action", ""), "values": {}})
            return
        if not self.forms:
            return
        values = self.forms[-1]["values"]
        if tag == "input":
            kind = a.get("type", "text")
            if kind == "submit" or (kind in ("radio", "checkbox") and "checked" not in a):
                return
            values[a.get("name")] = "on" if kind == "checkbox" else a.get("value", "")
        elif tag == "select":
            self.select = a.get("name")
        elif tag == "option" and self.select:
            if self.select not in values or "selected" in a:
                values[self.select] = a.get("value", "")
            if "selected" in a:
                self.select = None
        elif tag == "textarea":
            self.area = a.get("name")
            self.area_opened = True
            values[self.area] = ""

    def handle_endtag(self, tag):
        if tag == "select":
            self.select = None
        elif tag == "textarea":
            self.area = None

    def handle_data(self, data):
        if self.area and self.forms:
            # A line break right after a text area's opening tag is not its
            # text, as browsers read it.
            if self.area_opened and data.startswith("\n"):
                data = data[1:]
            self.area_opened = False
            self.forms[-1]["values"][self.area] += data


def page_forms(page):
    """Every form of the page: its action and what a browser would send."""
    parser = _FormParser()
    parser.feed(page)
    return parser.forms


def form_with(page, name, value):
    """The values of the page's first form that sends name=value."""
    for form in page_forms(page):
        if form["values"].get(name) == value:
            return dict(form["values"])
    raise AssertionError("no form with %s=%s in:\n%s" % (name, value, page))


def entry_ids(page, section, subsection):
    """Ids of the entries listed on a section page, in list order."""
    link = r'config\?section=%s&amp;subsection=%s&amp;dialog=show&amp;id=(\d+)"' % (
        re.escape(section), re.escape(subsection))
    return [int(found) for found in re.findall(link, page)]


def field_position(page, label):
    """The form key ("F%d") of the field whose row shows the label."""
    found = re.search(r'>%s</td><td>.*?name="(F\d+)"' % re.escape(label), page)
    if not found:
        raise AssertionError("no field %s in:\n%s" % (label, page))
    return found.group(1)
