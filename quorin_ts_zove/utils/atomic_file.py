"""Files and folders written whole or not at all.

Every file the package writes is built at a temporary path beside its target and renamed
over the target only when it is complete and synced to disk (``atomic_path``);
``atomic_write`` opens such a file for writing. A folder is built beside its target and
swapped in by renames (``atomic_dir``). Temporary names carry the writing process's id
(".<name>.<pid>-<random>.tmp"), so a later write to the same target removes the leftovers
of a writer that was killed, and never those of a live one.
"""
import contextlib
import ctypes
import errno
import os
import re
import shutil
import uuid

_TMP_PATTERN = re.compile(r"^\.(?P<base>.*)\.(?P<pid>[0-9]+)-[0-9a-f]{32}\.(?:tmp|old)$")


def _pid_alive(pid):
    if pid == os.getpid():
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        # another user's process, or no right to ask: treat it as alive
        return True
    return True


def remove_stale_temporaries(path):
    """Remove the temporary files and folders of ``path`` left by writers that no longer run."""
    directory, base = os.path.split(os.path.abspath(os.fsdecode(os.fspath(path))))
    try:
        names = os.listdir(directory)
    except OSError:
        return
    for name in names:
        m = _TMP_PATTERN.match(name)
        if m is None or m.group("base") != base or _pid_alive(int(m.group("pid"))):
            continue
        stale = os.path.join(directory, name)
        if name.endswith(".old") and not os.path.lexists(os.path.join(directory, base)):
            # a swap killed between its two renames: the old folder goes back in place
            with contextlib.suppress(OSError):
                os.rename(stale, os.path.join(directory, base))
                continue
        discard_temporary(stale)


def temporary_path(path, kind="tmp"):
    """A fresh temporary name beside ``path`` (nothing is created); stale ones of ``path`` are removed first."""
    directory, base = os.path.split(os.path.abspath(os.fsdecode(os.fspath(path))))
    remove_stale_temporaries(path)
    return os.path.join(directory, ".{0}.{1}-{2}.{3}".format(base, os.getpid(), uuid.uuid4().hex, kind))


def discard_temporary(path):
    """Remove a temporary file or folder; a missing one is no error."""
    with contextlib.suppress(OSError):
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)


def fsync_path(path, directory=False):
    """Flush a written file (or, with ``directory``, a folder's entries) to the storage device."""
    fd = os.open(path, os.O_RDONLY | (getattr(os, "O_DIRECTORY", 0) if directory else 0))
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def fsync_dir(directory):
    """Flush the entries of ``directory`` (a rename in it becomes durable); a file system that
    cannot sync a folder has still renamed the complete, synced file."""
    with contextlib.suppress(OSError):
        fsync_path(directory or ".", directory=True)


def fsync_tree(folder):
    """Flush every file and folder under ``folder`` and the folder itself."""
    for root, dirs, files in os.walk(folder):
        for name in files:
            fsync_path(os.path.join(root, name))
        fsync_dir(root)


def replace_file(tmp, path):
    """Rename the synced file ``tmp`` over ``path`` and make the rename durable (a refused
    rename is reported about ``path``, as the caller gave it)."""
    target = os.path.abspath(os.fsdecode(os.fspath(path)))
    with naming_target(tmp, path):
        os.replace(tmp, target)
    fsync_dir(os.path.dirname(target))


def check_target_folder(path):
    """Refuse a target ``path`` whose folder is missing (or is no folder), naming ``path`` as given."""
    given = os.fsdecode(os.fspath(path))
    folder = os.path.dirname(os.path.abspath(given))
    if not os.path.isdir(folder):
        code = errno.ENOTDIR if os.path.lexists(folder) else errno.ENOENT
        raise OSError(code, os.strerror(code), given)


def _as_given(name, tmp, target, given):
    """``name`` with the temporary ``tmp`` (or a path beneath it) and the target's absolute path
    ``target`` written as the caller gave the target."""
    if name is None:
        return None
    text = os.fsdecode(name)
    if text == target or text == tmp:
        return given
    if text.startswith(tmp + os.sep):
        return os.path.join(given, text[len(tmp) + 1:])
    return text


@contextlib.contextmanager
def naming_target(tmp, path):
    """Errors of the block about the temporary file or folder ``tmp`` are reported as errors about
    ``path``, the name the caller gave (a temporary name means nothing to the user).

    A path beneath a temporary folder is named beneath ``path``; a refused rename of ``tmp`` over
    the target names the target once. The block writes the temporary: an error of the system that
    names no file (a write or sync refused for a full disk, a file-size limit, a device error) is
    about it too.
    """
    given = os.fsdecode(os.fspath(path))
    target = os.path.abspath(given)
    try:
        yield
    except OSError as exc:
        if exc.filename is None:
            if exc.errno:
                # a system error without a name, or a storage library that gives the name in its text only
                raise OSError(exc.errno, os.strerror(exc.errno), given) from None
            raise
        first = _as_given(exc.filename, tmp, target, given)
        second = _as_given(exc.filename2, tmp, target, given)
        exc.filename = first
        exc.filename2 = None if second == first else second
        raise


@contextlib.contextmanager
def atomic_path(path):
    """A temporary path beside ``path`` for the block to create the file at.

    When the block completes, the file is synced, renamed over ``path`` and the rename
    synced with its folder; when it fails, the temporary file is removed and ``path`` is
    left as it was.
    """
    target = os.path.abspath(os.fsdecode(os.fspath(path)))
    check_target_folder(path)
    tmp = temporary_path(target)
    try:
        with naming_target(tmp, path):
            yield tmp
            fsync_path(tmp)
            os.replace(tmp, target)
    except BaseException:
        discard_temporary(tmp)
        raise
    fsync_dir(os.path.dirname(target))


@contextlib.contextmanager
def atomic_write(path, mode="wb"):
    """Open a temporary file beside ``path`` for writing (see ``atomic_path``).

    The file is created with the permissions of an ordinary new file (the umask applies).
    """
    with atomic_path(path) as tmp:
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        with os.fdopen(fd, mode) as fh:
            yield fh


_RENAME_EXCHANGE = 2
_AT_FDCWD = -100


def _exchange(a, b):
    """Swap the entries ``a`` and ``b`` in one step; False when the system cannot."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        renameat2 = libc.renameat2
    except (OSError, AttributeError):
        return False
    renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    renameat2.restype = ctypes.c_int
    if renameat2(_AT_FDCWD, os.fsencode(a), _AT_FDCWD, os.fsencode(b), _RENAME_EXCHANGE) == 0:
        return True
    err = ctypes.get_errno()
    if err in (errno.ENOSYS, errno.EINVAL, errno.ENOTSUP):
        return False
    raise OSError(err, os.strerror(err), a, None, b)


def replace_dir(new_dir, target):
    """Put the complete folder ``new_dir`` (beside ``target``) in the place of ``target``.

    An existing ``target`` is exchanged with the new folder in one rename where the system
    allows it, so ``target`` is always the old or the new folder whole; the old folder is then
    removed. Elsewhere the old folder is first renamed aside (its temporary name), and a later
    call removes it if this one is killed in between.
    """
    target = os.path.abspath(os.fsdecode(os.fspath(target)))
    parent = os.path.dirname(target)
    fsync_tree(new_dir)
    if not os.path.lexists(target):
        os.rename(new_dir, target)
        fsync_dir(parent)
        return
    if _exchange(new_dir, target):
        # new_dir now holds the old folder
        fsync_dir(parent)
        discard_temporary(new_dir)
        return
    old = temporary_path(target, kind="old")
    try:
        os.rename(target, old)
    except OSError as exc:
        # the aside name is this call's own: the user knows the target only
        raise OSError(exc.errno, exc.strerror, target) from None
    try:
        os.rename(new_dir, target)
    except BaseException as exc:
        # the old folder goes back in place before the error reaches the caller
        os.rename(old, target)
        if isinstance(exc, OSError):
            raise OSError(exc.errno, exc.strerror, target) from None
        raise
    fsync_dir(parent)
    discard_temporary(old)


@contextlib.contextmanager
def atomic_dir(target):
    """Build a folder beside ``target``; it replaces ``target`` whole when the block completes.

    Yields the path of the new folder. When the block fails, the folder is removed and
    ``target`` is left as it was.
    """
    tmp = temporary_path(target)
    try:
        with naming_target(tmp, target):
            os.mkdir(tmp)
            yield tmp
            replace_dir(tmp, target)
    except BaseException:
        discard_temporary(tmp)
        raise
