"""Start-up, command line, daemon life cycle and the pid file."""
import glob
import gzip
import os
import re
import shutil
import signal
import subprocess

import pytest

from configs import cache_section, deep_nesting, general_rule, minimal_config
from harness import BIN, SECTION_XML, confined, process_alive, read_text as read, run, wait_for



@pytest.fixture
def files(workdir):
    """A configuration file and a broken section-description file in the work directory."""
    config = os.path.join(workdir, "quorvanel.xml")
    with open(config, "w") as f:
        f.write(minimal_config())
    broken = os.path.join(workdir, "broken-section.xml")
    with open(broken, "w") as f:
        f.write("<?xml version=\"1.0\" ?>\n<section>\n<general>\n</section>\n")
    return {"config": config, "broken": broken, "dir": workdir}


def pid_in(path):
    text = read(path).strip()
    return int(text) if text.isdigit() else None


def started_daemon(proxy):
    """Starts a daemon proxy and returns its pid once the pid file names a live process."""
    proxy.start()
    assert proxy.proc.wait(timeout=10) == 0  # the first parent leaves at once
    pid = wait_for(lambda: pid_in(proxy.pidfile) if process_alive(pid_in(proxy.pidfile) or 0) else None)
    assert pid, "no live pid in the pid file"
    return pid


class Foreground:
    """A foreground proxy whose standard output and error go to files."""

    def __init__(self, args, workdir, **popen):
        self.out = os.path.join(workdir, "stdout.txt")
        self.err = os.path.join(workdir, "stderr.txt")
        with open(self.out, "w") as out, open(self.err, "w") as err:
            self.proc = subprocess.Popen(confined([BIN, "-f"] + list(args)), stdout=out, stderr=err, **popen)

    def output(self):
        return read(self.out) + read(self.err)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def test_version_line():
    r = run(["-v"])
    assert r.returncode == 0
    assert re.fullmatch(r"Velmora Edition - VERSION - \S+ - BUILD - 20130528\n", r.stdout), r.stdout


@pytest.mark.parametrize("args", [[], ["-h"]], ids=["no-arguments", "help"])
def test_usage_text(args):
    r = run(args)
    assert r.returncode == 0
    assert r.stderr.startswith("\nVelmora Edition - VERSION - ")
    assert "\nUsage: %s [options]\n\n -c <file>" % BIN in r.stderr
    assert r.stderr.endswith(" 134217728 = debug\n")


@pytest.mark.parametrize("case", [
    ("missing section file", ["-c", "{config}"], "section file option missing\n"),
    ("missing config file", ["-s", SECTION_XML], "config file option missing\n"),
    ("config file that does not exist", ["-s", SECTION_XML, "-c", "{dir}/nonexistent.xml"],
     "couldn't stat {dir}/nonexistent.xml\n"),
    ("section file that does not exist", ["-s", "{dir}/nonexistent.xml", "-c", "{config}"],
     "couldn't stat {dir}/nonexistent.xml\n"),
    ("master without a colon is no slave mode", ["-s", SECTION_XML, "-M", "master.example"],
     "config file option missing\n"),
], ids=lambda c: c[0].replace(" ", "-"))
def test_file_checks(files, case):
    _, args, message = case
    r = run([a.format(**files) for a in args])
    assert r.returncode == 1
    assert r.stderr == message.format(**files)


@pytest.mark.parametrize("option", [
    ["-L", "127.0.0.1"], ["-L", "1234567890.123456:80"], ["-P", "100"],
    ["-t", "0"], ["-t", "-1"], ["-z", "2"], ["-z", "31"], ["-b", "-1:8192"], ["-b", "8192:-1"],
], ids=lambda o: " ".join(o))
def test_refused_option_values(files, option):
    r = run(["-f", "-s", SECTION_XML, "-c", files["config"]] + option)
    assert r.returncode == 1
    assert "\nUsage: %s [options]\n" % BIN in r.stderr


def test_broken_section_file_stops_start_up(files):
    log = os.path.join(files["dir"], "activity.log")
    r = run(["-f", "-s", files["broken"], "-c", files["config"], "-l", log])
    assert r.returncode == 1
    everything = r.stdout + r.stderr + read(log)
    assert re.search(r"Error when parsing section\.xml: \S", everything), everything
    assert re.search(r"Please correct errors in section\.xml: \S", everything), everything


def test_deeply_nested_files_are_refused_like_files_that_do_not_parse(files):
    # Far deeper than any real file: the parser's recursion would run off the stack.
    deep = os.path.join(files["dir"], "deep.xml")
    with open(deep, "w") as f:
        f.write("<?xml version=\"1.0\" ?>\n<quorvanel>%s</quorvanel>\n" % deep_nesting())
    log = os.path.join(files["dir"], "activity.log")
    r = run(["-f", "-s", SECTION_XML, "-c", deep, "-l", log])
    assert r.returncode == 1, r
    assert re.search(r"unable to load configuration file %s: \S" % re.escape(deep), read(log)), read(log)
    assert "configuration file %s could not be loaded" % deep in r.stderr
    r = run(["-f", "-s", deep, "-c", files["config"], "-l", log])
    assert r.returncode == 1, r
    assert re.search(r"Error when parsing section\.xml: \S", r.stdout + r.stderr + read(log)), read(log)


# Values that do not fit their field stop start-up like values that do not
# convert, with the line that names section, element, field and value.
@pytest.mark.parametrize("where, field, value, body", [
    ("general, element rule", "timeout", "-5", lambda: general_rule(timeout=-5)),
    ("general, element rule", "ctimeout", "99999999999999999999", lambda: general_rule(ctimeout="9" * 20)),
    ("general, element rule", "maxdbuffer", "99999999999G", lambda: general_rule(maxdbuffer="99999999999G")),
    ("general, element rule", "maxubuffer", "-1M", lambda: general_rule(maxubuffer="-1M")),
    ("general, element ", "poolsize", "-1", lambda: general_rule(poolsize=-1)),
    ("general, element ", "pooltimeout", "2147483648", lambda: general_rule(pooltimeout=2147483648)),
    ("cache, element store", "size", "-5M",
     lambda: cache_section("/tmp/qv-never-made").replace("<size>64M</size>", "<size>-5M</size>")),
], ids=["timeout", "ctimeout", "maxdbuffer", "maxubuffer", "poolsize", "pooltimeout", "store-size"])
def test_values_that_do_not_fit_their_field_stop_start_up(files, where, field, value, body):
    config = os.path.join(files["dir"], "unfit.xml")
    with open(config, "w") as f:
        f.write(minimal_config(body()))
    log = os.path.join(files["dir"], "activity.log")
    r = run(["-f", "-s", SECTION_XML, "-c", config, "-l", log])
    assert r.returncode == 1, r
    line = "flawed XML file, section %s: %s must be .*, but it is given value %s\n" % (where, field, re.escape(value))
    assert re.search(line, read(log)), read(log)
    assert "configuration file %s could not be loaded" % config in r.stderr


def test_slave_needs_no_config_file(files):
    # Start-up gets past the file checks and stops only at the broken section file.
    r = run(["-f", "-M", "127.0.0.1:1", "-s", files["broken"]])
    assert r.returncode == 1
    assert "Error when parsing section.xml" in r.stdout + r.stderr


def test_unknown_user_and_group(files):
    base = ["-f", "-s", SECTION_XML, "-c", files["config"]]
    r = run(base + ["-u", "no-such-user-qv"])
    assert (r.returncode, r.stderr) == (1, "getpwnam: unknown user\n")
    r = run(base + ["-g", "no-such-group-qv"])
    assert (r.returncode, r.stderr) == (1, "getgrnam: unknown group\n")


def test_foreground_runs_until_stopped_and_writes_no_pid_file(files):
    pidfile = os.path.join(files["dir"], "fg.pid")
    log = os.path.join(files["dir"], "activity.log")
    fg = Foreground(["-s", SECTION_XML, "-c", files["config"], "-l", log, "-p", pidfile], files["dir"])
    try:
        assert wait_for(lambda: "proxy hostname:" in fg.output() + read(log)), fg.output()
        assert fg.proc.poll() is None
        assert not os.path.exists(pidfile)
    finally:
        fg.stop()


@pytest.mark.skipif(os.geteuid() != 0, reason="switching users needs root")
def test_dropping_root_leaves_root_groups_behind(workdir):
    os.chmod(workdir, 0o755)
    section = shutil.copy(SECTION_XML, os.path.join(workdir, "section.xml"))
    config = os.path.join(workdir, "quorvanel.xml")
    with open(config, "w") as f:
        f.write(minimal_config())
    for path in (section, config):
        os.chmod(path, 0o644)
    # Started with root among its supplementary groups, as a root shell often is.
    fg = Foreground(["-s", section, "-c", config, "-u", "nobody"], workdir, extra_groups=[0])
    try:
        def status():
            fields = {}
            for line in read("/proc/%d/status" % fg.proc.pid).splitlines():
                key, _, value = line.partition(":")
                fields[key] = value.split()
            return fields if fields.get("Uid", ["0"])[0] == "65534" else None
        fields = wait_for(status)
        assert fields, fg.output()
        assert "0" not in fields["Gid"], fields["Gid"]
        assert "0" not in fields["Groups"], fields["Groups"]
    finally:
        fg.stop()


def test_daemon_pid_file_and_detached_descriptors(proxy_factory):
    proxy = proxy_factory(foreground=False, extra_args=["-j", "2"])
    pid = started_daemon(proxy)
    assert pid != proxy.proc.pid
    assert os.readlink("/proc/%d/cwd" % pid) == "/"
    # Standard descriptors point at /dev/null, so stray writes cannot reach a
    # socket or log opened later under those numbers.
    for fd in (0, 1, 2):
        assert os.readlink("/proc/%d/fd/%d" % (pid, fd)) == "/dev/null"
    # Option values do not show in the process list.
    args = read("/proc/%d/cmdline" % pid).split("\0")
    assert not any(proxy.config in a for a in args[1:]), args
    os.kill(pid, signal.SIGTERM)
    assert wait_for(lambda: not process_alive(pid))


def test_stale_pid_file_is_replaced(proxy_factory):
    proxy = proxy_factory(foreground=False)
    with open(proxy.pidfile, "w") as f:
        f.write("%d\n" % (int(read("/proc/sys/kernel/pid_max")) + 1))
    pid = started_daemon(proxy)
    assert read(proxy.pidfile) == "%d\n" % pid


RELATIVE_ARGS = ["-s", "section.xml", "-c", "quorvanel.xml", "-p", "q.pid", "-l", "activity.log"]


def test_relative_paths_survive_the_change_to_root(workdir):
    shutil.copy(SECTION_XML, os.path.join(workdir, "section.xml"))
    with open(os.path.join(workdir, "quorvanel.xml"), "w") as f:
        f.write(minimal_config())
    proc = subprocess.run(confined([BIN] + RELATIVE_ARGS), cwd=workdir, capture_output=True, text=True, timeout=30)
    assert proc.returncode == 0, proc.stderr
    pidfile = os.path.join(workdir, "q.pid")
    pid = wait_for(lambda: pid_in(pidfile))
    try:
        assert pid and process_alive(pid)
    finally:
        if pid:
            os.kill(pid, signal.SIGTERM)


def test_relative_section_and_log_file_after_the_change_to_root(workdir):
    shutil.copy(SECTION_XML, os.path.join(workdir, "section.xml"))
    with open(os.path.join(workdir, "quorvanel.xml"), "w") as f:
        f.write(minimal_config())
    subprocess.run(confined([BIN] + RELATIVE_ARGS), cwd=workdir, timeout=30)
    pid = wait_for(lambda: pid_in(os.path.join(workdir, "q.pid")))
    try:
        log = os.path.join(workdir, "activity.log")
        assert wait_for(lambda: "proxy hostname:" in read(log)), read(log)
        assert process_alive(pid)
    finally:
        if pid:
            os.kill(pid, signal.SIGTERM)


def test_sigusr2_logs_and_sigterm_removes_the_pid_file(proxy_factory):
    proxy = proxy_factory(foreground=False, extra_args=["-j", "2"])
    pid = started_daemon(proxy)
    # Sent once start-up is done; signals sent earlier are in test_signals.py.
    assert wait_for(lambda: "proxy hostname:" in proxy.read_log())
    os.kill(pid, signal.SIGUSR2)
    assert wait_for(lambda: "Received Test Signal for USR2" in proxy.read_log())
    assert process_alive(pid)
    os.kill(pid, signal.SIGTERM)
    assert wait_for(lambda: not process_alive(pid))
    assert not os.path.exists(proxy.pidfile)
    assert "Received TERM Signal to EXIT" in proxy.read_log()


def test_sigusr1_rotates_the_activity_log(proxy_factory):
    proxy = proxy_factory(foreground=False, extra_args=["-j", "2"])
    pid = started_daemon(proxy)
    assert wait_for(lambda: "proxy hostname:" in proxy.read_log())
    os.kill(pid, signal.SIGUSR1)
    rotated = os.path.join(proxy.dir, "[0-9]" * 14 + "-activity.log")
    assert wait_for(lambda: glob.glob(rotated)), os.listdir(proxy.dir)
    assert process_alive(pid)
    assert wait_for(lambda: "Recieved Signal for Log Rotation" in proxy.read_log() +
                    "".join(read(p) for p in glob.glob(rotated)))


def test_sigusr1_with_gzip_compresses_the_rotated_log(proxy_factory):
    proxy = proxy_factory(foreground=False, extra_args=["-j", "1"])
    pid = started_daemon(proxy)
    assert wait_for(lambda: "proxy hostname:" in proxy.read_log())
    os.kill(pid, signal.SIGUSR1)
    zipped = os.path.join(proxy.dir, "[0-9]" * 14 + "-activity.log.gz")

    def zipped_text():
        # The file appears before its compressed text is whole.
        for path in glob.glob(zipped):
            try:
                with gzip.open(path, "rt") as f:
                    return f.read()
            except (OSError, EOFError):
                return ""
        return ""
    assert wait_for(lambda: "proxy hostname:" in zipped_text()), os.listdir(proxy.dir)
    assert wait_for(lambda: not glob.glob(os.path.join(proxy.dir, "[0-9]" * 14 + "-activity.log"))), \
        os.listdir(proxy.dir)


def test_connection_refused_at_the_thread_limit_is_logged(proxy_factory):
    # Three slots are all taken by the main and service threads: no worker
    # can start, so every connection meets the limit.
    proxy = proxy_factory(extra_args=["-t", "3"]).start().wait_listening()
    assert wait_for(lambda: "thread limit reached (3): refused connection from 127.0.0.1" in proxy.read_log())
