"""Files and folders written whole or not at all, and the leftovers of killed writers."""
import os
import subprocess
import sys

import pytest

from quorin_ts_zove.utils import atomic_file as af


def _dead_pid():
    proc = subprocess.Popen([sys.executable, "-c", "pass"])
    proc.wait()
    return proc.pid


def _stale(folder, base, pid, kind="tmp"):
    return os.path.join(folder, ".%s.%d-%s.%s" % (base, pid, "0" * 32, kind))


def test_a_failed_write_leaves_the_old_file_and_no_temporary(tmp_path):
    target = tmp_path / "t.json"
    target.write_text("old")
    with pytest.raises(RuntimeError):
        with af.atomic_write(target, "wt") as fh:
            fh.write("new")
            raise RuntimeError("stop")
    assert target.read_text() == "old" and os.listdir(tmp_path) == ["t.json"]
    with af.atomic_write(target, "wt") as fh:
        fh.write("new")
    assert target.read_text() == "new" and os.listdir(tmp_path) == ["t.json"]


def test_the_next_write_removes_stale_temporaries_of_dead_writers_only(tmp_path):
    dead, alive = _dead_pid(), os.getppid()
    stale = _stale(str(tmp_path), "t.json", dead)
    live = _stale(str(tmp_path), "t.json", alive)
    other = _stale(str(tmp_path), "other.json", dead)
    for p in (stale, live, other):
        open(p, "w").close()
    with af.atomic_write(tmp_path / "t.json", "wt") as fh:
        fh.write("x")
    assert not os.path.exists(stale) and os.path.exists(live) and os.path.exists(other)


@pytest.mark.parametrize("exchange", [True, False], ids=["one-step-exchange", "two-renames"])
def test_folder_swap(tmp_path, monkeypatch, exchange):
    if not exchange:
        monkeypatch.setattr(af, "_exchange", lambda a, b: False)
    target = tmp_path / "pkg"
    target.mkdir()
    (target / "old.txt").write_text("old")
    with pytest.raises(OSError):
        with af.atomic_dir(target) as new:
            (open(os.path.join(new, "half.txt"), "w")).close()
            raise OSError("disk full")
    assert os.listdir(target) == ["old.txt"] and os.listdir(tmp_path) == ["pkg"]
    with af.atomic_dir(target) as new:
        with open(os.path.join(new, "new.txt"), "w") as fh:
            fh.write("new")
    assert os.listdir(target) == ["new.txt"] and os.listdir(tmp_path) == ["pkg"]


def test_a_swap_killed_between_its_renames_gets_the_old_folder_back(tmp_path):
    # the two-rename swap had moved the old package aside when it was killed
    old = _stale(str(tmp_path), "pkg", _dead_pid(), kind="old")
    os.mkdir(old)
    with open(os.path.join(old, "config.json"), "w") as fh:
        fh.write("{}")
    af.remove_stale_temporaries(tmp_path / "pkg")
    assert os.listdir(tmp_path) == ["pkg"] and os.listdir(tmp_path / "pkg") == ["config.json"]
