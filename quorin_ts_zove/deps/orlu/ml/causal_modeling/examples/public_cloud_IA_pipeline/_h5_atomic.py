"""HDF5 files of the alert pipeline written whole or not at all.

The storage library builds a file in memory and never writes to the disk itself: its writes
are not undone when the system refuses one (a full disk, a file-size limit), and closing a file
whose write failed tries the failed writes again, which can crash the process. The finished
image is written out with the system's plain writes into a temporary file beside the target and
renamed over it (``quorin_ts_zove.utils.atomic_file``), so a refused write is an ordinary
``OSError`` that names the target, and the target is left as it was.
"""
import contextlib
import io

import h5py

from quorin_ts_zove.utils.atomic_file import atomic_write, check_target_folder


class H5Image(object):
    """An HDF5 file being built in memory.

    ``file`` is the open ``h5py.File``; once the block of ``h5_image`` has completed, ``data``
    is the file's bytes (a view of the memory that holds them, not a copy).
    """

    def __init__(self):
        self._buffer = io.BytesIO()
        self.file = h5py.File(self._buffer, "w")
        self.data = None


@contextlib.contextmanager
def h5_image():
    """Build an HDF5 file in memory: yields an ``H5Image`` whose ``file`` the block fills.

    The file is closed when the block ends (also when it fails); after a completed block the
    image's ``data`` holds its bytes.
    """
    image = H5Image()
    try:
        yield image
    finally:
        # a file in memory closes without touching the disk
        image.file.close()
    image.data = image._buffer.getbuffer()


@contextlib.contextmanager
def atomic_h5_file(path):
    """An HDF5 file for writing, built in memory and put at ``path`` when the block completes.

    When the block fails, or the file cannot be written out, ``path`` is left as it was and no
    temporary file remains; a missing folder of ``path`` is refused before the block runs.
    """
    check_target_folder(path)
    with h5_image() as image:
        yield image.file
    try:
        with atomic_write(path) as fh:
            fh.write(image.data)
    finally:
        image.data.release()
