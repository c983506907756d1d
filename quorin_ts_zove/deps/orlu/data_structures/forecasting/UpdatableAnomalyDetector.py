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
        """Take one observation in and tell whether it is anomalous.

        Parameters
        ----------
        timestamp : int
            Time stamp of the observation.
        value : float
            The observed value.

        Returns
        -------
        anomalous : bool
            True when the engine detector calls the observation an anomaly.
        """
        return bool(self._j_anomaly_detector.updateAndDetect(timestamp, value))

    def is_initialized(self):
        """True once the detector can tell anomalies.

        Returns
        -------
        initialized : bool
            Whether the engine detector has seen enough observations to detect.
        """
        return bool(self._j_anomaly_detector.isInitialized())
