"""HDF5 files of the alert pipeline written whole or not at all."""
import contextlib

import h5py

from quorin_ts_zove.utils.atomic_file import atomic_path


@contextlib.contextmanager
def atomic_h5_file(path):
    """Create an HDF5 file beside ``path`` for writing; rename it over ``path`` when the block completes.

    When the block fails, the temporary file is removed and ``path`` is left as it was
    (``quorin_ts_zove.utils.atomic_file.atomic_path``).
    """
    with atomic_path(path) as tmp:
        with h5py.File(tmp, "w") as fh:
            yield fh
            fh.flush()
