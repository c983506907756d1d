"""The incident-alert road on bundled alerts: feature file, merge, one small training epoch.

examples/data/alerts_demo.json holds 600 generated monitoring alerts of three datacenters. The
feature extraction tool ``fallowmere`` turns the alerts of each datacenter into a windowed
feature file (the second run reuses the first run's dictionaries), ``sparrowin`` pools the two
files, and ``harrowel`` trains the recurrent autoencoder for one epoch on the pool. The demo
prints the window counts per partition and the training loss.
"""
import contextlib
import io
import os
import re
import tempfile

import h5py

from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import (
    fallowmere,
    harrowel,
    sparrowin,
)

HERE = os.path.dirname(os.path.abspath(__file__))
ALERTS = os.path.join(HERE, "data", "alerts_demo.json")


def quiet(fn, argv):
    """Run a tool with its output kept; returns (exit status, output text)."""
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        rc = fn(argv)
    return rc, buf.getvalue()


def main():
    with tempfile.TemporaryDirectory() as work:
        fof = os.path.join(work, "alerts.fof")
        with open(fof, "w") as fh:
            fh.write(ALERTS + "\n")
        files = []
        for dc in ("dc-north", "dc-south"):
            out = os.path.join(work, dc + ".h5")
            argv = ["-i", fof, "-o", out, "-t", "60", "-win", "6", "-v", "v4", "-r", "0.2,0.2", "-s",
                    "-C", "datacenter:" + dc]
            if files:
                argv += ["-LD", files[0] + ".dicts.json"]
            rc, text = quiet(fallowmere.main, argv)
            if rc != 0:
                raise SystemExit("fallowmere failed for " + dc)
            sizes = re.search(r"INFO: Partitions: (.*) samples\.", text).group(1)
            print("fallowmere %-8s: %s windows" % (dc, sizes))
            files.append(out)
        pool_fof = os.path.join(work, "pool.fof")
        with open(pool_fof, "w") as fh:
            fh.write("".join(f + "\n" for f in files))
        pool = os.path.join(work, "pool.h5")
        rc, _ = quiet(sparrowin.main, ["-i", pool_fof, "-o", pool])
        with h5py.File(pool, "r") as f:
            print("sparrowin pool : " + ", ".join("%s %d" % (k, f[k].shape[0]) for k in ("X_train", "X_dev", "X_test"))
                  + " windows of %d steps x %d fields" % f["X_train"].shape[1:])
        rc, text = quiet(harrowel.main, ["-i", pool, "-rd", os.path.join(work, "runs"), "-ld",
                                         os.path.join(work, "logs"), "-e", "1", "-nl", "1", "-H", "16", "-B", "32",
                                         "-lr", "0.01"])
        if rc != 0:
            raise SystemExit("harrowel failed")
        losses = [float(v) for v in re.findall(r"\| loss: ([0-9.]+)", text)]
        val = re.findall(r"val_loss: ([0-9.]+)", text)
        print("harrowel epoch 1: %d training steps, training loss %.4f%s"
              % (len(losses), losses[-1], (", validation loss " + val[-1]) if val else ""))
        ckpts = sorted(p for p in os.listdir(os.path.join(work, "runs", os.listdir(os.path.join(work, "runs"))[0]))
                       if p.endswith(".index"))
        print("checkpoint     : " + ", ".join(ckpts))


if __name__ == "__main__":
    main()
