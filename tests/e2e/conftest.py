"""End-to-end harness: starts the built quorvanel on free loopback ports with a
temporary configuration, a scriptable origin server, and talks to it as a
client would."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

from harness import *  # noqa: F401,F403  (fixtures)
from dns_server import names_resolver, worker_resolver  # noqa: F401,E402  (every test's resolver)


def pytest_xdist_auto_num_workers(config):
    """Workers for "-n auto": the tests mostly wait on daemons, peers and
    timeouts, so two a core this process may run on keep the cores busy;
    QUORVANEL_E2E_WORKERS overrides."""
    chosen = os.environ.get("QUORVANEL_E2E_WORKERS")
    if chosen:
        return int(chosen)
    return min(2 * len(os.sched_getaffinity(0)), 16)


def pytest_configure(config):
    # Known without pytest-xdist too, where the tests run one after another.
    config.addinivalue_line("markers", "xdist_group(name): tests that one worker runs in turn")
