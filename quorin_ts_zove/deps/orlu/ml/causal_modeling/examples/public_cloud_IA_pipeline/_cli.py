"""The one entry of the alert pipeline's command-line tools.

Every tool's ``main(argv)`` calls :func:`run_tool`, which returns the exit status: 0 when the
run completes, 2 for a usage error found by the option parser (its usage and error go to
standard error), 1 for a failure. A mistake the tool can name (an option value, an input file,
a config key) ends with one line on standard error, the tool's name and the reason; any other
error ends with its traceback. The errors the tools and their stages raise on purpose are
``ToolError``s or carry a text that begins with "ERROR:", whatever their class (a stage keeps
the class its callers catch); both are reported as one line.
"""
import contextlib
import math
import os
import pickle
import resource
import signal
import sys
import threading
import traceback


class ToolError(Exception):
    """A mistake of the user, reported as one line that names the option, file or key."""


class ToolValueError(ToolError, ValueError):
    """A value the user gave (an option, a file's content) that the tool cannot use."""


class ToolRuntimeError(ToolError, RuntimeError):
    """A state of the inputs that stops the run (an occupied target, nothing left to do)."""


class ToolAssertionError(ToolError, AssertionError):
    """A value the user gave that breaks a stated precondition of the tool."""


class ToolFileError(ToolError, OSError):
    """An input or output file that cannot be read or written."""


class ToolKeyError(ToolError, KeyError):
    """An input record that lacks a field the tool reads (its text is shown as written, unquoted)."""

    def __str__(self):
        return str(self.args[0]) if len(self.args) == 1 else super().__str__()


class ToolIndexError(ToolError, IndexError):
    """An input record whose list field is empty where the tool reads its first entry."""


def _one_line(text):
    return " ".join(str(text).strip().splitlines())


# the start of the text of every error the tools' stages raise on purpose
_ON_PURPOSE = "ERROR:"


def _reason(exc):
    """The one-line report of a mistake the tool can name, or None for an unexpected error."""
    if isinstance(exc, (ToolError, pickle.UnpicklingError)):
        # the restricted loader's refusals name the file and what it refused
        return _one_line(exc)
    if len(exc.args) == 1 and isinstance(exc.args[0], str) and exc.args[0].lstrip().startswith(_ON_PURPOSE):
        return _one_line(exc.args[0])
    if isinstance(exc, OSError) and exc.filename is not None and exc.strerror:
        names = repr(os.fsdecode(exc.filename))
        if exc.filename2 is not None:
            names += " -> " + repr(os.fsdecode(exc.filename2))
        return _one_line("%s: %s" % (names, exc.strerror))
    return None


# the signals that stop a run: each ends it as an interrupt does, the temporary files removed
_STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)


def _terminated(signum, frame):
    # like the interrupt of SIGINT, this unwinds the run through its clean-up; the status is the
    # one a shell gives a process ended by the signal
    raise SystemExit(128 + signum)


@contextlib.contextmanager
def terminate_as_interrupt():
    """During the block, SIGTERM unwinds the run as SIGINT does (in the main thread, when nobody
    else has claimed the signal); the earlier handler is put back afterwards."""
    if threading.current_thread() is not threading.main_thread() \
            or signal.getsignal(signal.SIGTERM) is not signal.SIG_DFL:
        yield
        return
    signal.signal(signal.SIGTERM, _terminated)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)


@contextlib.contextmanager
def stop_signals_deferred():
    """SIGINT and SIGTERM that arrive during the block take effect when it ends, so steps that
    belong together (the renames that put a pair of files in place) all happen or none.

    The signals are held at the level of their handlers, which run in the main thread whichever
    thread the system hands a signal to; after the block the handlers are put back and every
    signal that came is raised again.
    """
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    came = []

    def hold(signum, frame):
        if signum not in came:
            came.append(signum)

    before = {}
    for s in _STOP_SIGNALS:
        handler = signal.getsignal(s)
        if handler is not None:  # None: set outside Python, it could not be put back
            before[s] = signal.signal(s, hold)
    try:
        yield
    finally:
        for s, handler in before.items():
            signal.signal(s, handler)
        for s in came:
            signal.raise_signal(s)


def run_tool(prog, parser, run, argv=None):
    """Parse ``argv`` with ``parser`` and call ``run(args)``; returns the exit status."""
    try:
        args = parser.parse_args(argv)
    except SystemExit as exc:
        # help (0) or a usage error (2), already reported by the parser
        return exc.code if isinstance(exc.code, int) else (0 if exc.code is None else 2)
    with terminate_as_interrupt():
        return _run(prog, run, args)


def _run(prog, run, args):
    try:
        run(args)
    except Exception as exc:
        reason = _reason(exc)
        sys.stdout.flush()
        if reason is None:
            traceback.print_exc()
        else:
            print("%s: %s" % (prog, reason), file=sys.stderr)
        sys.stderr.flush()
        return 1
    return 0


def number(text, option, kind=float, minimum=None, above=None):
    """The option value ``text`` converted by ``kind`` (int or float), finite and within its bounds."""
    word = "an integer" if kind is int else "a number"
    try:
        value = kind(str(text).strip()) if kind is int else float(text)
    except (TypeError, ValueError):
        raise ToolValueError("%s expects %s (got %r)" % (option, word, text)) from None
    if kind is float and not math.isfinite(value):
        raise ToolValueError("%s expects a finite number (got %r)" % (option, text))
    if minimum is not None and value < minimum:
        raise ToolValueError("%s expects %s of at least %s (got %r)" % (option, word, minimum, text))
    if above is not None and not value > above:
        raise ToolValueError("%s expects %s greater than %s (got %r)" % (option, word, above, text))
    return value


def numbers(text, option, count=None, minimum=None):
    """A comma-separated list of finite numbers (``count`` of them when given)."""
    parts = str(text).split(",")
    if count is not None and len(parts) != count:
        raise ToolValueError("%s expects %d comma-separated numbers (got %r)" % (option, count, text))
    return [number(p, option, float, minimum=minimum) for p in parts]


def read_text(path, what):
    """The text of the file ``path`` (in the locale's encoding); a file that is not text is refused in
    one line that names it as the ``what`` of the tool."""
    with open(path, "rt") as fh:
        try:
            return fh.read()
        except UnicodeDecodeError as exc:
            raise ToolValueError("ERROR: the %s %s is not text: %s" % (what, path, exc)) from None


def _mapped_bytes():
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[0]) * resource.getpagesize()


def memory_room():
    """(bytes, what they are) of the memory a run can have at most: the machine's physical memory,
    or, when the process's address space is capped lower, what the cap leaves it."""
    room, what = None, "of memory of this machine"
    try:
        room = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError):
        pass
    soft, _ = resource.getrlimit(resource.RLIMIT_AS)
    if soft != resource.RLIM_INFINITY:
        try:
            left = max(0, soft - _mapped_bytes())
        except OSError:
            left = soft
        if room is None or left < room:
            room, what = left, "that the address-space limit of this process leaves"
    return room, what


def _gib(nbytes):
    return "%.1f GiB" % (nbytes / float(1 << 30))


def check_fits(nbytes, what):
    """Refuse, in one line, a run whose ``what`` would take ``nbytes`` bytes: more memory than it can
    ever have. Called before anything of that size is allocated."""
    room, where = memory_room()
    if room is not None and nbytes > room:
        raise ToolValueError("ERROR: %s would take %s, more than the %s %s" % (what, _gib(nbytes), _gib(room), where))
