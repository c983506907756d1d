# cython: binding=True
"""
Command-line tool to generate feature files for the autonencoder trainer 'harrowel'
INPUT: Mirrag data source (json format)
OUTPUT: HDF5-formatted feature file with various partitions
"""
import collections
import contextlib
import numpy as np
import h5py as h5  # no-cython-lint (bound as the module's import list gives)
import json
import argparse
import os.path as os
import datetime
from copy import deepcopy
import math
import pickle

from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.wenvarre import (
    timeEquidistantToWindowed,
    timeStampedToTimeEquidistant,
)
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.carnivel import (
    RESOURCE_KEY,
    SERVICE_KEY,
    appAdapterMirragFeatures,
)
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import _cli
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import _dicts_pair
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline._h5_atomic import (
    atomic_h5_file,
    h5_image,
)
from quorin_ts_zove.utils.atomic_file import (
    check_target_folder,
    discard_temporary,
    fsync_path,
    naming_target,
    replace_file,
    temporary_path,
)
import errno
import io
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
    for name, frac in (("dev", rd), ("test", rt)):
        # a negative fraction would place the dev run inside the test run
        try:
            usable = math.isfinite(frac) and frac >= 0
        except TypeError:
            usable = False
        if not usable:
            raise _cli.ToolValueError("ERROR: the %s fraction of -r must be a finite number of at least 0 (got %r)"
                                      % (name, frac))
    n_dev = int(rd * N)
    n_test = int(rt * N)
    if not n_test + n_dev <= N:
        raise _cli.ToolAssertionError("ERROR: the fractions of -r (dev %s + test %s) exceed the whole of %d windows"
                                      % (rd, rt, N))
    if n_test < 1:
        raise _cli.ToolValueError("ERROR: the test fraction %s of -r gives no test window out of %d windows "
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


def _hashable(value):
    if isinstance(value, list):
        return tuple(_hashable(v) for v in value)
    if isinstance(value, dict):
        return tuple((k, _hashable(v)) for k, v in value.items())
    return value


def _which_alert(alerts, i):
    """How a refusal names the alert at position ``i``: its id (when it has one) and its place."""
    a = alerts[i]
    if isinstance(a, dict) and "id" in a:
        return "alert %r (record %d of %d)" % (a["id"], i + 1, len(alerts))
    return "alert record %d of %d" % (i + 1, len(alerts))


def _first_lacking(alerts, field):
    """The position of the first alert record (a dict) that has no ``field``, or None."""
    for i, a in enumerate(alerts):
        if isinstance(a, dict) and field not in a:
            return i
    return None


def _first_empty(alerts, field):
    """The position of the first alert record whose ``field`` is an empty list or text, or None."""
    for i, a in enumerate(alerts):
        if isinstance(a, dict) and isinstance(a.get(field), (list, str)) and len(a[field]) == 0:
            return i
    return None


def field_refusal(exc, alerts, version):
    """The one-line refusal (of the class of ``exc``) for an encoding of ``alerts`` that failed on a
    record lacking a field, or with an empty service list, that format ``version`` reads; None when
    ``exc`` is not such a failure."""
    if isinstance(exc, _cli.ToolError):
        return None
    if type(exc) is KeyError and len(exc.args) == 1 and isinstance(exc.args[0], str):
        i = _first_lacking(alerts, exc.args[0])
        if i is not None:
            return _cli.ToolKeyError("ERROR: %s has no field %r, which format %s reads"
                                     % (_which_alert(alerts, i), exc.args[0], version))
    elif type(exc) is IndexError:
        i = _first_empty(alerts, SERVICE_KEY)
        if i is not None:
            return _cli.ToolIndexError("ERROR: %s has an empty %r list, whose first entry format %s reads"
                                       % (_which_alert(alerts, i), SERVICE_KEY, version))
    elif type(exc) is AssertionError and not exc.args:
        # the resource path check of formats v3 and v4
        i = _first_lacking(alerts, RESOURCE_KEY)
        if i is not None:
            return _cli.ToolAssertionError("ERROR: %s has no field %r, which format %s reads"
                                           % (_which_alert(alerts, i), RESOURCE_KEY, version))
    return None


@contextlib.contextmanager
def field_refusals(alerts, version, kinds=(KeyError, IndexError, AssertionError)):
    """Around an encoding or search over ``alerts`` in format ``version``: a failure of ``kinds``
    that a record lacking a field explains (``field_refusal``) becomes that one-line refusal; any
    other failure goes through as it is."""
    try:
        yield
    except kinds as exc:
        refusal = field_refusal(exc, alerts, version)
        if refusal is None:
            raise
        raise refusal from None


def filter_alerts(alerts, constraints, verbose=True):
    if constraints is None:
        return deepcopy(alerts)
    kept = []
    try:
        for alert in alerts:
            results = [value in alert[field] for field, value in constraints.items()]
            if all(results):
                kept.append(alert)
    except KeyError as exc:
        field = exc.args[0] if len(exc.args) == 1 else None
        i = _first_lacking(alerts, field) if field in constraints else None
        if i is None:
            raise
        raise _cli.ToolKeyError("ERROR: %s has no field %r, which the constraint %s:%s tests"
                                % (_which_alert(alerts, i), field, field, constraints[field])) from None
    if verbose:
        print("INFO: Filtered alerts using constraints=" + str(constraints) + "\n --> got " + str(len(kept))
              + " out of " + str(len(alerts)))
    for field in constraints.keys():
        # list and object entries are counted by a hashable form of their value
        counts = collections.Counter([_hashable(a[field]) for a in kept])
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
    lines = _cli.read_text(path, "file of files").split("\n")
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
                try:
                    tmp = json.load(fh)
                except ValueError as exc:
                    raise _cli.ToolValueError("ERROR: the alert file %s is not a JSON document: %s" % (fn, exc)) \
                        from None
        else:
            raise _cli.ToolValueError("ERROR: donno how to handle this file type: %s" % fn)
        print("INFO: Read " + str(len(tmp)) + " alerts from " + fn)
        alerts.extend(tmp)
    return alerts


def parse_constraints(text, option="-C"):
    constraints = {}
    for item in text.split(","):
        parts = item.strip().split(":")
        if len(parts) != 2:
            raise _cli.ToolValueError("%s expects comma-separated <field>:<substring> pairs (got the item %r)"
                                      % (option, item))
        field, value = parts
        if not (field.strip() and value.strip()):
            raise _cli.ToolAssertionError("%s: the item %r has an empty field name or value" % (option, item))
        constraints[field.strip()] = value.strip()
    return constraints


def _utc_epoch(text, timeparsestr):
    parsed = datetime.datetime.strptime(text, timeparsestr)
    if parsed.tzinfo is None:
        # a zone-less stamp is read as UTC, so a run gives the same grid on any host
        parsed = parsed.replace(tzinfo=datetime.timezone.utc)
    return parsed.timestamp()


def epoch_seconds(alert, timefield):
    """The "epoch_time" of an alert's time field as a number of seconds (numbers and numeric texts)."""
    try:
        stamp = alert[timefield]["epoch_time"]
    except KeyError as exc:
        if not (isinstance(alert, dict) and exc.args in ((timefield,), ("epoch_time",))):
            raise
        what = "no time field %r" % (timefield,) if timefield not in alert \
            else "a time field %r without an epoch_time" % (timefield,)
        name = "alert %r" % (alert["id"],) if "id" in alert else "an alert without id"
        raise _cli.ToolKeyError("ERROR: %s has %s" % (name, what)) from None
    if isinstance(stamp, bool):
        stamp = None
    try:
        seconds = float(stamp)
    except (TypeError, ValueError):
        seconds = float("nan")
    if not math.isfinite(seconds):
        raise _cli.ToolValueError("ERROR: alert %s has a %s epoch_time that is not a finite number: %r"
                                  % (alert.get("id", "?") if isinstance(alert, dict) else "?", timefield, stamp))
    return seconds


def alert_time(alert, format_version, timefield, timeparsestr):
    """Seconds since the epoch of one alert: a parsed text for format v1, "epoch_time" otherwise.

    Alerts are ordered by the same number of seconds with which they are aligned, so stamps stored
    as texts are ordered as numbers.
    """
    if format_version == "v1":
        return _utc_epoch(alert[timefield], timeparsestr)
    return epoch_seconds(alert, timefield)


def order_alerts(alerts, args, verbose):
    print("INFO: Total alerts: %d" % len(alerts))
    constraints = None
    if args.constraints is not None:
        constraints = parse_constraints(args.constraints)
        print("INFO: User-supplied constraints: %s" % (constraints,))
        print("INFO: Now filtering alerts...")
        n_read = len(alerts)
        alerts = filter_alerts(alerts, constraints)
        if n_read > 0 and not alerts:
            raise _cli.ToolValueError("ERROR: -C %s leaves no alert of %d" % (args.constraints, n_read))
    if verbose:
        print("INFO: Sorting alerts by timestamp...")
    if args.format_version in ("v1", "v2", "v3", "v4"):
        alerts = sorted(alerts, key=lambda a: alert_time(a, args.format_version, args.timefield,
                                                         args.timeparsestr))
    else:
        raise _cli.ToolValueError("ERROR: unknown input format... (-v %s; accepted: v1, v2, v3, v4)"
                                  % (args.format_version,))
    return alerts, constraints


def parse_ratios(text, verbose):
    rd, rt = _cli.numbers(text, "-r", count=2, minimum=0)
    if verbose:
        print("INFO: Ratio dev=%f / test=%f" % (rd, rt))
    return rd, rt


class WindowedFeatures(object):
    """What the windowing stages hand to the writer (and what a caller may inspect).

    Parameters
    ----------
    None
        Built empty; ``encode_alerts`` and the windowing stages set its attributes (the
        encoder ``fe``, the encoded alerts, the equidistant and windowed feature vectors
        and their index maps).
    """


def encode_alerts(alerts, format_version, load_dicts, dicts_ofn, verbose, timefield="lastReceiveTime",
                  timeparsestr="%Y-%m-%dT%H:%M:%SZ"):
    """Fit (and save) or load the encoder's dictionaries, then encode every alert.

    ``W.dicts_text`` is the text of the dicts file the run fits (None when the dictionaries are
    loaded); it is saved to ``dicts_ofn`` when that is given.
    """
    W = WindowedFeatures()
    if verbose:
        print("INFO: Encoding features...")
    fe = appAdapterMirragFeatures(feature_version=format_version, verbose=verbose)
    W.dicts_text = None
    if load_dicts is not None:
        try:
            fe.load(load_dicts)
        except (ValueError, UnicodeDecodeError) as exc:
            raise _cli.ToolValueError("ERROR: -LD %s cannot be read as a dicts file: %s" % (load_dicts, exc)) from None
    else:
        with field_refusals(alerts, format_version, kinds=(KeyError, IndexError)):
            fe.fit(alerts=alerts)
        text = io.StringIO()
        fe.save(text)
        W.dicts_text = text.getvalue()
        if dicts_ofn is not None:
            fe.save(dicts_ofn)
    W.fe = fe
    with field_refusals(alerts, format_version):
        W.alert_feavecs, W.alert_ids, W.alert_encoding_descr = fe.encode(alerts=alerts)
    if len(W.alert_feavecs) != len(alerts):
        raise AssertionError()
    W.alert_timestamps = [float(alert_time(a, format_version, timefield, timeparsestr)) for a in alerts]
    W.zero_pad_code = [w for _, w in W.alert_encoding_descr]
    W.new_alert_encoding_descr = [(kind, w + 1) for kind, w in W.alert_encoding_descr]
    return W


def _seconds(value):
    """A number of seconds as an option shows it (60, not 60.0)."""
    return str(int(value)) if float(value).is_integer() and abs(value) < 1e15 else repr(float(value))


# grid indexes are 64-bit integers
_MAX_GRID_POINTS = 2 ** 62


def grid_points(first, last, timeres):
    """The points of the aligner's time grid from the time ``first`` to ``last`` at ``timeres``
    seconds; a grid of more points than an index counts is refused."""
    with np.errstate(over="ignore"):
        steps = np.ceil(np.float64(last - first) / timeres)
    if not steps < _MAX_GRID_POINTS:
        raise _cli.ToolValueError("ERROR: -t %s is too fine for the %.1f seconds of the alerts: the time grid would "
                                  "have more than %d points; use a coarser -t"
                                  % (_seconds(timeres), last - first, _MAX_GRID_POINTS))
    return int(steps) + 1


def check_grid_countable(alerts, args, timeres):
    """Refuse a time grid of the (time-ordered) alerts with more points than an index counts,
    before anything is encoded or aligned."""
    first, last = (alert_time(a, args.format_version, args.timefield, args.timeparsestr)
                   for a in (alerts[0], alerts[-1]))
    grid_points(first, last, timeres)


def align_alerts(W, timeres, winlen, verbose):
    """Place the encoded alerts on the time grid (gaps cut to 2 x winlen - 1 padded points)."""
    W.ts2te = timeStampedToTimeEquidistant(
        time_resolution=timeres, padding_object=W.zero_pad_code,
        bucket_assignment_func=timeStampedToTimeEquidistant._min_distance_bucket_assignment_function,
        reconciliation_func=timeStampedToTimeEquidistant._default_reconciliation_function, verbose=verbose)
    try:
        W.feavecs, W.feavecs_timestamps, W.feavecs_origidx = W.ts2te.transform(
            events=W.alert_feavecs, timestamp_list=W.alert_timestamps, drop_n_consecutive_paddings=2 * winlen)
    except ValueError as exc:
        # the aligner's own refusals of a grid too long to index or a sequence too long to hold
        text = str(exc)
        prefix = W.ts2te.verbose_prefix + " (ERROR): "
        if not text.startswith(prefix):
            raise
        reason = text[len(prefix):].split("; use ")[0]
        raise _cli.ToolValueError("ERROR: the alerts at -t %s and -win %d: %s; use a coarser -t or a shorter -win"
                                  % (_seconds(timeres), winlen, reason)) from None
    return W


def check_windows_fit(W, winlen, dropzeros):
    """Refuse windows too many and too long to hold, before any is cut (a window longer than the
    aligned sequence is tail-padded, as every last window is)."""
    M = len(W.feavecs)
    # the window index array, and without -dropz the window array of every kept point
    K = len(W.zero_pad_code)
    _cli.check_fits(M * winlen * 8 * (1 + (0 if dropzeros else K)),
                    "cutting windows of -win %d over %d grid points" % (winlen, M))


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


def _write_datasets(f, D):
    print("INFO: Saving...")
    for key, value in D.items():
        if "descr" in key:
            f.create_dataset(key, data=json.dumps(value))
        elif "info" in key:
            f.create_dataset(key, data=np.frombuffer(pickle.dumps(value), dtype=np.uint8))
        elif value is not None and len(value) > 0:
            f.create_dataset(key, data=value)


def write_feature_file(D, path):
    """Write the feature file whole: built in memory, then written beside ``path`` and renamed over it."""
    with atomic_h5_file(path) as f:
        _write_datasets(f, D)


def _write_new_file(path, data):
    with open(path, "xb") as fh:
        fh.write(data)
    fsync_path(path)


def _critical_step():
    """Called between the two renames that put the feature file and its dicts file in place
    (a point where a test stops the run)."""


def write_feature_pair(D, alerts_ofn, dicts_ofn, dicts_text, dicts_digest):
    """Put the feature file (recording ``dicts_digest``) and, when ``dicts_text`` is given, its
    dicts file in place as one pair.

    The feature file is built in memory, so the storage library never meets a refused write;
    both files are then written whole beside their places with plain writes (a full disk or a
    file-size limit fails there, naming the target, and the old pair stays). The two renames run
    with SIGINT and SIGTERM held back, so an interrupt or termination leaves the old pair or the
    new one. Against a kill that cannot be held back, the digest lets a reader tell a dicts file
    of another run.
    """
    for path in (alerts_ofn,) if dicts_text is None else (alerts_ofn, dicts_ofn):
        check_target_folder(path)
        if os.isdir(path) and not os.islink(path):
            # refused before the first rename, which would leave a new feature file beside the old
            # dicts file
            raise IsADirectoryError(errno.EISDIR, "Is a directory", path)
    with h5_image() as image:
        _write_datasets(image.file, D)
        _dicts_pair.store_digest(image.file, dicts_digest)
    feature_tmp = temporary_path(alerts_ofn)
    dicts_tmp = None if dicts_text is None else temporary_path(dicts_ofn)
    try:
        with naming_target(feature_tmp, alerts_ofn):
            _write_new_file(feature_tmp, image.data)
        image.data.release()
        if dicts_tmp is not None:
            with naming_target(dicts_tmp, dicts_ofn):
                _write_new_file(dicts_tmp, dicts_text.encode("utf-8"))
        with _cli.stop_signals_deferred():
            replace_file(feature_tmp, alerts_ofn)
            _critical_step()
            if dicts_tmp is not None:
                replace_file(dicts_tmp, dicts_ofn)
    finally:
        image.data.release()
        discard_temporary(feature_tmp)
        if dicts_tmp is not None:
            discard_temporary(dicts_tmp)


def run(args):
    verbose = not args.silent
    timeres = _cli.number(args.timeres, "-t", float, above=0)
    winlen = _cli.number(args.winlen, "-win", int, minimum=1)
    if args.outwinlen is not None:
        owinlen = _cli.number(args.outwinlen, "-owin", int)
        if not owinlen >= winlen:
            raise _cli.ToolAssertionError("-owin %d is shorter than -win %d" % (owinlen, winlen))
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
        raise _cli.ToolValueError("ERROR: loading dicts requested but file %s does not exist." % load_dicts)
    # a missing output folder is named before the work that would be lost
    check_target_folder(alerts_ofn)
    alerts = read_alert_files(fof)
    alerts, _ = order_alerts(alerts, args, verbose)
    if not alerts:
        raise _cli.ToolValueError("ERROR: the files listed in -i %s hold no alert" % args.infof)
    rd, rt = parse_ratios(args.rdevtest, verbose)
    check_grid_countable(alerts, args, timeres)
    # the dicts file is put in its place together with the feature file, so a failed run leaves
    # neither and a finished one leaves the two that belong together
    W = encode_alerts(alerts, args.format_version, load_dicts, None, verbose, args.timefield, args.timeparsestr)
    align_alerts(W, timeres, winlen, verbose)
    check_windows_fit(W, winlen, args.dropzeros)
    window_alerts(W, winlen, args.dropzeros, verbose)
    if len(W.winfeavecs) == 0:
        raise _cli.ToolValueError("ERROR: the alerts give no window of -win %d steps" % winlen)
    D = build_feature_dict(W, rd, rt, verbose)
    if W.dicts_text is None:
        digest = _dicts_pair.digest_file(load_dicts)
    else:
        digest = _dicts_pair.digest_bytes(W.dicts_text.encode("utf-8"))
    write_feature_pair(D, alerts_ofn, dicts_ofn, W.dicts_text, digest)
    if verbose:
        print("INFO: New data saved in " + args.outfn + " (keys=" + ",".join(D.keys()) + ")")
    return D


def main(argv=None):
    """Run the tool on ``argv`` (the process's arguments when None); returns the exit status."""
    return _cli.run_tool("fallowmere", build_parser(), run, argv)
