"""The one entry of the alert pipeline's command-line tools.

Every tool's ``main(argv)`` calls :func:`run_tool`, which returns the exit status: 0 when the
run completes, 2 for a usage error found by the option parser (its usage and error go to
standard error), 1 for a failure. A mistake the tool can name (an option value, an input file,
a config key) ends with one line on standard error, the tool's name and the reason; any other
error ends with its traceback.
"""
import math
import os
import pickle
import sys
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


def _one_line(text):
    return " ".join(str(text).strip().splitlines())


def _reason(exc):
    """The one-line report of a mistake the tool can name, or None for an unexpected error."""
    if isinstance(exc, (ToolError, pickle.UnpicklingError)):
        # the restricted loader's refusals name the file and what it refused
        return _one_line(exc)
    if isinstance(exc, OSError) and exc.filename is not None and exc.strerror:
        names = repr(os.fsdecode(exc.filename))
        if exc.filename2 is not None:
            names += " -> " + repr(os.fsdecode(exc.filename2))
        return _one_line("%s: %s" % (names, exc.strerror))
    return None


def run_tool(prog, parser, run, argv=None):
    """Parse ``argv`` with ``parser`` and call ``run(args)``; returns the exit status."""
    try:
        args = parser.parse_args(argv)
    except SystemExit as exc:
        # help (0) or a usage error (2), already reported by the parser
        return exc.code if isinstance(exc.code, int) else (0 if exc.code is None else 2)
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
