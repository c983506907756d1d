# cython: binding=True
"""
Command-line tool to generate feature files for the autonencoder trainer 'harrowel'
INPUT: Mirrag data source (json format)
OUTPUT: HDF5-formatted feature file with various partitions
"""
import collections
import numpy as np
import h5py as h5  # no-cython-lint (bound as the module's import list gives)
import json
import argparse
import os.path as os
import datetime
from copy import deepcopy
import pickle
import sys

from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.wenvarre import (
    timeEquidistantToWindowed,
    timeStampedToTimeEquidistant,
)
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.carnivel import (
    appAdapterMirragFeatures,
)
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline._h5_atomic import atomic_h5_file
from quorin_ts_zove.utils.restricted_unpickler import PLAIN as _PLAIN, restricted_load as _restricted_load

TRAINSET_X_KEY = "X_train"
TRAINSET_Y_KEY = "Y_train"
TRAINSET_Y_ORIG_KEY = "Y_train_original"
TRAINSET_FILENAMES = "trainset_filenames"
TRAINSET_DESCR_KEY = "X_train_descr"
TRAINSET_SIMID = "trainset_simid"
TRAINSET_UNQID = "trainset_info"
DEVSET_X_KEY = "X_dev"
DEVSET_Y_KEY = "Y_dev"
DEVSET_Y_ORIG_KEY = "Y_dev_original"
DEVSET_FILENAMES = "devset_filenames"
DEVSET_SIMID = "devset_simid"
DEVSET_UNQID = "devset_info"
METASET_X_KEY = "X_meta"
METASET_Y_KEY = "Y_meta"
METASET_Y_ORIG_KEY = "Y_meta_original"
METASET_FILENAMES = "metaset_filenames"
METASET_SIMID = "metaset_simid"
METASET_UNQID = "metaset_info"
TESTSET_X_KEY = "X_test"
TESTSET_Y_KEY = "Y_test"
TESTSET_Y_ORIG_KEY = "Y_test_original"
TESTSET_FILENAMES = "testset_filenames"
TESTSET_SIMID = "testset_simid"
TESTSET_UNQID = "testset_info"
X_STDSCALER = "x_stdscalerobj"
INP_STDSCALER = "inp_stdscalerobj"
INP_STDDIMS = "inp_stddims"


def partition_features(F, rd, rt, verbose=True):
    """
    Partition the windows of F in time order into train, dev and test runs.
    :param F: features array
    :param rd: dev set proportion
    :param rt: test set proportion
    :return: dict with train/dev/test partitions
    """
    N = len(F)
    n_dev = int(rd * N)
    n_test = int(rt * N)
    if not n_test + n_dev <= N:
        raise AssertionError()
    if n_test < 1:
        raise ValueError("ERROR: the test fraction %s of -r gives no test window out of %d windows "
                         "(need at least one)" % (rt, N))
    # the test run is the last n_test windows, the dev run the n_dev before it, training the rest
    dev_start = N - n_test - n_dev
    test_idx = np.arange(N - n_test, N, dtype=np.int64)
    dev_idx = np.arange(dev_start, N - n_test, dtype=np.int64)
    train_idx = np.arange(0, dev_start, dtype=np.int64)
    D = {}
    D[TRAINSET_X_KEY] = np.array(F[train_idx])
    D[TRAINSET_Y_KEY] = np.array(F[train_idx])
    D[DEVSET_X_KEY] = np.array(F[dev_idx])
    D[DEVSET_Y_KEY] = np.array(F[dev_idx])
    D[TESTSET_X_KEY] = np.array(F[test_idx])
    D[TESTSET_Y_KEY] = np.array(F[test_idx])
    if verbose:
        print("INFO: Partitions: |train| = " + str(len(train_idx)) + ", |dev| = " + str(len(dev_idx))
              + ", |test| = " + str(len(test_idx)) + " samples.")
    D[TRAINSET_SIMID] = train_idx
    D[DEVSET_SIMID] = dev_idx
    D[TESTSET_SIMID] = test_idx
    return D


def filter_alerts(alerts, constraints, verbose=True):
    if constraints is None:
        return deepcopy(alerts)
    kept = []
    for alert in alerts:
        results = [value in alert[field] for field, value in constraints.items()]
        if all(results):
            kept.append(alert)
    if verbose:
        print("INFO: Filtered alerts using constraints=" + str(constraints) + "\n --> got " + str(len(kept))
              + " out of " + str(len(alerts)))
    for field in constraints.keys():
        counts = collections.Counter([a[field] for a in kept])
        if verbose:
            print("INFO: --> after filtering the field " + str(field) + " has unique values "
                  + ", ".join(str(v) for v, _ in counts.most_common(1000)) + ". Check if that is ok.")
    return kept


# ---------------------------------------------------------------------------------------------
# the stages of one run


def build_parser():
    parser = argparse.ArgumentParser(prog="fallowmere",
                                     description="Extract windowed features from Mirrag json file list.")
    parser.add_argument("-i", "--inFile", dest="infof", required=True, metavar="<fof>",
                        help="list of json files (file of files)")
    parser.add_argument("-o", "--outFile", dest="outfn", required=True, metavar="<outfn>",
                        help="h5 file with preprocessed features, sequenced by time")
    parser.add_argument("-t", "--timeRes", dest="timeres", required=True, metavar="<int>",
                        help="Time resolution in seconds. If not activated, no event padding will be done.")
    parser.add_argument("-tpstr", "--tpstr", dest="timeparsestr", default="%Y-%m-%dT%H:%M:%SZ", metavar="<str>",
                        help="Time parsing string.")
    parser.add_argument("-tfield", "--tfield", dest="timefield", default="lastReceiveTime", metavar="<str>",
                        help="Key within alert carrying timestamp")
    parser.add_argument("-r", "--ratioDevTest", dest="rdevtest", default="0.1,0.1", metavar="<float,float>",
                        help='comma-separated: fractions of data to be used for dev and test, e.g., "0.2,0.2"')
    parser.add_argument("-C", "--C", dest="constraints", default=None, metavar="<str,str,...>",
                        help='Comma-separated list of fieldname:substring pairs, e.g., "datacenter:tov03"'
                             'to be used to filter alerts. Multiple fields are AND-connected.')
    parser.add_argument("-win", "--win", dest="winlen", required=True, metavar="<int>", help="Window length.")
    parser.add_argument("-owin", "--owin", dest="outwinlen", default=None, metavar="<int>",
                        help="Output window length, if different from -win")
    parser.add_argument("-dropz", "--dropz", dest="dropzeros", action="store_true",
                        help="Drop windows with all-zeros vectors.")
    parser.add_argument("-v", "--v", dest="format_version", required=True, metavar="<int>",
                        help="Input data format: 'v1'=REST-API, 'v2'=dbdump, 'v3'=dbdump-simplified")
    parser.add_argument("-LD", "--loadDicts", dest="readdicts", default=None, metavar="<fn>",
                        help="Will attempt to read dictionaries from <fn> file (pkl).")
    parser.add_argument("-s", "--silent", dest="silent", action="store_true", help="Shh, silent.")
    return parser


def read_file_of_files(path):
    """The entries of a file of files: its lines, unchanged; a final line break adds no entry."""
    with open(path, "rt") as fh:
        text = fh.read()
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return lines


def read_alert_files(fof):
    alerts = []
    for fn in fof:
        if fn.endswith(".pkl"):
            with open(fn, "rb") as fh:
                # alert pickles hold plain containers, text and numbers only
                tmp = _restricted_load(fh, _PLAIN, file_kind="alert file")
        elif fn.endswith(".json"):
            with open(fn, "rb") as fh:
                tmp = json.load(fh)
        else:
            raise ValueError("ERROR: donno how to handle this file type: %s" % fn)
        print("INFO: Read " + str(len(tmp)) + " alerts from " + fn)
        alerts.extend(tmp)
    return alerts


def parse_constraints(text):
    constraints = {}
    for item in text.split(","):
        field, value = item.strip().split(":")
        if not (field and value):
            raise AssertionError()
        constraints[field.strip()] = value.strip()
    return constraints


def _utc_epoch(text, timeparsestr):
    parsed = datetime.datetime.strptime(text, timeparsestr)
    if parsed.tzinfo is None:
        # a zone-less stamp is read as UTC, so a run gives the same grid on any host
        parsed = parsed.replace(tzinfo=datetime.timezone.utc)
    return parsed.timestamp()


def alert_time(alert, format_version, timefield, timeparsestr):
    """Seconds since the epoch of one alert: a parsed text for format v1, "epoch_time" otherwise."""
    if format_version == "v1":
        return _utc_epoch(alert[timefield], timeparsestr)
    return alert[timefield]["epoch_time"]


def order_alerts(alerts, args, verbose):
    print("INFO: Total alerts: %d" % len(alerts))
    constraints = None
    if args.constraints is not None:
        constraints = parse_constraints(args.constraints)
        print("INFO: User-supplied constraints: %s" % (constraints,))
        print("INFO: Now filtering alerts...")
        alerts = filter_alerts(alerts, constraints)
    if verbose:
        print("INFO: Sorting alerts by timestamp...")
    if args.format_version in ("v1", "v2", "v3", "v4"):
        alerts = sorted(alerts, key=lambda a: alert_time(a, args.format_version, args.timefield,
                                                         args.timeparsestr))
    else:
        raise ValueError("ERROR: unknown input format...")
    return alerts, constraints


def parse_ratios(text, verbose):
    rd, rt = [float(x) for x in text.split(",")]
    if verbose:
        print("INFO: Ratio dev=%f / test=%f" % (rd, rt))
    return rd, rt


class WindowedFeatures(object):
    """What the windowing stages hand to the writer (and what a caller may inspect)."""


def encode_alerts(alerts, format_version, load_dicts, dicts_ofn, verbose, timefield="lastReceiveTime",
                  timeparsestr="%Y-%m-%dT%H:%M:%SZ"):
    """Fit (and save) or load the encoder's dictionaries, then encode every alert."""
    W = WindowedFeatures()
    if verbose:
        print("INFO: Encoding features...")
    fe = appAdapterMirragFeatures(feature_version=format_version, verbose=verbose)
    if load_dicts is not None:
        fe.load(load_dicts)
    else:
        fe.fit(alerts=alerts)
        fe.save(dicts_ofn)
    W.fe = fe
    W.alert_feavecs, W.alert_ids, W.alert_encoding_descr = fe.encode(alerts=alerts)
    if len(W.alert_feavecs) != len(alerts):
        raise AssertionError()
    W.alert_timestamps = [float(alert_time(a, format_version, timefield, timeparsestr)) for a in alerts]
    W.zero_pad_code = [w for _, w in W.alert_encoding_descr]
    W.new_alert_encoding_descr = [(kind, w + 1) for kind, w in W.alert_encoding_descr]
    return W


def align_alerts(W, timeres, winlen, verbose):
    """Place the encoded alerts on the time grid (gaps cut to 2 x winlen - 1 padded points)."""
    W.ts2te = timeStampedToTimeEquidistant(
        time_resolution=timeres, padding_object=W.zero_pad_code,
        bucket_assignment_func=timeStampedToTimeEquidistant._min_distance_bucket_assignment_function,
        reconciliation_func=timeStampedToTimeEquidistant._default_reconciliation_function, verbose=verbose)
    W.feavecs, W.feavecs_timestamps, W.feavecs_origidx = W.ts2te.transform(
        events=W.alert_feavecs, timestamp_list=W.alert_timestamps, drop_n_consecutive_paddings=2 * winlen)
    return W


def window_alerts(W, winlen, dropzeros, verbose):
    """Cut tail-padded windows and map every window slot to its alert id (or the marker)."""
    if verbose:
        print("INFO: Windowing features...")
    W.te2win = timeEquidistantToWindowed(wlen=winlen, padding_mode=timeEquidistantToWindowed.PADDING_MODE_TAILPADDING,
                                         verbose=verbose)
    W.winfeavecs = W.te2win.fit(W.feavecs, zeroobj=W.zero_pad_code, dropz=True if dropzeros else False)
    W.winfeavecs_indexes = W.te2win.getOriginalIndexes()
    marker = timeEquidistantToWindowed.PADDING_INDEX_MARKER
    M = len(W.feavecs_origidx)
    W.aux = np.where(W.winfeavecs_indexes == marker, M, W.winfeavecs_indexes)
    marker = timeEquidistantToWindowed.PADDING_INDEX_MARKER
    W.winfeavecs_orig_idx = np.append(W.feavecs_origidx, marker)[W.aux]
    marker = timeEquidistantToWindowed.PADDING_INDEX_MARKER
    n = len(W.alert_ids)
    W.aux2 = np.where(W.winfeavecs_orig_idx == marker, n, W.winfeavecs_orig_idx)
    marker = timeEquidistantToWindowed.PADDING_INDEX_MARKER
    W.winfeavecs_orig_ids = np.append(W.alert_ids, marker)[W.aux2]
    return W


def build_feature_dict(W, rd, rt, verbose):
    if verbose:
        print("INFO: Partitioning...")
    D = partition_features(W.winfeavecs, rd, rt)
    D[TRAINSET_DESCR_KEY] = W.new_alert_encoding_descr
    D[TRAINSET_UNQID] = W.winfeavecs_orig_ids[D[TRAINSET_SIMID]]
    for simid, unqid in ((DEVSET_SIMID, DEVSET_UNQID), (METASET_SIMID, METASET_UNQID),
                         (TESTSET_SIMID, TESTSET_UNQID)):
        if simid in D:
            D[unqid] = W.winfeavecs_orig_ids[D[simid]]
    return D


def write_feature_file(D, path):
    """Write the feature file whole: a temporary file beside ``path`` renamed over it when complete."""
    with atomic_h5_file(path) as f:
        print("INFO: Saving...")
        for key, value in D.items():
            if "descr" in key:
                f.create_dataset(key, data=json.dumps(value))
            elif "info" in key:
                f.create_dataset(key, data=np.frombuffer(pickle.dumps(value), dtype=np.uint8))
            elif value is not None and len(value) > 0:
                f.create_dataset(key, data=value)


def run(args):
    verbose = not args.silent
    timeres = float(args.timeres)
    winlen = int(args.winlen)
    if args.outwinlen is not None:
        owinlen = int(args.outwinlen)
        if not owinlen >= winlen:
            raise AssertionError()
        if owinlen != winlen:
            print("INFO: Setting the output window length to %d" % owinlen)
            print("WARN: -owin is not used: windows are cut with the -win length %d" % winlen)
    fof = read_file_of_files(args.infof)
    if verbose:
        print("INFO: Got %d input files to read from." % len(fof))
    load_dicts = args.readdicts
    alerts_ofn = args.outfn
    dicts_ofn = alerts_ofn + ".dicts.json"
    if load_dicts is not None and not os.exists(load_dicts):
        raise ValueError("ERROR: loading dicts requested but file %s does not exist." % load_dicts)
    alerts = read_alert_files(fof)
    alerts, _ = order_alerts(alerts, args, verbose)
    rd, rt = parse_ratios(args.rdevtest, verbose)
    W = encode_alerts(alerts, args.format_version, load_dicts, dicts_ofn, verbose, args.timefield,
                      args.timeparsestr)
    align_alerts(W, timeres, winlen, verbose)
    window_alerts(W, winlen, args.dropzeros, verbose)
    D = build_feature_dict(W, rd, rt, verbose)
    write_feature_file(D, alerts_ofn)
    if verbose:
        print("INFO: New data saved in " + args.outfn + " (keys=" + ",".join(D.keys()) + ")")
    return D


def main(argv=None):
    """Run the tool on ``argv`` (the process's arguments when None); returns the exit status."""
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as exc:
        return exc.code
    try:
        run(args)
    except Exception as exc:
        print("%s: %s" % (type(exc).__name__, exc), file=sys.stderr)
        return 1
    return 0
