# cython: boundscheck=True, wraparound=True
"""Rennick algorithm utility routines"""
import itertools
import warnings

import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.utils.metaestimators import _BaseComposition


def _log(p):
    """Natural logarithm of a p-value: -inf for 0, NaN for what is not a number."""
    try:
        p = float(p)
    except (TypeError, ValueError):
        return np.nan
    if p > 0:
        return float(np.log(p))
    return -np.inf if p == 0 else np.nan


def _log_runner(test):
    """The test's ``run_test_log`` when the class that defines its ``run_test`` defines it too."""
    for klass in type(test).__mro__:
        members = vars(klass)
        if "run_test" in members or "run_test_log" in members:
            if "run_test" in members and "run_test_log" in members:
                return test.run_test_log
            return None
    return None


def warn_failed_tests(n_failed, n_tests, first_error):
    """One warning for the conditional-independence tests of a search that raised."""
    warnings.warn(
        "%d of %d conditional-independence tests raised and were counted as independence "
        "(p-value 1.0); the first error: %s" % (n_failed, n_tests, first_error),
        RuntimeWarning, stacklevel=3)


class rennickBase(_BaseComposition, BaseEstimator, TransformerMixin):
    """Rennick-p causal discovery for time series datasets.

    A two-step method: possible causes of every variable are first detected
    with conditional-independence tests, then pruned to remove false
    positives.

    It estimates the directed information graph between time-series
    variables: variable X has a causal effect on variable Y when the edge
    X --> Y exists. The future of Y is conditionally independent of the past
    of every non-parent, given the past of Y and of its parents.

    For a possible parent X, target Y and conditioning set Z the test value is
    the p-value of a test of the hypothesis that X at t-1 is independent of Y
    at t given Z at t-1 and Y at t-1. A high p-value means that X has no
    causal edge to Y; a low p-value means that an edge could exist.

    The incoming edges of each variable are found separately, one target at a
    time. Phase 1 (``run_phase1``) estimates a candidate parent set that is a
    superset of the parents; phase 2 (``run_phase2``) prunes it.

    The main free parameters, besides those of the test, are the maximum time
    delay ``tau_max``, chosen by the largest causal lag expected in the
    system, and the phase-1 threshold ``phase1_alpha``. The threshold is not a
    significance level (the iterated tests allow no precise confidence level);
    it acts as a regularisation parameter: the candidate set after phase 1
    should contain the true parents while staying small. Only the RCIT and
    CCIT kinds of test work with lags above 1; partial-correlation and RCOT
    tests must use lag 1.

    Parameters
    ----------
    cond_ind_test : object
        Test object with ``set_data`` taking the T x N numpy array, a
        ``measure`` attribute naming the test, and
        ``run_test(X, Y, Z, tau_max)`` returning the p-value.
    selected_variables : list of int, default None
        Restricts the estimation of parents to these variables; None means all
        variables.
    verbosity : int, default 0
        Level of printed diagnostics (0, 1, ...).
    tau_max : int, default 1
        Maximum lag; ``fit`` passes it to both phases, ``run_phase1`` and ``run_phase2`` take
        their own. With the partial-correlation test ``Wendrisk`` the candidate cause enters at
        lag ``tau_max`` only (the target and the conditioning variables at lags 1 ..
        ``tau_max``), so edges at smaller lags are missed: on sparse linear VAR problems whose
        true lag is 1 the edge F1 is 0.98 at ``tau_max`` 1, 0.68 at 2 and 0.13 at 3
        (``bench/bench_mmpc.py``). Use ``tau_max`` 1 unless one larger lag is expected.

    dataset : ndarray of shape (T, N)
        The series, one row per time step; handed to the test at construction.

    Attributes
    ----------
    N : int
        Number of variables.
    T : int
        Length of the series.
    pvalues_of_edges : dict
        {child: {parent: p-value}} for every selected child and each of its
        candidate parents (filled by phase 2).
    """

    def __init__(self, dataset, cond_ind_test=None, phase1_alpha=0.2, K=2, tau_max=1,
                 subsample=1.0, selected_variables=None, selected_parents=None,
                 ground_truth=None, verbosity=0, seed=0):
        """Hand the data to the test and draw the row subsample.

        The class docstring describes ``cond_ind_test``, ``selected_variables``,
        ``verbosity`` and ``tau_max``.

        Parameters
        ----------
        dataset : ndarray of shape (T, N)
            One row per time step, one column per variable; handed to the test's
            ``set_data``, not kept here.
        phase1_alpha : float, default 0.2
            Phase-1 threshold, passed to phase 1 by ``fit``.
        K : int, default 2
            How many members of the candidate set a conditioning set may leave out.
        subsample : float, default 1.0
            Fraction of the row indices kept in ``dataframe_idx``.
        selected_parents : list of int, default None
            The possible parents; None: every variable.
        ground_truth : object, default None
            Stored; nothing reads it.
        seed : int, default 0
            Seed of the generator of the row subsample (its own: the process-wide
            generator is left alone).
        """
        self.verbosity = verbosity
        self.K = K
        self.tau_max = tau_max
        self.phase1_alpha = phase1_alpha
        self.selected_variables = selected_variables
        self.selected_parents = selected_parents
        self.cond_ind_test = cond_ind_test
        self.ground_truth = ground_truth
        self.subsample = subsample
        self.seed = seed
        # the table the test was handed, kept by reference (the test holds the same array), so
        # that get_params reports it and a clone is a search base over the same data
        self.dataset = dataset
        self.pvalues_of_edges = None
        # tests run by this search base, those that raised, and the first error's text
        self.n_tests_ = 0
        self.n_failed_tests_ = 0
        self.first_test_error_ = None
        self._set_data(dataset)

    def _set_data(self, dataset):
        self.cond_ind_test.set_data(dataset)
        self.T, self.N = dataset.shape
        if self.selected_variables is not None:
            sel = np.asarray(self.selected_variables)
            if np.any(sel < 0) or np.any(sel >= self.N):
                raise ValueError("selected_variables must be within 0..N-1")
        else:
            self.selected_variables = np.arange(self.N, dtype=int)
        # a generator of its own, seeded like the process-wide one would be: the same
        # permutation, and no random state of the process is touched
        rng = np.random.RandomState(self.seed)
        L = self.T - 2 * self.tau_max
        idx = np.arange(max(L, 0))
        rng.shuffle(idx)
        self.dataframe_idx = idx[:int(max(L, 0) * self.subsample)]

    def set_params(self, **kwargs):
        """Set parameters of the method and of its test.

        Parameters
        ----------
        **kwargs
            ``cond_ind_test__<name>`` is handed to the test's ``set_params``; any other
            key sets the parameter named by its last ``__`` part, which must be one of
            ``get_params(deep=True)`` (another raises ``ValueError``).

        Returns
        -------
        self : rennickBase
            The method itself.
        """
        test_params = {}
        valid_params = self.get_params(deep=True).keys()
        for key, value in kwargs.items():
            if "cond_ind_test__" in key:
                test_params[key.split("cond_ind_test__")[1]] = value
                continue
            name = key.split("__")[-1]
            if name not in valid_params:
                raise ValueError(
                    "Invalid parameter " + str(name) + " for estimator " + str(self)
                    + ". Check the list of available parameters with "
                    "`estimator.get_params().keys()`.")
            setattr(self, name, value)
        test_set_params = getattr(self.cond_ind_test, "set_params", None)
        if test_set_params is not None:
            test_set_params(**test_params)
        elif test_params:
            # a test without parameters cannot take them; saying so beats dropping them
            raise ValueError(
                "Invalid parameter " + str(next(iter(test_params))) + " for estimator "
                + str(self.cond_ind_test) + ". The test takes no parameters.")
        return self

    def _run_phase1_single(self, j, phase1_alpha, tau_max=1):
        if self.selected_parents is None:
            possible_parents = [p for p in range(self.N) if p != j]
        else:
            possible_parents = self.selected_parents
        CPC = []
        self.last_node_added = None
        self._minassocs = {p: phase1_alpha for p in possible_parents}
        self._maxlogps = {}
        while True:
            best_assoc = 0
            best_parent = None
            best_logp = np.inf
            remaining = [p for p in possible_parents if p not in CPC]
            for p in remaining:
                a = self._minassoc(p, j, CPC, phase1_alpha, tau_max)
                self._minassocs[p] = a
                # equal associations (strong dependencies whose p-values all read 0.0 give
                # alpha each) go to the stronger dependence, so that the choice does not
                # depend on the column order; truly equal ones keep the earlier candidate
                logp = self._maxlogps.get(p, -np.inf)
                if a > best_assoc or (a == best_assoc and a > 0 and logp < best_logp):
                    best_assoc = a
                    best_parent = p
                    best_logp = logp
            if best_assoc > 0 and best_parent is not None:
                CPC.append(best_parent)
                self.last_node_added = best_parent
                if self.verbosity > 1:
                    print("Node X%d added to candidate parents of X%d" % (best_parent, j))
                continue
            return {"parents": CPC, "minassocs": dict(self._minassocs)}

    def _pval(self, parent, target, cond, tau_max):
        return self._pval_log(parent, target, cond, tau_max)[0]

    def _pval_log(self, parent, target, cond, tau_max):
        """The p-value of one test and its natural logarithm; (1.0, 0.0) when the test raised.

        A test object whose class defines ``run_test_log`` beside its ``run_test`` (returning
        the p-value of ``run_test`` and its logarithm computed in log space) tells apart
        dependencies whose p-values all underflow to 0.0; for any other test, a subclass that
        overrides only ``run_test`` included, the logarithm is taken of the p-value.
        """
        self.n_tests_ += 1
        try:
            run_log = _log_runner(self.cond_ind_test)
            if run_log is not None:
                p, logp = run_log(parent, target, cond, tau_max)
            else:
                p = self.cond_ind_test.run_test(parent, target, cond, tau_max)
                logp = _log(p)
        except Exception as e:
            # counted and reported once per search (see warn_failed_tests); the line of every
            # failed test is printed only on request
            self.n_failed_tests_ += 1
            if self.first_test_error_ is None:
                self.first_test_error_ = "{}: {}".format(type(e).__name__, e)
            if self.verbosity > 0:
                print("exception found: {}. skipping test.".format(e))
            return 1.0, 0.0
        return p, logp

    def _assoc(self, parent, target, cond, alpha, tau_max):
        return self._assoc_log(parent, target, cond, alpha, tau_max)[0]

    def _assoc_log(self, parent, target, cond, alpha, tau_max):
        """The association of one test and the logarithm of its p-value."""
        p, logp = self._pval_log(parent, target, cond, tau_max)
        m = alpha if alpha < p else p
        return alpha - m, logp

    def _minassoc(self, var, target, locCPC, alpha, tau_max):
        n = len(locCPC)
        maxlogps = self.__dict__.setdefault("_maxlogps", {})
        if n == 0:
            a, logp = self._assoc_log(var, target, [], alpha, tau_max)
            maxlogps[var] = logp
            if self.verbosity > 1:
                print("\t\t link X{} --> X{} , S: [], assoc: {}".format(var, target, a))
            return a
        stored = self._minassocs[var]
        m = stored if stored < alpha else alpha
        # beside the minimum association, the largest log p-value over the same tests: the
        # weakest dependence found, which orders candidates whose associations are equal
        maxlogp = maxlogps.get(var, -np.inf)
        for i in range(n, max(n - self.K, 0) - 1, -1):
            if m == 0:
                maxlogps[var] = maxlogp
                return m
            for S in itertools.combinations(locCPC, i):
                if self.last_node_added not in S:
                    continue
                cond = list(S)
                a, logp = self._assoc_log(var, target, cond, alpha, tau_max)
                if self.verbosity > 1:
                    print("\t\t link X{} --> X{} , S: {}, assoc: {}".format(var, target, cond, a))
                if a < m:
                    m = a
                if logp > maxlogp:
                    maxlogp = logp
        maxlogps[var] = maxlogp
        return m

    def run_phase1(self, phase1_alpha, tau_max=1):
        """Phase 1: the candidate parents of every selected variable.

        Keeps them in ``CPC`` and their smallest associations in ``minassocs``.

        Parameters
        ----------
        phase1_alpha : float
            The threshold of the tests: candidates are added, the strongest association
            first, while their p-values stay below it.
        tau_max : int, default=1
            The maximum lag of the tests.

        Returns
        -------
        dict
            {"parents": {child: candidate parents}, "minassocs": {child: {parent:
            association}}} of every selected variable.
        """
        if self.verbosity > 0:
            print("##########################")
            print("# Starting phase 1 of Rennick")
            print("##########################")
            print("\n\nParameters:")
            if len(self.selected_variables) < self.N:
                print("selected_variables = %s" % (list(self.selected_variables),))
            print("independence test = %s" % (self.cond_ind_test.measure,)
                  + "\ntau_max = %d" % tau_max
                  + "\nphase1_alpha = %s" % (phase1_alpha,))
            print("\n")
        self.CPC = {}
        self.minassocs = {j: {} for j in self.selected_variables}
        for j in self.selected_variables:
            if self.verbosity > 0:
                print("\n## Variable %s" % (j,))
            res = self._run_phase1_single(j, tau_max=tau_max, phase1_alpha=phase1_alpha)
            self.CPC[j] = res["parents"]
            self.minassocs[j] = res["minassocs"]
            if self.verbosity > 0:
                print("#candidate parents of variable X%d after Phase 1:" % j)
                for p in self.CPC[j]:
                    print("variable: " + str(int(p)) + " minassoc="
                          + "%.6f" % self.minassocs[j][p])
                print("")
        return {"parents": dict(self.CPC), "minassocs": dict(self.minassocs)}

    def run_phase2(self, tau_max=1):
        """Phase 2: prune the candidate parents of phase 1 to the kept edges.

        Keeps them in ``trimmed_CPC`` and their p-values in ``pvalues_of_edges``; needs
        ``run_phase1`` first.

        Parameters
        ----------
        tau_max : int, default=1
            The maximum lag of the tests.

        Returns
        -------
        dict
            {"parents": {child: kept parents}, "pvalues": {child: {parent: p-value}}}
            of every selected variable.
        """
        self.pvalues_of_edges = {}
        self.trimmed_CPC = {}
        if self.verbosity > 0:
            print("##########################")
            print("# Starting phase 2 of Rennick")
            print("##########################")
        for j in self.selected_variables:
            if self.verbosity > 0:
                print("## Variable $X^%d$" % j)
            parents, pvals = self._run_phase2_single(j, list(self.CPC[j]), tau_max)
            self.trimmed_CPC[j] = parents
            self.pvalues_of_edges[j] = pvals
            if self.verbosity > 0:
                for p in parents:
                    print("p-value of no edge between X^" + str(int(p)) + " --> X^"
                          + str(int(j)) + " : " + "%.6f" % pvals[p])
        return {"parents": dict(self.trimmed_CPC), "pvalues": dict(self.pvalues_of_edges)}

    def _run_phase2_single(self, j, CPC, tau_max):
        n = len(CPC)
        pvalues = {c: 0.0 for c in CPC}
        for _ in range(n):
            cand = CPC.pop(0)
            p = self._maxpval(cand, j, CPC, tau_max)
            pvalues[cand] = p
            if p == 1:
                del pvalues[cand]
            else:
                CPC.append(cand)
        return CPC, pvalues

    def _maxpval(self, parent, target, CPC, tau_max):
        if len(CPC) == 0:
            p = self._pval(parent, target, [], tau_max)
            if self.verbosity > 1:
                print("\t\t no link X{} --> X{} , S: [], pval: {}".format(parent, target, p))
            return p
        maxp = 0.0
        last = []
        for i in range(len(CPC), -1, -1):
            if maxp == 1.0:
                if self.verbosity > 0:
                    print("\t\t no link X{} --> X{} , S: {}, pval: {}".format(
                        parent, target, last, maxp))
                return maxp
            for S in itertools.combinations(CPC, i):
                last = list(S)
                p = self._pval(parent, target, last, tau_max)
                if self.verbosity > 1:
                    print("\t\t no link X{} --> X{} , S: {}, pval: {}".format(
                        parent, target, last, p))
                if p > maxp:
                    maxp = p
        return maxp

    def fit(self, dataset, Y=None):
        """Run both phases for the selected variables (the data are the test's own).

        Parameters
        ----------
        dataset : ignored
            Kept for callers; the test holds the data given at construction.
        Y : ignored, default=None
            Accepted for pipelines; not used.

        Returns
        -------
        self : rennickBase
            With ``pvalues_of_edges`` filled.
        """
        failed_before, tests_before = self.n_failed_tests_, self.n_tests_
        self.run_phase1(tau_max=self.tau_max, phase1_alpha=self.phase1_alpha)
        self.run_phase2(tau_max=self.tau_max)
        if self.n_failed_tests_ > failed_before:
            warn_failed_tests(self.n_failed_tests_ - failed_before, self.n_tests_ - tests_before,
                              self.first_test_error_)
        return self

    def predict(self, X=None):
        """The p-values of the kept edges, fitting on ``X`` first when nothing is fitted.

        Parameters
        ----------
        X : object, default=None
            Handed to ``fit`` when nothing is fitted yet (which then raises without it);
            otherwise not used.

        Returns
        -------
        dict
            {child: {parent: p-value}} of every selected child.
        """
        if self.pvalues_of_edges is None:
            if X is None:
                raise Exception("please provide data")
            self.fit(X)
        return self.pvalues_of_edges
