"""Files written whole or not at all.

Every file the package writes is built at a temporary path beside its target and renamed
over the target only when it is complete and synced to disk (``atomic_path``);
``atomic_write`` opens such a file for writing.
"""
import contextlib
import os
import uuid


def _fsync_path(path, directory=False):
    fd = os.open(path, os.O_RDONLY | (getattr(os, "O_DIRECTORY", 0) if directory else 0))
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


@contextlib.contextmanager
def atomic_path(path):
    """A temporary path beside ``path`` for the block to create the file at.

    When the block completes, the file is synced, renamed over ``path`` and the rename
    synced with its folder; when it fails, the temporary file is removed and ``path`` is
    left as it was.
    """
    directory, base = os.path.split(os.path.abspath(os.fsdecode(os.fspath(path))))
    tmp = os.path.join(directory, ".{0}.{1}.tmp".format(base, uuid.uuid4().hex))
    try:
        yield tmp
        _fsync_path(tmp)
        os.replace(tmp, os.path.join(directory, base))
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise
    # the rename itself reaches the disk with the folder; a file system that cannot sync a
    # folder has still renamed the complete, synced file
    with contextlib.suppress(OSError):
        _fsync_path(directory, directory=True)


@contextlib.contextmanager
def atomic_write(path, mode="wb"):
    """Open a temporary file beside ``path`` for writing (see ``atomic_path``).

    The file is created with the permissions of an ordinary new file (the umask applies).
    """
    with atomic_path(path) as tmp:
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        with os.fdopen(fd, mode) as fh:
            yield fh
