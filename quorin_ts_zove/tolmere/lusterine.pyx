# cython: boundscheck=True, wraparound=True
"""The interpolating imputer.

``TolMereInterpolator`` fills the missing cells of a time-series table value
column by value column with one of six interpolators of the time-series core
(linear, cubic, prev, next, nearest, fill), chosen by name.  At most one
column holds the timestamps; the result holds the filled columns only, or
the input's columns followed by the filled ones, with an optional timestamp
column at a chosen position.
"""
import copy
import logging
import numbers
import os

import numpy as np
import pandas as pd
from scipy import sparse
from sklearn.base import TransformerMixin, BaseEstimator
from sklearn.utils import check_array

from quorin_ts_zove._checks import check_table
from quorin_ts_zove._compat import check_array_finite_kwarg
from quorin_ts_zove.utils.messages.messages import Messages  # no-cython-lint (bound at load)
from quorin_ts_zove._messages import message_error

from quorin_ts_zove._core.interpolators cimport Interpolator, InterpolatorKind, interpolate_columns
from quorin_ts_zove._core.strided cimport ConstView, StridedView, const_view, mutable_view

logger = logging.getLogger(__name__)
logger.setLevel("WARNING")

# The engine starts lazily, on first use. When the core cannot be imported the
# module still loads; the first construction of an interpolator then fails.
try:
    os.environ["ORLU_LAZY_JVM"] = "true"
    import quorin_ts_zove.deps.orlu as orlu
    from quorin_ts_zove.deps.orlu.functions import interpolators as orlu_interpolators
except Exception as e:
    logger.warning("Exception importing orlu")
    logger.warning("%s", e)
    try:
        os.environ["ORLU_LAZY_JVM"] = "true"
        import quorin_ts_zove.deps.orlu as orlu
        from quorin_ts_zove.deps.orlu.functions import interpolators as orlu_interpolators
    except Exception as e2:
        logger.warning("Exception importing orlu twice")
        logger.warning("%s", e2)

_INTERPOLATOR_NAMES = ["linear", "cubic", "prev", "next", "nearest", "fill"]
_FILL_TYPES = ("mean", "median", "value")

# NaN and infinite cells, and sparse input, pass the validation of transform.
_CHECK_FINITE = check_array_finite_kwarg(allow_nan=True, allow_inf=True)

# Largest magnitude whose truncation fits a 64-bit timestamp.
_INT64_LIMIT = 2.0 ** 63


_KINDS = {
    "linear": InterpolatorKind.Linear, "cubic": InterpolatorKind.Cubic,
    "nearest": InterpolatorKind.Nearest, "next": InterpolatorKind.Next,
    "prev": InterpolatorKind.Prev, "fill": InterpolatorKind.Fill,
}


def _fill_columns(name, value, const double[:, :] table, double[:, :] out):
    """Fills the columns of ``table`` into ``out`` with the core's interpolator ``name``.

    One call of the core per column; every column is a series at positions 0, 1, ...;
    missing cells are NaN. ``out`` has the shape of ``table`` and may be strided.
    """
    cdef Interpolator ip
    ip.kind = _KINDS[name]
    ip.value = float(value)
    cdef ConstView[double] src = const_view[double](table)
    cdef StridedView[double] dst = mutable_view[double](out)
    cdef double nan = float("nan")
    with nogil:
        interpolate_columns(ip, NULL, src, dst, nan)


def _output_columns(first, count, stamp_at):
    """Result columns of ``count`` columns from ``first`` on, with the timestamp at ``stamp_at``."""
    cols = np.arange(first, first + count)
    if stamp_at is not None:
        cols[cols >= stamp_at] += 1
    return cols


def _block(out, cols):
    """``out[:, cols]`` as a view when the columns are consecutive, else None."""
    if cols.shape[0] == 0 or cols[-1] - cols[0] == cols.shape[0] - 1:
        start = cols[0] if cols.shape[0] else 0
        return out[:, start:start + cols.shape[0]]
    return None


def _no_location(loc):
    """True for the column location -1 (no column)."""
    return not isinstance(loc, (list, tuple, np.ndarray)) and loc == -1


class TolMereInterpolator(TransformerMixin, BaseEstimator):
    """Fills missing cells of a time-series table with an interpolator of the time-series core.

    Interpolators (``interpolator_type``): "linear" (straight line between
    present values), "cubic" (cubic spline; ``default_value`` where the
    spline does not reach), "prev" and "next" (previous / next present
    value; ``default_value`` where there is none), "nearest" (value of the
    nearest timestamp) and "fill" (a fixed value: the keyword
    "imputer_fill_value" with "imputer_fill_type" "value", or the column's
    mean or median with "imputer_fill_type" "mean" / "median").

    Parameters
    ----------
    interpolator_type : str, default "nearest"
        Name of the interpolator.
    append_tranform : bool, default False
        False: the result holds the filled columns only; True: the input's
        columns (without the timestamp column) followed by the filled ones.
    ts_icol_loc : -1 or list of int, default -1
        -1: the input has no timestamp column; otherwise its first element is
        the index of the timestamp column of the input.
    ts_ocol_loc : -1 or list of int, default -1
        -1: no timestamp column in the result; otherwise its first element is
        the position of the timestamp column in the result.
    debug : bool, default False
        Echo the input of ``transform``.
    missing_val_identifier : scalar, default NaN
        The value that marks a missing cell of the input.
    default_value : float, default 0.0
        The value of the "cubic", "next" and "prev" interpolators where they
        have no neighbour to take.

    Raises
    ------
    Exception
        With the catalogue text: an unknown ``imputer_fill_type``, a fill value that
        is not a number, fill settings given to another interpolator than "fill".
    AssertionError
        With the catalogue text when the timestamp column lies outside the input.

    Examples
    --------
    >>> import numpy as np
    >>> X = np.array([[1.0], [np.nan], [3.0], [np.nan], [7.0]])
    >>> TolMereInterpolator(interpolator_type="linear").fit(X).transform(X).ravel()
    array([1., 2., 3., 5., 7.])
    """

    def __init__(
        self,
        interpolator_type="nearest",
        append_tranform=False,
        ts_icol_loc=-1,
        ts_ocol_loc=-1,
        debug=False,
        missing_val_identifier=np.nan,
        default_value=0.0,
        **kwargs,
    ):
        self.interpolator_type = interpolator_type
        self.append_tranform = append_tranform
        self.ts_icol_loc = ts_icol_loc
        self.ts_ocol_loc = ts_ocol_loc
        self.missing_val_identifier = np.nan
        self.input_missing_val_identifier = missing_val_identifier
        self.orlu_interpolators = orlu_interpolators
        self.debug = debug

        if "imputer_fill_type" in kwargs and interpolator_type == "fill":
            self.imputer_fill_type = kwargs["imputer_fill_type"]
            if self.imputer_fill_type not in _FILL_TYPES:
                raise message_error("QUORINTSLIBS0062E")
            if self.imputer_fill_type == "value":
                if "imputer_fill_value" in kwargs:
                    self.imputer_fill_value = kwargs["imputer_fill_value"]
                    if not isinstance(self.imputer_fill_value, numbers.Real):
                        raise message_error("QUORINTSLIBS0066E")
                else:
                    self.imputer_fill_value = 0.0
            else:
                self.imputer_fill_value = None
        elif ("imputer_fill_type" in kwargs or "imputer_fill_value" in kwargs) and interpolator_type != "fill":
            raise message_error("QUORINTSLIBS0064E")
        else:
            self.imputer_fill_type = "value"
            self.imputer_fill_value = 0.0

        self.default_value = default_value
        if self.default_value is None or self.default_value == self.input_missing_val_identifier:
            self.default_value = 0.0

        self.all_args = kwargs
        self.all_args["interpolator_type"] = interpolator_type
        self.all_args["append_transform"] = append_tranform
        self._timeseries = None
        self._timestamps = None
        if self.debug:
            logger.debug("Interpolator called with " + str(self.all_args))

    @classmethod
    def get_param_dist(cls, size=None):
        """The search space of the imputer: every interpolator name.

        Parameters
        ----------
        size : int, default=None
            Kept for callers; not used.

        Returns
        -------
        dist : dict
            ``{"interpolator_type": [names of the interpolators]}``.
        """
        return {"interpolator_type": list(_INTERPOLATOR_NAMES)}

    @classmethod
    def get_param_ranges(cls):
        """The interpolators as a list of names and as a range of their positions.

        Returns
        -------
        names : dict
            ``{"transform_name": [names of the interpolators]}``.
        ranges : dict
            ``{"transform_name": (0, number of interpolators - 1, 0)}``.
        """
        return (
            {"transform_name": list(_INTERPOLATOR_NAMES)},
            {"transform_name": (0, len(_INTERPOLATOR_NAMES) - 1, 0)},
        )

    def get_model_params(self):
        """The settings the imputer was built with.

        Returns
        -------
        params : dict
            The extra keywords of the constructor with "interpolator_type" and
            "append_transform"; the dictionary itself, not a copy.
        """
        return self.all_args

    def _getTransform(self, kwargs):
        name = kwargs["interpolator_type"].lower()
        transform = None
        if name == "linear":
            transform = self.orlu_interpolators.linear()
        if name == "cubic":
            transform = self.orlu_interpolators.cubic(fill_value=float(self.default_value))
        if name == "nearest":
            transform = self.orlu_interpolators.nearest()
        if name == "next":
            transform = self.orlu_interpolators.next(default_value=self.default_value)
        if name == "prev":
            transform = self.orlu_interpolators.prev(default_value=self.default_value)
        if name == "fill":
            transform = self.orlu_interpolators.fill(self.imputer_fill_value)
        return transform

    def _interpolator_value(self, name):
        """The fill or default value of interpolator ``name``, as _getTransform gives it."""
        if name == "cubic":
            return float(self.default_value)
        if name in ("next", "prev"):
            return self.default_value
        if name == "fill":
            return self.imputer_fill_value
        return 0.0

    def fit(self, X, y=None):
        """Learn nothing; ``transform`` does all the work.

        Parameters
        ----------
        X : array-like or sparse matrix of shape (n_rows, n_columns), or None
            Checked as ``transform`` checks it, and its column count recorded; None
            records nothing.
        y : ignored, default=None
            Accepted for pipelines; not used.

        Returns
        -------
        self : object
        """
        # nothing is learnt; the table is checked as transform checks it (so that a table
        # transform would refuse fails here already) and its column count is recorded
        if X is not None:
            self.n_features_in_ = check_table(X, self, accept_sparse=True, copy=False).shape[1]
        return self

    def _more_tags(self):
        return {"requires_fit": False, "stateless": True, "allow_nan": True}

    def __sklearn_clone__(self):
        # get_params reports the marker NaN and not the fill keywords: the clone is built
        # from the settings themselves, so that it fills as this imputer does
        kwargs = {k: copy.deepcopy(v) for k, v in self.all_args.items()
                  if k in ("imputer_fill_type", "imputer_fill_value")}
        if getattr(self, "imputer_fill_type", "value") in ("mean", "median"):
            kwargs.pop("imputer_fill_value", None)
        twin = type(self)(
            interpolator_type=self.interpolator_type, append_tranform=self.append_tranform,
            ts_icol_loc=copy.deepcopy(self.ts_icol_loc), ts_ocol_loc=copy.deepcopy(self.ts_ocol_loc),
            debug=self.debug, missing_val_identifier=self.input_missing_val_identifier,
            default_value=self.default_value, **kwargs)
        twin.all_args = copy.deepcopy(self.all_args)
        for name in ("imputer_fill_type", "imputer_fill_value"):
            if hasattr(self, name):
                setattr(twin, name, copy.deepcopy(getattr(self, name)))
        if getattr(twin, "imputer_fill_type", "value") in ("mean", "median"):
            twin.imputer_fill_value = None
        return twin

    def __getstate__(self):
        state = self.__dict__.copy()
        state["_timeseries"] = None
        state["model"] = None
        state["orlu_interpolators"] = None
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        self.orlu_interpolators = orlu_interpolators

    def transform(self, X):
        """Fill the missing cells of every value column of ``X`` with the chosen interpolator.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_columns) or None
            The table, cells equal to ``missing_val_identifier`` missing; with
            ``ts_icol_loc`` set, that column holds the time stamps.

        Returns
        -------
        ndarray or None
            The filled value columns (after the input's other columns with
            ``append_tranform``), with the time-stamp column at ``ts_ocol_loc`` when it
            is set; None when ``X`` is None.
        """
        if X is None:
            return None
        # any real dtype: the core fills float64 columns
        X = check_array(X, accept_sparse=True, dtype=np.float64, **_CHECK_FINITE)
        if sparse.issparse(X):
            # the filling works on the dense table; absent cells of a sparse matrix are zeros
            X = X.toarray()
        if self.debug:
            text = str(self.__class__) + " transform " + "\n" + " X==" + str(X)
            print(text)
            logger.debug(text)

        X = np.where(X == self.input_missing_val_identifier, self.missing_val_identifier, X)
        # a batch without missing cells takes the same output layout as any other batch

        rows = X.shape[0]
        self._timestamps = []
        ts_col = -1
        stamp_column = None
        if _no_location(self.ts_icol_loc):
            stamp_column = np.arange(rows, dtype=np.int64)
            self._timestamps.extend(stamp_column.tolist())
        else:
            ts_col = self.ts_icol_loc[0]
            if ts_col < 0 or ts_col >= X.shape[1]:
                raise message_error("QUORINTS0029E", str(ts_col), cls=AssertionError)
            stamps = X[:, ts_col]
            if np.all(np.isfinite(stamps)) and np.all(np.abs(stamps) < _INT64_LIMIT):
                stamp_column = np.trunc(stamps).astype(np.int64)
                self._timestamps.extend(stamp_column.tolist())
            else:
                # a cell that is no finite number fails its conversion; the rows before it are kept
                for value in stamps:
                    self._timestamps.append(int(value))

        self.n_features_ = X.shape[1]
        name = str(self.all_args["interpolator_type"]).lower()
        if self.orlu_interpolators is orlu_interpolators and name in _KINDS:
            # the package's own interpolators: the core fills the value columns, one call
            # per column, and the result is assembled as arrays
            return self._transform_direct(X, name, ts_col, stamp_column, rows)
        all_passthrough_cols = None
        all_transformed_cols = None
        total_df_cols = 0
        if self.append_tranform:
            all_passthrough_cols = pd.DataFrame(X)
            if ts_col != -1:
                all_passthrough_cols.drop([ts_col], axis=1, inplace=True)
            total_df_cols = all_passthrough_cols.shape[1]
        append_ind = 0

        # a replaced interpolator module: through the time-series objects of the core
        for val_ind in range(self.n_features_):
            if val_ind == ts_col:
                continue
            values = X[:, val_ind].astype(np.float64)
            if self.all_args["interpolator_type"] == "fill":
                if self.imputer_fill_type == "mean":
                    self.imputer_fill_value = np.nanmean(values)
                elif self.imputer_fill_type == "median":
                    self.imputer_fill_value = np.nanmedian(values)
            self.model = self._getTransform(self.all_args)
            self._timeseries = orlu.time_series(values.tolist())
            filled = (
                self._timeseries.fillna(self.model, self.missing_val_identifier)
                .to_df()["value"]
                .to_numpy()
                .ravel()
            )
            label = "tran_" + str(val_ind)
            if not self.append_tranform and all_transformed_cols is None:
                all_transformed_cols = pd.DataFrame()
                all_transformed_cols.insert(append_ind, label, filled)
            elif self.append_tranform:
                all_passthrough_cols.insert(total_df_cols + append_ind, label, filled)
            else:
                all_transformed_cols.insert(append_ind, label, filled)
            append_ind += 1

        if self.append_tranform:
            result = all_passthrough_cols
        elif all_transformed_cols is not None:
            result = all_transformed_cols
        else:
            result = pd.DataFrame(index=range(rows))
        return self._with_timestamps(result, stamp_column)

    def _with_timestamps(self, result, stamp_column):
        """The result frame with the timestamp column put in, as an array."""
        if not _no_location(self.ts_ocol_loc):
            if stamp_column is None:
                stamp_column = self._timestamps
            ts_ocol = self.ts_ocol_loc[0]
            if ts_ocol < 0 or ts_ocol > result.shape[1]:
                print("Timestamp output location is outside range ts_ocol_loc=" + str(ts_ocol))
                result.insert(0, "timestamp", stamp_column)
            else:
                result.insert(ts_ocol, "timestamp", stamp_column)
        return result.to_numpy()

    def _transform_direct(self, X, name, ts_col, stamp_column, rows):
        value_idx = [j for j in range(self.n_features_) if j != ts_col]
        V = X[:, value_idx] if ts_col != -1 else X
        k = len(value_idx)
        n_pass = k if self.append_tranform else 0
        stamped = not _no_location(self.ts_ocol_loc)
        if stamped and stamp_column is None:
            # stamps beyond the integer range: the frame keeps them as they are
            body = np.empty((rows, n_pass + k), dtype=np.float64)
            self._fill_direct(name, V, body[:, n_pass:])
            if n_pass:
                body[:, :n_pass] = V
            return self._with_timestamps(pd.DataFrame(body), None)
        stamp_at = None
        if stamped:
            stamp_at = self.ts_ocol_loc[0]
            if stamp_at < 0 or stamp_at > n_pass + k:
                print("Timestamp output location is outside range ts_ocol_loc=" + str(stamp_at))
                stamp_at = 0
            if n_pass + k == 0:
                return np.asarray(stamp_column).reshape(rows, 1).copy()
        out = np.empty((rows, n_pass + k + (1 if stamped else 0)), dtype=np.float64)
        filled_cols = _output_columns(n_pass, k, stamp_at)
        target = _block(out, filled_cols)
        if target is None:
            target = np.empty((rows, k), dtype=np.float64)
            self._fill_direct(name, V, target)
            out[:, filled_cols] = target
        else:
            self._fill_direct(name, V, target)
        if n_pass:
            out[:, _output_columns(0, n_pass, stamp_at)] = V
        if stamped:
            out[:, stamp_at] = stamp_column
        return out

    def _fill_direct(self, name, V, out):
        """The filled value columns V into ``out``; keeps ``model`` and ``_timeseries`` of the last."""
        fill_type = getattr(self, "imputer_fill_type", "value")
        if name == "fill" and fill_type in ("mean", "median"):
            # every column has its own fill value; the last one stays, as the frame path leaves it
            for c in range(V.shape[1]):
                if fill_type == "mean":
                    self.imputer_fill_value = np.nanmean(V[:, c])
                else:
                    self.imputer_fill_value = np.nanmedian(V[:, c])
                _fill_columns(name, self.imputer_fill_value, V[:, c:c + 1], out[:, c:c + 1])
        else:
            _fill_columns(name, self._interpolator_value(name), V, out)
        if V.shape[1]:
            # the interpolator and the core series of the last value column
            self.model = self._getTransform(self.all_args)
            self._timeseries = orlu.time_series(V[:, V.shape[1] - 1])

    def set_params(self, **params):
        """Sets the given parameters and keeps every other one, as a new imputer built with them.

        The constructor's checks apply to the combined settings; fill keywords set
        before are dropped when the interpolator is no longer "fill".

        Parameters
        ----------
        **params
            Constructor arguments (and the fill keywords "imputer_fill_type" and
            "imputer_fill_value") to change.

        Returns
        -------
        self : TolMereInterpolator
            The imputer itself, rebuilt with the combined settings.
        """
        settings = self._settings()
        settings.update(params)
        if str(settings["interpolator_type"]) != "fill":
            for key in ("imputer_fill_type", "imputer_fill_value"):
                if key not in params:
                    settings.pop(key, None)
        elif settings.get("imputer_fill_type") in ("mean", "median") and "imputer_fill_value" not in params:
            # a statistic replaces a fixed value set before
            settings.pop("imputer_fill_value", None)
        self.__init__(**settings)
        return self

    def _settings(self):
        """The constructor arguments that build an imputer with this one's settings."""
        extra = {k: copy.deepcopy(v) for k, v in self.all_args.items()
                 if k not in ("interpolator_type", "append_transform")}
        if getattr(self, "imputer_fill_type", "value") in ("mean", "median"):
            extra.pop("imputer_fill_value", None)
        return dict(interpolator_type=self.interpolator_type, append_tranform=self.append_tranform,
                    ts_icol_loc=copy.deepcopy(self.ts_icol_loc),
                    ts_ocol_loc=copy.deepcopy(self.ts_ocol_loc), debug=self.debug,
                    missing_val_identifier=self.input_missing_val_identifier,
                    default_value=self.default_value, **extra)
