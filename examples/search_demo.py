"""Alert-window similarity search on bundled alerts: package a model, build the cache, rank one query.

A recurrent autoencoder is trained for one epoch on the feature file of one datacenter of
examples/data/alerts_demo.json, packaged with ``caskivel``, and ``pellucor`` embeds the alerts of
two datacenters into a cache file. A search engine loaded from that cache then ranks the database
windows against the query window of the last half hour before one alert, and the demo prints the
five best matches (squared MMD, partition, window start and end).
"""
import contextlib
import io
import json
import os
import tempfile

from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import (
    caskivel,
    fallowmere,
    harrowel,
    pellucor,
)

HERE = os.path.dirname(os.path.abspath(__file__))
ALERTS = os.path.join(HERE, "data", "alerts_demo.json")


def quiet(fn, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()):
        return fn(*args, **kwargs)


def main():
    with tempfile.TemporaryDirectory() as work, contextlib.chdir(work):
        with open("alerts.fof", "w") as fh:
            fh.write(ALERTS + "\n")
        if quiet(fallowmere.main, ["-i", "alerts.fof", "-o", "north.h5", "-t", "60", "-win", "6", "-v", "v4",
                                   "-r", "0.2,0.2", "-s", "-C", "datacenter:dc-north"]) != 0:
            raise SystemExit("fallowmere failed")
        args = harrowel.build_parser().parse_args(["-i", "north.h5", "-rd", "runs", "-ld", "logs", "-e", "1",
                                                   "-nl", "1", "-H", "16", "-B", "32", "-lr", "0.01"])
        trainer = quiet(harrowel.run, args)
        run_dir = os.path.dirname(trainer.run_dir)
        index = [p for p in os.listdir(run_dir) if p.endswith(".index")][0]
        if quiet(caskivel.main, ["-packdir", "pkg", "-feafn", "north.h5", "-modelfn",
                                 os.path.join(run_dir, index[:-len(".index")]), "-num_layers", "1", "-cell_size",
                                 "16", "-l2_weight", "0.0", "-encoder_version", "v4", "-time_resolution", "60",
                                 "-dicts_fn", "north.h5.dicts.json", "-timefield", "lastReceiveTime"]) != 0:
            raise SystemExit("caskivel failed")
        if quiet(pellucor.main, ["-i", ALERTS, "-o", "cache.pkl", "-config", "./pkg/config.json", "-filters",
                                 "datacenter:dc-north,datacenter:dc-south", "-tfield", "lastReceiveTime"]) != 0:
            raise SystemExit("pellucor failed")
        with open("./pkg/config.json") as fh:
            config = json.load(fh)
        engine = quiet(pellucor.SearchAndRankWindowedEmbeddings, config, ALERTS, verbose=False,
                       emb_database_input_cache_file="cache.pkl", timefield="lastReceiveTime",
                       query_constraints="datacenter:dc-north")
        print("database: " + ", ".join("%s %d windows" % (k, v.shape[0]) for k, v in engine.emb_db.items()))
        toi = engine.sorted_query_alert_times[len(engine.sorted_query_alert_times) // 2]
        matches, info = engine.search(toi, 1800, None, topk=5)
        print("query   : %d alerts of dc-north ending at %d" % (len(info["all_window_alerts"]), toi))
        for d, k, t1, t2 in matches:
            print("  mmd^2 %.5f  %-26s %d .. %d" % (d, k, t1, t2))


if __name__ == "__main__":
    main()
