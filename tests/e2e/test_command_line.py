from harness import run


def test_version_line():
    r = run(["-v"])
    assert r.returncode == 0
    assert r.stdout.startswith("Velmora Edition - VERSION - ")
    assert r.stdout.rstrip().endswith(" - BUILD - 20130528")
