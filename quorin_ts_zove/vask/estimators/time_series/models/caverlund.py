"""Period guess of the modelling library.

This is the package's own minimal implementation of ``guess_period``, the one
function of this module that the trend-to-residual forecaster calls: it looks
for the dominant period of a series in its autocorrelation.
"""
import numpy as np

# The autocorrelation at a period must reach this value for it to count.
MIN_AUTOCORRELATION = 0.3
# Series shorter than this hold too few cycles for a period to be told.
MIN_LENGTH = 8


def guess_period(x):
    """Return the dominant period of the one-dimensional series ``x``, 0 for none.

    Missing values are left out and a straight-line trend is removed first.
    The period is the first lag from 2 up to half the length at which the
    autocorrelation has a local peak of at least ``MIN_AUTOCORRELATION`` and
    at least half the height of the highest such peak.
    """
    x = np.asarray(x, dtype=float).ravel()
    x = x[~np.isnan(x)]
    n = x.shape[0]
    if n < MIN_LENGTH:
        return 0
    t = np.arange(n, dtype=float)
    x = x - np.polyval(np.polyfit(t, x, 1), t)
    x = x - x.mean()
    var = float(np.dot(x, x))
    if not np.isfinite(var) or var <= 1e-12 * max(1.0, float(np.max(np.abs(x))) ** 2):
        return 0
    size = 1 << int(2 * n - 1).bit_length()
    spectrum = np.fft.rfft(x, size)
    acf = np.fft.irfft(spectrum * np.conj(spectrum), size)[:n] / var
    max_lag = n // 2
    if max_lag < 3:
        return 0
    inner = acf[2:max_lag]
    peaks = np.nonzero((inner >= acf[1:max_lag - 1]) & (inner >= acf[3:max_lag + 1])
                       & (inner >= MIN_AUTOCORRELATION))[0]
    if peaks.size == 0:
        return 0
    heights = inner[peaks]
    chosen = peaks[heights >= 0.5 * heights.max()][0]
    return int(chosen + 2)
