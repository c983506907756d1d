"""The incident-alert road end to end on bundled data: the six command-line tools, in order.

Data (examples/data/): alerts_demo.json holds 600 generated monitoring alerts of three
datacenters over about six hours; incidents_demo.xlsx is the incident workbook (written by
make_incidents_demo.py beside it); tasks_demo.txt names two incidents to search for.

The road, run from one working folder (printed first; under ``demo_output/`` of the current
directory, or of ``$QTZ_DEMO_DIR``), each tool's output kept in ``<tool>.log`` there:

1. ``fallowmere`` encodes the alerts into a windowed feature file (and its dicts file);
2. ``sparrowin`` pools feature files into the one file the trainer reads;
3. ``harrowel`` trains the recurrent autoencoder;
4. ``caskivel`` packages the checkpoint, the dicts file and the settings into ``pkg``;
5. ``pellucor`` embeds the alerts of every datacenter into the search database (cache file);
6. ``tessaron`` searches the alert window before each incident of the task file and scores each
   of its alerts, one results file per task.

The demo ends with the ranked matches of the first incident: the database windows nearest to its
alert window, and its alerts ranked by the runner's score.
"""
import contextlib
import json
import os
import shlex
import sys
import time

from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import (
    caskivel,
    fallowmere,
    harrowel,
    pellucor,
    sparrowin,
    tessaron,
)

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data")
ALERTS = os.path.join(DATA, "alerts_demo.json")
INCIDENTS = os.path.join(DATA, "incidents_demo.xlsx")
TASKS = os.path.join(DATA, "tasks_demo.txt")
TOOLS = {"fallowmere": fallowmere, "sparrowin": sparrowin, "harrowel": harrowel, "caskivel": caskivel,
         "pellucor": pellucor, "tessaron": tessaron}


def output_dir(name=None):
    """``demo_output/<name>`` under ``$QTZ_DEMO_DIR`` or the current directory (created, kept)."""
    name = name or os.path.splitext(os.path.basename(__file__))[0]
    root = os.environ.get("QTZ_DEMO_DIR") or os.path.join(os.getcwd(), "demo_output")
    path = os.path.abspath(os.path.join(root, name))
    os.makedirs(path, exist_ok=True)
    return path


def command_lines(epochs=3, modelfn="runs/<exp>/checkpoints-<step>", data=DATA):
    """The six command lines, in order, as run from the working folder (``data``: the bundled data's folder)."""
    alerts, tasks, incidents = (os.path.join(data, n) for n in ("alerts_demo.json", "tasks_demo.txt",
                                                                  "incidents_demo.xlsx"))
    return [
        ["fallowmere", "-i", "alerts.fof", "-o", "features.h5", "-t", "60", "-win", "6", "-v", "v4", "-r", "0.2,0.2",
         "-s"],
        ["sparrowin", "-i", "features.fof", "-o", "pool.h5"],
        ["harrowel", "-i", "pool.h5", "-rd", "runs", "-ld", "logs", "-e", str(epochs), "-nl", "1", "-H", "16", "-B",
         "32", "-lr", "0.01", "-infofn_exploc", "where.txt"],
        ["caskivel", "-packdir", "pkg", "-feafn", "pool.h5", "-modelfn", modelfn, "-num_layers", "1", "-cell_size",
         "16", "-l2_weight", "0", "-encoder_version", "v4", "-time_resolution", "60", "-dicts_fn",
         "features.h5.dicts.json", "-timefield", "lastReceiveTime", "-f"],
        ["pellucor", "-i", alerts, "-o", "cache.pkl", "-config", "pkg/config.json", "-tfield", "lastReceiveTime",
         "-filters", "datacenter:dc-north,datacenter:dc-south,datacenter:dc-east", "-s"],
        ["tessaron", "-taskfn", tasks, "-outdir", "results", "-incfn", incidents, "-alertfn", alerts, "-cachefn",
         "cache.pkl", "-packdir", "pkg", "-alert_winlen", "1"],
    ]


def run_tool(argv):
    """Run one tool in this process, its output kept in <tool>.log; stops the demo on failure."""
    name = argv[0]
    print("$ " + " ".join(shlex.quote(a) for a in argv))
    log = name + ".log"
    start = time.perf_counter()
    with open(log, "w") as fh, contextlib.redirect_stdout(fh), contextlib.redirect_stderr(fh):
        rc = TOOLS[name].main(argv[1:])
    if rc != 0:
        with open(log) as fh:
            tail = fh.read().splitlines()[-15:]
        print("\n".join("  | " + line for line in tail))
        raise SystemExit("%s failed with status %d (see %s)" % (name, rc, os.path.abspath(log)))
    print("  ok in %.1f s (output in %s)" % (time.perf_counter() - start, log))


def latest_checkpoint():
    """The checkpoint base path the trainer saved last (from its location file)."""
    with open("where.txt") as fh:
        rundir = dict(line.strip().split("=", 1) for line in fh if "=" in line)["Rundir"]
    folder = os.path.dirname(rundir)
    index = max((os.path.join(folder, p) for p in os.listdir(folder) if p.endswith(".index")), key=os.path.getmtime)
    return index[:-len(".index")]


def ranked_matches(first_task, topk=5):
    """Print the nearest database windows of the task's alert window and its alerts by score."""
    incident, datacenter = first_task
    with open(os.path.join("results", "results_%s_%s.json" % (incident, datacenter))) as fh:
        R = json.load(fh)
    with open(os.devnull, "w") as quiet, contextlib.redirect_stdout(quiet):
        from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import _package

        config = _package.read_config("pkg/config.json")
        engine = pellucor.SearchAndRankWindowedEmbeddings(config, ALERTS, verbose=False,
                                                          emb_database_input_cache_file="cache.pkl",
                                                          timefield="lastReceiveTime")
        engine._setup_query_constraints("datacenter:" + datacenter)
        matches, info = engine.search(R["time_of_incident"], 3600 * R["alert_window_hours"], None, topk=topk)
    print("\nRanked matches of incident %s (%s), alert window of %s h before %s UTC:"
          % (incident, datacenter, R["alert_window_hours"],
             time.strftime("%Y-%m-%d %H:%M", time.gmtime(R["time_of_incident"]))))
    print("  nearest database windows (squared MMD, partition, window start - end UTC):")
    for dist, part, t1, t2 in matches:
        print("    %9.5f  %-28s %s - %s" % (dist, part, time.strftime("%H:%M", time.gmtime(t1)),
                                          time.strftime("%H:%M", time.gmtime(t2))))
    scores = sorted(R["alert_scores"].items(), key=lambda kv: (-(kv[1] if kv[1] == kv[1] else -1.0), kv[0]))
    print("  its %d alerts by score (BLEU similarity of the incidents near their best matches):" % len(scores))
    for alert_id, score in scores[:topk]:
        print("    %-6s %.4f" % (alert_id, score))
    return matches, scores


def main(epochs=3):
    # the runner's incident times are read in the process's time zone
    os.environ["TZ"] = "UTC"
    time.tzset()
    work = output_dir()
    print("Output folder: " + work)
    here = os.getcwd()
    os.chdir(work)
    try:
        with open("alerts.fof", "w") as fh:
            fh.write(ALERTS + "\n")
        with open("features.fof", "w") as fh:
            fh.write("features.h5\n")
        lines = command_lines(epochs)
        for argv in lines[:3]:
            run_tool(argv)
        lines = command_lines(epochs, modelfn=os.path.relpath(latest_checkpoint()))
        for argv in lines[3:]:
            run_tool(argv)
        with open(TASKS) as fh:
            first_task = fh.read().split("\n")[0].split()
        matches, scores = ranked_matches(first_task)
        print("Summary: the six tools ran in order on %d alerts; incident %s (%s): %d nearest database windows "
              "ranked (best squared MMD %.5f), %d alerts scored; files in %s"
              % (600, first_task[0], first_task[1], len(matches), matches[0][0] if matches else float("nan"),
                 len(scores), work))
        return matches, scores
    finally:
        os.chdir(here)


if __name__ == "__main__":
    main(epochs=int(sys.argv[1]) if len(sys.argv) > 1 else 3)
