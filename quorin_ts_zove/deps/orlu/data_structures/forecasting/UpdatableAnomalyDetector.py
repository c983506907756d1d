"""``UpdatableAnomalyDetector``: an engine anomaly detector that learns as it detects."""


class UpdatableAnomalyDetector:
    """Wraps an engine detector (held in ``_j_anomaly_detector``).

    Built by ``quorin_ts_zove.deps.orlu.forecasters.updatable_anomaly_detector``.

    Parameters
    ----------
    tsc : engine context
        The context of the time-series core.
    j_anomaly_detector : engine updatable anomaly detector
        The engine detector that does the work; kept, not copied.
    """

    def __init__(self, tsc, j_anomaly_detector):
        self._tsc = tsc
        self._j_anomaly_detector = j_anomaly_detector

    def update_and_detect(self, timestamp, value):
        """Take one observation in and tell whether it is anomalous."""
        return bool(self._j_anomaly_detector.updateAndDetect(timestamp, value))

    def is_initialized(self):
        return bool(self._j_anomaly_detector.isInitialized())
