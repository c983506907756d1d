# cython: boundscheck=True, wraparound=True
"""Max-Min Parents and Children causal discovery over multivariate time series.

``Rennick`` runs the two-phase parent search of ``ketterling.rennickBase`` once
per variable and returns the result as an adjacency matrix, a networkx
directed graph or a graphviz drawing. ``RennickInputDatatypeAdapter`` turns
data frames, arrays and time series into the frame that ``Rennick.fit`` takes.
"""
import numpy as np
import pandas as pd
import networkx as nx
from graphviz import Digraph
import quorin_ts_zove.deps.orlu as orlu
from quorin_ts_zove.deps.orlu.time_series import time_series  # noqa: F401  # no-cython-lint

from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.estimators import CausalityEstimator
from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.ketterling import rennickBase, warn_failed_tests
from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.Wendrisk import Wendrisk, check_finite
from sklearn.exceptions import NotFittedError


def min_rows(n_vars, tau_max):
    """Fewest rows of a series of ``n_vars`` variables that the search at ``tau_max`` needs.

    The largest test conditions on the target and on every other variable but the candidate,
    each at lags 1 .. ``tau_max``: k = ``tau_max`` * (``n_vars`` - 1) columns over
    T - ``tau_max`` rows, leaving the partial-correlation test T - ``tau_max`` - 2 - k degrees
    of freedom (two fewer once k >= 2). At least two must be left: with none the test cannot
    be answered (it would count as independence), and with one (a Cauchy distribution) no
    partial correlation below 0.997 reaches p = 0.05, so the graph would be empty for want of
    data rather than for independence. One variable needs no test.
    """
    if n_vars < 2:
        return 0
    k = tau_max * (n_vars - 1)
    return tau_max + 4 + k + (2 if k >= 2 else 0)


def shared_labels(labels):
    """The groups of column positions whose labels would name one node of a graph output: labels
    equal as values (one networkx node: "a" twice, or 1, 1.0 and True) or written alike (one
    graphviz node: 1 and "1"). A list of (labels, positions) in the order of first appearance."""
    by_value, by_text = {}, {}
    for i, label in enumerate(labels):
        by_value.setdefault(label, []).append(i)
        by_text.setdefault(str(label), []).append(i)
    groups = []
    for positions in list(by_value.values()) + list(by_text.values()):
        if len(positions) > 1 and positions not in groups:
            groups.append(positions)
    groups.sort()
    return [([labels[i] for i in positions], positions) for positions in groups]


def check_distinct_labels(labels, who="Rennick.fit"):
    """Refuse column labels that two variables share (each variable is one node of the graphs)."""
    groups = shared_labels(list(labels))
    if groups:
        shared = "; ".join("%s (columns %s)" % (", ".join(repr(v) for v in names), ", ".join(str(i) for i in positions))
                           for names, positions in groups)
        raise ValueError("%s: every column needs a label of its own, as each variable is one node of the causal "
                         "graph; shared: %s" % (who, shared))


class RennickInputDatatypeAdapter:
    """Turns a data frame, a numpy array or a time series into a frame of value columns.

    Parameters
    ----------
    None
        The conversions are static methods; the class is not built.

    Examples
    --------
    >>> import numpy as np
    >>> frame = RennickInputDatatypeAdapter.from_data(np.arange(6.0).reshape(3, 2), ts_column=0)
    >>> frame.shape, frame[0].tolist()
    ((3, 1), [1.0, 3.0, 5.0])
    """

    @staticmethod
    def from_dataframe(data, ts_column=None):
        """The frame without its time-stamp column.

        Parameters
        ----------
        data : DataFrame
            One row per time step, one column per variable.
        ts_column : label or None, default None
            The time-stamp column to drop; None keeps every column.

        Returns
        -------
        frame : DataFrame
            ``data`` itself when ``ts_column`` is None, else a copy without that column.
        """
        if ts_column is None:
            return data
        data = data.copy(deep=True)
        data.drop(columns=[ts_column], inplace=True)
        return data

    @staticmethod
    def from_timeseries(data, ts_column):
        """The frame of a time series without its time-stamp column.

        Parameters
        ----------
        data : TimeSeries
            The series; its ``to_df()`` frame is converted.
        ts_column : label
            The time-stamp column of that frame, dropped.

        Returns
        -------
        frame : DataFrame
            One column per series value column.
        """
        return RennickInputDatatypeAdapter.from_dataframe(data.to_df(), ts_column=ts_column)

    @staticmethod
    def from_array(data, ts_column=None):
        """A frame of a copy of the array, without its time-stamp column.

        Parameters
        ----------
        data : ndarray of shape (n_samples, n_columns)
            One row per time step.
        ts_column : int or None, default None
            The position of the time-stamp column to drop; None keeps every column.

        Returns
        -------
        frame : DataFrame
            The remaining columns, labelled 0, 1, ... in order.
        """
        data = np.array(data, copy=True)
        if ts_column is not None:
            data = np.delete(data, int(ts_column), axis=1)
        return pd.DataFrame(data)

    @staticmethod
    def from_data(data, ts_column=None):
        """``from_dataframe``, ``from_timeseries`` or ``from_array`` by the type of ``data``.

        Parameters
        ----------
        data : DataFrame, TimeSeries or ndarray
            The input.
        ts_column : label, int or None, default None
            The time-stamp column to drop (a time series drops "timestamp" when None).

        Returns
        -------
        frame : DataFrame
            The value columns.

        Raises
        ------
        TypeError
            For any other type of ``data``.
        """
        if isinstance(data, pd.DataFrame):
            return RennickInputDatatypeAdapter.from_dataframe(data, ts_column)
        if isinstance(data, orlu.data_structures.time_series.TimeSeries.TimeSeries):
            if ts_column is None:
                ts_column = "timestamp"
            return RennickInputDatatypeAdapter.from_timeseries(data, ts_column)
        if isinstance(data, np.ndarray):
            return RennickInputDatatypeAdapter.from_array(data, ts_column)
        raise TypeError("unsupported input type: %s" % type(data).__name__)


class Rennick(CausalityEstimator):
    """Causal discovery estimator for multivariate time series based on
    conditional-independence tests.

    A two-phase method for large time-series data sets: in the first phase the
    possible causes (candidate parents) of every variable are detected with
    conditional-independence tests; in the second phase the candidates are
    pruned to remove false positives. By default the partial-correlation test
    ``Wendrisk`` is used.

    Parameters
    ----------
    None
        The constructor takes no arguments: every setting is an argument of ``fit``.

    Examples
    --------
    >>> import numpy as np
    >>> import pandas as pd
    >>> rng = np.random.RandomState(0)
    >>> X = np.zeros((1000, 3))
    >>> for t in range(1, 1000):  # a drives b one step later; c is independent
    ...     X[t] = [0.5 * X[t - 1, 0], 0.3 * X[t - 1, 1] + 0.8 * X[t - 1, 0], 0.0] + rng.randn(3)
    >>> graph = Rennick().fit(pd.DataFrame(X, columns=["a", "b", "c"]))
    >>> graph.causalgraph_as_adjmatrix()  # row: effect, column: cause
    array([[0, 0, 0],
           [1, 0, 0],
           [0, 0, 0]])
    >>> sorted(graph.causalgraph_as_networkx().edges)
    [('a', 'b')]
    """

    def __init__(self):
        super(Rennick, self).__init__()

    def fit(self, data, cond_ind_test=Wendrisk(), K=2, verbosity=0, phase1_alpha=0.2,
            beta=0.05, tau_max=1, seed=0):
        """Find the parents of every variable of ``data``.

        Parameters
        ----------
        data : DataFrame
            One row per time step in time order, one numeric column per variable (the
            output of ``RennickInputDatatypeAdapter`` has this form).
        cond_ind_test : object, default one shared ``Wendrisk``
            Any object with the conditional-independence test interface; it is handed
            unchanged to every search base.
        K : int, default 2
            How many members of a target's candidate parent set a conditioning subset may
            leave out when phase 1 computes associations.
        verbosity : int, default 0
            Level of the progress lines that the search bases print; ``fit`` itself
            prints nothing.
        phase1_alpha : float, default 0.2
            The p-value threshold of phase 1's association measure.
        beta : float, default 0.05
            Threshold on the phase-2 p-values that decides which retained parents become
            edges of ``A_pred``.
        tau_max : int, default 1
            Maximum time lag, handed to both phases. Limit of the default partial-correlation
            test: it reads the candidate cause at lag ``tau_max`` only (conditioning on the lags
            1 .. ``tau_max`` of the target and of the conditioning variables), so an edge whose
            lag is below ``tau_max`` is found only through the cause's own autocorrelation, and
            one above it not at all. On sparse linear VAR problems (5-20 variables, 500-2,000
            steps) the edge F1 is 0.98 at ``tau_max`` 1 where the true lag is 1 (PCMCI+ with
            partial correlations: 1.00), but 0.68 at ``tau_max`` 2 and 0.13 at 3 on the same
            data; where the true lags reach 2 or 3, ``tau_max`` 1 gives 0.82 and 0.54 and
            ``tau_max`` equal to the largest lag 0.93 and 0.89 (PCMCI+: 0.99 and 0.96;
            ``bench/bench_mmpc.py``). Set it to the one lag expected.
        seed : int, default 0
            Random seed of the search base.

        Returns
        -------
        self : Rennick
            With ``vars``, ``targets``, the two phase results, ``rennick`` and ``A_pred``
            (entry [i, j] is 1 when variable j is a cause of variable i).

        Raises
        ------
        TypeError
            When ``data`` is not a data frame (convert arrays and time series with
            ``RennickInputDatatypeAdapter.from_data``).
        ValueError
            When two columns share a label, or write alike (the message names them; each
            variable is one node of the graphs), when a column holds NaN or infinite values
            (the message names the column), values
            do not convert to numbers, or the series is too short for the largest test the
            search may run (see ``min_rows``).
        """
        if not isinstance(data, pd.DataFrame):
            raise TypeError(
                "Rennick.fit needs a pandas DataFrame (one row per time step, one column per "
                "variable), got %s; convert arrays and time series with "
                "RennickInputDatatypeAdapter.from_data" % type(data).__name__)
        # everything is built in locals and stored at the end: a failed fit leaves the
        # attributes of the earlier fit whole
        vars_ = data.columns
        # two columns of one label would become one node, and the graphs would lose or bend edges
        check_distinct_labels(vars_)
        dataset = np.asarray(data.values, dtype=np.float64)
        # a missing value would make the tests of its column NaN and the graph lose edges
        # without a word
        check_finite(dataset, labels=vars_, who="Rennick.fit")
        if not isinstance(tau_max, (int, np.integer)) or isinstance(tau_max, bool) or tau_max < 1:
            raise ValueError("tau_max should be an integer of at least 1, got %r" % (tau_max,))
        need = min_rows(dataset.shape[1], tau_max)
        if dataset.shape[0] < need:
            raise ValueError(
                "Rennick.fit: the series has %d rows; %d variables at tau_max=%s need at least "
                "%d rows, so that every test the search may run keeps two degrees of freedom"
                % (dataset.shape[0], dataset.shape[1], tau_max, need))
        nvars = dataset.shape[1]
        targets = np.arange(nvars)
        phase1 = {"CPC": {}, "minassocs": {}}
        phase2 = {"trimmed_CPC": {}, "pvalues": {}}
        rennick = None
        n_failed = 0
        n_tests = 0
        first_error = None
        for target in targets:
            rennick = rennickBase(
                dataset=dataset, cond_ind_test=cond_ind_test, K=K, verbosity=verbosity,
                phase1_alpha=phase1_alpha, selected_variables=[target],
                selected_parents=None, seed=seed)
            res1 = rennick.run_phase1(rennick.phase1_alpha, tau_max=tau_max)
            phase1["CPC"].update(res1["parents"])
            phase1["minassocs"].update(res1["minassocs"])
            res2 = rennick.run_phase2(tau_max=tau_max)
            phase2["trimmed_CPC"].update(res2["parents"])
            phase2["pvalues"].update(res2["pvalues"])
            n_failed += rennick.n_failed_tests_
            n_tests += rennick.n_tests_
            if first_error is None:
                first_error = rennick.first_test_error_
        A_pred = np.zeros((nvars, nvars), dtype=int)
        for target in targets:
            parents = phase2["trimmed_CPC"][target]
            pvals = phase2["pvalues"][target]
            for parent in parents:
                if pvals[parent] <= beta:
                    A_pred[target, parent] = 1
        self.vars = vars_
        self.targets = targets
        self.rennick_parcorr_phase1_results = phase1
        self.rennick_parcorr_phase2_results = phase2
        if rennick is not None:
            self.rennick = rennick
        self.A_pred = A_pred
        self.n_failed_tests_ = n_failed
        self.n_tests_ = n_tests
        if n_failed:
            warn_failed_tests(n_failed, n_tests, first_error)
        return self

    def get_weighted_causes(self, *argv, **kwargs):
        """Weighted causes are not offered by this estimator.

        Parameters
        ----------
        *argv, **kwargs
            Ignored.

        Returns
        -------
        None
        """
        return None

    def _check_fitted(self):
        if not hasattr(self, "A_pred"):
            raise NotFittedError("This Rennick instance is not fitted yet. Call 'fit' with a "
                                 "data frame before asking for the causal graph.")

    def causalgraph_as_adjmatrix(self):
        """The causal graph as an adjacency matrix.

        Returns
        -------
        ndarray of int, shape (n_vars, n_vars)
            ``A_pred`` itself: entry [effect, cause] is 1 where the cause is a parent of
            the effect, else 0.

        Raises
        ------
        sklearn.exceptions.NotFittedError
            Before ``fit``.
        """
        self._check_fitted()
        return self.A_pred

    def causalgraph_as_networkx(self):
        """The causal graph as a directed networkx graph.

        Returns
        -------
        networkx.DiGraph
            One node per variable (column label), one edge from each cause to its effect.

        Raises
        ------
        sklearn.exceptions.NotFittedError
            Before ``fit``.
        """
        self._check_fitted()
        g = nx.DiGraph()
        g.add_nodes_from(self.vars)
        for target in self.targets:
            for parent in self.targets:
                if self.A_pred[target, parent] == 1:
                    g.add_edge(self.vars[parent], self.vars[target])
        return g

    def causalgraph_as_graphviz(self):
        """The causal graph as a graphviz drawing.

        Returns
        -------
        graphviz.Digraph
            One node per variable, named by its label as text, one edge from each cause
            to its effect.

        Raises
        ------
        sklearn.exceptions.NotFittedError
            Before ``fit``.
        """
        self._check_fitted()
        g = Digraph()
        # the drawing takes only text names; integer labels (from arrays) are written as text
        for v in self.vars:
            g.node(str(v))
        for target in self.targets:
            for parent in self.targets:
                if self.A_pred[target, parent] == 1:
                    g.edge(str(self.vars[parent]), str(self.vars[target]))
        return g
