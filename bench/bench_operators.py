"""Operator wrappers: load time of the sixteen modules and the cost the operator layer adds.

- Load: a fresh interpreter imports numpy, pandas, SciPy and scikit-learn first (which
  every caller already has), then all wrapper modules; the second figure is what the
  wrappers themselves add (the wrapped classes, the schemas, the operator layer).
- Overhead: configuring an operator (schema check of its hyper-parameters) and fitting
  through it, against building and fitting the wrapped class directly, for one
  transformer and one forecaster at several table sizes.
"""
import subprocess
import sys

import numpy as np
from _common import best_time  # noqa: E402

MODULES = ["orrindale", "haskovel", "tirrolet", "dorrinet", "melliwax", "straven", "kalvenor",
           "fennalto", "gorsivel", "bextoria", "luppenor", "trevallic", "linear", "fill",
           "previous", "ambersnell"]


def load_times():
    code = ("import time\n"
            "t0 = time.perf_counter()\n"
            "import numpy, pandas, scipy.stats, sklearn.linear_model, sklearn.ensemble, sklearn.impute\n"
            "t1 = time.perf_counter()\n"
            "for m in %r: __import__('quorin_ts_zove.pemb.' + m)\n"
            "t2 = time.perf_counter()\n"
            "import sys\n"
            "print(t1 - t0, t2 - t1, int('tensorflow' in sys.modules or 'torch' in sys.modules))\n"
            % (MODULES,))
    runs = [subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                           check=True).stdout.split() for _ in range(3)]
    base = min(float(r[0]) for r in runs)
    wrappers = min(float(r[1]) for r in runs)
    heavy = max(int(r[2]) for r in runs)
    print("load: dependencies %.3f s, all %d wrapper modules %.3f s more, network libraries loaded: %s"
          % (base, len(MODULES), wrappers, "yes" if heavy else "no"))


def overhead():
    from quorin_ts_zove.pemb.dorrinet import Vollantis
    from quorin_ts_zove.pemb.previous import previous
    from quorin_ts_zove.transforms.imputers import previous as previous_cls
    from quorin_ts_zove.vask.estimators.time_series.models.Vollantis import Vollantis as vollantis_cls

    print("%8s  %-26s %12s %12s %8s" % ("rows", "operation", "direct s", "operator s", "ratio"))
    for n in (1_000, 10_000, 100_000):
        rng = np.random.default_rng(0)
        X = np.cumsum(rng.normal(size=(n, 4)), axis=0)
        X[rng.random(X.shape) < 0.05] = np.nan
        direct = best_time(lambda: previous_cls(default_value=0).fit(X).transform(X), repeat=5)
        op = best_time(lambda: previous(default_value=0).fit(X).transform(X), repeat=5)
        print("%8d  %-26s %12.5f %12.5f %8.2f" % (n, "previous fit+transform", direct, op, op / direct))
        Y = np.nan_to_num(X[:, :1])
        direct = best_time(lambda: vollantis_cls(prediction_win=6, n_jobs=1).fit(Y).predict(), 3)
        op = best_time(lambda: Vollantis(prediction_win=6, n_jobs=1).fit(Y, None).predict(), 3)
        print("%8d  %-26s %12.5f %12.5f %8.2f" % (n, "Vollantis fit+predict", direct, op, op / direct))
    cfg = best_time(lambda: [Vollantis(trend="Mean", prediction_win=6, n_jobs=1) for _ in range(100)], repeat=5)
    print("configuring (schema check): %.1f us per operator" % (cfg / 100 * 1e6))


if __name__ == "__main__":
    load_times()
    overhead()
