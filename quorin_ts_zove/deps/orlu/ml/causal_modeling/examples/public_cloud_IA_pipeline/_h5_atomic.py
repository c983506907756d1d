"""HDF5 files of the alert pipeline written whole or not at all."""
import contextlib

import h5py

from quorin_ts_zove.utils.atomic_file import discard_temporary, fsync_path, replace_file, temporary_path


@contextlib.contextmanager
def atomic_h5_file(path):
    """Create an HDF5 file beside ``path`` for writing; rename it over ``path`` when the block completes.

    When the block fails, the temporary file is removed and ``path`` is left as it was.
    """
    tmp = temporary_path(path)
    try:
        with h5py.File(tmp, "w") as fh:
            yield fh
            fh.flush()
        fsync_path(tmp)
        replace_file(tmp, path)
    except BaseException:
        discard_temporary(tmp)
        raise
