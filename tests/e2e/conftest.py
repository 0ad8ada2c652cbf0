"""End-to-end harness: starts the built quorvanel on free loopback ports with a
temporary configuration, a scriptable origin server, and talks to it as a
client would."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

from harness import *  # noqa: F401,F403  (fixtures)
