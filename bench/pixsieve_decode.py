#!/usr/bin/env python3
"""The daemon's peak memory while it draws score images, and how long a
small image waits to be scored meanwhile: rounds of 8 "imgscore" requests at
once, each for its own 4000 x 4000 PNG of about 60 KB, through the image
filter with the tests' stand-in engine, while one client has a small image
scored after another until the round ends. For each build directory named
(default: build) it prints the peak resident size (VmHWM) after a warm-up
and after the rounds, the median time of a round, how many answers came back
annotated, and the small images scored with the median and the longest time
of one. Not a test. Run from the source tree after building (the stand-in
engine is built with the tests):

    /usr/bin/python3 bench/pixsieve_decode.py [build-dir ...]
"""
import concurrent.futures
import io
import os
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from PIL import Image  # noqa: E402

from clients import fetch  # noqa: E402
from configs import general_rule, minimal_config, pixsieve_rule, pixsieve_section  # noqa: E402
from daemon_lib import Daemon  # noqa: E402
from harness import Origin, peak_memory_kib, read_text  # noqa: E402
from pixsieve_images import image, install_pixsieve  # noqa: E402

AT_ONCE = int(os.environ.get("BENCH_AT_ONCE", "8"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
SIDE = int(os.environ.get("BENCH_IMAGE_SIDE", "4000"))
# The daemon's cores (a taskset list; empty: unpinned), the same for every build.
CPUS = os.environ.get("BENCH_PROXY_CPUS", "0-%d" % max(0, min(4, os.cpu_count() // 2) - 1))


def large_png(side, mark):
    """A flat picture with a sparse grid, which compresses to tens of KB."""
    picture = Image.new("RGB", (side, side), (40, 160, 90))
    for x in range(0, side, 97):
        for y in range(0, side, 89):
            picture.putpixel((x, y), (200, 10, mark % 256))
    out = io.BytesIO()
    picture.save(out, "PNG")
    return out.getvalue()


def small_scorings(proxy, url, round_over):
    """Small images scored one after another until the round is over: the
    time of each, and how many went out unscored (not blocked)."""
    times, unscored = [], 0
    while not round_over.is_set():
        start = time.monotonic()
        status, headers, _ = fetch(proxy, url, timeout=300)
        times.append(time.monotonic() - start)
        assert status.startswith("HTTP/1.1 200 "), status
        unscored += headers.get("x-template") != "checkeredgif"
    return times, unscored


def measure(build, origin, pictures):
    """One build's daemon with the image filter and the stand-in engine,
    pinned to CPUS: its figures."""
    with Daemon("qv-bench-pixsieve-") as daemon:
        engine = install_pixsieve(daemon.dir, os.path.join(build, "modules"), os.path.join(build, "tests", "engine"))
        config = minimal_config(general_rule(maxdbuffer="16M", timeout=120) +
                                pixsieve_section(engine, pixsieve_rule(threshold=2)))
        proxy = daemon.start(config, binary=os.path.join(build, "quorvanel"), cpus=CPUS)
        imgscore = "http://xx--imgscore.127.0.0.1:%d" % origin.port
        fetch(proxy, imgscore + "/warm.png")
        settled = peak_memory_kib(proxy)
        times, annotated, scorings, unscored = [], 0, [], 0
        with concurrent.futures.ThreadPoolExecutor(max_workers=AT_ONCE + 1) as pool:
            for round_ in range(ROUNDS):
                paths = ["/large-%d-%d.png" % (round_, k) for k in range(AT_ONCE)]
                round_over = threading.Event()
                start = time.monotonic()
                drawn = [pool.submit(fetch, proxy, imgscore + path, "", 300) for path in paths]
                scorer = pool.submit(small_scorings, proxy, origin.url("/small.png"), round_over)
                answers = [answer.result() for answer in drawn]
                times.append(time.monotonic() - start)
                round_over.set()
                round_scorings, round_unscored = scorer.result()
                scorings += round_scorings
                unscored += round_unscored
                for path, (status, _, body) in zip(paths, answers):
                    assert status.startswith("HTTP/1.1 200 "), (path, status)
                    annotated += body != pictures[path]
        peak = peak_memory_kib(proxy)
        waited_out = read_text(proxy.log).count("no room to decode")
        return (settled, peak, statistics.median(times), annotated, waited_out, len(scorings) - unscored,
                statistics.median(scorings), max(scorings))


def main():
    builds = sys.argv[1:] or [os.path.relpath(os.path.join(HERE, "..", "build"))]
    origin = Origin()
    headers = {"Content-Type": "image/png", "Cache-Control": "no-store"}
    origin.routes["/warm.png"] = (200, headers, image("png", 100, size=(320, 240)))
    # Blocked when scored, so that one whose wait ran out shows.
    origin.routes["/small.png"] = (200, headers, image("png", 9000))
    pictures = {}
    for round_ in range(ROUNDS):
        for k in range(AT_ONCE):
            path = "/large-%d-%d.png" % (round_, k)
            pictures[path] = large_png(SIDE, round_ * AT_ONCE + k)
            origin.routes[path] = (200, headers, pictures[path])
    size_kb = statistics.median(len(p) for p in pictures.values()) / 1000
    rows = []
    try:
        for build in builds:
            rows.append((build,) + measure(build, origin, pictures))
    finally:
        origin.close()
    print("%d rounds of %d imgscore requests at once, %d x %d PNG of %.0f KB each, daemon on cores %s"
          % (ROUNDS, AT_ONCE, SIDE, SIDE, size_kb, CPUS or "all"))
    print("| build | VmHWM after warm-up (MiB) | VmHWM after the rounds (MiB) | median round (s) "
          "| annotated | waits run out | small images scored | median scoring (s) | longest scoring (s) |\n"
          "| --- | --- | --- | --- | --- | --- | --- | --- | --- |")
    for build, settled, peak, seconds, annotated, waited_out, scored, median, longest in rows:
        print("| %s | %.0f | %.0f | %.2f | %d of %d | %d | %d | %.3f | %.3f |"
              % (build, settled / 1024, peak / 1024, seconds, annotated, ROUNDS * AT_ONCE, waited_out, scored,
                 median, longest))


if __name__ == "__main__":
    main()
