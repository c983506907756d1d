"""Automatically searched ensemble regressor of the modelling library.

The package's own minimal implementation of ``EnsembleRegressor``: a small,
deterministic search over a fixed set of scikit-learn regressors. The newest
rows of the training data (rows are model rows in time order) are held out;
every candidate is fitted on the older rows and scored by its mean absolute
error on the held-out rows; the best ``n_leaders_for_ensemble`` candidates are
refitted on all rows and combined, by their plain mean ("voting") or by
non-negative weights fitted on the held-out predictions ("stacked").

Prediction intervals come from the spread of the held-out errors of the
ensemble: the point prediction plus and minus the normal quantile of the
confidence level times the standard deviation of those errors, per output.

The search settings of the platform (time budgets, granularity, execution
platform, interval estimator counts) are kept as parameters; the time budgets
do not stop the search, so that a fit gives the same model on every run.
"""
import numpy as np
from scipy.optimize import nnls
from scipy.stats import norm
from sklearn.base import BaseEstimator, RegressorMixin, clone
from sklearn.ensemble import ExtraTreesRegressor, RandomForestRegressor
from sklearn.linear_model import LinearRegression, Ridge
from sklearn.neighbors import KNeighborsRegressor
from sklearn.utils.validation import check_array, check_is_fitted

# Held-out share of the newest model rows used to rank the candidates.
_HOLDOUT_FRACTION = 0.3
# Fewest rows for which a hold-out is cut; below it candidates are ranked in sample.
_MIN_ROWS_FOR_HOLDOUT = 6


def _candidates(dag_granularity, n_jobs):
    """The fixed candidate regressors, in ranking tie-break order."""
    cands = [
        ("linear", LinearRegression()),
        ("ridge", Ridge(alpha=1.0)),
    ]
    if dag_granularity != "tiny":
        cands += [
            ("random_forest", RandomForestRegressor(n_estimators=50, min_samples_leaf=2,
                                                    random_state=0, n_jobs=n_jobs)),
            ("extra_trees", ExtraTreesRegressor(n_estimators=50, min_samples_leaf=2,
                                                random_state=0, n_jobs=n_jobs)),
            ("knn", KNeighborsRegressor(n_neighbors=5)),
        ]
    return cands


def _predict_serially(model):
    """Make a fitted model predict on one thread.

    Trees are grown in parallel, but predicted on one thread: the per-tree
    predictions are then summed in one fixed order (the same numbers on every
    run) and a short forecast does not pay for starting threads.
    """
    if "n_jobs" in model.get_params():
        model.set_params(n_jobs=1)
    return model


def _as_2d(y):
    y = np.asarray(y, dtype=np.float64)
    return y.reshape(-1, 1) if y.ndim == 1 else y


class EnsembleRegressor(BaseEstimator, RegressorMixin):
    """Ensemble of the best regressors of a small time-ordered search.

    Parameters
    ----------
    dag_granularity : {"default", "tiny"}
        "tiny" searches the two linear models only.
    total_execution_time, execution_time_per_pipeline : number
        Search budgets of the platform; kept, not enforced (see the module text).
    execution_platform : str
        Kept for the platform.
    n_leaders_for_ensemble : int, default 5
        Number of best candidates that form the ensemble.
    n_estimators_for_pred_interval, max_samples_for_pred_interval
        Kept for the platform; the intervals come from held-out errors.
    ensemble_type : {"voting", "stacked"}
        How the leaders are combined.
    n_jobs : int
        Workers of the tree ensembles (results do not depend on it).
    confidence : float, default 0.95
        Coverage of the prediction intervals.

    Raises
    ------
    ValueError
        At ``fit``: an unknown ``ensemble_type``, no targets, targets that are not one-
        or two-dimensional, or X and y with different row counts.
    sklearn.exceptions.NotFittedError
        When a prediction is asked of an unfitted regressor.

    Examples
    --------
    >>> import numpy as np
    >>> rng = np.random.RandomState(0)
    >>> X = rng.rand(200, 3)
    >>> y = X @ np.array([1.0, -2.0, 0.5]) + 3.0
    >>> model = EnsembleRegressor(dag_granularity="tiny").fit(X, y)
    >>> model.leader_names_
    ['linear', 'ridge']
    >>> model.predict_proba(X[:2]).shape  # (lower, upper) per row
    (2, 2)
    """

    def __init__(self, dag_granularity="default", total_execution_time=2,
                 execution_time_per_pipeline=1, execution_platform="spark_node_random_search",
                 n_leaders_for_ensemble=5, n_estimators_for_pred_interval=30,
                 max_samples_for_pred_interval=1.0, ensemble_type="voting", n_jobs=1,
                 confidence=0.95):
        self.dag_granularity = dag_granularity
        self.total_execution_time = total_execution_time
        self.execution_time_per_pipeline = execution_time_per_pipeline
        self.execution_platform = execution_platform
        self.n_leaders_for_ensemble = n_leaders_for_ensemble
        self.n_estimators_for_pred_interval = n_estimators_for_pred_interval
        self.max_samples_for_pred_interval = max_samples_for_pred_interval
        self.ensemble_type = ensemble_type
        self.n_jobs = n_jobs
        self.confidence = confidence

    def _more_tags(self):
        # targets of several columns are fitted together
        return {"multioutput": True}

    def fit(self, X, y):
        """Fit the member regressors and their weights, and the residual spread.

        Parameters
        ----------
        X : array-like of shape (rows, features)
            The training features.
        y : array-like of shape (rows,) or (rows, outputs)
            The targets, one row per row of ``X``; None or more than two dimensions
            raise ``ValueError``.

        Returns
        -------
        self : object
        """
        if self.ensemble_type not in ("voting", "stacked"):
            raise ValueError("ensemble_type must be 'voting' or 'stacked', got {!r}".format(self.ensemble_type))
        X = check_array(X, dtype=np.float64)
        n_features = X.shape[1]
        if y is None:
            raise ValueError("EnsembleRegressor needs targets to fit")
        y_in = np.asarray(y, dtype=np.float64)
        if y_in.ndim > 2:
            raise ValueError("targets must be one- or two-dimensional")
        Y = _as_2d(y_in)
        if Y.shape[0] != X.shape[0]:
            raise ValueError("X has {} rows but y has {}".format(X.shape[0], Y.shape[0]))
        n = X.shape[0]
        self.n_outputs_ = Y.shape[1]
        self.y_was_1d_ = y_in.ndim == 1
        cands = _candidates(self.dag_granularity, self.n_jobs)
        n_hold = int(n * _HOLDOUT_FRACTION) if n >= _MIN_ROWS_FOR_HOLDOUT else 0
        if n_hold > 0:
            tr, ho = slice(0, n - n_hold), slice(n - n_hold, n)
        else:
            tr, ho = slice(0, n), slice(0, n)
        # One-output targets are fitted one-dimensional, as the regressors expect them.
        Yfit = Y[:, 0] if self.n_outputs_ == 1 else Y
        scored = []
        held = {}
        for order, (name, model) in enumerate(cands):
            if name == "knn" and (n - n_hold) < model.n_neighbors:
                continue
            m = _predict_serially(clone(model).fit(X[tr], Yfit[tr]))
            pred = _as_2d(m.predict(X[ho]))
            held[name] = pred
            scored.append((float(np.mean(np.abs(pred - Y[ho]))), order, name, model))
        scored.sort(key=lambda t: (t[0], t[1]))
        k = max(1, int(self.n_leaders_for_ensemble))
        leaders = scored[:k]
        self.leaderboard_ = [(name, mae) for mae, _o, name, _m in scored]
        self.leader_names_ = [name for _mae, _o, name, _m in leaders]
        self.estimators_ = [clone(model).fit(X, Yfit) for _mae, _o, _name, model in leaders]
        for m in self.estimators_:
            _predict_serially(m)
        held_stack = np.stack([held[name] for name in self.leader_names_])  # (k, rows, outputs)
        if self.ensemble_type == "stacked" and len(leaders) > 1:
            weights = np.empty((len(leaders), self.n_outputs_))
            for j in range(self.n_outputs_):
                w, _ = nnls(held_stack[:, :, j].T, Y[ho][:, j])
                total = w.sum()
                weights[:, j] = w / total if total > 0 else 1.0 / len(leaders)
        else:
            weights = np.full((len(leaders), self.n_outputs_), 1.0 / len(leaders))
        self.weights_ = weights
        combined = np.einsum("kro,ko->ro", held_stack, weights)
        resid = combined - Y[ho]
        self.residual_std_ = resid.std(axis=0, ddof=1) if resid.shape[0] > 1 else np.zeros(self.n_outputs_)
        self.n_features_in_ = n_features
        return self

    def _predict_2d(self, X):
        check_is_fitted(self, "estimators_")
        X = check_array(X, dtype=np.float64)
        preds = np.stack([_as_2d(m.predict(X)) for m in self.estimators_])
        return np.einsum("kro,ko->ro", preds, self.weights_)

    def predict(self, X):
        """Point predictions: (rows,) for one-dimensional targets, else (rows, outputs).

        Parameters
        ----------
        X : array-like of shape (rows, features)
            Feature rows with the columns of the training table.

        Returns
        -------
        ndarray of shape (rows,) or (rows, outputs)
            The weighted predictions of the members.
        """
        P = self._predict_2d(X)
        return P[:, 0] if self.y_was_1d_ else P

    def predict_proba(self, X):
        """Lower and upper bounds.

        Parameters
        ----------
        X : array-like of shape (rows, features)
            Feature rows with the columns of the training table.

        One output: shape (rows, 2), one (lower, upper) pair per row. Several
        outputs: shape (outputs, rows, 2). Reversing all axes puts the lower
        bounds at index 0 and the upper at index 1.

        Returns
        -------
        ndarray of shape (rows, 2) or (outputs, rows, 2)
            The prediction minus and plus the normal quantile of ``confidence`` times
            the residual spread.
        """
        P = self._predict_2d(X)
        z = norm.ppf(0.5 + self.confidence / 2.0)
        half = z * self.residual_std_
        lower, upper = P - half, P + half
        if self.n_outputs_ == 1:
            return np.column_stack([lower[:, 0], upper[:, 0]])
        return np.stack([lower.T, upper.T], axis=-1)
