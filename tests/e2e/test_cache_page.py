"""The "/cache" page through the running daemon: the cache figures, objects
listed by pattern, date and size, deleted by the form (with its token) for
good, an object in use counted and kept, size bounds that would once have
wrapped or thrown, and dates read in the daemon's time zone."""
import os
import re
import time
from datetime import datetime
from zoneinfo import ZoneInfo

import pytest

from clients import BOUND, fetch
from configs import cache_section, general_rule, minimal_config
from forms import form_with, interface_get, interface_post, interface_token
from test_status_pages import SlowRoute, background_fetch

CACHEABLE = {"Content-Type": "text/plain", "Cache-Control": "max-age=600"}


@pytest.fixture
def store(workdir):
    path = os.path.join(workdir, "store")
    os.makedirs(path)
    return path


def listed(page):
    """URLs of the listing and the closing row's two counts."""
    urls = re.findall(r'<tr class="list(?:even|odd)"><td><a href="[^"]*">([^<]*)</a>', page)
    counts = re.search(r"listed (\d+) files</td><td[^>]*>another (\d+) files that were in use", page)
    return urls, (int(counts.group(1)), int(counts.group(2))) if counts else None


def search(proxy, **fields):
    # The "before" dates default to the current minute, at second 0, which
    # leaves out what was stored within it: a year ahead takes it in.
    ahead = str(time.localtime().tm_year + 1)
    values = {"show": "yes", "mbyear": ahead, "abyear": ahead}
    values.update(fields)
    return interface_post(proxy, "/cache", values)[2]


def fill(proxy, origin, paths, size=10):
    for path in paths:
        origin.routes[path] = (200, CACHEABLE, b"x" * size)
        assert fetch(proxy, origin.url(path))[2] == b"x" * size


def test_first_visit_shows_figures_and_the_form_only(proxy_factory, store):
    p = proxy_factory(minimal_config(general_rule() + cache_section(store))).start().wait_listening()
    _, _, page = interface_get(p, "/cache")
    assert "Memory cache" in page and "Disk cache %s" % store in page
    assert 'name="maxsize" size="10" value="4294967295"' in page
    assert '<option value="January" selected>' in page
    assert listed(page) == ([], None)
    p.assert_sane()


def test_objects_listed_by_pattern_and_size_then_deleted_for_good(proxy_factory, store, origin):
    p = proxy_factory(minimal_config(general_rule() + cache_section(store))).start().wait_listening()
    fill(p, origin, ["/keep/a", "/keep/b", "/drop/<c>"], size=10)
    fill(p, origin, ["/big"], size=3000)
    urls, counts = listed(search(p))
    assert sorted(urls) == sorted(origin.url(x) for x in ["/keep/a", "/keep/b", "/drop/&lt;c&gt;", "/big"]), urls
    assert counts == (4, 0)
    assert sorted(listed(search(p, pattern="KEEP"))[0]) == [origin.url("/keep/a"), origin.url("/keep/b")]
    assert [u for u in listed(search(p, minsize="1k"))[0]] == [origin.url("/big")]
    assert len(listed(search(p, minsize="1k", allsizes="on"))[0]) == 4
    # A "before" date in the past lists nothing.
    assert listed(search(p, mbyear="2000"))[0] == []

    # 4g saturates: nothing is that big, so nothing goes.
    token = interface_token(p)
    urls, counts = listed(search(p, minsize="4g", delete="on", token=token))
    assert counts == (0, 0)
    assert len(listed(search(p))[0]) == 4
    # A bound that is not a size deletes nothing and says so.
    page = search(p, maxsize="lots", delete="on", token=token)
    assert "is not a size" in page and len(listed(search(p))[0]) == 4
    # Without the token nothing is deleted.
    assert "Nothing was changed" in search(p, pattern="drop", delete="on")
    assert len(listed(search(p))[0]) == 4

    assert listed(search(p, pattern="drop", delete="on", token=token))[1] == (0, 0)
    assert "/drop" not in " ".join(listed(search(p))[0])
    p.stop()
    p.start().wait_listening()
    urls = listed(search(p))[0]
    assert len(urls) == 3 and "/drop" not in " ".join(urls), urls
    p.assert_sane()


def test_an_object_in_use_is_counted_not_deleted(proxy_factory, store, origin):
    p = proxy_factory(minimal_config(general_rule() + cache_section(store))).start().wait_listening()
    fill(p, origin, ["/idle"])
    slow = SlowRoute()
    origin.routes["/busy"] = slow
    thread, result = background_fetch(p, origin.url("/busy"))
    try:
        assert slow.started.wait(BOUND)
        page = search(p, delete="on", token=interface_token(p))
    finally:
        slow.release.set()
        thread.join(BOUND)
    assert listed(page)[1] == (0, 1), page[-500:]
    assert result["answer"][2] == b"01234567890123456789"
    assert listed(search(p))[0] == [origin.url("/busy")]
    p.assert_sane()


def chooser(prefix, moment):
    """The fields of one date chooser set to `moment`'s minute."""
    return {prefix + "month": moment.strftime("%B"), prefix + "day": str(moment.day),
            prefix + "year": str(moment.year), prefix + "hour": "%02d" % moment.hour,
            prefix + "minute": "%02d" % moment.minute}


def test_dates_are_the_daemons_local_time(proxy_factory, store, origin, time_zone, clock_shift):
    # The daemon's local clock two minutes on: its current minute began
    # after the objects were stored.
    clock_shift.seconds(120)
    env = dict(clock_shift.env, TZ=time_zone)
    p = proxy_factory(minimal_config(general_rule() + cache_section(store)), env=env).start().wait_listening()
    began = time.time()
    fill(p, origin, ["/a", "/b"])
    both = sorted(origin.url(x) for x in ["/a", "/b"])
    shown = form_with(interface_get(p, "/cache")[2], "show", "yes")
    assert sorted(listed(interface_post(p, "/cache", shown)[2])[0]) == both
    assert sorted(listed(search(p, mbcurtime="on", abcurtime="on"))[0]) == both
    # A minute back, its current minute began before they were stored: they
    # fall outside it.
    clock_shift.seconds(-60)
    assert listed(search(p, mbcurtime="on", abcurtime="on")) == ([], (0, 0))
    # Dates typed in, in the daemon's zone: the minute before the storing
    # leaves them out, the minute after takes them in.
    here = ZoneInfo(time_zone)
    earlier = datetime.fromtimestamp(began - 60, here)
    later = datetime.fromtimestamp(time.time() + 60, here)
    assert listed(search(p, **chooser("mb", earlier)))[0] == []
    assert listed(search(p, **chooser("ma", later)))[0] == []
    assert sorted(listed(search(p, **chooser("ma", earlier), **chooser("mb", later)))[0]) == both
    # The form as shown, with "Delete matches", deletes them.
    clock_shift.seconds(120)
    shown = form_with(interface_get(p, "/cache")[2], "show", "yes")
    assert listed(interface_post(p, "/cache", dict(shown, delete="on"))[2])[1] == (0, 0)
    assert listed(search(p)) == ([], (0, 0))
    p.assert_sane()
