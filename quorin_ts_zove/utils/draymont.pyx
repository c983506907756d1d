# cython: boundscheck=True, wraparound=True
"""The time-series pipeline.

``TSPipeline`` is a scikit-learn ``Pipeline`` of transformers and a final
forecaster that knows its target and feature columns and its horizon.  An
exogenous pipeline (feature columns that are not all target columns) keeps
the last observed values of its exogenous columns from fitting and hands its
final forecaster a complete block of future exogenous values at prediction.
"""
import logging
import pprint
import numpy as np

from sklearn.pipeline import Pipeline
from sklearn.utils.validation import check_array

from quorin_ts_zove.transforms.imputers import QuorinTSImputer  # no-cython-lint (loading needs it)
from quorin_ts_zove.transforms.imputers import previous
from quorin_ts_zove.utils.score import Score
from quorin_ts_zove.utils.oskerel import _has_attribute
from quorin_ts_zove.utils.messages.messages import Messages
from quorin_ts_zove._compat import check_array_finite_kwarg

logger = logging.getLogger(__name__)

# check_array keyword that lets NaN and infinity through
_NO_FINITE_CHECK = check_array_finite_kwarg(True, allow_inf=True)


class TSPipeline(Pipeline):
    """Pipeline of transformers and a final time-series forecaster.

    Parameters
    ----------
    steps : list of (name, object) pairs
        Transformers first, the final forecaster last.
    feature_columns : list of int, default []
        Column indices of the input series; -1 means the target columns.
    target_columns : list of int, default []
        Column indices of the series to forecast.
    prediction_horizon : int, default 1
        Number of forecast steps.
    exogenous_state_ : array-like of shape (e,) or None, default None
        Last observed values of the exogenous columns, as ``fit`` saves them; give it
        to predict an exogenous pipeline restored without a fit.
    **kwargs
        Passed on to scikit-learn's ``Pipeline`` (``memory``, ``verbose``).

    Raises
    ------
    ValueError
        At ``predict`` of an exogenous pipeline: future exogenous values with another
        column count than the exogenous columns, or no exogenous state saved by ``fit``.
    RuntimeError
        When the columns of an exogenous pipeline are re-pointed (``_adjust_indices``).

    Examples
    --------
    >>> import numpy as np
    >>> from quorin_ts_zove.vask.estimators.time_series.models.Quandrel import Quandrel
    >>> X = (2.0 + 0.5 * np.arange(100.0)).reshape(-1, 1)
    >>> pipeline = TSPipeline([("model", Quandrel(lookback_win=8, prediction_win=3))],
    ...                       feature_columns=[0], target_columns=[0], prediction_horizon=3)
    >>> np.round(pipeline.fit(X).predict(None), 6)
    array([52. , 52.5, 53. ])
    """

    def __init__(
        self,
        steps,
        feature_columns=[],  # no-cython-lint (one shared default list)
        target_columns=[],  # no-cython-lint
        prediction_horizon=1,
        exogenous_state_=None,
        **kwargs,
    ):
        self.target_columns = target_columns
        if isinstance(feature_columns, (int, np.integer)) and feature_columns == -1:
            self.feature_columns = self.target_columns
        else:
            self.feature_columns = feature_columns
        self.prediction_horizon = prediction_horizon
        self.is_exogenous_pipeline_ = set(self.target_columns) != set(self.feature_columns)
        self.future_exogenous_cache_ = None
        self.exogenous_state_ = exogenous_state_
        self.default_exogenous_model_ = previous(default_value=0)
        Pipeline.__init__(self, steps, **dict(kwargs))

    def __setstate__(self, state):
        super().__setstate__(state)
        if not _has_attribute(self, "is_exogenous_pipeline_"):
            logger.info("Inferring parameters")
            try:
                targets = Score.get_target_columns(self)
                inferred = {
                    "is_exogenous_pipeline_": False,
                    "feature_columns": targets,
                    "target_columns": targets,
                    "prediction_horizon": Score.get_prediction_win(self),
                }
            except Exception:
                logger.warning("Encounter an issue inferring parameters")
                inferred = {
                    "is_exogenous_pipeline_": False,
                    "feature_columns": [],
                    "target_columns": [],
                    "prediction_horizon": Score.get_prediction_win(self),
                }
            logger.info(pprint.pformat(inferred))
            for key, value in inferred.items():
                if not _has_attribute(self, key):
                    setattr(self, key, value)
        if not _has_attribute(self, "exogenous_state_"):
            self.exogenous_state_ = None

    def _get_exogenous_indices(self):
        """The feature columns that are not target columns, in feature order."""
        return [c for c in self.feature_columns if c not in self.target_columns]

    def _get_future_exogenous(self, X, supporting_features):
        """The block of future exogenous values, one row per forecast step."""
        exog = self._get_exogenous_indices()
        e = len(exog)
        if supporting_features is not None and 0 in np.shape(supporting_features):
            supporting_features = None
        if supporting_features is not None:
            supporting_features = check_array(supporting_features, dtype=np.float64, **_NO_FINITE_CHECK)
            h = self.prediction_horizon
            if supporting_features.shape[0] > h:
                logger.warning("Using the first " + str(h) + " rows of provided future exogenous.")
                supporting_features = supporting_features[:h, :]
            if supporting_features.shape[1] != e:
                raise ValueError("Provided future exogenous value must be None or have " + str(e) + " columns.")
        if self.exogenous_state_ is None:
            raise ValueError(
                "The pipeline has no saved exogenous state: fit it, or give exogenous_state_, before predicting."
            )
        h = self.prediction_horizon
        F = np.full((h, e), np.nan, dtype=np.float64)
        if supporting_features is not None:
            F[: supporting_features.shape[0], :] = supporting_features
        state = np.asarray(self.exogenous_state_, dtype=np.float64).reshape(1, -1)
        if X is None:
            stacked = np.vstack((state, F))
        else:
            history = np.asarray(X, dtype=np.float64)[:, exog]
            stacked = np.vstack((state, history, F))
        logger.info("Future exogenous in: {} dtype: {}".format(F, F.dtype))
        R = self.default_exogenous_model_.transform(stacked)[-h:, :]
        self.future_exogenous_cache_ = R
        logger.info("Future exogenous out: {} dtype: {}".format(R, R.dtype))
        return R

    def _save_exogenous_state(self, X):
        """Record the exogenous columns of the last row of ``X`` (forward-filled where missing)."""
        exog = self._get_exogenous_indices()
        values = np.asarray(X, dtype=np.float64)[:, exog]
        last = values[-1, :]
        if np.isnan(last).sum() > 0:
            filled = self.default_exogenous_model_.transform(values)
            if np.isnan(filled[-1, :]).any():
                raise ValueError("Unable to properly save state for exogenous features")
            state = filled[-1, :]
        else:
            state = last
        self.exogenous_state_ = state

    def _adjust_indices(self, target_columns=[], feature_columns=[]):  # no-cython-lint (shared defaults)
        """Re-point the columns of a non-exogenous pipeline and of its steps."""
        if self.is_exogenous_pipeline_:
            raise RuntimeError("Should not call adjust_indices on an exogenous pipeline")
        self.target_columns = target_columns
        self.feature_columns = feature_columns
        for _name, step in self.steps:
            if _has_attribute(step, "_adjust_indices") and callable(step._adjust_indices):
                step._adjust_indices(target_columns=self.target_columns, feature_columns=self.feature_columns)

    def fit(self, X=None, y=None, **fit_params):
        """Record the exogenous state (exogenous pipelines), then fit the steps.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_columns), default=None
            The training table, rows in time order; an exogenous pipeline keeps the
            exogenous columns of its last row (forward-filled where missing).
        y : array-like, default=None
            Targets, passed on to the steps.
        **fit_params
            Passed on to the fit of the steps, as scikit-learn's ``Pipeline`` takes them.

        Returns
        -------
        self : TSPipeline
        """
        if self.is_exogenous_pipeline_:
            self._save_exogenous_state(X)
        return Pipeline.fit(self, X, y=y, **fit_params)

    def predict(self, X=None, **predict_params):
        """Forecast; an exogenous pipeline passes the future exogenous block as ``supporting_features``.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_columns), default=None
            New rows that follow the training data, or None.
        **predict_params
            Passed on to the final forecaster's ``predict``. For an exogenous pipeline,
            ``supporting_features`` (future exogenous values, one row per forecast step
            and one column per exogenous column; None or empty for none) is completed
            to a block of ``prediction_horizon`` rows first; a pipeline without
            exogenous columns logs a warning for it.

        Returns
        -------
        ndarray
            What the final forecaster's ``predict`` returns.
        """
        if "supporting_features" in predict_params:
            if self.is_exogenous_pipeline_:
                final = self.steps[-1][1]
                if final and "Ensembler" in type(final).__name__ and not final.is_future_exogenous_pipeline_:
                    logger.warning(Messages.get_message(message_id="QUORINTSLIBS0010W"))
            else:
                logger.warning(Messages.get_message(message_id="QUORINTSLIBS0011W"))
        if self.is_exogenous_pipeline_:
            supporting_features = predict_params.pop("supporting_features", None)
            predict_params["supporting_features"] = self._get_future_exogenous(X, supporting_features)
        return Pipeline.predict(self, X, **predict_params)
