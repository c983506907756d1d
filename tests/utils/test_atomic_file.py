import os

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
