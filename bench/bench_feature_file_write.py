"""Benchmark of writing the alert pipeline's HDF5 files: built in memory, then written out.

The feature file of ``fallowmere`` and the pool file of ``sparrowin`` are built in memory and
written with plain writes beside their targets, so a refused write (full disk, file-size limit)
is an ordinary error. Beside that path stands the storage library writing the same file to the
disk itself (how the files were written before). Each case runs in a fresh process; it prints the
best of 3 times and the process's peak resident memory (which includes the data written: the
windows, their copies and the id payloads, or the inputs read whole).
"""
import contextlib
import io
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

WINLEN = 10
FIELDS = 7
REPEATS = 3


def _feature_dict(n):
    from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import fallowmere as fm

    rng = np.random.default_rng(0)
    windows = rng.integers(0, 300, size=(n, WINLEN, FIELDS)).astype(np.int64)
    D = fm.partition_features(windows, 0.1, 0.1, verbose=False)
    D[fm.TRAINSET_DESCR_KEY] = [("discrete", 301)] * FIELDS
    ids = np.arange(n * WINLEN, dtype=np.int64).reshape(n, WINLEN)
    for simid, unqid in ((fm.TRAINSET_SIMID, fm.TRAINSET_UNQID), (fm.DEVSET_SIMID, fm.DEVSET_UNQID),
                         (fm.TESTSET_SIMID, fm.TESTSET_UNQID)):
        D[unqid] = ids[D[simid]]
    return D


def _peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


@contextlib.contextmanager
def _on_disk(target):
    """The storage library writing the file to a temporary beside ``target`` itself."""
    import h5py

    from quorin_ts_zove.utils.atomic_file import atomic_path

    with atomic_path(target) as tmp:
        with h5py.File(tmp, "w") as fh:
            yield fh


def _case(tool, method, n, folder):
    from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import fallowmere as fm
    from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import sparrowin as sp
    D = _feature_dict(n)
    out = os.path.join(folder, "out.h5")
    inputs = []
    if tool == "sparrowin":
        # four feature files of n windows each, pooled into one
        for i in range(4):
            inputs.append(os.path.join(folder, "in%d.h5" % i))
            with contextlib.redirect_stdout(io.StringIO()):
                fm.write_feature_file(D, inputs[-1])
        del D

    def once():
        with contextlib.redirect_stdout(io.StringIO()):
            if tool == "fallowmere":
                if method == "memory":
                    fm.write_feature_file(D, out)
                else:
                    with _on_disk(out) as f:
                        fm._write_datasets(f, D)
            else:
                if method == "disk":
                    sp.atomic_h5_file = _on_disk
                sp.merge(inputs, out)

    times = []
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        once()
        times.append(time.perf_counter() - t0)
    print("%.4f %.1f %.1f" % (min(times), _peak_mb(), os.path.getsize(out) / 2**20))


def main():
    if len(sys.argv) > 1:
        with tempfile.TemporaryDirectory() as d:
            _case(sys.argv[1], sys.argv[2], int(sys.argv[3]), d)
        return
    print("writing of HDF5 files: in memory then plain writes, beside the storage library writing to disk; "
          "best of %d, peak memory of a fresh process" % REPEATS)
    print("%-11s %8s %9s | %10s %10s %7s | %12s %12s" % ("tool", "windows", "file MB", "memory s", "disk s",
                                                         "ratio", "memory pk MB", "disk pk MB"))
    for tool, sizes in (("fallowmere", (10_000, 100_000, 300_000)), ("sparrowin", (10_000, 100_000))):
        for n in sizes:
            res = {}
            for method in ("memory", "disk"):
                done = subprocess.run([sys.executable, __file__, tool, method, str(n)], capture_output=True,
                                      text=True, check=True)
                res[method] = [float(x) for x in done.stdout.split()[-3:]]
            (tm, mm, size), (td, md, _) = res["memory"], res["disk"]
            print("%-11s %8d %9.1f | %10.3f %10.3f %6.2fx | %12.1f %12.1f" % (tool, n, size, tm, td, tm / td, mm,
                                                                               md), flush=True)


if __name__ == "__main__":
    main()
