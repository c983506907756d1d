# cython: boundscheck=True, wraparound=True
"""Model-family display names and multi-step prediction accuracy.

``Oskerel`` names a fitted forecaster by its model family, in a plain and an
"Exogenous" form, and turns a name into a model type.
``compute_prediction_accuracy`` scores multi-step forecasts per target series.
"""
import pandas as pd  # no-cython-lint (bound on load)
import numpy as np

from quorin_ts_zove.tolmere.marrowit import TolMereUtils
from quorin_ts_zove.utils.messages.messages import Messages  # no-cython-lint (bound at load)
from quorin_ts_zove._messages import message_error


def _has_attribute(obj, name):
    """Whether looking ``name`` up on ``obj`` succeeds; any error counts as absence.

    The presence test of the pipeline utilities (also used by ``score`` and ``draymont``).
    """
    try:
        getattr(obj, name)
    except Exception:
        return False
    return True


class Oskerel:
    """Display names of the forecaster families.

    Parameters
    ----------
    None
        All operations are class methods; the class is not built.
    """

    @classmethod
    def get_names_from_quorin_estimator(cls, quorin_est):
        """Return (display name, family) of a windowed transformed-target regressor.

        ``quorin_est`` is the regressor itself or a pipeline holding it under
        the step name "windowedttr".

        Parameters
        ----------
        quorin_est : object
            The fitted regressor, or a pipeline holding it.

        Returns
        -------
        name : str
            "RandomForestRegressor" or "SVM", prefixed "Exogenous" for an exogenous
            pipeline; "" for any other regressor.
        family : str
            "RandomForest", "SVM", or the regressor's own short name.
        """
        if _has_attribute(quorin_est, "named_steps"):
            inner = quorin_est.named_steps["windowedttr"].regressor.named_steps["est"]
            if _has_attribute(inner, "regressor"):
                reg_name = inner.regressor._name
            else:
                reg_name = inner._name
            is_exogenous = quorin_est.named_steps["windowedttr"].is_exogenous_pipeline_
        else:
            reg_name = quorin_est.short_name
            is_exogenous = quorin_est.is_exogenous_pipeline_
        if "RandomForest" in reg_name:
            name = "ExogenousRandomForestRegressor" if is_exogenous else "RandomForestRegressor"
            return name, "RandomForest"
        if "SVR" in reg_name or "SVM" in reg_name:
            name = "ExogenousSVM" if is_exogenous else "SVM"
            return name, "SVM"
        return "", reg_name

    @classmethod
    def get_names_from_vask_estimator(cls, vask_est):
        """Display name of a flatten auto-ensembler or a multivariate trend-to-residual forecaster.

        Parameters
        ----------
        vask_est : object
            The fitted estimator.

        Returns
        -------
        str
            The family's display name, prefixed "Exogenous" for an exogenous pipeline;
            "" for a class of no such family.
        """
        class_name = vask_est.__class__.__name__
        is_exogenous = vask_est.is_exogenous_pipeline_
        for part, name in (
            ("LocalizedFlatten", "LocalizedFlattenEnsembler"),
            ("DifferenceFlatten", "DifferenceFlattenEnsembler"),
            ("Flatten", "FlattenEnsembler"),
            ("Vollantis", "Vollantis"),
        ):
            if part in class_name:
                return "Exogenous" + name if is_exogenous else name
        return ""

    @classmethod
    def get_names_from_tolmere_estimator(cls, tolmere_est):
        """Display name of a statistical forecaster from its algorithm and algorithm type.

        Parameters
        ----------
        tolmere_est : object
            The forecaster; its ``algorithm`` and ``algorithm_type`` are read.

        Returns
        -------
        str
            "HoltWinterAdditive", "HoltWinterMultiplicative", "ARIMA", "Bats" or an
            "ARIMAX..." name; "" for another algorithm.
        """
        algorithm = tolmere_est.algorithm
        algorithm_type = tolmere_est.algorithm_type
        if algorithm == "hw" and algorithm_type == "additive":
            return "HoltWinterAdditive"
        if algorithm == "hw" and algorithm_type == "multiplicative":
            return "HoltWinterMultiplicative"
        for key, name in (
            ("arima", "ARIMA"),
            ("bats", "Bats"),
            ("arimax_dmlr", "ARIMAX_DMLR"),
            ("arimax", "ARIMAX"),
            ("arimax_palr", "ARIMAX_PALR"),
            ("arimax_rsar", "ARIMAX_RSAR"),
            ("arimax_rar", "ARIMAX_RAR"),
        ):
            if algorithm == key:
                return name
        return ""

    @classmethod
    def get_ts_model_type(cls, pipeline_name):
        """"exogenous" for an exogenous or ARIMAX display name, else "non-exogenous".

        Parameters
        ----------
        pipeline_name : str
            A display name.

        Returns
        -------
        str
            "exogenous" or "non-exogenous".
        """
        if "Exogenous" in pipeline_name or "ARIMAX" in pipeline_name:
            return "exogenous"
        return "non-exogenous"


def prepare_ground_truth(a, stepsize=1, prediction_horizon=1):
    """True-value windows: row j holds rows j*stepsize ... j*stepsize+h-1 of ``a`` side by side."""
    n = a.shape[0]
    h = prediction_horizon
    return np.hstack([a[i:n - h + 1 + i:stepsize] for i in range(h)])


def _print_padded_row(r, values):
    """Verbose line of one forecast origin: r missing values, then its forecast."""
    print(r, [np.nan] * r + np.asarray(values).tolist())


def _diagonal_means(P):
    """Mean of all forecasts per time position, missing values skipped.

    ``P`` holds one forecast origin per row (R rows of h steps); origin r
    contributes step s to position r + s.  Returns the R + h - 1 means as one
    column; a position without any value is NaN.  O(R*h) time, O(R + h) memory.
    """
    R, h = P.shape
    sums = np.zeros(R + h - 1, dtype=np.float64)
    counts = np.zeros(R + h - 1, dtype=np.int64)
    for s in range(h):
        column = P[:, s]
        valid = ~np.isnan(column)
        sums[s:s + R] += np.where(valid, column, 0.0)
        counts[s:s + R] += valid
    with np.errstate(invalid="ignore", divide="ignore"):
        means = sums / counts
    means[counts == 0] = np.nan
    return means.reshape(-1, 1)


def compute_prediction_accuracy(y, y_pred, ph, ppy="average", verbose=False):
    """Score multi-step forecasts of every target series.

    ``y`` holds the true series (a 2-D array with one column per target, or a
    list with one element per target); ``y_pred`` the forecasts in the same
    container kind, each target's forecasts one origin after another, each in
    step order.  ``ppy`` "average" averages the forecasts that fall on the
    same time point; "original" scores every forecast step against its own
    true value.  Returns (MAEs, MSEs, R2s, SMAPEs, predictions used, result dict).
    """

    def __compute_on_one_series(y1D, y_pred1D, ph, verbose):
        if verbose:
            print("\n== y1D.shape, y_pred1D.shape: ", np.shape(y1D), np.shape(y_pred1D))
        rows = np.asarray(y_pred1D).reshape(-1, ph)
        if verbose:
            for r in range(rows.shape[0]):
                _print_padded_row(r, rows[r])
        averaged = _diagonal_means(rows.astype(np.float64, copy=False))
        mae, mse, r2, smape = TolMereUtils.compute_metrics(y1D, averaged)
        return mae, mse, r2, smape, averaged

    is_list = isinstance(y, list)
    if is_list:
        k = len(y)
    else:
        k = y.shape[1]
    if verbose:
        if is_list:
            print("\n== len(y), len(y_pred): ", len(y), len(y_pred))
        else:
            print("\n== y.shape, y_pred.shape: ", y.shape, y_pred.shape)
        print("\n== ppy: ", ppy)
    if k == 0:
        raise ValueError("compute_prediction_accuracy needs at least one target series; y has none.")

    maes = []
    mses = []
    r2s = []
    smapes = []
    preds = [] if is_list else None
    for i in range(k):
        if is_list:
            t = np.asarray(y[i]).reshape(-1, 1)
            p = np.asarray(y_pred[i]).reshape(-1, 1)
        else:
            t = np.asarray(y[:, i]).reshape(-1, 1)
            p = np.asarray(y_pred[:, i]).reshape(-1, 1)
        n = t.shape[0]
        h = ph if ph <= n else n
        if ppy == "average":
            mae, mse, r2, smape, q = __compute_on_one_series(t, p, h, verbose)
        elif ppy == "original":
            q = p
            windows = prepare_ground_truth(t, stepsize=1, prediction_horizon=h).reshape(-1, 1)
            if verbose:
                print("\n== y1D.shape, y_pred1D.shape: ", windows.shape, p.shape)
                for r in range(p.shape[0]):
                    _print_padded_row(r, p[r])
            # One step per origin: the averaging leaves every forecast as it is,
            # so each forecast value is compared with its own true value.
            mae, mse, r2, smape = TolMereUtils.compute_metrics(windows, p)
        else:
            raise message_error("QUORINTS0072E")
        maes.append(mae)
        mses.append(mse)
        r2s.append(r2)
        smapes.append(smape)
        if is_list:
            preds.append(q)
        elif preds is None:
            preds = q
        else:
            preds = np.column_stack((preds, q))

    if k > 1:
        accuracy = {
            "maes": maes,
            "mses": mses,
            "r2s": r2s,
            "smapes": smapes,
            "y_truth": y,
            "y_pred": preds,
            "prediction_horizon": ph,
            "stepsize": 1,
        }
        return maes, mses, r2s, smapes, preds, accuracy
    return maes[0], mses[0], r2s[0], smapes[0], preds, {}
