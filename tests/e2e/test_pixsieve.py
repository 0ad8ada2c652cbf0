"""The image-filter plug-in in the running daemon, with the stand-in engine:
the plug-in loads from the module directory and loads its engine, images at
or above the deciding rule's threshold get the block page and the others
pass byte for byte, "imgscore" answers the image annotated in its own
format, and every engine or tune-file fault is logged while the daemon goes
on serving, unscored."""
import concurrent.futures
import os
import re
import socket

import pytest

from browser import browser  # noqa: F401
from clients import extended_line, fetch, get_request
from configs import general_rule, minimal_config, pixsieve_rule, pixsieve_section, profile_rule, profiles_section
from harness import BIN, peak_memory_kib, read_text, wait_for
from peers import local_names  # noqa: F401
from pixsieve_images import FORMATS, decoded, huge_png_header, image, install_pixsieve, jpeg_hiding_its_frame

PLUGINS = os.environ.get("QUORVANEL_PLUGINS", os.path.join(os.path.dirname(BIN), "modules"))
ENGINES = os.environ.get("QUORVANEL_ENGINE", os.path.join(os.path.dirname(BIN), "tests", "engine"))
MIME = {"png": "image/png", "gif": "image/gif", "jpeg": "image/jpeg"}
PIL_FORMAT = {"png": "PNG", "gif": "GIF", "jpeg": "JPEG"}
BOUND = 10


class Setup:
    """A proxy with the plug-in in its module directory and a copy of a
    stand-in engine in its own directory, recording every engine call."""

    def __init__(self, proxy_factory, workdir, engine="engine", tune=None, env=None):
        self.workdir = workdir
        self.engine_dir = install_pixsieve(workdir, PLUGINS, ENGINES, engine)
        if tune is not None:
            with open(os.path.join(self.engine_dir, "pixsieve.tune"), "w") as f:
                f.write(tune)
        self.record = os.path.join(workdir, "engine-calls.txt")
        self.env = dict({"IA_STANDIN_RECORD": self.record}, **(env or {}))
        self.factory = proxy_factory

    def start(self, *rules, template="", extra="", engine_dir=None):
        section = pixsieve_section(engine_dir or self.engine_dir, *rules, template=template)
        config = minimal_config(general_rule() + extra + section)
        self.proxy = self.factory(config, env=self.env).start().wait_listening()
        return self.proxy

    def calls(self, name=""):
        return [line for line in read_text(self.record).splitlines() if line.startswith(name)]


def serve(origin, path, body, content_type):
    origin.routes[path] = (200, {"Content-Type": content_type}, body)
    return origin.url(path)


def assert_checkered(status, headers, body):
    assert status.startswith("HTTP/1.1 200 ") and headers.get("x-template") == "checkeredgif", (status, headers)
    assert headers.get("content-type") == "image/gif"
    picture = decoded(body)
    assert picture.format == "GIF" and picture.size == (4, 4)


def native_line(proxy, path):
    """The native access-log line of a request whose URL ends in path."""
    def line():
        return next((l for l in read_text(proxy.access_log).splitlines() if path in l), None)
    found = wait_for(line, BOUND)
    assert found, "no access-log line for %s" % path
    return found


def test_the_plug_in_loads_its_engine_and_blocks_images_at_or_above_the_threshold(proxy_factory, workdir, origin):
    setup = Setup(proxy_factory, workdir)
    proxy = setup.start(pixsieve_rule(threshold=2))
    log = proxy.read_log()
    assert "pixsieve: initializing" in log and "pixsieve: Engine initialized" in log, log
    assert "loaded %s/modules/libpixsieve.so" % workdir in log
    assert "pixsieve: tunefile not found: %s/pixsieve.tune" % setup.engine_dir in log

    for fmt in FORMATS:
        # 7000 scores +4; 6000 exactly +2, the threshold, which blocks too.
        for raw, reason in ((7000, "4.000000"), (6000, "2.000000")):
            url = serve(origin, "/%d.%s" % (raw, fmt), image(fmt, raw), MIME[fmt])
            assert_checkered(*fetch(proxy, url))
            line = extended_line(proxy, url)
            assert re.search(r'" 403 \d+ ', line) and '"image-filter %s"' % reason in line, line
        url = serve(origin, "/5990.%s" % fmt, image(fmt, 5990), MIME[fmt])
        status, headers, body = fetch(proxy, url)
        assert status.startswith("HTTP/1.1 200 ") and "x-template" not in headers, (fmt, status, headers)
        assert body == image(fmt, 5990) and headers.get("content-type") == MIME[fmt]

    # Every call of one image in the order the engine needs, the buffer one
    # byte larger than the reader asked, the sensitivity from the default
    # tune table (65 at threshold 2).
    assert "CheckIfImageIsValid length=%d width=200 height=160 size=96000" % len(image("png", 7000)) in setup.calls()
    assert "DecodeImageIntoBGRBuffer length=%d size=96001" % len(image("png", 7000)) in setup.calls()
    assert ("CheckForVisualVirusFromBGRBuffer2 size=96001 width=200 height=160 sensitivity=65 reserved=-1 raw=7000"
            in setup.calls())
    assert "pixsieve: block: URL:[%s] EngineSensitivity:[65] scan_result:[7000] score:[4.000000]" % origin.url(
        "/7000.png") in proxy.read_log()


def test_small_images_non_images_and_undecodable_images_pass(proxy_factory, workdir, origin):
    setup = Setup(proxy_factory, workdir)
    proxy = setup.start(pixsieve_rule(threshold=-9))
    small = serve(origin, "/small.png", image("png", 9000, size=(49, 200)), "image/png")
    page = serve(origin, "/page.html", b"<p>IASCORE:9000</p>", "text/html")
    broken = serve(origin, "/broken.gif", image("gif", 9000, decode_fails=True), "image/gif")
    posing = serve(origin, "/posing.png", b"IASCORE:9000 but no image", "image/png; name=x")
    for url, body in ((small, image("png", 9000, size=(49, 200))), (page, b"<p>IASCORE:9000</p>"),
                      (broken, image("gif", 9000, decode_fails=True)), (posing, b"IASCORE:9000 but no image")):
        status, headers, got = fetch(proxy, url)
        assert status.startswith("HTTP/1.1 200 ") and "x-template" not in headers and got == body, (url, headers)
    # The small one is measured and never decoded; the page is never looked at.
    assert len(setup.calls("CheckIfImageIsValid")) == 3
    assert len(setup.calls("DecodeImageIntoBGRBuffer")) == 1 and not setup.calls("CheckForVisualVirus")
    log = proxy.read_log()
    assert "pixsieve: Image is not able Decode into BGR Buffer Function" in log
    assert "pixsieve: Image is not valid image." in log
    assert "pixsieve: image width x height: [0 x 0], size:[25 bytes], ImageBuffer_size[0]" in log


def test_workers_score_at_once_each_with_its_own_verdict(proxy_factory, workdir, origin):
    setup = Setup(proxy_factory, workdir)
    proxy = setup.start(pixsieve_rule(threshold=0))
    jobs = []
    for k in range(24):
        fmt, raw = FORMATS[k % 3], (9000 if k % 2 else 100 + k)
        jobs.append((serve(origin, "/many-%d.%s" % (k, fmt), image(fmt, raw), MIME[fmt]), image(fmt, raw), k % 2))
    with concurrent.futures.ThreadPoolExecutor(max_workers=12) as pool:
        answers = list(pool.map(lambda job: fetch(proxy, job[0]), jobs))
    for (url, picture, blocked), (status, headers, body) in zip(jobs, answers):
        if blocked:
            assert_checkered(status, headers, body)
        else:
            assert body == picture, (url, headers)
    assert len(setup.calls("CheckForVisualVirusFromBGRBuffer2")) == 24


# The decode budget holds 256 MiB. The stand-in reader measures a PNG header
# of 4096 x 4096 as a buffer of 48 MiB; five such decodes held leave 16 MiB:
# room for a small image's buffer (96 KB) or a 1500 x 1500 image's (6.75 MB),
# none for drawing on a 1500 x 1500 image (23.6 MB).
HELD_SIDE = 4096
HOLDERS = 5
DRAWN_SIDE = 1500
DRAWINGS = 6


class HeldBudget:
    """Scored requests whose decodes hold their room of the decode budget,
    in the stand-in reader, until released."""

    def __init__(self, setup, origin, pool):
        self.setup = setup
        self.release_path = os.path.join(setup.workdir, "release-decodes")
        self.images = [huge_png_header(HELD_SIDE, HELD_SIDE, raw=100 + k, hold=self.release_path)
                       for k in range(HOLDERS)]
        self.answers = [pool.submit(fetch, setup.proxy, serve(origin, "/held-%d.png" % k, body, "image/png"), "", 60)
                        for k, body in enumerate(self.images)]
        decoding = "DecodeImageIntoBGRBuffer length=%d " % len(self.images[0])
        assert wait_for(lambda: len(setup.calls(decoding)) == HOLDERS, BOUND), setup.calls()

    def release(self):
        open(self.release_path, "w").close()
        for body, answer in zip(self.images, self.answers):
            status, headers, got = answer.result()
            assert status.startswith("HTTP/1.1 200 ") and got == body, (status, headers)


def test_a_small_image_is_scored_while_large_drawings_wait_and_each_drawing_gets_its_turn(proxy_factory, workdir,
                                                                                          origin):
    setup = Setup(proxy_factory, workdir)
    proxy = setup.start(pixsieve_rule(threshold=2))
    drawn = image("png", 5000, size=(DRAWN_SIDE, DRAWN_SIDE))
    small = image("png", 9000)
    with concurrent.futures.ThreadPoolExecutor(max_workers=HOLDERS + DRAWINGS) as pool:
        held = HeldBudget(setup, origin, pool)
        drawings = []
        for k in range(DRAWINGS):
            serve(origin, "/drawn-%d.png" % k, drawn, "image/png")
            drawings.append(pool.submit(fetch, proxy, "http://xx--imgscore.127.0.0.1:%d/drawn-%d.png" % (origin.port, k),
                                        "", 60))
        # Each drawing's own scoring, a small share, passes the drawings
        # already waiting for the room to draw in.
        scored = "CheckForVisualVirusFromBGRBuffer2 size=%d width=%d" % (DRAWN_SIDE * DRAWN_SIDE * 3 + 1, DRAWN_SIDE)
        assert wait_for(lambda: len(setup.calls(scored)) == DRAWINGS, BOUND), setup.calls(scored)

        assert_checkered(*fetch(proxy, serve(origin, "/small.png", small, "image/png")))
        assert not any(drawing.done() for drawing in drawings)

        held.release()
        for drawing in drawings:
            status, headers, body = drawing.result()
            assert status.startswith("HTTP/1.1 200 ") and headers.get("content-type") == "image/png", (status, headers)
            assert body != drawn and decoded(body).size == (DRAWN_SIDE, DRAWN_SIDE)
    assert "no room to decode" not in proxy.read_log()
    proxy.assert_sane()


def test_a_decode_whose_client_left_leaves_the_line(proxy_factory, workdir, origin):
    setup = Setup(proxy_factory, workdir)
    proxy = setup.start(pixsieve_rule(threshold=2))
    # Told apart in the engine's record by their lengths.
    leaving_image = huge_png_header(HELD_SIDE, HELD_SIDE, raw=9000)
    staying_image = huge_png_header(HELD_SIDE, HELD_SIDE, raw=90000)
    with concurrent.futures.ThreadPoolExecutor(max_workers=HOLDERS + 1) as pool:
        held = HeldBudget(setup, origin, pool)
        leaving = socket.create_connection(("127.0.0.1", proxy.port), timeout=BOUND)
        leaving.sendall(get_request(serve(origin, "/leaving.png", leaving_image, "image/png")))
        assert wait_for(lambda: setup.calls("CheckIfImageIsValid length=%d " % len(leaving_image)), BOUND)
        staying = pool.submit(fetch, proxy, serve(origin, "/staying.png", staying_image, "image/png"), "", 60)
        assert wait_for(lambda: setup.calls("CheckIfImageIsValid length=%d " % len(staying_image)), BOUND)

        leaving.close()
        assert wait_for(lambda: "pixsieve: [IP:127.0.0.1] client gone, decode wait abandoned" in proxy.read_log(),
                        BOUND), proxy.read_log()
        assert not staying.done()

        # The room comes back to the one still waited for, never to the one that left.
        held.release()
        assert_checkered(*staying.result())
    assert setup.calls("DecodeImageIntoBGRBuffer length=%d " % len(staying_image))
    assert not setup.calls("DecodeImageIntoBGRBuffer length=%d " % len(leaving_image))
    proxy.assert_sane()


@pytest.mark.parametrize("width,height", [(30000, 30000), (20000, 20000)])
def test_an_image_claiming_a_huge_size_passes_unscored(proxy_factory, workdir, origin, width, height):
    setup = Setup(proxy_factory, workdir)
    proxy = setup.start(pixsieve_rule(threshold=-10))
    claim = huge_png_header(width, height)
    for path in ("/huge.png", "/huge-score.png"):
        serve(origin, path, claim, "image/png")
    status, headers, body = fetch(proxy, origin.url("/huge.png"))
    assert status.startswith("HTTP/1.1 200 ") and body == claim, (status, headers)
    status, headers, body = fetch(proxy, "http://xx--imgscore.127.0.0.1:%d/huge-score.png" % origin.port)
    assert status.startswith("HTTP/1.1 200 ") and body == claim, (status, headers)
    assert "pixsieve: image too large to score: [%d x %d]" % (width, height) in proxy.read_log()
    assert not setup.calls("DecodeImageIntoBGRBuffer")


# The engine's reader measures 100 x 100 where libjpeg would decode 20000 x
# 20000 (1.6 GB): the score image reads the frame from the image itself and
# refuses it before decoding, so the image goes out as it came. One that
# hides a frame inside the bound is drawn at the size libjpeg reads.
def test_imgscore_measures_the_frame_the_decoder_reads_and_refuses_a_huge_one_first(proxy_factory, workdir, origin):
    setup = Setup(proxy_factory, workdir)
    proxy = setup.start(pixsieve_rule(threshold=2))
    imgscore = "http://xx--imgscore.127.0.0.1:%d" % origin.port
    hiding = jpeg_hiding_its_frame(300, 200)
    serve(origin, "/hiding.jpg", hiding, "image/jpeg")
    status, headers, body = fetch(proxy, imgscore + "/hiding.jpg")
    assert headers.get("content-type") == "image/jpeg" and body != hiding, (status, headers)
    assert decoded(body).size == (300, 200)
    before = peak_memory_kib(proxy)

    huge = jpeg_hiding_its_frame(20000, 20000)
    serve(origin, "/huge.jpg", huge, "image/jpeg")
    status, headers, body = fetch(proxy, imgscore + "/huge.jpg", timeout=60)
    assert status.startswith("HTTP/1.1 200 ") and body == huge, (status, headers)
    grown = peak_memory_kib(proxy) - before
    assert grown < 32 * 1024, "peak resident size grew by %d KiB" % grown
    assert "CheckIfImageIsValid length=%d width=100 height=100 size=30000" % len(huge) in setup.calls()
    assert "pixsieve: image too large to draw: [20000 x 20000] URL:[%s]" % origin.url("/huge.jpg") in proxy.read_log()
    proxy.assert_sane()


def test_profiles_choose_the_rule_and_the_rule_or_section_chooses_the_page(proxy_factory, workdir, origin):
    setup = Setup(proxy_factory, workdir)
    profiles = profiles_section(profile_rule(comment="staff", path="^/staff/", add_profiles="staff"),
                                profile_rule(comment="guests", path="^/guests/", add_profiles="guests"))
    proxy = setup.start(pixsieve_rule(comment="staff", profiles="staff", threshold=10),
                        pixsieve_rule(comment="guests", profiles="guests", threshold=2, template="blocked"),
                        pixsieve_rule(comment="disabled", enabled="false", threshold=-10),
                        pixsieve_rule(comment="others", threshold=2), template="pixsieve", extra=profiles)
    picture = image("png", 7000)
    cases = (("/staff/a.png", None), ("/guests/a.png", "blocked"), ("/others/a.png", "pixsieve"))
    for path, page in cases:
        status, headers, body = fetch(proxy, serve(origin, path, picture, "image/png"))
        assert headers.get("x-template") == page, (path, headers)
        if page is None:
            assert body == picture
        else:
            assert headers.get("content-type") == "text/html" and b"IASCORE" not in body


def test_a_threshold_that_is_no_number_is_reported_and_blocks_nothing(proxy_factory, workdir, origin):
    setup = Setup(proxy_factory, workdir)
    proxy = setup.start(pixsieve_rule(comment="broken", threshold="nan"), pixsieve_rule(comment="later", threshold=-10))
    assert "pixsieve: rule 1 (broken): threshold is not a number, the rule blocks nothing" in proxy.read_log()
    picture = image("jpeg", 10000)
    status, headers, body = fetch(proxy, serve(origin, "/a.jpg", picture, "image/jpeg"))
    assert "x-template" not in headers and body == picture, headers
    # Scored with the table's last sensitivity, and not taken over by the later rule.
    assert setup.calls("CheckForVisualVirusFromBGRBuffer2")[0].split()[4] == "sensitivity=50"


@pytest.mark.parametrize("fmt", FORMATS)
def test_imgscore_answers_the_image_annotated_in_its_own_format(proxy_factory, workdir, origin, fmt):
    setup = Setup(proxy_factory, workdir)
    proxy = setup.start(pixsieve_rule(threshold=2))
    for raw, status_code in ((5000, 200), (9000, 404)):
        original = image(fmt, raw, size=(320, 240))
        path = "/score-%d.%s" % (raw, fmt)
        serve(origin, path, original, MIME[fmt])
        status, headers, body = fetch(proxy, "http://xx--imgscore.127.0.0.1:%d%s" % (origin.port, path))
        assert status.startswith("HTTP/1.1 200 ") and headers.get("content-type") == MIME[fmt], (status, headers)
        assert headers.get("cache-control") == "no-cache" and int(headers["content-length"]) == len(body)
        annotated = decoded(body)
        assert annotated.format == PIL_FORMAT[fmt] and annotated.size == (320, 240)
        assert body != original
        if fmt != "jpeg":
            # The text in blue when allowed, in red when it would be blocked.
            colour = (0, 0, 127) if status_code == 200 else (127, 0, 0)
            assert colour in {rgb for _, rgb in annotated.convert("RGB").getcolors(1 << 20)}, fmt
        assert "TCP_MISS/%d " % status_code in native_line(proxy, path)
    # Nothing was blocked: the score page shows, it does not judge.
    assert "TCP_DENIED/403" not in read_text(proxy.access_log)

    page = serve(origin, "/page.html", b"<p>plain</p>", "text/html")
    status, headers, body = fetch(proxy, page.replace("127.0.0.1", "xx--imgscore.127.0.0.1"))
    assert body == b"<p>plain</p>" and headers.get("content-type") == "text/html"


def test_imgscore_loads_in_a_browser_with_the_images_size(proxy_factory, workdir, origin, browser,  # noqa: F811
                                                          local_names):
    setup = Setup(proxy_factory, workdir)
    proxy = setup.start(pixsieve_rule(threshold=2))
    serve(origin, "/shown.png", image("png", 9000, size=(300, 200)), "image/png")
    page = browser(proxy)
    # The browser takes a name ending in a number for an address: a name.
    page.get("http://xx--imgscore.%s:%d/shown.png" % (local_names.add("pixsieve"), origin.port))
    loaded = page.driver.execute_script(
        "var i = document.images[0]; return i ? [i.complete, i.naturalWidth, i.naturalHeight] : null;")
    page.shot("imgscore")
    assert loaded == [True, 300, 200], loaded
    assert "TCP_MISS/404 " in native_line(proxy, "/shown.png")


# A directory named through 600 characters of "/." is the engine's own, but
# its paths would be cut to 510 characters and name something else.
LONG_WAY = "/." * 300


@pytest.mark.parametrize("engine,env,suffix,line", [
    (None, {}, "", "pixsieve: library not found: {dir}/libIAEngineShared.so"),
    ("engine", {}, LONG_WAY, "pixsieve: library not found: {cut}"),
    ("engine-lacking", {}, "",
     "pixsieve: Failed to get the address of 'CheckForVisualVirusFromBGRBuffer' function - "),
    ("engine", {"IA_STANDIN_INIT": "0"}, "", "pixsieve: Failed to initialize the Engine."),
    ("engine", {"IA_STANDIN_INIT": "2"}, "", "pixsieve: Failed to initialize the Engine."),
])
def test_an_unusable_engine_is_reported_and_nothing_is_scored(proxy_factory, workdir, origin, engine, env, suffix,
                                                              line):
    setup = Setup(proxy_factory, workdir, engine=engine, env=env)
    engine_dir = setup.engine_dir + suffix
    proxy = setup.start(pixsieve_rule(threshold=-10), engine_dir=engine_dir)
    log = proxy.read_log()
    cut = (engine_dir + "/libIAEngineShared.so")[:510]
    assert line.format(dir=setup.engine_dir, cut=cut) in log and "pixsieve: Engine initialized" not in log, log
    for fmt in FORMATS:
        picture = image(fmt, 10000)
        status, headers, body = fetch(proxy, serve(origin, "/a." + fmt, picture, MIME[fmt]))
        assert status.startswith("HTTP/1.1 200 ") and body == picture, (fmt, headers)
    status, headers, body = fetch(proxy, "http://xx--imgscore.127.0.0.1:%d/a.png" % origin.port)
    assert body == image("png", 10000)
    assert not setup.calls("CheckIfImageIsValid")


@pytest.mark.parametrize("tune,line,sensitivity", [
    ("T=-10:0:10\nE=90:60:30\n", "pixsieve: tuned from file [{path}]", 45),
    ("T=-5:0:5\nE=90:70\n", "pixsieve: bad tune file [{path}]", 59),
    ("T=0:0:5\nE=90:80:70\n", "pixsieve: threshhold data should be in ascending order 0[0:0]", 59),
    ("T=-5:0:5\nE=50:60:70\n", "pixsieve: engine sensitivity data should be in decending order", 59),
    (None, "pixsieve: tunefile not found: {path}", 59),
])
def test_the_tune_file_sets_the_sensitivity_or_is_reported(proxy_factory, workdir, origin, tune, line, sensitivity):
    setup = Setup(proxy_factory, workdir, tune=tune)
    proxy = setup.start(pixsieve_rule(threshold=5))
    assert line.format(path=os.path.join(setup.engine_dir, "pixsieve.tune")) in proxy.read_log()
    fetch(proxy, serve(origin, "/a.png", image("png", 100), "image/png"))
    assert "sensitivity=%d " % sensitivity in setup.calls("CheckForVisualVirusFromBGRBuffer2")[0]
