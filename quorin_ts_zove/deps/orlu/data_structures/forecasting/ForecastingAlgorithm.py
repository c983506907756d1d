"""``ForecastingAlgorithm``: an engine algorithm driven without time stamps.

Used for the algorithms that take exogenous inputs: observations arrive as
``update_model(values, exogenous_matrix)`` and forecasts as
``forecast_ahead(steps, exogenous_row)``.  The engine algorithm is held in
``_j_fa``; it pickles through the engine's binary format, and ``copy()`` (also
``copy.copy`` and ``copy.deepcopy``) copies the engine model directly.
"""
import numpy as np


def _matrix(exogenous, rows):
    if exogenous is None or len(exogenous) == 0:
        return np.zeros((rows, 0), dtype=np.float64)
    m = np.ascontiguousarray(exogenous, dtype=np.float64)
    if m.ndim != 2 or m.shape[0] != rows:
        raise ValueError("the exogenous matrix must have one row per value")
    return m


class ForecastingAlgorithm:
    """An engine algorithm with exogenous inputs, trained and asked step by step.

    Parameters
    ----------
    tsc : engine context
        The context of the time-series core.
    algorithm : engine forecasting algorithm
        The engine algorithm that does the work; kept, not copied. None raises
        ``TypeError``.
    """

    def __init__(self, tsc, algorithm):
        if algorithm is None:
            raise TypeError("ForecastingAlgorithm needs an engine algorithm")
        self._tsc = tsc
        self._j_fa = algorithm

    def update_model(self, values, exogenous_matrix=None):
        """Take in values in time order with their exogenous rows.

        Parameters
        ----------
        values : array-like of float
            The observations in time order; flattened to one dimension.
        exogenous_matrix : array-like of shape (len(values), n_exogenous), default=None
            One row of exogenous inputs per value. None or empty means no exogenous
            inputs; any other shape than one row per value raises ``ValueError``.
        """
        vals = np.ascontiguousarray(values, dtype=np.float64).reshape(-1)
        self._j_fa.updateModel(vals, _matrix(exogenous_matrix, vals.shape[0]))

    def is_initialized(self):
        """True once the algorithm can forecast.

        Returns
        -------
        initialized : bool
            Whether the engine algorithm has seen enough values to forecast.
        """
        return bool(self._j_fa.isInitialized())

    def reset_model(self):
        self._j_fa.resetModel()

    def forecast_ahead(self, steps, exogenous_row=None):
        """Forecast ``steps`` (1 or more) steps after the last update.

        Parameters
        ----------
        steps : int
            How many steps after the last update the forecast is for (1 or more).
        exogenous_row : array-like of float, default=None
            The exogenous inputs at the forecast step, flattened; None means none.

        Returns
        -------
        forecast : float
            The engine algorithm's forecast.
        """
        row = np.zeros(0) if exogenous_row is None else np.asarray(exogenous_row, dtype=np.float64)
        return float(self._j_fa.forecastAhead(int(steps), np.ascontiguousarray(row.reshape(-1))))

    @property
    def last_time_updated(self):
        return self._j_fa.lastTimeUpdated()

    @property
    def average_interval(self):
        return self._j_fa.averageInterval()

    def copy(self):
        """An independent algorithm in the same state (the engine model is copied directly).

        Returns
        -------
        copy : ForecastingAlgorithm
            A new wrapper of the same class around a clone of the engine algorithm.
        """
        other = type(self).__new__(type(self))
        other.__dict__.update(self.__dict__)
        other._j_fa = self._j_fa.clone()
        return other

    def __copy__(self):
        return self.copy()

    def __deepcopy__(self, memo):
        return self.copy()

    def __getstate__(self):
        return {"engine_algorithm": bytes(self._j_fa.serialize()), "kind": type(self._j_fa).__name__}

    def __setstate__(self, state):
        from quorin_ts_zove.deps.orlu import _get_context
        from quorin_ts_zove.deps.orlu._bridge import algorithm_from_bytes

        if not isinstance(state, dict) or not isinstance(state.get("engine_algorithm"), bytes):
            raise ValueError("stored forecasting algorithm state holds no engine bytes")
        self._tsc = _get_context()
        self._j_fa = algorithm_from_bytes(state.get("kind"), state["engine_algorithm"])
