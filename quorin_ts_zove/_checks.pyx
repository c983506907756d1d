"""Checks of scalar arguments shared by the modules of the package (private).

Each check takes the value and the name the message gives it, and returns the value in
the form the caller stores, or raises: ``TypeError`` for a value of the wrong kind,
``ValueError`` for one of the right kind out of its range. ``check_table`` does the same
for the tables of the imputers and window transformers.
"""
import numbers

import numpy as np
from sklearn.utils import check_array

from quorin_ts_zove._compat import check_array_finite_kwarg

_INT32_MAX = 2147483647
_INT64_MAX = 9223372036854775807


def as_int(value, name, bits=32):
    """An integer setting: integers and booleans, or floats holding a whole number."""
    if isinstance(value, (bool, np.bool_)):
        return int(value)
    if isinstance(value, numbers.Integral):
        result = int(value)
    elif isinstance(value, numbers.Real) and float(value).is_integer():
        result = int(value)
    else:
        raise TypeError("%s needs an integer, got %r" % (name, value))
    limit = _INT32_MAX if bits == 32 else _INT64_MAX
    if not -limit - 1 <= result <= limit:
        raise ValueError("%s is out of range: %r" % (name, value))
    return result


def as_flag(value, name):
    """A flag setting: booleans, or integers taken by their truth."""
    if isinstance(value, (bool, np.bool_, numbers.Integral)):
        return bool(value)
    raise TypeError("%s needs a flag (True or False), got %r" % (name, value))


def as_switch(value, name):
    """A flag that may also be None (false)."""
    if value is None:
        return False
    return as_flag(value, name)


def as_real(value, name):
    """A real setting: any real number or boolean, as a float."""
    if isinstance(value, (numbers.Real, np.bool_)):
        return float(value)
    raise TypeError("%s needs a number, got %r" % (name, value))


def as_size(value, name):
    """A sample count: integers, or real numbers truncated toward zero (fractions below
    1 become 0, which the engine reads as automatic, like every negative count)."""
    if isinstance(value, (bool, np.bool_)):
        return int(value)
    if isinstance(value, numbers.Real) and not isinstance(value, numbers.Integral):
        if not np.isfinite(value):
            raise ValueError("%s must be a finite number, got %r" % (name, value))
        value = int(value)
    return as_int(value, name, 64)


def check_horizon(value, message, whole=False):
    """A forecast horizon of 1 or more steps, returned as it is; ``whole`` also refuses
    booleans and values that are not integers. ``ValueError(message)`` otherwise, the
    message formatted with ``value``."""
    if whole and (isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer))):
        raise ValueError(message.format(value=value))
    if value < 1:
        raise ValueError(message.format(value=value))
    return value


def check_table(X, estimator=None, one_d=False, min_rows=1, min_columns=1, accept_sparse=False, copy=True):
    """A table of numbers as a float64 array, validated as scikit-learn validates its input.

    NaN and infinite cells pass (the imputers and window transformers take gaps as data).
    Refused with scikit-learn's errors: sparse input unless ``accept_sparse`` (``TypeError``),
    complex cells (``ValueError``, also in an object table), cells that are no numbers, more
    than two dimensions, fewer than ``min_rows`` rows and fewer than ``min_columns`` columns
    (``ValueError``). ``one_d``: a one-dimensional X is one series and stays one-dimensional;
    otherwise it is refused with the advice to reshape it. ``estimator`` names the caller in
    the messages. ``copy``: the result never shares memory with X.
    """
    if getattr(X, "dtype", None) == object or isinstance(X, (list, tuple)):
        cells = np.asarray(X, dtype=object).ravel() if not hasattr(X, "dtypes") else ()
        if any(isinstance(v, (complex, np.complexfloating)) for v in cells):
            raise ValueError("Complex data not supported: a table of real numbers is needed.")
    return check_array(X, accept_sparse=accept_sparse, dtype=np.float64, ensure_2d=not one_d,
                       ensure_min_samples=min_rows, ensure_min_features=min_columns, copy=copy,
                       estimator=estimator, **check_array_finite_kwarg(allow_nan=True, allow_inf=True))
