# cython: binding=True
"""Alert-window similarity search: the search engine and the command that builds its cache.

``SearchAndRankWindowedEmbeddings`` embeds the alerts of an alert file into a database of
window vectors (one partition per staggered filter), cuts query windows out of the alerts
that satisfy the query constraints, and ranks the database windows by squared MMD to a query
(``search``), or to every query that leaves one alert of the window out (``search_drop_each``).

The walk over a partition's times and the scoring of every window found against the queries
run in the C++ core (``qtz/alerts/window_search.hpp``): one walk and one scoring call per
partition and search. Distances are those of ``quorin_ts_zove.mmd.rbf_mmd`` (unbiased squared
MMD, summed over the kernel widths), so they can be slightly negative.

Run as ``pellucor -i alerts.json -o cache.pkl -config pack/config.json -filters ''`` to build
the embedding database of an alert file and write it to a cache file for the runner.
"""
import argparse
import inspect
import json
import pickle
import sys
import warnings
from copy import deepcopy

warnings.filterwarnings("ignore")

from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.fallowmere import (
    epoch_seconds,
    field_refusals,
    filter_alerts,
    parse_constraints,
)
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import _cli
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import _package

from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.brimsel import (
    RuntimeWindowedAEServer,
)
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.quillane import (
    RuntimeStaticAEServer,
)

_MMD_INSTALL_HINT = (
    "MMD Support code needs to be installed. Follow these steps:\n"
    "* Go to: the quorin_ts_zove project repository and clone the repo.\n"
    "* Install the extension compiler its build needs: pip install Cython meson-python\n"
    "* Edit its meson.build to remove all '-fopenmpi' occurrences if your machine has no fopenmpi ability\n"
    "* Install the library through its build script: make build\n"
)
try:
    from quorin_ts_zove import mmd
except Exception:
    raise RuntimeError(_MMD_INSTALL_HINT)

import numpy as np
from sklearn.decomposition import PCA

from cpython.float cimport PyFloat_FromDouble
from cpython.list cimport PyList_GET_ITEM, PyList_New, PyList_SET_ITEM
from cpython.long cimport PyLong_FromLongLong
from cpython.ref cimport Py_INCREF
from libc.stdint cimport int64_t
from libcpp cimport bool as cbool
from libcpp.vector cimport vector

from quorin_ts_zove._core.window_search cimport (
    WalkResult,
    WalkSettings,
    score_windows,
    stable_order,
    walk_windows,
)
from quorin_ts_zove._core.strided cimport ConstView, DoubleSpan, IndexSpan, OutSpan, ViewSpan, \
    column_view, const_data_or_null, const_view, out_span, views_of
from quorin_ts_zove.utils.atomic_file import atomic_write
from quorin_ts_zove.utils.restricted_unpickler import NUMPY, restricted_load


cdef extern from "Python.h":
    void PyObject_GC_UnTrack(object op)
    int PyObject_GC_IsTracked(object op)

EXP_ONE_HOT_ENCODINGS = 1
EXP_STATIC_EMBEDDINGS = 2

# threads of one scoring call of the core (capped there at the machine's cores)
_SCORING_THREADS = 40


class PCAProjection:
    """A fitted PCA projection held as its mean and components (all of them, by explained variance).

    ``transform`` gives what scikit-learn's ``PCA.transform`` gives for the same fit (no
    whitening): ``X @ components.T - mean @ components.T``.

    Parameters
    ----------
    mean : array-like of shape (n_features,)
        Per-feature mean of the fitted data (kept as ``mean_``, float64).
    components : array-like of shape (n_components, n_features)
        Principal axes, one per row (kept as ``components_``, float64). Shapes that do
        not fit ``mean`` raise ``ValueError``.
    """

    def __init__(self, mean, components):
        self.mean_ = np.asarray(mean, dtype=np.float64)
        self.components_ = np.asarray(components, dtype=np.float64)
        if self.mean_.ndim != 1 or self.components_.ndim != 2 or self.components_.shape[1] != self.mean_.shape[0]:
            raise ValueError("PCA state: mean of shape {0} does not fit components of shape {1}".format(
                self.mean_.shape, self.components_.shape))

    @classmethod
    def fit(cls, X, n_components):
        """Fit scikit-learn's ``PCA`` on ``X`` and keep its mean and components.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The vectors to fit on.
        n_components : int, float or None
            Passed to ``PCA`` as ``n_components``.

        Returns
        -------
        PCAProjection
            A new projection; the class method leaves no object changed.
        """
        pca = PCA(n_components=n_components)
        pca.fit(X)
        return cls(pca.mean_, pca.components_)

    def transform(self, X):
        """Project ``X`` on the components.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The vectors to project.

        Returns
        -------
        ndarray of shape (n_samples, n_components)
            The centred projection, float64.
        """
        X = np.asarray(X, dtype=np.float64)
        out = X @ self.components_.T
        out -= np.reshape(self.mean_, (1, -1)) @ self.components_.T
        return out

    def to_state(self):
        """The projection's state, as a cache file keeps it.

        Returns
        -------
        dict
            {"mean": ``mean_``, "components": ``components_``}.
        """
        return {"mean": self.mean_, "components": self.components_}

    @classmethod
    def from_state(cls, state):
        """The projection of a state made by ``to_state``.

        Parameters
        ----------
        state : dict
            Holds "mean" and "components".

        Returns
        -------
        PCAProjection
            The projection, its shapes checked.

        Raises
        ------
        ValueError
            When ``state`` is no such dictionary or its shapes do not fit.
        """
        if not isinstance(state, dict) or "mean" not in state or "components" not in state:
            raise ValueError("PCA state of a cache file must hold 'mean' and 'components'")
        return cls(state["mean"], state["components"])


def _check(condition):
    # set-up checks of the engine: an assertion failure without a message (explicit, so that it
    # also holds under python -O)
    if not condition:
        raise AssertionError()


def _check_alerts(alerts, timefield, fn):
    """The alert list of ``fn`` holds at least two records whose first carries ``timefield``."""
    if not (isinstance(alerts, list) and len(alerts) >= 2):
        raise _cli.ToolAssertionError("ERROR: the alert file %s must hold a list of at least 2 alerts" % (fn,))
    if not (isinstance(alerts[0], dict) and isinstance(alerts[0].get(timefield), dict)
            and "epoch_time" in alerts[0][timefield]):
        raise _cli.ToolAssertionError("ERROR: the alerts of %s carry no time field %s with an epoch_time (check "
                                      "the time field option)" % (fn, timefield))


def _positional_or_keyword(func):
    target = func.__init__ if isinstance(func, type) else func
    params = list(inspect.signature(target).parameters.values())
    if isinstance(func, type) and params and params[0].name == "self":
        params = params[1:]
    return [p.name for p in params if p.kind == inspect.Parameter.POSITIONAL_OR_KEYWORD]


def _walk(times, double window_len, win_len_tol, double ts, double te, int64_t step):
    """One partition: the windows to score (first rows, last rows), the walk counter and end time of the
    first candidate refused by the length tolerance (or -1), the number of positions walked, and the
    distances [windows, queries]."""
    cdef const int64_t[:] tv = np.asarray(times, dtype=np.int64).reshape(-1)
    cdef WalkSettings settings
    settings.window_len = window_len
    settings.has_tol = win_len_tol is not None
    settings.win_len_tol = float(win_len_tol) if win_len_tol is not None else 0.0
    settings.query_start = ts
    settings.query_end = te
    settings.step = step
    cdef WalkResult walk
    cdef ConstView[int64_t] tview = column_view(tv)
    with nogil:
        walk = walk_windows(tview, settings)
    cdef Py_ssize_t nw = walk.first.size()
    first = np.empty(nw, dtype=np.int64)
    last = np.empty(nw, dtype=np.int64)
    cdef int64_t[::1] fv = first
    cdef int64_t[::1] lv = last
    cdef Py_ssize_t w
    for w in range(nw):
        fv[w] = walk.first[w]
        lv[w] = walk.last[w]
    return first, last, walk.tolerance_count, walk.tolerance_end_time, walk.positions


def _score(matrix, queries, alphas, first, last):
    cdef const double[:, :] db = np.asarray(matrix, dtype=np.float64)
    qs = [np.asarray(q, dtype=np.float64) for q in queries]
    for q in qs:
        if q.ndim != 2:
            raise ValueError("query is not a 2-D array")
    cdef vector[ConstView[double]] qv = views_of(qs)
    cdef double[::1] g = np.ascontiguousarray(np.asarray(alphas, dtype=np.float64).reshape(-1))
    if g.shape[0] == 0:
        raise ValueError("no MMD kernel width given")
    cdef const int64_t[::1] fv = first
    cdef const int64_t[::1] lv = last
    out = np.zeros((fv.shape[0], len(qs)), dtype=np.float64)
    cdef double[::1] ov = out.reshape(-1)
    cdef ConstView[double] dbv = const_view(db)
    cdef const double* gp = const_data_or_null(g)
    cdef OutSpan[double] op = out_span(ov)
    cdef IndexSpan fs = IndexSpan(const_data_or_null(fv), fv.shape[0])
    cdef IndexSpan ls = IndexSpan(const_data_or_null(lv), lv.shape[0])
    cdef int threads = _SCORING_THREADS
    with nogil:
        score_windows(dbv, ViewSpan(qv.data(), qv.size()), fs, ls, DoubleSpan(gp, g.shape[0]),
                      threads, op)
    return out


def _ranked_entries(parts, Py_ssize_t nq):
    """Per query j, the search result entries (distance, partition key, time of the first row, time of the
    last row) of every window scored in ``parts``, sorted by distance, ascending and stable.

    ``parts`` holds per partition, in database order: the distances [windows, nq], the partition key and
    the times of the windows' first and last rows, in walking order.
    """
    parts = [p for p in parts if len(p[2]) > 0]
    if not parts:
        return [[] for _ in range(nq)]
    dist = np.ascontiguousarray(np.concatenate([np.asarray(p[0], dtype=np.float64).reshape(-1, nq)
                                                for p in parts], axis=0))
    # per window: its partition (index into `keys`) and the times of its first and last rows
    cdef list keys = [p[1] for p in parts]
    part_of = np.concatenate([np.full(len(p[2]), i, dtype=np.int64) for i, p in enumerate(parts)])
    t1 = np.concatenate([np.asarray(p[2], dtype=np.int64) for p in parts])
    t2 = np.concatenate([np.asarray(p[3], dtype=np.int64) for p in parts])
    # entries of numbers and untracked keys can hold no reference cycle: like the interpreter's own
    # tuples of such values they are left out of the cyclic garbage collector
    cdef cbool untrack = not any(PyObject_GC_IsTracked(k) for k in keys)
    cdef const double[:, ::1] dv = dist
    cdef Py_ssize_t n = dv.shape[0]
    order = np.empty(n, dtype=np.int64)
    cdef int64_t[::1] ov = order
    cdef const double[::1] ds
    cdef const int64_t[::1] ps, t1s, t2s
    cdef list result = []
    cdef list entries
    cdef Py_ssize_t i, j
    cdef cbool ok
    cdef object entry
    for j in range(nq):
        with nogil:
            ok = stable_order(&dv[0, j], n, nq, out_span(ov))
        if not ok:
            # NaN distances: Python's own sort decides, as for any list of entries
            entries = [(float(dist[w, j]), keys[part_of[w]], int(t1[w]), int(t2[w])) for w in range(n)]
            result.append(sorted(entries, key=lambda e: e[0]))
            continue
        # the entries' values in ranked order, then the entries themselves
        ds = dist[order, j]
        ps = part_of[order]
        t1s = t1[order]
        t2s = t2[order]
        entries = PyList_New(n)
        for i in range(n):
            entry = (PyFloat_FromDouble(ds[i]), <object>PyList_GET_ITEM(keys, ps[i]),
                     PyLong_FromLongLong(t1s[i]), PyLong_FromLongLong(t2s[i]))
            if untrack:
                PyObject_GC_UnTrack(entry)
            Py_INCREF(entry)
            PyList_SET_ITEM(entries, i, entry)
        result.append(entries)
    return result


class SearchAndRankWindowedEmbeddings:
    """Embedding database of alert windows, ranked by squared MMD against query windows.

    The constructor builds the windowed embedder from the package config (and the static
    embedder when its config is given), reads the alert file, sets up the query pool
    and then builds the embedding database (writing the output cache file when one is
    named) or loads it from the input cache file.

    Parameters
    ----------
    embedding_mdl_config : dict
        The package config (the "config.json" of a model package); its members that are
        parameters of ``RuntimeWindowedAEServer`` build the windowed embedder.
    alertfn : str
        Path of the alert file, a JSON list of alert records.
    verbose : bool, default=True
        Print progress lines; passed on to the embedders and the alert loading.
    mmd_alphas : list of float, default=[0.1, 0.5]
        Kernel widths of the MMD; the distance is summed over them. The list itself is
        kept, and the default list is made once and shared.
    query_constraints : str, default=None
        Comma-separated constraints "field:substring" that every query alert must
        satisfy, all together; None for none.
    win_len_tol : float, default=0.3
        Largest accepted relative difference between the requested and the found window
        length.
    staggered_filters : str, default=None
        Comma-separated filters "field:value"; each gives one partition of the database.
        None: one partition of all alerts. Ignored for a database read from a cache file.
    emb_database_output_cache_file : str, default=None
        Cache file to write once the database is built.
    emb_database_input_cache_file : str, default=None
        Cache file to load the database from instead of building it. Giving both cache
        files raises ``ValueError``.
    timefield : str, default="updateTime"
        Key of the alert record whose object carries "epoch_time" (seconds); also passed
        to the static embedder.
    pca_dim : int, default=None
        Project the embeddings by PCA to this many dimensions; no effect for a database
        read from a cache file.
    encoder_version : str, default="v2"
        Stored only: the windowed embedder takes its version from the package config.
    mmd_lib_version : str, default="v2"
        The MMD routine; "v1" is refused (``AttributeError``: only "v2" exists).
    experimental_operating_mode : int, default=None
        None (window embeddings), ``EXP_ONE_HOT_ENCODINGS`` or ``EXP_STATIC_EMBEDDINGS``.
    experimental_static_emb_config : dict, default=None
        Config of the static embedder; the static-embedding mode needs it.
    """

    def __init__(self, embedding_mdl_config, alertfn, verbose=True, mmd_alphas=[0.1, 0.5], query_constraints=None,  # no-cython-lint
                 win_len_tol=0.3, staggered_filters=None, emb_database_output_cache_file=None,
                 emb_database_input_cache_file=None, timefield="updateTime", pca_dim=None, encoder_version="v2",
                 mmd_lib_version="v2", experimental_operating_mode=None, experimental_static_emb_config=None):
        if emb_database_output_cache_file is not None and emb_database_input_cache_file is not None:
            raise ValueError("ERROR: only one of the cache file options can be set at a time (input or output)")
        self.verbose = verbose
        self.mmd_alphas = mmd_alphas
        if mmd_lib_version == "v1":
            self.mmd_distance_routine = getattr(self, "_mmd_v1")
        else:
            self.mmd_distance_routine = self._mmd_v2
        self.embsrv = RuntimeWindowedAEServer(
            **self._filter_argdict(embedding_mdl_config, RuntimeWindowedAEServer), verbose=self.verbose)
        self.static_embsrv = None
        if experimental_static_emb_config is not None:
            self.static_embsrv = RuntimeStaticAEServer(
                **self._filter_argdict(experimental_static_emb_config, RuntimeStaticAEServer),
                verbose=self.verbose, timefield=timefield)
        self.alerts_mastercopy = self._load_alerts(alertfn, self.verbose)
        self.alerts_for_query = deepcopy(self.alerts_mastercopy)
        self.alerts_for_db = deepcopy(self.alerts_mastercopy)
        self.win_len_tol = win_len_tol
        self.emb_db = None
        self.db_time_array = []
        self.timefield = timefield
        self.db_alertid_array = []
        self.pca = None
        self.pca_dim = pca_dim
        self.info_db = None
        self.timeids_db = None
        self.encoder_version = encoder_version
        self._encoding_func = self._get_embeddings
        if experimental_operating_mode == EXP_ONE_HOT_ENCODINGS:
            self._encoding_func = self._get_oh_encodings
        elif experimental_operating_mode == EXP_STATIC_EMBEDDINGS:
            self._encoding_func = self._get_static_embeddings
        elif experimental_static_emb_config is not None:
            raise ValueError("ERROR: unknown experimental mode %s" % (experimental_operating_mode,))
        self.has_shown_warn = False
        _check_alerts(self.alerts_for_query, self.timefield, alertfn)
        self._setup_query_constraints(query_constraints)
        if emb_database_input_cache_file is None:
            self._init_database(staggered_filters)
            if emb_database_output_cache_file is not None:
                if not self.emb_db:
                    # a cache of no partition would let the runner search nothing
                    raise _cli.ToolValueError("ERROR: the staggered filters %r give no partition of more than 4 "
                                              "alerts; no cache file is written" % (staggered_filters,))
                self._dump_emb_db(emb_database_output_cache_file)
        else:
            if staggered_filters is not None and self.verbose:
                print("WARN: Option staggered_filters is ignored when loading from cache!")
            self._load_emb_db_fom_cache_file(emb_database_input_cache_file)

    # -- set-up -----------------------------------------------------------------------------------

    @staticmethod
    def _filter_argdict(dict_to_filter, func_with_kwargs):
        names = _positional_or_keyword(func_with_kwargs)
        return {name: dict_to_filter[name] for name in names if name in dict_to_filter}

    @staticmethod
    def _load_alerts(fn, verbose=False):
        with open(fn, "r") as fh:
            try:
                alerts = json.load(fh)
            except ValueError as exc:
                raise _cli.ToolValueError("ERROR: the alert file %s is not a JSON document: %s" % (fn, exc)) from None
        if verbose:
            print("INFO: Loaded " + str(len(alerts)) + " alerts from " + str(fn))
        return alerts

    def _setup_query_constraints(self, query_constraints):
        if self.verbose:
            print("INFO: Setting up query database:")
        _check(self.alerts_mastercopy is not None)
        self.alerts_for_query = deepcopy(self.alerts_mastercopy)
        if query_constraints is not None:
            constraints = parse_constraints(query_constraints, option="query constraints")
            if self.verbose:
                print("INFO: User-supplied Query constraints: %s" % (query_constraints,))
                print("INFO: Now filtering alert pool for queries...")
            self.alerts_for_query = filter_alerts(self.alerts_for_query, constraints, verbose=self.verbose)
        if self.verbose:
            print("INFO: Sorting query alerts")
        # ordered by the number of seconds of each stamp (numbers and numeric texts alike)
        self.alerts_for_query = sorted(self.alerts_for_query, key=lambda a: epoch_seconds(a, self.timefield))
        self.sorted_query_alert_times = np.array([epoch_seconds(a, self.timefield) for a in self.alerts_for_query],
                                                 dtype=np.float64)
        if len(self.alerts_for_query) == 0:
            raise ValueError("ERROR: no alerts left after filtering! Check constraints?")

    # -- the embedding database -------------------------------------------------------------------

    def _init_database(self, staggered_filters):
        if self.verbose:
            print("INFO: Initializing embedding database")
        self.pca = None
        _check_alerts(self.alerts_for_db, self.timefield, "of the database")
        if staggered_filters is not None and not (isinstance(staggered_filters, str) and staggered_filters.strip()):
            # blank text: no filtering, one partition of all alerts
            _check(isinstance(staggered_filters, str))
            staggered_filters = None
        if staggered_filters is not None:
            if self.verbose:
                print("INFO: Staggered filters processing (for embedding db)...")
            self.alerts_for_db = self._filter_stack_embed_alerts(staggered_filters, self.alerts_for_db)
        else:
            if self.verbose:
                print("INFO: Generating embedding database")
            self.alerts_for_db = self._filter_stack_embed_alerts(None, self.alerts_for_db)
        if self.pca_dim is not None:
            if not self.emb_db:
                raise ValueError("ERROR: there is no database vector to fit the PCA projection on (every partition "
                                 "has 4 alerts or fewer)")
            first = next(iter(self.emb_db.values()))
            width = first.shape[-1]
            if self.verbose:
                print("INFO: setting up PCA projection " + "%d" % width + " --> " + "%d" % self.pca_dim)
            if not 0 < self.pca_dim < width:
                raise _cli.ToolAssertionError("ERROR: the PCA dimension %s must lie between 0 and the embedding "
                                              "width %d" % (self.pca_dim, width))
            stacked = np.vstack([self.emb_db[k] for k in self.emb_db])
            if stacked.shape[0] < width:
                # the fit keeps all ``width`` components, which takes as many vectors
                raise ValueError("ERROR: the PCA projection needs at least %d database vectors (the embedding "
                                 "width); the database has %d" % (width, stacked.shape[0]))
            self.pca = PCAProjection.fit(stacked, width)
            for k in self.emb_db:
                self.emb_db[k] = self.pca.transform(self.emb_db[k])[:, :self.pca_dim]
        if self.verbose:
            print("INFO: Database ready.")

    def _filter_stack_embed_alerts(self, staggered_filters, alerts):
        result = {}
        filters = []
        self.emb_db = {}
        self.db_time_array = {}
        self.db_alertid_array = {}
        if staggered_filters is not None:
            for piece in staggered_filters.split(","):
                # a filter's field and value are taken as written (a blank stays part of the value)
                parts = piece.strip().split(":")
                if len(parts) != 2:
                    raise _cli.ToolValueError("ERROR: a staggered filter must be <field>:<value> (got %r)" % (piece,))
                if not (parts[0] and parts[1]):
                    raise _cli.ToolAssertionError("ERROR: the staggered filter %r has an empty field or value"
                                                  % (piece,))
                filters.append({parts[0]: parts[1]})
        else:
            filters.append({"__ALL__": None})
        if self.verbose:
            print("INFO: User-supplied staggered filters: %s" % (staggered_filters,))
            print("INFO: Now filtering alerts...")
        for f in filters:
            key = str(f)
            if next(iter(f)) != "__ALL__":
                if self.verbose:
                    print("INFO: --> processing alerts with constraint %s" % key)
                partition = filter_alerts(alerts, f, verbose=self.verbose)
            else:
                if self.verbose:
                    print("INFO: --> processing all alerts")
                partition = alerts
            if len(partition) <= 4:
                if self.verbose:
                    print("WARN: -- --> Partition size too small SKIPPING...")
                continue
            # database windows are cut in time order, as the query windows are
            partition = sorted(partition, key=lambda a: epoch_seconds(a, self.timefield))
            result[key] = partition
            if self.verbose:
                print("INFO: -- --> Generating embeddings for this partition (size = %d)" % len(partition))
            version = getattr(self.static_embsrv if self._encoding_func == self._get_static_embeddings
                              else self.embsrv, "encoder_version", self.encoder_version)
            with field_refusals(partition, version):
                vectors, info, timeids = self._encoding_func(partition)
            self.emb_db[key] = vectors
            self.db_time_array[key] = self._row_times(timeids)
            self.db_alertid_array[key] = info
        if self.verbose:
            total = int(sum(np.shape(m)[0] for m in self.emb_db.values()))
            print("INFO: Processed " + str(len(self.emb_db)) + " partitions, " + str(total) + " total db vectors.")
        return result

    @staticmethod
    def _row_times(timeids):
        # one 64-bit time per database row, truncated toward zero; the one-hot encodings give the
        # times of every slot of a window, and the window's last slot stands for the row
        times = np.asarray(timeids)
        if times.ndim == 2:
            times = times[:, -1]
        return np.trunc(times.astype(np.float64)).astype(np.int64) if times.dtype.kind == "f" \
            else times.astype(np.int64)

    def _get_embeddings(self, query_alerts):
        vectors, info, timeids = self.embsrv.get_embeddings(query_alerts)
        if self.pca is not None:
            vectors = self.pca.transform(vectors)[:, :self.pca_dim]
        return vectors, info, timeids

    def _get_oh_encodings(self, query_alerts):
        return self.embsrv.get_oh_encodings(query_alerts)

    def _get_static_embeddings(self, query_alerts):
        return self.static_embsrv.get_embeddings(query_alerts)

    # -- the cache file ---------------------------------------------------------------------------

    def _dump_emb_db(self, outfn):
        data = {
            "emb_db": self.emb_db,
            "pca": None if self.pca is None else self.pca.to_state(),
            "db_alertid_array": self.db_alertid_array,
            "db_time_array": self.db_time_array,
            "alerts_for_db": self.alerts_for_db,
            "info_db": self.info_db,
            "timeids_db": self.timeids_db,
            "pca_dim": self.pca_dim,
        }
        with atomic_write(outfn, "wb") as fh:
            pickle.dump(data, fh, protocol=4)
        if self.verbose:
            print("INFO: Saved database file in %s. This file can be used with next instantiation" % (outfn,))

    def _load_emb_db_fom_cache_file(self, cachefn):
        with open(cachefn, "rb") as fh:
            data = restricted_load(fh, NUMPY, file_kind="embedding cache file")
        _check(isinstance(data, dict))
        _check("emb_db" in data and "db_alertid_array" in data and "db_time_array" in data)
        self.emb_db = data["emb_db"]
        self.db_alertid_array = data["db_alertid_array"]
        self.db_time_array = data["db_time_array"]
        if "pca" in data:
            self.pca = None if data["pca"] is None else PCAProjection.from_state(data["pca"])
            self.pca_dim = data["pca_dim"]
        if "alerts_for_db" in data:
            self.alerts_for_db = data["alerts_for_db"]
        if "info_db" in data:
            self.info_db = data["info_db"]
        if "timeids_db" in data:
            self.timeids_db = data["timeids_db"]
        if self.verbose:
            print("INFO: Loaded database cache from %s" % (cachefn,))

    # -- window finder and distance ---------------------------------------------------------------

    def _find_window_from_scratch(self, timearray, end_time, win_len_secs, win_len_tol=0.3):
        _check(isinstance(timearray, np.ndarray))
        if len(timearray) <= 1:
            print("you got a problem")
            raise AssertionError()
        if timearray[1] < timearray[0] and timearray[1] > 0.0 and timearray[0] > 0.0:
            raise RuntimeError("ERROR: Alert ordering seems off. time1=" + "{:f}".format(timearray[1])
                               + " time0=" + "{:f}".format(timearray[0]))
        end_index = int(np.abs(timearray - end_time).argmin())
        start_index = int(np.abs(timearray - (end_time - win_len_secs)).argmin())
        if start_index >= end_index:
            return None, None
        if win_len_tol is not None:
            ratio = (timearray[end_index] - timearray[start_index]) / win_len_secs
            if ratio > 1 + win_len_tol or ratio < 1 - win_len_tol:
                self._tolerance_message(win_len_tol, end_time)
                return None, None
        return start_index, end_index

    def _tolerance_message(self, win_len_tol, end_time):
        if self.verbose and not self.has_shown_warn:
            self.has_shown_warn = True
            print("INFO: failed to find window within tolerance of " + "{:.1f}".format(100 * win_len_tol)
                  + "% ending at " + "{:d}".format(int(end_time)) + ".. continuing (will not show repeated warnings).")

    @staticmethod
    def _mmd_v2(x, y, alphas):
        _check(isinstance(x, list) and isinstance(y, list))
        _check(len(x) > 0 and isinstance(x[0], np.ndarray) and x[0].ndim == 2)
        _check(len(y) > 0 and isinstance(y[0], np.ndarray) and y[0].ndim == 2)
        res = mmd.rbf_mmd(X=x, Y=y, gammas=alphas, squared=True, n_jobs=40, ret_X_diag=False)
        return res.sum(axis=0)

    def _uses_mmd_v2(self):
        return self.mmd_distance_routine == type(self)._mmd_v2

    # -- searches ---------------------------------------------------------------------------------

    def _query_window(self, time_of_interest, window_len, tolerance):
        return self._find_window_from_scratch(self.sorted_query_alert_times, time_of_interest, window_len,
                                              win_len_tol=tolerance)

    def _adapt(self, ts, te):
        window_len = te - ts
        if self.verbose:
            print("INFO: Adjusting window_len to " + "{:.1f}".format(window_len) + " ("
                  + "{:.2f}".format(window_len / 3600) + " hrs), to match query length found, per user option.")
        return window_len

    def _open_query(self, tsi, tei, window_len, adapt_window_len, subsample_search, info):
        """The span (ts, te) of the query window found at tsi..tei and the window length to walk with;
        ``info`` gets the window's alert ids."""
        ts = self.sorted_query_alert_times[tsi]
        te = self.sorted_query_alert_times[tei]
        if adapt_window_len:
            window_len = self._adapt(ts, te)
        if self.verbose and subsample_search != 1:
            print("WARN: running search with subsampling factor %d" % subsample_search)
        info["all_window_alerts"] = [self.alerts_for_query[i]["id"] for i in range(tsi, tei + 1)]
        return ts, te, window_len

    def _bail_out(self, ids, alert_hit_list):
        hits = [a in alert_hit_list for a in ids]
        if not any(hits):
            print("WARNING: none of the window alerts are hits...BAILING OUT as per option.")
            return True
        if self.verbose:
            print("INFO: There are " + "%d" % sum(hits) + " hits within the window of " + str(len(ids))
                  + " alerts. Proceeding.")
        return False

    def _walk_partition(self, k, queries, window_len, ts, te, subsample_search, progress, unknown_message):
        """Walks one partition and scores its windows: a list of (distances per query, t1, t2)."""
        times = self.db_time_array[k]
        n = len(times)
        step = subsample_search if n / subsample_search >= 10 else 1
        first, last, tol_count, tol_end, positions = _walk(
            times, float(window_len), self.win_len_tol, float(ts), float(te), int(step))
        # the lines the walk gives, in walking order: progress percentages and the window finder's
        # tolerance line
        if progress and self.verbose:
            disp_n = positions
            chunk = disp_n // 10
            for c in range(disp_n):
                if chunk > 0 and c % chunk == 0:
                    sys.stdout.write("\r%d%%" % (100 * c // disp_n))
                    sys.stdout.flush()
                if c == tol_count:
                    self._tolerance_message(self.win_len_tol, tol_end)
        elif tol_count >= 0:
            self._tolerance_message(self.win_len_tol, tol_end)
        if len(first) == 0:
            return [], first, last
        if not self._uses_mmd_v2():
            raise RuntimeError(unknown_message)
        dist = _score(self.emb_db[k], queries, self.mmd_alphas, first, last)
        return dist, first, last

    def search(self, time_of_interest, window_len, which_alert_to_drop, topk=0, subsample_search=1,
               adapt_window_len=True, alert_hit_list=None):
        """Rank the database windows against the query window that ends nearest ``time_of_interest``.

        Parameters
        ----------
        time_of_interest : float
            Epoch seconds that the query window ends nearest to.
        window_len : float
            Query window length in seconds.
        which_alert_to_drop : int or None
            Position (0-based) within the query window of an alert to leave out; None
            leaves none out.
        topk : int, default 0
            Above 0, only the first ``topk`` entries are returned.
        subsample_search : int, default 1
            Scan every s-th database vector of a large partition as a window end.
        adapt_window_len : bool, default True
            Take the query window whatever its length and match database windows to its
            actual span.
        alert_hit_list : collection of alert ids or None, default None
            Stop early when none of the query window's alerts is in it.

        Returns
        -------
        entries : list of tuples
            (squared-MMD distance, partition key, time of the window's first vector,
            time of its last vector), by ascending distance; empty on an early return.
        info : dict
            "all_window_alerts" (the ids of the query window's alerts) and
            "dropped_alert" (the id left out, or None); early returns carry the keys set
            so far.
        """
        self.has_shown_warn = False
        info = {}
        tolerance = None if adapt_window_len else self.win_len_tol
        tsi, tei = self._query_window(time_of_interest, window_len, tolerance)
        if tsi is None:
            return [], info
        if (which_alert_to_drop is None and tei - tsi < 2) or (which_alert_to_drop is not None and tei - tsi < 3):
            print("WARN: Insufficient number of alerts found within the requested window (%d)" % (tei - tsi))
            return [], {}
        ts, te, window_len = self._open_query(tsi, tei, window_len, adapt_window_len, subsample_search, info)
        if alert_hit_list is not None and self._bail_out(info["all_window_alerts"], alert_hit_list):
            return [], info
        if which_alert_to_drop is not None:
            if self.verbose:
                print("INFO: removing alert " + "%d" % which_alert_to_drop + " (index "
                      + "%d" % (tsi + which_alert_to_drop) + ") from query")
            positions = list(range(tsi, tei + 1))
            positions.remove(tsi + which_alert_to_drop)
            query_alerts = [self.alerts_for_query[i] for i in positions]
            info["dropped_alert"] = self.alerts_for_query[tsi + which_alert_to_drop]["id"]
        else:
            query_alerts = self.alerts_for_query[tsi:tei + 1]
            info["dropped_alert"] = None
        query, _, _ = self._encoding_func(query_alerts)
        if self.verbose:
            print("INFO: Query created with size %s" % (tuple(np.shape(query)),))
        if np.shape(query)[0] < 2:
            print("ERROR: Query window size insufficient (< 2 vectors). No search performed.")
            return [], info
        parts = []
        if self.verbose:
            print("INFO: Searching")
        for k in self.emb_db:
            if self.verbose:
                print("DEBUG: Searching partition %s ..." % (k,))
            dist, first, last = self._walk_partition(k, [query], window_len, ts, te, subsample_search, False,
                                                     "ERROR: unknown mmd routine")
            times = np.asarray(self.db_time_array[k])
            parts.append((dist, k, times[first], times[last]))
        mmd_query_distance = _ranked_entries(parts, 1)[0]
        if self.verbose:
            print("INFO: Done.")
        if topk > 0:
            return mmd_query_distance[:topk], info
        return mmd_query_distance, info

    def search_drop_each(self, time_of_interest, window_len, subsample_search=1, adapt_window_len=True,
                         alert_hit_list=None):
        """Rank the database windows against the query window once per alert left out of it.

        Parameters
        ----------
        time_of_interest : float
            Epoch seconds that the query window ends nearest to.
        window_len : float
            Query window length in seconds.
        subsample_search : int, default 1
            Scan every s-th database vector of a large partition as a window end.
        adapt_window_len : bool, default True
            Take the query window whatever its length and match database windows to its
            actual span.
        alert_hit_list : collection of alert ids or None, default None
            Stop early when none of the query window's alerts is in it.

        Returns
        -------
        dict
            "all_window_alerts" (the ids of the window's alerts, in time order), then per
            position i "dropped_alert_i": a dictionary of the dropped alert's "id", its
            "query_embedding", "query_info", "query_timeids" and "scores" (the ranked
            entries of ``search``). Empty without a usable window or query; only
            "all_window_alerts" after a bail-out on the hit list.
        """
        self.has_shown_warn = False
        info = {}
        tolerance = self.win_len_tol if adapt_window_len else None
        tsi, tei = self._query_window(time_of_interest, window_len, tolerance)
        if tsi is None:
            return info
        if tei - tsi < 3:
            print("WARN: Insufficient number of alerts found within the requested window (%d)" % (tei - tsi))
            return info
        ts, te, window_len = self._open_query(tsi, tei, window_len, adapt_window_len, subsample_search, info)
        if alert_hit_list is not None and self._bail_out(info["all_window_alerts"], alert_hit_list):
            return info
        total_num_alerts = len(info["all_window_alerts"])
        if self.verbose:
            print("INFO: Generating embedded queries for all drops...")
        for i in range(total_num_alerts):
            if self.verbose:
                print("INFO: removing alert " + str(i + 1) + " (index " + str(tsi + i) + ") of total "
                      + str(total_num_alerts) + " from query")
            query_alerts = [self.alerts_for_query[p] for p in range(tsi, tei + 1) if p != tsi + i]
            entry = {"id": self.alerts_for_query[tsi + i]["id"]}
            info["dropped_alert_%d" % i] = entry
            vectors = None
            try:
                vectors, qinfo, qtimeids = self._encoding_func(query_alerts)
            except ValueError as exc:
                print(str(exc))
                vectors = None
            if vectors is None or np.shape(vectors)[0] < 2:
                print("ERROR: Query window size insufficient (< 2 vectors). Ignoring this drop.")
                entry["query_embedding"] = None
                entry["query_info"] = None
                entry["query_timeids"] = None
                continue
            if self.verbose:
                print("INFO: Query created with size %s" % (tuple(np.shape(vectors)),))
            entry["query_embedding"] = vectors
            entry["query_info"] = qinfo
            entry["query_timeids"] = qtimeids
        mmd_query_distance = [[] for _ in range(total_num_alerts)]
        queries = []
        dropped_ids = []
        for i in range(total_num_alerts):
            q = info["dropped_alert_%d" % i]["query_embedding"]
            if q is not None:
                queries.append(q)
                dropped_ids.append(i)
        if len(queries) == 0:
            print("WARN: No queries found for this task - nothing to do!")
            return {}
        if len(self.emb_db) > 0:
            qdim = np.shape(queries[0])[-1]
            dbdim = np.shape(next(iter(self.emb_db.values())))[-1]
            if qdim != dbdim:
                raise RuntimeError("ERROR: Query vs. DB encoding dimensions (" + str(qdim) + " vs. " + str(dbdim)
                                   + ") differ! (wrong cache?)")
        if self.verbose:
            print("INFO: Searching")
        parts = []
        for k in self.emb_db:
            if self.verbose:
                print("DEBUG: Searching partition %s ..." % (k,))
            dist, first, last = self._walk_partition(k, queries, window_len, ts, te, subsample_search, True,
                                                     "ERROR: Unknown mmd_distance_routine")
            times = np.asarray(self.db_time_array[k])
            parts.append((dist, k, times[first], times[last]))
            if self.verbose:
                print("")
        for j, scores in enumerate(_ranked_entries(parts, len(queries))):
            mmd_query_distance[dropped_ids[j]] = scores
        for i in range(total_num_alerts):
            info["dropped_alert_%d" % i]["scores"] = mmd_query_distance[i]
        if self.verbose:
            print("INFO: Done.")
        return info


# -- the cache builder command --------------------------------------------------------------------


def build_parser():
    parser = argparse.ArgumentParser(prog="pellucor",
                                     description="Generate an alert cache file for IA search & rank runtime.")
    parser.add_argument("-i", "--inFile", dest="alertfn", required=True, metavar="<json>", default=None,
                        help="json file with alerts")
    parser.add_argument("-o", "--outFile", dest="cachefn", required=True, metavar="<outfn>",
                        help="Cache file to be generated. Can be used with runtime for fast loading.")
    parser.add_argument("-config", "--config", dest="configfn", required=True, metavar="<json>",
                        help="Package config file. ")
    parser.add_argument("-filters", "--filters", dest="staggered_filters", required=True, metavar="<str>",
                        help="Comma-separated filters to stagger alerts by partition (usually by datacenter). "
                             "Filter format: <key>:<value>. Ex.: 'datacenter:tov01,datacenter:tov02'. "
                             "The value can be '' (will do no filtering)")
    parser.add_argument("-tfield", "--tfield", dest="timefield", default="updateTime", metavar="<str>",
                        help="Key within an alert carrying timestamp")
    parser.add_argument("-mmd_alphas", "--mmd_alphas", dest="mmd_alphas", default="0.1,0.5", metavar="<str>",
                        help="Comma-separated alpha values for the MMD")
    parser.add_argument("-pca_dim", "--pca_dim", dest="pca_dim", default=None, metavar="<int>",
                        help="Activates projection PCA.")
    parser.add_argument("-s", "--silent", dest="silent", action="store_true", help="Turn off verbosity.")
    return parser


def run(args):
    verbose = not args.silent
    mmd_alphas = _cli.numbers(args.mmd_alphas, "-mmd_alphas", minimum=0)
    pca_dim = None if args.pca_dim is None else _cli.number(args.pca_dim, "-pca_dim", int, minimum=1)
    config = _package.read_config(args.configfn)
    SearchAndRankWindowedEmbeddings(
        embedding_mdl_config=config,
        alertfn=args.alertfn,
        verbose=verbose,
        mmd_alphas=mmd_alphas,
        staggered_filters=args.staggered_filters,
        emb_database_output_cache_file=args.cachefn,
        pca_dim=pca_dim,
        timefield=args.timefield,
    )
    if verbose:
        print("INFO: Completed.")


def main(argv=None):
    """Build the embedding cache on ``argv`` (the process's arguments when None); returns the exit status."""
    return _cli.run_tool("pellucor", build_parser(), run, argv)
