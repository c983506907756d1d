"""Smoothly falling positive series, for the Holt-Winters tests and ``bench/bench_hw_falling.py``."""
import numpy as np

# The steps a forecast is used at, by season: six years, two years of quarters, a year and a half
# of months.
USED_STEPS = {0: 6, 4: 8, 12: 18}


def smooth_falling(n, m, seed):
    """A smooth fall whose trend would reach 0 at 0.8-1.4 times n steps after its end (its
    slope bent by up to 15% over the series), a season of 3-10% of the end level (m >= 2)
    and 0.5% noise. Returns the series, the USED_STEPS[m] values after it and the fall per
    step at the end."""
    rng = np.random.default_rng(seed)
    t = np.arange(n + USED_STEPS[m]) - (n - 1)
    end = rng.uniform(200, 5000)
    fall = end / (rng.uniform(0.8, 1.4) * n)
    y = end - fall * t * (1 + rng.uniform(-0.15, 0.15) * t / n)
    if m >= 2:
        y = y + rng.uniform(0.03, 0.1) * end * np.sin(2 * np.pi * t / m + rng.uniform(0, 2 * np.pi))
    y = y * (1 + rng.normal(0, 0.005, len(t)))
    return y[:n], y[n:], fall
