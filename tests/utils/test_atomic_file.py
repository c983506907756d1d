import errno
import os
import subprocess
import sys

import h5py
import pytest

from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline._h5_atomic import atomic_h5_file
from quorin_ts_zove.utils import atomic_file
from quorin_ts_zove.utils.atomic_file import atomic_write


class Stop(BaseException):
    pass


def _write_bytes(path, data, fail=False):
    with atomic_write(path) as fh:
        fh.write(data)
        if fail:
            raise Stop


def _read_bytes(path):
    with open(path, "rb") as fh:
        return fh.read()


def _write_h5(path, data, fail=False):
    with atomic_h5_file(path) as fh:
        fh["x"] = list(data)
        if fail:
            raise Stop


def _read_h5(path):
    with h5py.File(path, "r") as fh:
        return bytes(fh["x"][()].tolist())


WRITERS = pytest.mark.parametrize("write, read", [(_write_bytes, _read_bytes), (_write_h5, _read_h5)],
                                  ids=["bytes", "hdf5"])


@WRITERS
def test_a_complete_file_is_synced_before_it_replaces_the_target(tmp_path, monkeypatch, write, read):
    target = tmp_path / "out.bin"
    write(target, b"old")
    seen = []
    real_fsync = os.fsync

    def fsync(fd):
        seen.append(read(target))
        real_fsync(fd)

    monkeypatch.setattr(atomic_file.os, "fsync", fsync)
    write(target, b"new")
    # the new file is synced while the old target still stands, the folder after the rename
    assert seen == [b"old", b"new"]
    assert read(target) == b"new"
    assert os.listdir(tmp_path) == ["out.bin"]


@WRITERS
def test_a_failed_write_leaves_the_target_and_no_temporary_file(tmp_path, write, read):
    target = tmp_path / "out.bin"
    write(target, b"old")
    with pytest.raises(Stop):
        write(target, b"new", fail=True)
    assert read(target) == b"old"
    assert os.listdir(tmp_path) == ["out.bin"]


@WRITERS
@pytest.mark.parametrize("folder", ["nodir", "afile", "nodir/deeper"])
def test_a_target_without_its_folder_is_named_as_the_caller_gave_it(tmp_path, monkeypatch, write, read, folder):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "afile").write_text("x")
    given = folder + "/out.bin"
    with pytest.raises(OSError) as info:
        write(given, b"new")
    assert info.value.filename == given and ".tmp" not in str(info.value), str(info.value)
    assert os.listdir(tmp_path) == ["afile"]


@WRITERS
def test_a_target_that_is_a_folder_is_named_alone(tmp_path, monkeypatch, write, read):
    monkeypatch.chdir(tmp_path)
    os.mkdir("out.bin")
    with pytest.raises(IsADirectoryError) as info:
        write("out.bin", b"new")
    assert (info.value.filename, info.value.filename2) == ("out.bin", None)
    assert os.listdir(tmp_path) == ["out.bin"] and os.listdir("out.bin") == []


def _refuse_without_a_name(tmp):
    # what a write or sync refused by the system raises: no file named
    raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))


def _refuse_a_copy_into(tmp):
    raise OSError(errno.EFBIG, os.strerror(errno.EFBIG), "src.bin", None, os.path.join(tmp, "sub", "f.bin"))


@pytest.mark.parametrize("kind, block, names", [
    ("file", _refuse_without_a_name, ("GIVEN", None)),
    ("folder", _refuse_without_a_name, ("GIVEN", None)),
    ("folder", _refuse_a_copy_into, ("src.bin", os.path.join("GIVEN", "sub", "f.bin"))),
], ids=["file-no-name", "folder-no-name", "beneath-the-folder"])
def test_refusals_inside_a_write_name_the_target_as_given(tmp_path, monkeypatch, kind, block, names):
    monkeypatch.chdir(tmp_path)
    given = "out"
    with pytest.raises(OSError) as info:
        if kind == "file":
            with atomic_file.atomic_path(given) as tmp:
                open(tmp, "wb").close()
                block(tmp)
        else:
            with atomic_file.atomic_dir(given) as tmp:
                block(tmp)
    expected = tuple(None if n is None else n.replace("GIVEN", given) for n in names)
    assert (info.value.filename, info.value.filename2) == expected, str(info.value)
    assert os.listdir(tmp_path) == []


# -- leftovers of killed writers, folders swapped whole ----------------------------------------------


def _dead_pid():
    proc = subprocess.Popen([sys.executable, "-c", "pass"])
    proc.wait()
    return proc.pid


def _stale(folder, base, pid, kind="tmp"):
    return os.path.join(folder, ".%s.%d-%s.%s" % (base, pid, "0" * 32, kind))


def test_the_next_write_removes_stale_temporaries_of_dead_writers_only(tmp_path):
    dead, alive = _dead_pid(), os.getppid()
    stale = _stale(str(tmp_path), "t.json", dead)
    live = _stale(str(tmp_path), "t.json", alive)
    other = _stale(str(tmp_path), "other.json", dead)
    for p in (stale, live, other):
        open(p, "w").close()
    with atomic_file.atomic_write(tmp_path / "t.json", "wt") as fh:
        fh.write("x")
    assert not os.path.exists(stale) and os.path.exists(live) and os.path.exists(other)


@pytest.mark.parametrize("exchange", [True, False], ids=["one-step-exchange", "two-renames"])
def test_folder_swap(tmp_path, monkeypatch, exchange):
    if not exchange:
        monkeypatch.setattr(atomic_file, "_exchange", lambda a, b: False)
    target = tmp_path / "pkg"
    target.mkdir()
    (target / "old.txt").write_text("old")
    with pytest.raises(OSError):
        with atomic_file.atomic_dir(target) as new:
            (open(os.path.join(new, "half.txt"), "w")).close()
            raise OSError("disk full")
    assert os.listdir(target) == ["old.txt"] and os.listdir(tmp_path) == ["pkg"]
    with atomic_file.atomic_dir(target) as new:
        with open(os.path.join(new, "new.txt"), "w") as fh:
            fh.write("new")
    assert os.listdir(target) == ["new.txt"] and os.listdir(tmp_path) == ["pkg"]


@pytest.mark.parametrize("refused", [1, 2], ids=["moving-the-old-aside", "moving-the-new-in"])
def test_a_refused_rename_of_the_two_rename_swap_keeps_the_old_folder(tmp_path, monkeypatch, refused):
    monkeypatch.setattr(atomic_file, "_exchange", lambda a, b: False)
    real_rename, calls = os.rename, []

    def rename(src, dst):
        calls.append((src, dst))
        if len(calls) == refused:
            raise OSError(errno.EACCES, os.strerror(errno.EACCES), src, None, dst)
        real_rename(src, dst)

    target = tmp_path / "pkg"
    target.mkdir()
    (target / "old.txt").write_text("old")
    monkeypatch.setattr(os, "rename", rename)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(OSError) as info:
        with atomic_file.atomic_dir("pkg") as new:
            (open(os.path.join(new, "new.txt"), "w")).close()
    monkeypatch.setattr(os, "rename", real_rename)
    assert (info.value.errno, info.value.filename, info.value.filename2) == (errno.EACCES, "pkg", None)
    assert os.listdir(tmp_path) == ["pkg"] and os.listdir(target) == ["old.txt"]


def test_a_swap_killed_between_its_renames_gets_the_old_folder_back(tmp_path):
    # the two-rename swap had moved the old package aside when it was killed
    old = _stale(str(tmp_path), "pkg", _dead_pid(), kind="old")
    os.mkdir(old)
    with open(os.path.join(old, "config.json"), "w") as fh:
        fh.write("{}")
    atomic_file.remove_stale_temporaries(tmp_path / "pkg")
    assert os.listdir(tmp_path) == ["pkg"] and os.listdir(tmp_path / "pkg") == ["config.json"]
