"""This package's own minimal time-series imputers.

Rows are time steps, columns are series; a table may hold time-stamp columns
(``ts_icol_loc``: -1 or None for none, a column index or a list of them),
which are never imputed.  A cell is missing when it is NaN or equals
``missing_val_identifier`` (default NaN).  One-dimensional input is one
series and gives one-dimensional output.

- ``previous``: each missing value takes the nearest earlier value of its
  column (forward fill), or ``default_value`` where the column has none.
- ``fill``: missing values take one value (``imputer_fill_type`` "value":
  ``imputer_fill_value``, or ``default_value`` when that is None) or their
  column's median or mean learned by ``fit`` (``default_value`` for a column
  without any present value).
- ``linear``: linear interpolation over the time stamps (the first time-stamp
  column) or, without one, over the row positions; with ``enable_fillna``
  the cells before the first and after the last present value take that
  value, and a column without any present value becomes 0.
- ``trevallic``: model-based imputation.  ``base_imputer`` (default
  ``PreMLImputer()``) fills a copy of the table; the design matrix holds each
  row's own values with their gaps, followed by ``order`` lagged copies of
  the filled table; ``model_imputer`` (default scikit-learn's
  ``IterativeImputer()``) learns the values from that matrix at ``fit`` and
  fills the gaps at ``transform``; with ``enable_fillna`` whatever is left
  missing is filled as ``linear`` does.  The two imputers given are cloned
  before fitting, so the objects passed in are never changed.

``previous`` and ``fill`` arrange their output with ``append_tranform``
(False: the imputed value columns; True: the imputed last value column
followed by all original value columns) and ``ts_ocol_loc`` (-1: the
time-stamp columns are left out; else they are put in front of that output
column, or in front of column 0 when it lies outside the output).
``linear`` and ``trevallic`` keep the table's layout.

``previous``, ``linear`` and ``fill`` with a fixed value need no fitting.
"""
import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin, clone
from sklearn.exceptions import NotFittedError
# scikit-learn's iterative imputer is published as experimental: enable it for
# ``trevallic`` and for the modules that take it from ``sklearn.impute``.
from sklearn.experimental import enable_iterative_imputer  # noqa: F401
from sklearn.impute import IterativeImputer

from quorin_ts_zove._checks import check_table
from quorin_ts_zove.vask.imputers._linear import fill_linear
from quorin_ts_zove.vask.imputers.interpolators import PreMLImputer


def _n_features(A):
    """The column count of a validated table (1 for one series)."""
    return 1 if A.ndim < 2 else int(A.shape[1])


class QuorinTSImputer(BaseEstimator, TransformerMixin):
    """Base of the time-series imputers: rows are time steps, columns are series.

    Parameters
    ----------
    None
        The base takes no arguments; the imputers below document their own.
    """

    def fit(self, X, y=None):
        """Record the column count of X; nothing else to learn.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_columns) or (n_samples,), or None
            The table.
        y : None
            Ignored.

        Returns
        -------
        self : QuorinTSImputer
            The imputer itself.
        """
        if X is not None:
            self.n_features_in_ = _n_features(check_table(X, self, one_d=True, copy=False))
        return self

    def _more_tags(self):
        # the imputers that learn nothing fill the table they are given
        return {"requires_fit": False, "stateless": True, "allow_nan": True}

    def __sklearn_is_fitted__(self):
        return True


def _is_nan(value):
    try:
        return bool(np.isnan(value))
    except (TypeError, ValueError):
        return False


def _ts_columns(ts_icol_loc, n_columns):
    """The time-stamp column positions of ``ts_icol_loc``."""
    if ts_icol_loc is None:
        return []
    if np.ndim(ts_icol_loc) == 0:
        cols = [] if int(ts_icol_loc) == -1 else [int(ts_icol_loc)]
    else:
        cols = [int(c) for c in np.asarray(ts_icol_loc).ravel() if int(c) != -1]
    for c in cols:
        if not 0 <= c < n_columns:
            raise ValueError("time-stamp column %d is outside the %d columns of the table"
                             % (c, n_columns))
    return sorted(set(cols))


class _Table:
    """A table split into its time-stamp columns and its value columns with their gaps."""

    def __init__(self, X, ts_icol_loc, missing_val_identifier, estimator=None, fitting=False):
        # fit needs a row and a column; transform fills any table, an empty one too
        least = 1 if fitting else 0
        A = check_table(X, estimator, one_d=True, min_rows=least, min_columns=least)
        self.one_d = A.ndim == 1
        if self.one_d:
            A = A.reshape(-1, 1)
        self.ts_cols = _ts_columns(ts_icol_loc, A.shape[1])
        self.value_cols = [c for c in range(A.shape[1]) if c not in self.ts_cols]
        self.A = A
        self.values = A[:, self.value_cols]
        self.missing = np.isnan(self.values)
        if not _is_nan(missing_val_identifier):
            self.missing |= self.values == float(missing_val_identifier)
        self.gaps = np.where(self.missing, np.nan, self.values)

    def times(self):
        """The positions the values are interpolated over."""
        if self.ts_cols:
            return self.A[:, self.ts_cols[0]]
        return np.arange(self.A.shape[0], dtype=np.float64)

    def in_place(self, filled):
        """``filled`` value columns back in the table's own layout."""
        out = self.A.copy()
        out[:, self.value_cols] = filled
        return out.ravel() if self.one_d else out

    def arranged(self, filled, append_tranform, ts_ocol_loc):
        """The output of ``previous`` and ``fill`` (see the module notes)."""
        if append_tranform and filled.shape[1]:
            out = np.hstack([filled[:, -1:], self.values])
        else:
            out = filled
        if self.ts_cols and int(ts_ocol_loc) != -1:
            at = int(ts_ocol_loc)
            if not 0 <= at <= out.shape[1]:
                at = 0
            out = np.hstack([out[:, :at], self.A[:, self.ts_cols], out[:, at:]])
        if self.one_d and out.shape[1] == 1:
            return out.ravel()
        return out


def _forward_fill(V, default_value):
    if V.size == 0:
        return V.copy()
    missing = np.isnan(V)
    rows = np.where(missing, 0, np.arange(V.shape[0])[:, None])
    np.maximum.accumulate(rows, axis=0, out=rows)
    filled = V[rows, np.arange(V.shape[1])[None, :]]
    filled[np.isnan(filled)] = default_value
    return filled


def _interpolate(V, x, enable_fillna):
    """Linear interpolation of the NaN cells of every column of ``V`` over ``x``.

    The core's linear interpolator fills the rows in the order of ``x``. Cells
    outside the column's present stamps repeat the nearest present value, or stay
    NaN without ``enable_fillna``; a column without a present value is 0 with
    ``enable_fillna``, else NaN.
    """
    missing = np.isnan(V)
    if not missing.any():
        return V.copy()
    order = np.argsort(x, kind="stable")
    xs = x[order]
    if xs.shape[0] > 1 and not (np.diff(xs) > 0).all():
        return _interpolate_repeated_stamps(V, x, enable_fillna)
    out = np.empty_like(V)
    out[order] = fill_linear(V[order], xs)
    present = ~missing
    empty = ~present.any(axis=0)
    if enable_fillna:
        out[:, empty] = 0.0
    else:
        # outside [first present stamp, last present stamp] of each column
        big = np.where(present, x[:, None], -np.inf).max(axis=0)
        small = np.where(present, x[:, None], np.inf).min(axis=0)
        out[(x[:, None] < small[None, :]) | (x[:, None] > big[None, :])] = np.nan
    return out


def _interpolate_repeated_stamps(V, x, enable_fillna):
    """``_interpolate`` where stamps repeat: no strictly increasing positions for the core."""
    out = V.copy()
    for k in np.flatnonzero(np.isnan(V).any(axis=0)):
        present = ~np.isnan(V[:, k])
        if not present.any():
            if enable_fillna:
                out[:, k] = 0.0
            continue
        xp, fp = x[present], V[present, k]
        order = np.argsort(xp, kind="stable")
        col = np.interp(x, xp[order], fp[order])
        if not enable_fillna:
            col[(x < xp.min()) | (x > xp.max())] = np.nan
        out[:, k] = np.where(present, V[:, k], col)
    return out


class previous(QuorinTSImputer):
    """Forward fill of the missing values of every column.

    Parameters
    ----------
    append_tranform : bool, default False
        False: the output holds the imputed value columns; True: the imputed last value
        column followed by all original value columns.
    ts_icol_loc : int, list of int or None, default -1
        Time-stamp column or columns, never imputed (-1 or None: none).
    ts_ocol_loc : int, default -1
        Output position of the time-stamp columns (-1: left out; a position outside the
        output: in front of column 0).
    missing_val_identifier : float, default NaN
        The value that marks a missing cell besides NaN.
    default_value : float, default 0
        The value of the missing cells before a column's first present value.

    Examples
    --------
    >>> import numpy as np
    >>> previous().transform(np.array([[1.0], [np.nan], [3.0]])).ravel()
    array([1., 1., 3.])
    """

    def __init__(self, append_tranform=False, ts_icol_loc=-1, ts_ocol_loc=-1,
                 missing_val_identifier=np.nan, default_value=0):
        self.append_tranform = append_tranform
        self.ts_icol_loc = ts_icol_loc
        self.ts_ocol_loc = ts_ocol_loc
        self.missing_val_identifier = missing_val_identifier
        self.default_value = default_value

    def transform(self, X):
        """Forward-fill the missing cells of X.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_columns) or (n_samples,)
            The table.

        Returns
        -------
        X_imputed : ndarray
            The imputed table, laid out as the class describes; one-dimensional for
            one-dimensional input.
        """
        t = _Table(X, self.ts_icol_loc, self.missing_val_identifier, self)
        return t.arranged(_forward_fill(t.gaps, self.default_value), self.append_tranform,
                          self.ts_ocol_loc)


class fill(QuorinTSImputer):
    """Missing values filled with one value, or with their column's median or mean.

    Parameters
    ----------
    append_tranform, ts_icol_loc, ts_ocol_loc, missing_val_identifier
        As for ``previous``.
    default_value : float, default 0
        The fill value when ``imputer_fill_value`` is None, and the statistic of a column
        without any present value.
    imputer_fill_type : {"value", "median", "mean"}, default "value"
        One value for every missing cell, or the column's median or mean learned by ``fit``.
    imputer_fill_value : float or None, default 0.0
        The value of ``imputer_fill_type`` "value".

    Attributes
    ----------
    statistics_ : ndarray of shape (n_value_columns,)
        The medians or means learned by ``fit``.

    Examples
    --------
    >>> import numpy as np
    >>> X = np.array([[1.0, 10.0], [np.nan, 20.0], [5.0, np.nan]])
    >>> fill(imputer_fill_type="median").fit(X).transform(X)
    array([[ 1., 10.],
           [ 3., 20.],
           [ 5., 15.]])
    >>> fill(imputer_fill_value=-1.0).transform(X)[:, 1]
    array([10., 20., -1.])
    """

    def __init__(self, append_tranform=False, ts_icol_loc=-1, ts_ocol_loc=-1,
                 missing_val_identifier=np.nan, default_value=0, imputer_fill_type="value",
                 imputer_fill_value=0.0):
        self.append_tranform = append_tranform
        self.ts_icol_loc = ts_icol_loc
        self.ts_ocol_loc = ts_ocol_loc
        self.missing_val_identifier = missing_val_identifier
        self.default_value = default_value
        self.imputer_fill_type = imputer_fill_type
        self.imputer_fill_value = imputer_fill_value

    def _check_type(self):
        if self.imputer_fill_type not in ("value", "median", "mean"):
            raise ValueError("imputer_fill_type must be 'value', 'median' or 'mean', got %r"
                             % (self.imputer_fill_type,))

    def fit(self, X, y=None):
        """Learn the column statistics of X.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_columns) or (n_samples,)
            The table.
        y : None
            Ignored.

        Returns
        -------
        self : fill
            The fitted imputer.
        """
        self._check_type()
        t = _Table(X, self.ts_icol_loc, self.missing_val_identifier, self, fitting=True)
        stats = np.full(t.gaps.shape[1], float(self.default_value))
        present = ~np.isnan(t.gaps).all(axis=0)
        if self.imputer_fill_type == "median":
            stats[present] = np.nanmedian(t.gaps[:, present], axis=0)
        elif self.imputer_fill_type == "mean":
            stats[present] = np.nanmean(t.gaps[:, present], axis=0)
        self.statistics_ = stats
        self.n_features_in_ = t.A.shape[1]
        return self

    def _more_tags(self):
        stateless = self.imputer_fill_type == "value"
        return {"requires_fit": not stateless, "stateless": stateless, "allow_nan": True}

    def __sklearn_is_fitted__(self):
        return self.imputer_fill_type == "value" or hasattr(self, "statistics_")

    def transform(self, X):
        """Fill the missing cells of X.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_columns) or (n_samples,)
            The table.

        Returns
        -------
        X_imputed : ndarray
            As for ``previous.transform``.
        """
        self._check_type()
        t = _Table(X, self.ts_icol_loc, self.missing_val_identifier, self)
        if self.imputer_fill_type == "value":
            value = self.default_value if self.imputer_fill_value is None else self.imputer_fill_value
            stats = np.full(t.gaps.shape[1], float(value))
        else:
            stats = getattr(self, "statistics_", None)
            if stats is None:
                raise NotFittedError("fill with imputer_fill_type %r needs fit before transform."
                                     % self.imputer_fill_type)
            if stats.shape[0] != t.gaps.shape[1]:
                raise ValueError("X has %d value columns, fit saw %d"
                                 % (t.gaps.shape[1], stats.shape[0]))
        filled = np.where(np.isnan(t.gaps), stats[None, :], t.gaps)
        return t.arranged(filled, self.append_tranform, self.ts_ocol_loc)


class linear(QuorinTSImputer):
    """Linear interpolation of the missing values over the time stamps or row positions.

    Parameters
    ----------
    ts_icol_loc : int, list of int or None, default -1
        Time-stamp column or columns, never imputed (-1 or None: none).
    missing_val_identifier : float, default NaN
        The value that marks a missing cell besides NaN.
    enable_fillna : bool, default True
        Whether the cells before a column's first and after its last present value take
        that value (a column without any present value becomes 0).

    Examples
    --------
    >>> import numpy as np
    >>> linear().transform(np.array([[np.nan], [2.0], [np.nan], [np.nan], [8.0]])).ravel()
    array([2., 2., 4., 6., 8.])
    """

    def __init__(self, ts_icol_loc=-1, missing_val_identifier=np.nan, enable_fillna=True):
        self.ts_icol_loc = ts_icol_loc
        self.missing_val_identifier = missing_val_identifier
        self.enable_fillna = enable_fillna

    def transform(self, X):
        """Interpolate the missing cells of X.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_columns) or (n_samples,)
            The table.

        Returns
        -------
        X_imputed : ndarray
            X with its missing value cells imputed, in its own layout.
        """
        t = _Table(X, self.ts_icol_loc, self.missing_val_identifier, self)
        return t.in_place(_interpolate(t.gaps, t.times(), self.enable_fillna))


class trevallic(QuorinTSImputer):
    """Model-based imputation from each row's own values and ``order`` lagged rows.

    Parameters
    ----------
    ts_icol_loc, missing_val_identifier
        As for ``linear``.
    enable_fillna : bool, default True
        Whether what the model leaves missing is filled as ``linear`` fills it.
    order : int, default 5
        Lagged copies of the base-filled table in the design matrix (0 or more).
    base_imputer : imputer or None, default None
        Fills the copy of the table the lags are taken from (None: ``PreMLImputer()``);
        cloned before fitting.
    model_imputer : imputer or None, default None
        Learns the values from the design matrix (None: scikit-learn's
        ``IterativeImputer()``); cloned before fitting.

    Attributes
    ----------
    base_imputer_, model_imputer_ : imputers
        The fitted clones.
    n_values_ : int
        Value columns seen by ``fit``.
    """

    def __init__(self, ts_icol_loc=-1, missing_val_identifier=np.nan, enable_fillna=True,
                 order=5, base_imputer=None, model_imputer=None):
        self.ts_icol_loc = ts_icol_loc
        self.missing_val_identifier = missing_val_identifier
        self.enable_fillna = enable_fillna
        self.order = order
        self.base_imputer = base_imputer
        self.model_imputer = model_imputer

    def _design(self, t, base):
        """Own values with their gaps, then ``order`` lagged copies of the base-filled table."""
        filled = np.asarray(base.transform(t.gaps), dtype=np.float64)
        if filled.shape != t.gaps.shape:
            raise ValueError("base_imputer changed the shape of the table")
        own = t.gaps.copy()
        empty = np.isnan(own).all(axis=0)
        own[:, empty] = filled[:, empty]
        blocks = [own]
        n = filled.shape[0]
        for lag in range(1, int(self.order) + 1):
            idx = np.maximum(np.arange(n) - lag, 0)
            blocks.append(filled[idx])
        return np.hstack(blocks)

    def fit(self, X, y=None):
        """Fit the base and model imputers on X.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_columns) or (n_samples,)
            The table, with at least one row.
        y : None
            Ignored.

        Returns
        -------
        self : trevallic
            The fitted imputer.
        """
        if int(self.order) < 0:
            raise ValueError("order must be 0 or more, got %r" % (self.order,))
        t = _Table(X, self.ts_icol_loc, self.missing_val_identifier, self, fitting=True)
        base = clone(PreMLImputer() if self.base_imputer is None else self.base_imputer)
        model = clone(IterativeImputer() if self.model_imputer is None else self.model_imputer)
        base.fit(t.gaps)
        model.fit(self._design(t, base))
        self.base_imputer_, self.model_imputer_ = base, model
        self.n_values_ = t.gaps.shape[1]
        self.n_features_in_ = t.A.shape[1]
        return self

    def _more_tags(self):
        return {"requires_fit": True, "stateless": False, "allow_nan": True}

    def __sklearn_is_fitted__(self):
        return hasattr(self, "model_imputer_")

    def transform(self, X):
        """Impute the missing cells of X with the fitted model.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_columns) or (n_samples,)
            The table, with the value columns ``fit`` saw.

        Returns
        -------
        X_imputed : ndarray
            As for ``linear.transform``.
        """
        if not hasattr(self, "model_imputer_"):
            raise NotFittedError("trevallic needs fit before transform.")
        t = _Table(X, self.ts_icol_loc, self.missing_val_identifier, self)
        if t.gaps.shape[1] != self.n_values_:
            raise ValueError("X has %d value columns, fit saw %d" % (t.gaps.shape[1], self.n_values_))
        m = self.n_values_
        estimate = np.asarray(self.model_imputer_.transform(self._design(t, self.base_imputer_)))
        out = np.where(t.missing, estimate[:, :m], t.gaps)
        if self.enable_fillna:
            out = _interpolate(out, t.times(), True)
        return t.in_place(out)
