"""Files written whole or not at all."""
import contextlib
import os
import uuid


@contextlib.contextmanager
def atomic_write(path, mode="wb"):
    """Open a temporary file beside ``path`` for writing.

    When the block completes, the file is synced and renamed over ``path``; when it
    fails, the temporary file is removed and ``path`` is left as it was. The file is
    created with the permissions of an ordinary new file (the umask applies).
    """
    directory, base = os.path.split(os.path.abspath(os.fsdecode(os.fspath(path))))
    tmp = os.path.join(directory, ".{0}.{1}.tmp".format(base, uuid.uuid4().hex))
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with os.fdopen(fd, mode) as fh:
            yield fh
            fh.flush()
            os.fsync(fh.fileno())
        os.replace(tmp, os.path.join(directory, base))
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise
