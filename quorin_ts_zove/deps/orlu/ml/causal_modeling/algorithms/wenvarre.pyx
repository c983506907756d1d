# cython: boundscheck=True, wraparound=True, binding=True
"""Input adapters for event sequences and embedders.

``timeStampedToTimeEquidistant`` puts events at arbitrary time stamps onto an equidistant time
grid, ``timeEquidistantToWindowed`` cuts the aligned sequence into fixed-length windows and keeps
the input position of every window slot, ``InputAdapterRawToEncoded`` and ``embedder`` are the
abstract bases of the encoder and embedder stages, and ``staticPCAEmbedder`` is a linear PCA
embedder with a state file. The per-event and per-window loops run in the C++ core
(qtz/causal/event_alignment.hpp).
"""
from libc.stdint cimport int64_t
from libcpp cimport bool as cbool

from quorin_ts_zove._core.strided cimport (
    ConstView, OutSpan, column_view, out_span, const_data_or_null)
from quorin_ts_zove._core.event_alignment cimport (
    BucketRule, SlotResult, assign_buckets, group_by_bucket, reconcile_nearest, emit_slots,
    window_count, window_index)

import abc
import numpy as np
from copy import deepcopy
from sklearn.preprocessing import StandardScaler
from sklearn.decomposition import PCA
import pickle
import quorin_ts_zove.deps.orlu.ml.causal_modeling.util as util
import quorin_ts_zove.deps.orlu
from math import floor
from quorin_ts_zove.utils._earlier_state import EarlierState

from quorin_ts_zove.utils.atomic_file import atomic_write

from quorin_ts_zove.utils.restricted_unpickler import (
    NUMPY as _NUMPY, OBJECT as _OBJECT, Allowance as _Allowance, RestrictedUnpickler as _RestrictedUnpickler)

ABC = abc.ABC

PADDING_INDEX_MARKER = -1
ORLU_TIMESTAMP_COLNAME = "timestamps"

# Largest aligned sequence (slots, before the trailing padding is trimmed) that
# timeStampedToTimeEquidistant.transform builds; a longer one raises ValueError. The cost of an
# alignment is O(events + output slots), so a long time span with few events is cheap whenever
# drop_n_consecutive_paddings cuts the padding runs short.
MAX_ALIGNED_SLOTS = 50_000_000
# Grid indexes are 64-bit integers.
_MAX_GRID_POINTS = 2 ** 62


# ---------------------------------------------------------------------------------------------
# Helpers of the compiled core (not part of the module's public names).

def _c_buckets(ts, t0, res, int64_t n_grid, int rule):
    """Grid point of every event by the built-in policies."""
    cdef int64_t n = ts.shape[0]
    cdef int64_t[::1] bucket = np.empty(n, dtype=np.int64)
    cdef const double[:] tsd
    cdef const int64_t[:] tsi
    cdef ConstView[double] vd
    cdef ConstView[int64_t] vi
    cdef double t0d, resd
    cdef int64_t t0i, resi
    cdef BucketRule crule = BucketRule.min_distance if rule == 0 else BucketRule.causal
    if ts.dtype == np.int64:
        tsi = ts
        vi = column_view(tsi)
        t0i = t0
        resi = res
        with nogil:
            assign_buckets(vi, t0i, resi, n_grid, crule, out_span(bucket))
    else:
        tsd = np.asarray(ts, dtype=np.float64)
        vd = column_view(tsd)
        t0d = t0
        resd = res
        with nogil:
            assign_buckets(vd, t0d, resd, n_grid, crule, out_span(bucket))
    return np.asarray(bucket)


def _c_group(bucket, int64_t n_grid):
    """(positions sorted by grid point, occupied grid points, start of each group)."""
    cdef const int64_t[::1] b = np.ascontiguousarray(bucket, dtype=np.int64)
    cdef int64_t n = b.shape[0]
    cdef int64_t[::1] order = np.empty(n, dtype=np.int64)
    cdef int64_t[::1] occupied = np.empty(n, dtype=np.int64)
    cdef int64_t[::1] start = np.empty(n + 1, dtype=np.int64)
    cdef int64_t k
    with nogil:
        k = group_by_bucket(const_data_or_null(b), n, n_grid, out_span(order),
                            out_span(occupied), out_span(start))
    return np.asarray(order), np.asarray(occupied)[:k], np.asarray(start)[:k + 1]


def _c_nearest(ts, t0, res, order, occupied, start):
    """Winner of every occupied grid point by the nearest-in-time rule, and the events discarded."""
    cdef const int64_t[::1] o = order
    cdef const int64_t[::1] occ = occupied
    cdef const int64_t[::1] st = start
    cdef int64_t k = occ.shape[0]
    cdef int64_t[::1] winner = np.empty(k, dtype=np.int64)
    cdef const double[:] tsd
    cdef const int64_t[:] tsi
    cdef ConstView[double] vd
    cdef ConstView[int64_t] vi
    cdef double t0d, resd
    cdef int64_t t0i, resi
    cdef int64_t dropped
    if ts.dtype == np.int64:
        tsi = ts
        vi = column_view(tsi)
        t0i = t0
        resi = res
        with nogil:
            dropped = reconcile_nearest(vi, const_data_or_null(o), const_data_or_null(occ),
                                        const_data_or_null(st), k, t0i, resi, out_span(winner))
    else:
        tsd = np.asarray(ts, dtype=np.float64)
        vd = column_view(tsd)
        t0d = t0
        resd = res
        with nogil:
            dropped = reconcile_nearest(vd, const_data_or_null(o), const_data_or_null(occ),
                                        const_data_or_null(st), k, t0d, resd, out_span(winner))
    return np.asarray(winner), int(dropped)


def _c_emit_slots(occupied, winner, int64_t n_grid, drop, limit):
    """Output slots (grid point, winner) from the occupied grid points and the padding runs.

    Trailing padded slots are not written (the trim removes them anyway); their number is
    returned with the number of slots omitted by the drop rule. Raises ValueError when the
    output would hold more than `limit` slots.
    """
    cdef const int64_t[::1] occ = np.ascontiguousarray(occupied, dtype=np.int64)
    cdef const int64_t[::1] w = np.ascontiguousarray(winner, dtype=np.int64)
    cdef int64_t k = occ.shape[0]
    cdef cbool use_drop = drop is not None
    cdef int64_t run = int(drop) if drop is not None else 0
    cdef SlotResult r
    with nogil:
        r = emit_slots(const_data_or_null(occ), const_data_or_null(w), k, n_grid, use_drop, run,
                       OutSpan[int64_t](), OutSpan[int64_t]())
    if r.kept > limit:
        raise ValueError("timeStampedToTimeEquidistant (ERROR): the aligned sequence would hold %d slots, "
                         "more than the limit of %d; use a coarser time_resolution or a "
                         "drop_n_consecutive_paddings" % (r.kept, limit))
    kept_bucket = np.empty(r.kept, dtype=np.int64)
    orig = np.empty(r.kept, dtype=np.int64)
    cdef int64_t[::1] kb = kept_bucket
    cdef int64_t[::1] oi = orig
    if r.kept > 0:
        with nogil:
            r = emit_slots(const_data_or_null(occ), const_data_or_null(w), k, n_grid, use_drop,
                           run, out_span(kb), out_span(oi))
    return kept_bucket, orig, int(r.skipped), int(r.trailing_pads)


class _LazyGrid:
    """The grid handed to a bucket policy: bucket i is [t0 + i * res, set()], made on access.

    Policies read the grid times of the first, second and last buckets only, so the grid is
    never built in full.
    """

    def __init__(self, t0, res, n):
        self._t0 = t0
        self._res = res
        self._n = n

    def __len__(self):
        return self._n

    def __getitem__(self, i):
        if i < 0:
            i += self._n
        if i < 0 or i >= self._n:
            raise IndexError("grid index out of range")
        return [self._t0 + i * self._res, set()]

    def __iter__(self):
        for i in range(self._n):
            yield self[i]


def _c_window_index(int64_t n, int64_t wlen, int64_t step, cbool head, cbool tail):
    cdef int64_t nw = window_count(n, wlen, step, head, tail)
    out = np.empty((nw, wlen), dtype=np.int64)
    cdef int64_t[:, ::1] o = out
    if nw > 0:
        with nogil:
            window_index(n, wlen, step, head, tail, OutSpan[int64_t](&o[0, 0], nw * wlen))
    return out


def _progress(prefix, text, positions, total):
    for k in positions:
        print(prefix + text + str(int(np.ceil(100.0 * k / total))) + "% ", end="\r", flush=True)


def _progress_positions(total):
    ndisp = int(np.floor(total / 100.0))
    return range(0, total, ndisp) if ndisp > 0 else range(0)


def _is_numeric(a):
    return a.dtype.kind in "biuf"


class _EmbedderStateUnpickler(_RestrictedUnpickler):
    """Unpickler of the PCA embedder state: numpy arrays and the scaler and PCA objects."""

    allowance = _NUMPY | _Allowance({
        "sklearn.decomposition._pca": {"PCA": _OBJECT},
        "sklearn.preprocessing._data": {"StandardScaler": _OBJECT},
    })
    file_kind = "embedder state file"


# ---------------------------------------------------------------------------------------------

class InputAdapterRawToEncoded(ABC):
    """
    Main user-application adapter template for extracting/transforming raw data (e.g. json)
    to an encoded format (e.g., one-hot)
    """

    def __init__(self, *argv, **kwargs):
        pass

    @abc.abstractmethod
    def fit(self, *argv, **kwargs):
        raise NotImplementedError

    @abc.abstractmethod
    def encode(self, *argv, **kwargs):
        raise NotImplementedError

    @abc.abstractmethod
    def save(self, *argv, **kwargs):
        raise NotImplementedError

    @abc.abstractmethod
    def load(self, *argv, **kwargs):
        raise NotImplementedError


class embedder(ABC):
    """
    adapter abstraction for transforming encoded data to vectors in an embedding space. These may include
    static embeddings (single encoded vector --> single embedded vector), or contextualized
    embeddings (multiple encoded vectors --> single embedded vector)
    """

    def __init__(self, *argv, **kwargs):
        pass

    @abc.abstractmethod
    def fit(self, *argv, **kwargs):
        raise NotImplementedError

    @abc.abstractmethod
    def transform(self, *argv, **kwargs):
        raise NotImplementedError

    @abc.abstractmethod
    def save(self, *argv, **kwargs):
        raise NotImplementedError

    @abc.abstractmethod
    def load(self, *argv, **kwargs):
        raise NotImplementedError


class staticPCAEmbedder(embedder):
    """Implements linear PCA projection"""

    def __init__(self, orig_dim, proj_dim, standardize=True, verbose=True):
        """Set up an unfitted embedder.

        Parameters
        ----------
        orig_dim : int
            Declared width of the encoded input vectors; stored, saved and restored,
            never compared with the data.
        proj_dim : int
            Embedding width: the number of principal components kept, the size of the
            last axis of every result.
        standardize : bool, default=True
            Standardise each input feature (a scikit-learn ``StandardScaler`` fitted by
            ``fit``) before the projection; not kept itself (``stdscaler`` is None
            without it).
        verbose : bool, default=True
            Print the informational line of ``fit``.
        """
        self.orig_dim = orig_dim
        self.proj_dim = proj_dim
        self.pcaobj = None
        self.stdscaler = StandardScaler() if standardize else None
        self.verbose = verbose
        self.verbose_prefix = self.__class__.__name__

    def _flatten_fit_transform(self, X, do_fit):
        if not isinstance(X, (np.ndarray, list)):
            raise AssertionError
        if isinstance(X, list):
            X = np.asarray(X)
        if X.ndim < 2:
            raise AssertionError
        shape = X.shape
        rows = np.reshape(X, [-1, shape[-1]])
        if do_fit and self.stdscaler is not None:
            if self.verbose:
                print("%s (INFO): Generating standardization object." % self.verbose_prefix)
            rows = self.stdscaler.fit_transform(rows)
        elif self.stdscaler is not None:
            rows = self.stdscaler.transform(rows)
        if do_fit:
            self.pcaobj = PCA(n_components=self.proj_dim)
            rows = self.pcaobj.fit_transform(rows)
        else:
            rows = self.pcaobj.transform(rows)
        return np.reshape(rows, list(shape[:-1]) + [self.proj_dim])

    def fit(self, X):
        """Fit the scaler (if any) and the projection on ``X``, and project it.

        Parameters
        ----------
        X : ndarray or list of rank 2 or more
            Encoded vectors along the last axis; all leading axes are samples.

        Returns
        -------
        ndarray
            ``X`` projected: the same leading shape, last axis ``proj_dim`` wide.
        """
        # a failed fit keeps the earlier projection and the scaler's earlier fitted state
        earlier = EarlierState(self, trained=[self.stdscaler])
        try:
            return self._flatten_fit_transform(X=X, do_fit=True)
        except BaseException:
            earlier.restore()
            raise

    def transform(self, X):
        """Project ``X`` with the fitted scaler and projection.

        Parameters
        ----------
        X : ndarray or list of rank 2 or more
            Encoded vectors along the last axis; all leading axes are samples.

        Returns
        -------
        ndarray
            ``X`` projected: the same leading shape, last axis ``proj_dim`` wide.
        """
        if self.pcaobj is None:
            raise AssertionError
        return self._flatten_fit_transform(X=X, do_fit=False)

    def _load_params(self, f):
        params = _EmbedderStateUnpickler(f).load()
        self.pcaobj = params["pcaobj"]
        self.orig_dim = params["orig_dim"]
        self.stdscaler = params["stdscaler"]
        self.proj_dim = params["proj_dim"]

    def _dump_params(self, f):
        params = {
            "pcaobj": self.pcaobj,
            "stdscaler": self.stdscaler,
            "proj_dim": self.proj_dim,
            "orig_dim": self.orig_dim,
        }
        pickle.dump(params, f)

    def _unsupported_handle(self, f):
        return ValueError(self.verbose_prefix + " (ERROR): unsupported handle type " + str(type(f)))

    def save(self, f):
        """Write the fitted projection, the scaler and the widths.

        Parameters
        ----------
        f : str or binary file object
            A path (written whole or not at all: an existing file stays as it was when
            the save fails) or an open file with ``write``. Another kind raises
            ``ValueError``; an unfitted embedder raises ``RuntimeError``.
        """
        if self.pcaobj is None or not hasattr(self.pcaobj, "components_"):
            raise RuntimeError("%s (ERROR): Need to call fit() before save()" % self.verbose_prefix)
        if hasattr(f, "write"):
            self._dump_params(f)
        elif isinstance(f, str):
            # a failed save leaves an existing state file as it was
            with atomic_write(f, "wb") as fh:
                self._dump_params(fh)
        else:
            raise self._unsupported_handle(f)

    def load(self, f):
        """Read the state that ``save`` wrote, in place of this embedder's own.

        Parameters
        ----------
        f : str or binary file object
            A path or an open file with ``read``; another kind raises ``ValueError``.
        """
        if hasattr(f, "read"):
            self._load_params(f)
        elif isinstance(f, str):
            with open(f, "rb") as fh:
                self._load_params(fh)
        else:
            raise self._unsupported_handle(f)


class timeStampedToTimeEquidistant:
    """
    input: array of events at arbitrary time stamps
    output: time-equidistant array of events
    The class aligns the events' time stamps with an equidistant time grid and reconciles collisions.

    Parameters
    ----------
    time_resolution : number
        Spacing of the time grid.
    padding_object : object
        The value put at grid points that no event falls on.
    reconciliation_func : callable, optional
        Resolves several events that fall on one grid point (default: the class's
        default policy).
    bucket_assignment_func : callable, optional
        Assigns an event to a grid point (default: the causal assignment, the grid
        point at or before the event).
    verbose : bool, default True
        Print progress lines.

    Examples
    --------
    >>> import numpy as np
    >>> align = timeStampedToTimeEquidistant(time_resolution=10, padding_object=np.array([0]),
    ...                                      verbose=False)
    >>> events, grid, back = align.transform(np.array([[1], [2], [3]]), np.array([0.0, 25.0, 61.0]))
    >>> events.ravel()
    array([1, 0, 2, 0, 0, 0, 3])
    >>> grid
    array([ 0., 10., 20., 30., 40., 50., 60.])
    >>> back  # the input event at each grid point, -1 for padding
    array([ 0, -1,  1, -1, -1, -1,  2])
    """

    def __init__(self, time_resolution, padding_object, reconciliation_func=None, bucket_assignment_func=None,
                 verbose=True):
        self.verbose = verbose
        self.verbose_prefix = self.__class__.__name__
        self.time_resolution = time_resolution
        self.reconciliation_func = reconciliation_func if reconciliation_func is not None \
            else timeStampedToTimeEquidistant._default_reconciliation_function
        self._default_bucket_assignment_function = timeStampedToTimeEquidistant._causal_bucket_assignment_function
        self._bucket_assignment_func = bucket_assignment_func if bucket_assignment_func is not None \
            else self._default_bucket_assignment_function
        self.padding_object = np.asarray(padding_object) if isinstance(padding_object, list) else padding_object

    def transform(self, events, timestamp_list, drop_n_consecutive_paddings=None):
        """The events on the time grid.

        Parameters
        ----------
        events : list, ndarray or TimeSeries
            The events, one per time stamp (each of the shape of ``padding_object``);
            a time series brings its own time stamps.
        timestamp_list : list or ndarray
            The time stamps of the events, in time order; not read for a time series.
        drop_n_consecutive_paddings : int, default=None
            Runs of consecutive padding slots longer than this are cut short; None keeps
            every padding slot.

        Returns
        -------
        (aligned events, grid time stamps, index back to the input events); for a time
        series, the aligned time series.

        Raises
        ------
        ValueError
            When the aligned sequence would hold more than ``MAX_ALIGNED_SLOTS`` slots.
        """
        if isinstance(events, quorin_ts_zove.deps.orlu.data_structures.time_series.TimeSeries.TimeSeries):
            return self._transform_ts(events, drop_n_consecutive_paddings=drop_n_consecutive_paddings)
        return self._align_with_reconciliation_func(events, timestamp_list,
                                                    drop_n_consecutive_paddings=drop_n_consecutive_paddings)

    def _transform_ts(self, event_ts, drop_n_consecutive_paddings=None):
        if not isinstance(event_ts, quorin_ts_zove.deps.orlu.data_structures.time_series.TimeSeries.TimeSeries):
            raise AssertionError
        aux = event_ts.to_df(convert_dates=False).to_numpy()
        timestamps = aux[:, 0]
        events = aux[:, 1:]
        aligned_events, aligned_timestamps, back_idx = self._align_with_reconciliation_func(
            events, timestamps, drop_n_consecutive_paddings=drop_n_consecutive_paddings)
        auxdf = util.numpy_to_dataframe(data=aligned_events, timestamps=aligned_timestamps,
                                        time_column_name=ORLU_TIMESTAMP_COLNAME)
        return quorin_ts_zove.deps.orlu.time_series(auxdf, ts_column=ORLU_TIMESTAMP_COLNAME), back_idx

    @staticmethod
    def _default_reconciliation_function(target_timestamp, candidates, timestamps):
        if not isinstance(timestamps, np.ndarray):
            raise AssertionError
        if not (len(candidates) > 0 and len(candidates) == len(timestamps)):
            raise AssertionError
        return np.argmin(np.abs(target_timestamp - timestamps))

    @staticmethod
    def _min_distance_bucket_assignment_function(grid, timestamp):
        t0 = grid[0][0]
        if timestamp < t0:
            return 0
        last = grid[-1][0]
        if timestamp >= last:
            return len(grid) - 1
        # the mean spacing of the grid: the spacing of its first two times is rounded at the
        # magnitude of t0 (0.01 at 1.7e9 comes out as 0.0099999905)
        step = (last - t0) / (len(grid) - 1)
        return min(int(round(float((timestamp - t0) / step))), len(grid) - 1)

    @staticmethod
    def _causal_bucket_assignment_function(grid, timestamp):
        t0 = grid[0][0]
        if timestamp < t0:
            return 0
        last = grid[-1][0]
        if timestamp >= last:
            return len(grid) - 1
        # the mean spacing of the grid: the spacing of its first two times is rounded at the
        # magnitude of t0 (0.01 at 1.7e9 comes out as 0.0099999905)
        step = (last - t0) / (len(grid) - 1)
        return min(int(floor((timestamp - t0) / step)), len(grid) - 1)

    @staticmethod
    def _sort_events_by_time(event_list, timestamp_list):
        if not isinstance(event_list, np.ndarray):
            raise AssertionError
        if not isinstance(timestamp_list, np.ndarray):
            raise AssertionError
        if len(event_list) != len(timestamp_list):
            raise AssertionError
        perm = sorted(range(len(timestamp_list)), key=lambda i: timestamp_list[i])
        return event_list[perm], timestamp_list[perm], perm

    @staticmethod
    def _is_sorted_ascending(x):
        for i in range(len(x) - 1):
            if x[i + 1] < x[i]:
                return False
        return True

    def _uses_core_policies(self, timestamp_list):
        if self.reconciliation_func is not _DEFAULT_RECONCILIATION:
            return -1
        if timestamp_list.dtype not in (np.int64, np.float64):
            return -1
        if timestamp_list.dtype == np.int64 and not isinstance(self.time_resolution, (int, np.integer)):
            if not isinstance(self.time_resolution, (float, np.floating)):
                return -1
        elif not isinstance(self.time_resolution, (int, float, np.integer, np.floating)):
            return -1
        if self._bucket_assignment_func is _MIN_DISTANCE:
            return 0
        if self._bucket_assignment_func is _CAUSAL:
            return 1
        return -1

    def _winners_by_policies(self, event_list, timestamp_list, num_grid_points, N):
        """Occupied grid points, their winners and the number of discarded events, through the
        policy functions."""
        G = num_grid_points
        grid = _LazyGrid(timestamp_list[0], self.time_resolution, G)
        if self.verbose:
            _progress(self.verbose_prefix, " (INFO): Bucket distribution: ", _progress_positions(N), N)
        bucket = np.empty(N, dtype=np.int64)
        for n in range(N):
            best_bucket_idx = self._bucket_assignment_func(grid, timestamp_list[n])
            bucket[n] = best_bucket_idx + G if best_bucket_idx < 0 else best_bucket_idx
        if self.verbose:
            print("")
        order, occupied, start = _c_group(bucket, G)
        if self.verbose:
            _progress(self.verbose_prefix, " (INFO): Candidate reconciliation: ", _progress_positions(G), G)
        winner = order[start[:-1]]
        ndropped = 0
        for k in np.flatnonzero(np.diff(start) >= 2):
            set_idxs = order[start[k]:start[k + 1]]
            cand_timestamp_list = np.asarray([timestamp_list[i] for i in set_idxs])
            cand_event_list = np.asarray([event_list[i] for i in set_idxs])
            g = grid[int(occupied[k])][0]
            winner_idx = self.reconciliation_func(g, cand_event_list, cand_timestamp_list)
            winner[k] = set_idxs[winner_idx]
            ndropped += len(set_idxs) - 1
        if self.verbose:
            print("")
        return occupied, winner, ndropped

    def _align_with_reconciliation_func(self, event_list, timestamp_list, drop_n_consecutive_paddings=None):
        if isinstance(event_list, list):
            event_list = np.asarray(event_list)
        if isinstance(timestamp_list, list):
            timestamp_list = np.asarray(timestamp_list)
        if not isinstance(event_list, np.ndarray):
            raise AssertionError
        if not isinstance(timestamp_list, np.ndarray):
            raise AssertionError
        if len(event_list) != len(timestamp_list):
            raise AssertionError
        N = len(event_list)
        if np.isscalar(self.padding_object) and event_list.ndim == 2 and event_list.shape[1] == 1:
            self.padding_object = np.asarray([self.padding_object])
        if event_list.ndim >= 2:
            if event_list[0].shape != np.shape(self.padding_object):
                raise AssertionError
        else:
            if isinstance(self.padding_object, (list, np.ndarray)):
                raise AssertionError
        span_steps = np.ceil((timestamp_list[N - 1] - timestamp_list[0]) / self.time_resolution)
        if not np.isfinite(span_steps) and span_steps == span_steps:
            raise ValueError("%s (ERROR): the time span is infinite" % self.verbose_prefix)
        if span_steps >= _MAX_GRID_POINTS:
            raise ValueError("%s (ERROR): the time grid would have more than %d points"
                             % (self.verbose_prefix, _MAX_GRID_POINTS))
        num_grid_points = int(span_steps) + 1
        if num_grid_points <= 0:
            raise AssertionError
        G = num_grid_points

        rule = self._uses_core_policies(timestamp_list)
        if rule >= 0:
            res = self.time_resolution
            if timestamp_list.dtype == np.int64 and not isinstance(res, (int, np.integer)):
                timestamp_list_c = timestamp_list.astype(np.float64)
            else:
                timestamp_list_c = timestamp_list
            if self.verbose:
                _progress(self.verbose_prefix, " (INFO): Bucket distribution: ", _progress_positions(N), N)
                print("")
                _progress(self.verbose_prefix, " (INFO): Candidate reconciliation: ", _progress_positions(G), G)
                print("")
            t0 = timestamp_list_c[0]
            bucket = _c_buckets(timestamp_list_c, t0, res, G, rule)
            order, occupied, start = _c_group(bucket, G)
            winner, ndropped = _c_nearest(timestamp_list_c, t0, res, order, occupied, start)
        else:
            occupied, winner, ndropped = self._winners_by_policies(event_list, timestamp_list, G, N)
        nzeropad = G - len(occupied)

        if self.verbose:
            _progress(self.verbose_prefix, " (INFO): Generating output arrays: ", _progress_positions(G), G)
        kept_bucket, orig_indexes, skipped, trailing_pads = _c_emit_slots(
            occupied, winner, G, drop_n_consecutive_paddings, MAX_ALIGNED_SLOTS)
        nzeropad -= trailing_pads
        if self.verbose:
            print("")
            if skipped > 0:
                print(self.verbose_prefix + " (INFO): Skipped total " + str(skipped)
                      + " frames due to consecutive padding (length=" + str(int(drop_n_consecutive_paddings)) + ")")

        # grid time of kept slot k: first time stamp + grid index * resolution
        aligned_times = timestamp_list[0] + kept_bucket * self.time_resolution
        aligned_events = self._gather_events(event_list, orig_indexes)

        # trailing slots equal to the padding object are removed (trailing padded slots were
        # never written)
        m = len(orig_indexes)
        while True:
            if m == 0:
                raise IndexError("%s (ERROR): no aligned slot is left" % self.verbose_prefix)
            if not np.array_equal(aligned_events[m - 1], self.padding_object):
                break
            m -= 1
            nzeropad -= 1
        aligned_events = aligned_events[:m]
        aligned_times = aligned_times[:m]
        orig_indexes = orig_indexes[:m]
        # invariant: every array above was cut to the same m slots
        assert len(aligned_events) == len(aligned_times) == len(orig_indexes)
        if self.verbose:
            print("%s (INFO): Aligned %d original objects onto %d grid points (resolution %d)\n"
                  " Padded %d (pads/obj = %.4f)\n Dropped %d (drops/obj = %.4f)"
                  % (self.verbose_prefix, N, m, int(self.time_resolution), nzeropad, nzeropad / N,
                     ndropped, ndropped / N))
        return aligned_events, np.asarray(aligned_times), np.asarray(orig_indexes, dtype=np.int64)

    def _gather_events(self, event_list, orig_indexes):
        pad = orig_indexes == PADDING_INDEX_MARKER
        if not pad.any():
            return event_list[orig_indexes]
        pad_entry = np.asarray(self.padding_object)
        try:
            extended = np.concatenate([event_list, pad_entry[np.newaxis]])
            if extended.dtype == np.asarray([event_list[0], self.padding_object]).dtype:
                idx = np.where(pad, len(event_list), orig_indexes)
                return extended[idx]
        except (TypeError, ValueError):
            pass
        return np.asarray([event_list[i] if i != PADDING_INDEX_MARKER else self.padding_object
                           for i in orig_indexes])


_MIN_DISTANCE = timeStampedToTimeEquidistant._min_distance_bucket_assignment_function
_CAUSAL = timeStampedToTimeEquidistant._causal_bucket_assignment_function
_DEFAULT_RECONCILIATION = timeStampedToTimeEquidistant._default_reconciliation_function


class timeEquidistantToWindowed:
    """
    input: array of time-equidistant events, window length
    output: array of window slices created by running the window through the linear input

    Parameters
    ----------
    wlen : int
        Window length, a positive integer.
    step : int, default 1
        Distance between the starts of consecutive windows, a positive integer.
    padding_mode : {"nopadding", "headpadding", "tailnopadding"}, default "nopadding"
        How the ends of the sequence are windowed: no padding, padding at the head, or
        the tail mode (the class constants ``PADDING_MODE_*``).
    verbose : bool, default True
        Print progress lines.

    Examples
    --------
    >>> import numpy as np
    >>> windows = timeEquidistantToWindowed(wlen=3, verbose=False)
    >>> windows.fit(np.array([1, 0, 2, 0, 0, 0, 3]))
    array([[1, 0, 2],
           [0, 2, 0],
           [2, 0, 0],
           [0, 0, 0],
           [0, 0, 3]])
    >>> windows.getOriginalIndexes()[:2]
    array([[0, 1, 2],
           [1, 2, 3]])
    """
    PADDING_MODE_NOPADDING = "nopadding"
    PADDING_MODE_HEADPADDING = "headpadding"
    PADDING_MODE_TAILPADDING = "tailnopadding"
    PADDING_INDEX_MARKER = -1

    def __init__(self, wlen, step=1, padding_mode=PADDING_MODE_NOPADDING, verbose=True):
        self.verbose = verbose
        self.verbose_prefix = self.__class__.__name__
        self.wlen = wlen
        self.wstep = step
        self.padding_mode = padding_mode

    def _drop_all_zero_windows(self, idx):
        if not isinstance(idx, np.ndarray):
            raise AssertionError
        marker = timeEquidistantToWindowed.PADDING_INDEX_MARKER
        if not np.any(idx == marker):
            return idx
        keep = ~np.all(idx == marker, axis=1)
        if not keep.any():
            return np.asarray([], dtype=np.int64)
        return np.asarray(idx[keep], dtype=np.int64)

    def _report_dropped(self, removed, total):
        if self.verbose:
            pct = 100.0 * removed / total if total > 0 else 0.0
            print(self.verbose_prefix + " (INFO): Dropped " + str(int(removed)) + " (" + "%.1f" % pct
                  + "%) windows due to all-pad.")

    def _drop_full_pad_windows(self, d, zeroobj):
        if not isinstance(d, np.ndarray):
            raise AssertionError
        if d.ndim != 3:
            raise AssertionError
        if len(zeroobj) != d.shape[-1]:
            raise AssertionError
        zero_window = np.stack([np.asarray(zeroobj)] * self.wlen)
        W = d.shape[0]
        if d.shape[1:] == zero_window.shape:
            is_zero = np.all(np.reshape(d == zero_window, (W, -1)), axis=1)
        else:
            is_zero = np.zeros(W, dtype=bool)
        keep = [int(i) for i in np.flatnonzero(~is_zero)]
        kept = d[keep] if len(keep) < W else d
        self._report_dropped(W - len(keep), W)
        return kept, keep

    def _drop_nth_zero_windows_index_based(self, d, n, zeroobj):
        if not isinstance(d, np.ndarray):
            raise AssertionError
        if d.ndim != 3:
            raise AssertionError
        if len(zeroobj) != d.shape[-1]:
            raise AssertionError
        if not abs(n) < d.shape[1]:
            raise AssertionError
        W = d.shape[0]
        keep = np.flatnonzero(d[:, n, 0] != zeroobj[0])
        kept = d[keep] if len(keep) < W else d
        self._report_dropped(W - len(keep), W)
        return kept, keep

    def _grep_data_by_index(self, d, idx, zeroobj=None):
        marker = timeEquidistantToWindowed.PADDING_INDEX_MARKER
        if not np.any(idx == marker):
            return d[idx]
        if zeroobj is None:
            zeroobj = np.zeros(d.shape[1:], dtype=np.float64)
        elif isinstance(zeroobj, list):
            zeroobj = np.asarray(zeroobj)
        if np.shape(zeroobj) != d.shape[1:]:
            raise AssertionError
        extended = np.concatenate([d, np.reshape(zeroobj, (1,) + d.shape[1:])])
        z = extended.shape[0] - 1
        local = np.array(idx, copy=True)
        local[local == marker] = z
        return extended[local]

    def _fit_frames(self, x, idx, zeroobj, dropz, drop_non_head, drop_non_tail):
        """Windows of the frames `x` [n, fields] and their index array, for numeric frames.

        The filters are decided on the frames, before any window is gathered: a frame is all
        padding when every element equals `zeroobj`, a padding frame of the last two filters
        when its first element equals zeroobj[0], a marker slot reads `zeroobj` (in the dtype of
        the window array). The kept windows are then gathered once.
        """
        marker = timeEquidistantToWindowed.PADDING_INDEX_MARKER
        wlen = idx.shape[1]
        has_marker = bool((idx == marker).any())
        if has_marker:
            # the marker row is the last row of the source, in the promoted dtype of the windows:
            # a marker slot (-1) reads it as numpy's index from the end
            src = np.concatenate([x, np.reshape(zeroobj, (1,) + x.shape[1:])])
        else:
            src = x
        keep = None
        if dropz:
            frame_zero = np.all(src == zeroobj, axis=1)
            window_zero = np.all(np.take(frame_zero, idx), axis=1)
            keep = ~window_zero
            self._report_dropped(int(np.count_nonzero(window_zero)), len(window_zero))
        for flag, pos in ((drop_non_head, 0), (drop_non_tail, -1)):
            if not flag:
                continue
            if not abs(pos) < wlen:
                raise AssertionError
            frame_data = src[:, 0] != zeroobj[0]
            data_at = np.take(frame_data, idx[:, pos])
            total = len(data_at) if keep is None else int(np.count_nonzero(keep))
            keep = data_at if keep is None else keep & data_at
            self._report_dropped(total - int(np.count_nonzero(keep)), total)
        if keep is not None and not keep.all():
            idx = idx[keep]
        return np.take(src, idx, axis=0), idx

    def getOriginalIndexes(self):
        """The positions in the input of the events of every window of the last ``fit``.

        Returns
        -------
        ndarray of shape (windows, wlen)
            Per kept window, the input position of each of its steps.
        """
        return self._fitted_index_array

    def fit(self, x, zeroobj=None, dropz=False, drop_non_head=False, drop_non_tail=False):
        """Cut the time-equidistant events ``x`` into windows of ``wlen`` steps.

        Parameters
        ----------
        x : ndarray or TimeSeries
            Events along the first axis (a time series gives its value array).
        zeroobj : array-like, default=None
            The padding event; None: zeros of the shape of one event.
        dropz : bool, default=False
            Drop the windows that hold padding only.
        drop_non_head : bool, default=False
            Drop the windows whose first event is padding (its first value tested).
        drop_non_tail : bool, default=False
            Drop the windows whose last event is padding (its first value tested).

        Returns
        -------
        ndarray of shape (windows, wlen) + x.shape[1:]
            The windows kept; their positions stay in ``_fitted_index_array``.
        """
        if isinstance(x, quorin_ts_zove.deps.orlu.data_structures.time_series.TimeSeries.TimeSeries):
            x = util.timeseries_to_numpy(x)[0]
        if not isinstance(x, np.ndarray):
            raise AssertionError
        if zeroobj is None:
            zeroobj = np.zeros(x.shape[1:], dtype=np.float64)
        elif isinstance(zeroobj, list):
            zeroobj = np.asarray(zeroobj)
        N = x.shape[0]
        head = self.padding_mode == timeEquidistantToWindowed.PADDING_MODE_HEADPADDING
        tail = self.padding_mode == timeEquidistantToWindowed.PADDING_MODE_TAILPADDING
        try:
            index_array = _c_window_index(N, self.wlen, self.wstep, head, tail)
        except (TypeError, OverflowError) as exc:
            raise ValueError("%s (ERROR): window length and step must be positive integers"
                             % self.verbose_prefix) from exc
        if index_array.shape[0] == 0:
            self._fitted_index_array = index_array
            # no window fits: an empty window array of the right rank
            return np.empty((0, self.wlen) + x.shape[1:], dtype=x.dtype)
        if x.ndim == 2 and _is_numeric(x) and isinstance(zeroobj, np.ndarray) and _is_numeric(zeroobj) \
                and zeroobj.shape == x.shape[1:]:
            d, self._fitted_index_array = self._fit_frames(x, index_array, zeroobj, dropz, drop_non_head,
                                                           drop_non_tail)
            return d
        self._fitted_index_array = deepcopy(index_array)
        d = self._grep_data_by_index(x, self._fitted_index_array, zeroobj)
        if dropz:
            d, keep = self._drop_full_pad_windows(d, zeroobj)
            self._fitted_index_array = self._fitted_index_array[keep]
        if drop_non_head:
            d, keep = self._drop_nth_zero_windows_index_based(d, 0, zeroobj)
            self._fitted_index_array = self._fitted_index_array[keep]
        if drop_non_tail:
            d, keep = self._drop_nth_zero_windows_index_based(d, -1, zeroobj)
            self._fitted_index_array = self._fitted_index_array[keep]
        return d
