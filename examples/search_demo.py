"""Alert-window similarity search on bundled alerts: package a model, build the cache, rank one query.

A recurrent autoencoder is trained for one epoch on the feature file of one datacenter of
examples/data/alerts_demo.json, packaged with ``caskivel``, and ``pellucor`` embeds the alerts of
two datacenters into a cache file. A search engine loaded from that cache then ranks the database
windows against the query window of the last half hour before one alert, and the demo prints the
five best matches (squared MMD, partition, window start and end).

The score is the squared maximum mean discrepancy (MMD) between the query window's embedding
vectors and a database window's, by the unbiased estimator: lower is closer. It estimates a
distance between the two sets' distributions, so windows alike give values near 0, and because
the unbiased form subtracts each set's self-similarity, alike windows also give small negative
values: a negative mmd^2 is a close match, not an error. The files (feature file, package, cache)
stay in the demo's output folder, with a figure of the query window beside its best matches
(``search_demo_matches.png``, path printed).
"""
import ast
import contextlib
import datetime
import io
import json
import os
import shutil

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


def output_dir():
    """``demo_output/<example name>`` under ``$QTZ_DEMO_DIR`` or the current directory (created, kept)."""
    root = os.environ.get("QTZ_DEMO_DIR") or os.path.join(os.getcwd(), "demo_output")
    path = os.path.abspath(os.path.join(root, os.path.splitext(os.path.basename(__file__))[0]))
    os.makedirs(path, exist_ok=True)
    return path


def _time(alert):
    return alert["lastReceiveTime"]["epoch_time"]


def _partition(key):
    """The field values of a database partition, from its name (the filter's dictionary as text)."""
    where = ast.literal_eval(key) if isinstance(key, str) else key
    return dict(where)


def _utc(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M")


def save_plot(path, alerts, query_ids, toi, matches):
    """One lane per window (the query on top, then the matches): each alert a mark at its minute."""
    import matplotlib

    matplotlib.use("Agg")  # headless: no display needed
    import matplotlib.pyplot as plt

    by_id = {a["id"]: a for a in alerts}
    events = sorted({a["event"] for a in alerts})
    colours = {e: plt.cm.tab10(i % 10) for i, e in enumerate(events)}
    lanes = [("query (dc-north, ending at the alert of interest)", [by_id[i] for i in query_ids])]
    for rank, (d, k, t1, t2) in enumerate(matches, 1):
        where = _partition(k)
        inside = [a for a in alerts if t1 <= _time(a) <= t2 and all(a.get(f) == v for f, v in where.items())]
        lanes.append(("#%d %s, mmd^2 %.4f" % (rank, ", ".join(map(str, where.values())), d), inside))
    fig, ax = plt.subplots(figsize=(10, 1.0 + 0.7 * len(lanes)))
    for row, (label, window) in enumerate(lanes):
        y = len(lanes) - 1 - row
        if window:
            start = min(_time(a) for a in window)
            for a in window:
                ax.scatter((_time(a) - start) / 60.0, y, color=colours[a["event"]], s=60, marker="s")
        ax.text(-0.5, y + 0.3, label, fontsize=8, va="bottom")
    ax.set_yticks([])
    ax.set_ylim(-0.6, len(lanes) - 0.1)
    ax.set_xlabel("minutes from the first alert of the window")
    handles = [plt.Line2D([], [], color=colours[e], marker="s", linestyle="", label=e) for e in events]
    ax.legend(handles=handles, title="event", fontsize=8, loc="center left", bbox_to_anchor=(1.0, 0.5))
    ax.set_title("The query window and its best matches (lower mmd^2 is closer)")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


# what a run leaves in its folder; an earlier run's are removed first, so the tools start afresh
MADE = ("alerts.fof", "north.h5", "north.h5.dicts.json", "runs", "logs", "pkg", "cache.pkl", "search_demo_matches.png")


def main():
    work = output_dir()
    for name in MADE:
        path = os.path.join(work, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.remove(path)
    print(f"Output folder: {work}")
    with contextlib.chdir(work):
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
        print("  (mmd^2: squared MMD between the query's and a window's embeddings, unbiased estimator. Lower is\n"
              "   closer; 0 means no difference the kernel can see, and as the estimator subtracts each set's\n"
              "   self-similarity, close matches come out slightly below 0: a negative value is no error)")
        for d, k, t1, t2 in matches:
            print("  mmd^2 %.5f  %-26s %d .. %d  (%s .. %s UTC)" % (d, k, t1, t2, _utc(t1), _utc(t2)[-5:]))
        with open(ALERTS) as fh:
            alerts = json.load(fh)
        plot = os.path.join(work, "search_demo_matches.png")
        save_plot(plot, alerts, info["all_window_alerts"], toi, matches)
        print(f"Figure (the query window beside its best matches): {plot}")
        print(f"Summary: model trained, packaged and cached; {len(matches)} best matches of one query ranked; "
              f"files and figure in {work}")


if __name__ == "__main__":
    main()
