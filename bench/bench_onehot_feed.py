"""Benchmark of the one-hot feed of the recurrent alert autoencoder.

``duskarn.create_input_feed_list`` turns [windows, steps, fields] alert codes into one one-hot
array per field in one call of the core: float64 by default, float32 (the model inputs' own
type, as the run-time embedder builds it) on request. Both are timed beside the numpy forms,
the plain ``np.eye(width)[codes]`` and the row gather ``np.take(np.eye(width), codes, axis=0)``
(the feed's form for element types the core does not write), at a few window counts, with the
peak memory of each (tracemalloc) as a multiple of its output size, so the growth of time and
the memory overhead over the output arrays both show. Output rates are in GB/s.
"""
import time
import tracemalloc

import numpy as np

from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.duskarn import duskarn

WIDTHS = [120, 60, 20]  # a few hundred codes over three fields, like the alert encoder's output
STEPS = 20


def eye_form(descr, X):
    return [np.eye(w)[X[:, :, c].astype(np.int32)] for c, (_, w) in enumerate(descr)]


def take_form(descr, X, dtype=np.float32):
    return [np.take(np.eye(w, dtype=dtype), X[:, :, c].astype(np.int32), axis=0) for c, (_, w) in enumerate(descr)]


def float32_feed(descr, X):
    return duskarn.create_input_feed_list(descr, X, dtype=np.float32)


def measure(fn, *args, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        out = fn(*args)
        best = min(best, time.perf_counter() - start)
        del out
    tracemalloc.start()
    out = fn(*args)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    size = sum(a.nbytes for a in out)
    del out
    return best, peak / size, size


def main():
    descr = [("discrete", w) for w in WIDTHS]
    rng = np.random.default_rng(0)
    for n in (1000, 10000, 30000):
        X = np.stack([rng.integers(0, w, size=(n, STEPS)) for w in WIDTHS], axis=-1)
        t_own, mem_own, size = measure(duskarn.create_input_feed_list, descr, X)
        t_32, mem_32, size_32 = measure(float32_feed, descr, X)
        t_eye, mem_eye, _ = measure(eye_form, descr, X)
        t_take, mem_take, _ = measure(take_form, descr, X)
        for own, numpy_form in zip(float32_feed(descr, X), take_form(descr, X)):
            if own.tobytes() != numpy_form.tobytes():
                raise RuntimeError("the feed differs from the numpy gather")
        print("onehot feed n=%6d x %d steps x %d codes: float64 (%.0f MB out) %.4f s %.1f GB/s (peak %.2fx out), "
              "float32 (%.0f MB out) %.4f s %.1f GB/s (peak %.2fx out); numpy: np.eye form (float64) %.4f s "
              "(peak %.2fx out), np.take float32 %.4f s %.1f GB/s (peak %.2fx out); np.eye form / float64 %.1f, "
              "np.take / float32 %.1f"
              % (n, STEPS, sum(WIDTHS), size / 2**20, t_own, size / t_own / 1e9, mem_own, size_32 / 2**20, t_32,
                 size_32 / t_32 / 1e9, mem_32, t_eye, mem_eye, t_take, size_32 / t_take / 1e9, mem_take,
                 t_eye / t_own, t_take / t_32))


if __name__ == "__main__":
    main()
