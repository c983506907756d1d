"""``AnomalyDetector``: a point-wise anomaly detector of the engine.

The wrapper is built from the engine context and a confidence and keeps the
engine detector in ``_j_anomaly_detector``.
"""


class AnomalyDetector:
    """Point-wise detector with the given confidence (engine detector in ``_j_anomaly_detector``).

    Parameters
    ----------
    tsc : engine context
        The context of the time-series core (``quorin_ts_zove.deps.orlu._get_context()``)
        through which the engine detector class is reached.
    confidence : float
        Confidence of the bounds a value must leave to be anomalous, passed to
        the engine detector unchanged.
    """

    def __init__(self, tsc, confidence):
        self._tsc = tsc
        self.confidence = confidence
        detector_class = tsc.packages.time_series.forecasting.anomaly.pointwise.AnomalyDetector
        self._j_anomaly_detector = detector_class(confidence)

    def is_anomaly(self, model, timestamp, value):
        """True when ``value`` at ``timestamp`` lies outside the model's bounds.

        Parameters
        ----------
        model : ForecastingModel
            The model whose forecast bounds the value is judged against (its engine
            model ``_j_fm`` is passed on).
        timestamp : int
            Time stamp of the value.
        value : float
            The observed value.

        Returns
        -------
        anomalous : bool
            True when the engine detector calls the value an anomaly.
        """
        return bool(self._j_anomaly_detector.isAnomaly(model._j_fm, timestamp, value))
