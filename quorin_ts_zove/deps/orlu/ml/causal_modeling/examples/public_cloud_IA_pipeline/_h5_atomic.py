"""HDF5 files of the alert pipeline written whole or not at all."""
import contextlib
import os
import uuid

import h5py


@contextlib.contextmanager
def atomic_h5_file(path):
    """Create an HDF5 file beside ``path`` for writing; rename it over ``path`` when the block completes.

    When the block fails, the temporary file is removed and ``path`` is left as it was.
    """
    directory, base = os.path.split(os.path.abspath(os.fsdecode(os.fspath(path))))
    tmp = os.path.join(directory, ".{0}.{1}.tmp".format(base, uuid.uuid4().hex))
    try:
        with h5py.File(tmp, "w") as fh:
            yield fh
            fh.flush()
        fd = os.open(tmp, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(tmp, os.path.join(directory, base))
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise
