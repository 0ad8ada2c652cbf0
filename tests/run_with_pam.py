#!/usr/bin/python3
"""Runs a command (the unit tests, filtered to the PAM check) under the
tests' own PAM stack: service "quorvanel-unit" with the user alice, password
"right", through pam_wrapper and pam_matrix."""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "e2e"))
from pam_env import pam_environment  # noqa: E402


def main(command):
    directory = tempfile.mkdtemp(prefix="qv-pam-")
    try:
        env = dict(os.environ, **pam_environment(directory, "quorvanel-unit", {"alice": "right"}))
        return subprocess.run(command, env=env).returncode
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
