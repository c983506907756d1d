"""``ForecastingModel``: an online forecasting model of the engine.

The wrapper owns one engine model (``_j_fm``).  Observations are taken in
with ``update_model``; ``forecast_at`` forecasts for an absolute time stamp.
A model pickles through the engine's versioned binary format, so an
unpickled model is an independent model in the same trained state; ``copy()``
(also ``copy.copy`` and ``copy.deepcopy``) gives the same without the bytes.
"""
import numpy as np

_ENGINE_MODEL = "com.orvane.research.time_series.forecasting.models.ForecastingModel"


_ENGINE_MODEL_CLASS = None


def _engine_model_class(tsc):
    # The class is looked up once: every unpickled model needs it, and the look-up
    # through the package tree costs more than restoring a small model.
    global _ENGINE_MODEL_CLASS
    if _ENGINE_MODEL_CLASS is None:
        _ENGINE_MODEL_CLASS = tsc.packages.time_series.forecasting.models.ForecastingModel
    return _ENGINE_MODEL_CLASS


def _is_sequence(value):
    return isinstance(value, (list, tuple, np.ndarray))


def _timestamps_values(timestamps, values):
    if _is_sequence(timestamps) != _is_sequence(values):
        raise ValueError("update_model takes two lists or one time stamp and one value")
    if not _is_sequence(timestamps):
        timestamps, values = [timestamps], [values]
    from quorin_ts_zove.deps.orlu._engine import as_timestamps

    ts = as_timestamps(timestamps)
    vals = np.ascontiguousarray(values, dtype=np.float64).reshape(-1)
    if ts.shape[0] != vals.shape[0]:
        raise ValueError(
            "update_model got %d time stamps and %d values" % (ts.shape[0], vals.shape[0])
        )
    return ts, vals


class ForecastingModel:
    """An engine forecasting model built from an engine algorithm.

    ``ForecastingModel(tsc, algorithm)`` builds a new, untrained model around
    the engine algorithm; ``ForecastingModel(tsc, None, engine_model)`` wraps
    an engine model that already exists (a stored model).

    Parameters
    ----------
    tsc : engine context
        The context of the time-series core.
    algorithm : engine forecasting algorithm or None
        The algorithm a new model is built around; ignored when ``j_fm`` is
        given. Both None raises ``TypeError``.
    j_fm : engine forecasting model, default=None
        An existing engine model to wrap instead of building a new one.
    """

    def __init__(self, tsc, algorithm, j_fm=None):
        self._tsc = tsc
        if j_fm is None:
            if algorithm is None:
                raise TypeError("ForecastingModel needs an engine algorithm or an engine model")
            j_fm = _engine_model_class(tsc)(algorithm)
        self._j_fm = j_fm

    # -- observations -------------------------------------------------------------
    def update_model(self, timestamps, values):
        """Take observations in: two lists of equal length, or one time stamp and one value.

        Parameters
        ----------
        timestamps : int or sequence of int
            Time stamps of the observations (a list, tuple or array), or one time stamp.
        values : float or sequence of float
            The observed values, as many as time stamps, or one value. A sequence
            with a scalar, or sequences of unequal lengths, raise ``ValueError``.
        """
        ts, vals = _timestamps_values(timestamps, values)
        self._j_fm.updateModel(ts, vals)

    def is_initialized(self):
        """True once the model can forecast.

        Returns
        -------
        initialized : bool
            Whether the engine model has seen enough observations to forecast.
        """
        return bool(self._j_fm.isInitialized())

    def reset_model(self):
        """Back to the untrained state."""
        self._j_fm.resetModel()

    def forecast_at(self, timestamp):
        """Forecast for an absolute time stamp (NaN while untrained).

        Parameters
        ----------
        timestamp : int
            The absolute time stamp to forecast for.

        Returns
        -------
        forecast : float
            The engine model's forecast; NaN while the model is untrained.
        """
        return float(self._j_fm.forecastAt(timestamp))

    @property
    def last_time_updated(self):
        """Time stamp of the newest observation."""
        return self._j_fm.lastTimeUpdated()

    @property
    def average_interval(self):
        """Mean spacing of the time stamps seen."""
        return self._j_fm.averageInterval()

    # -- copies and pickling --------------------------------------------------------
    def suggest_season(self, season_length):
        """Tell an untrained ARIMA or automatic model the season of its series; True when taken.

        Parameters
        ----------
        season_length : int
            The season length to suggest.

        Returns
        -------
        taken : bool
            True when the engine model took the suggestion.
        """
        return bool(self._j_fm.suggestSeason(season_length))

    def to_bytes(self):
        """The engine model in the engine's binary format.

        Returns
        -------
        data : bytes
            The serialized engine model.
        """
        return bytes(self._j_fm.serialize())

    def copy(self):
        """An independent model in the same state (the engine model is copied directly).

        Returns
        -------
        copy : ForecastingModel
            A new wrapper of the same class around a clone of the engine model.
        """
        other = type(self).__new__(type(self))
        other.__dict__.update(self.__dict__)
        other._j_fm = self._j_fm.clone()
        return other

    def __copy__(self):
        return self.copy()

    def __deepcopy__(self, memo):
        return self.copy()

    def __getstate__(self):
        return {"engine_model": self.to_bytes()}

    def __setstate__(self, state):
        from quorin_ts_zove.deps.orlu import _get_context

        if not isinstance(state, dict) or not isinstance(state.get("engine_model"), bytes):
            raise ValueError("stored forecasting model state holds no engine model bytes")
        tsc = _get_context()
        self._tsc = tsc
        self._j_fm = _engine_model_class(tsc).deserialize(state["engine_model"])

    def __repr__(self):
        return "ForecastingModel(%r)" % (self._j_fm,)

    def __str__(self):
        return str(self._j_fm)
