"""Benchmarks of the micro-service dataset loader.

A generated dataset folder of 11 services with 20-value embeddings, R records per service
(one every second, half the stamps shared between services) and a combined test log of
11 * R records, at R = 10^2, 10^3, 10^4. Timed per size: construction (reading every
service log), the training frame over the whole window, the test frame, and both tensors.
"""
import datetime
import json
import os
import tempfile

import numpy as np

from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.datasets import SockShopDataset

from _common import best_time

SERVICES = ["carts", "carts-db", "catalogue", "front-end", "orders", "orders-db",
            "payment", "queue-master", "shipping", "user", "user-db"]
T0 = 1_600_000_000_000


def write_dataset(root, R):
    rng = np.random.default_rng(0)
    test = []
    for i, s in enumerate(SERVICES):
        d = os.path.join(root, "training_cv", s)
        os.makedirs(d)
        with open(os.path.join(d, "logs.json"), "w") as f:
            for r in range(R):
                t = T0 + 1000 * (r + (i % 2) * (r % 2))
                emb = rng.normal(size=20).round(4).tolist()
                f.write(json.dumps({"timestamp": t, "app": s, "embeddings": emb}) + "\n")
                test.append({"timestamp": t, "instance_id": s, "embeddings": emb, "x": 1})
    os.makedirs(os.path.join(root, "test"))
    with open(os.path.join(root, "test", "sockshop-combined-windowed-logs.json"), "w") as f:
        for rec in test:
            f.write(json.dumps(rec) + "\n")


def main():
    start = datetime.datetime(2000, 1, 1)
    end = datetime.datetime(2100, 1, 1)
    for R in (100, 1000, 10000):
        with tempfile.TemporaryDirectory() as root:
            write_dataset(root, R)
            ds = SockShopDataset(root)
            t_init = best_time(lambda: SockShopDataset(root))
            t_train = best_time(lambda: ds.create_train_dataframe(start, end))
            t_test = best_time(ds.create_test_dataframe)
            t_tr = best_time(ds.generate_train_data)
            t_te = best_time(ds.generate_test_data)
            print("R=%6d records/service: construct %.4fs  train frame %.4fs  test frame %.4fs"
                  "  train tensor %.4fs  test tensor %.4fs  (T_train=%d)"
                  % (R, t_init, t_train, t_test, t_tr, t_te, len(ds.train_df)))


if __name__ == "__main__":
    main()
