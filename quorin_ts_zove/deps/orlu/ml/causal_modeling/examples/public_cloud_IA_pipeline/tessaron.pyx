# cython: binding=True
"""Cmdline runnable Incident-Alert pipeline, includes search and ranking.
User provides the embedding model (trained separately).
"""
import argparse
import calendar
import cProfile
import json
import marshal
import math
import os
import re
import time
import warnings
import zipfile

import numpy as np  # no-cython-lint (loaded, as the module's library list gives)
import pandas as pd
from nltk.stem import PorterStemmer
from nltk.translate.bleu_score import sentence_bleu

from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import _cli
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import _package
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.pellucor import (
    EXP_ONE_HOT_ENCODINGS,
    EXP_STATIC_EMBEDDINGS,
    SearchAndRankWindowedEmbeddings,
    field_refusals,
)
from quorin_ts_zove.utils.atomic_file import atomic_write
from quorin_ts_zove.utils.restricted_unpickler import PLAIN, restricted_load

warnings.filterwarnings("ignore")

_CODE_PATTERN = re.compile("[a-zA-Z]{3}[0-9]{2}")
# texts of a task that become part of a file name or of a query constraint
_UNSAFE_TASK_TEXT = re.compile(r"[/\\,:]|\.\.")


def _word_tokenize(text):
    # NLTK's word tokenizer with its English sentence model built in (nothing is downloaded)
    from quorin_ts_zove.utils.english_tokenize import word_tokenize

    return word_tokenize(text)


# -- inputs ---------------------------------------------------------------------------------------


def read_task_file(fn):
    tasks = []
    lines = _cli.read_text(fn, "task file").split("\n")
    for i, line in enumerate(lines):
        entries = [e.strip() for e in line.strip().split()]
        if len(entries) == 0:
            continue
        if len(entries) != 2:
            raise _cli.ToolRuntimeError("ERROR: expecting 2 entries on line " + str(i + 1) + " of file " + str(fn)
                                        + " (but found " + str(len(entries)) + ")")
        for entry in entries:
            if _UNSAFE_TASK_TEXT.search(entry):
                raise _cli.ToolRuntimeError("ERROR: entry " + repr(entry) + " on line " + str(i + 1) + " of file "
                                            + str(fn) + " holds a path separator, '..', ',' or ':'")
        tasks.append(entries)
    print("INFO: Read " + str(len(tasks)) + " tasks from file " + str(fn))
    return tasks


def sub_select(string, dataseries):
    return [i for i, v in enumerate(list(dataseries)) if str(v) != string]


def find_incident_indices(outage_start_pd_series, interval_start, interval_end):
    out = []
    for i, value in enumerate(list(outage_start_pd_series)):
        stamp = pd.Timestamp(value)
        if pd.isna(stamp):
            # an incident without an outage start lies in no interval (reported when the workbook is read)
            continue
        secs = time.mktime(stamp.to_pydatetime().replace(microsecond=0).timetuple()) - 18000
        if interval_start <= secs and interval_end >= secs:
            out.append(i)
    return out


def obtain_datacenter(incident_index_of_interest, df_select, verbose=True):
    hostnames = list(df_select["hostnames"])[incident_index_of_interest]
    print(hostnames)
    parts = []
    for word in hostnames:
        pieces = word.split(".")
        if len(pieces) >= 2 and pieces[-1] not in parts:
            parts.append(pieces[-1])
    codes = []
    for part in parts:
        found = _CODE_PATTERN.findall(part)
        if found:
            codes.append(found[0])
    if verbose is True:
        print(codes)
    return codes


def _is_hostname_word(word):
    return len(word.split(".")) in (2, 3)


def _description_text(value):
    # an empty cell is empty text
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return ""
    return value if isinstance(value, str) else str(value)


def split_hostnames(descriptions):
    """(descriptions without host-name words, host-name word lists), one each per description."""
    plain, hosts = [], []
    for text in descriptions:
        words = _description_text(text).split(" ")
        hosts.append([w for w in words if _is_hostname_word(w)])
        plain.append(" ".join(w for w in words if not _is_hostname_word(w)))
    return plain, hosts


INCIDENT_COLUMNS = ["Outage Start", "Opened Date", "Configuration Item (CI)", "Incident Tribe", "Incident Status",
                    "Incident Short Description", "Incident Number"]


# what the sheets of an incident workbook may inflate to (a workbook of 10^5 incidents is some 30 MB)
MAX_WORKBOOK_BYTES = 256 << 20


def _read_workbook(incidents_fn):
    if not os.path.isfile(incidents_fn):
        raise FileNotFoundError(2, "No such file or directory", incidents_fn)
    try:
        with zipfile.ZipFile(incidents_fn) as zf:
            declared = sum(info.file_size for info in zf.infolist())
    except MemoryError:
        raise
    except Exception as exc:
        raise _cli.ToolValueError("ERROR: the incident workbook %s is not an xlsx file (%s: %s)"
                                  % (incidents_fn, type(exc).__name__, exc)) from None
    if declared > MAX_WORKBOOK_BYTES:
        raise _cli.ToolValueError("ERROR: the incident workbook %s declares %d bytes of content, more than %d"
                                  % (incidents_fn, declared, MAX_WORKBOOK_BYTES))
    try:
        return pd.read_excel(incidents_fn, engine="openpyxl")
    except MemoryError:
        raise
    except Exception as exc:
        # the workbook parser's own errors on a damaged file (zip, XML, cell values)
        raise _cli.ToolValueError("ERROR: the incident workbook %s cannot be read (%s: %s)"
                                  % (incidents_fn, type(exc).__name__, exc)) from None


def _stamp_or_nat(value):
    try:
        return pd.Timestamp(value)
    except (TypeError, ValueError, OverflowError):
        return pd.NaT


def read_incidents(incidents_fn):
    print("INFO: Reading incident file %s" % (incidents_fn,))
    df = _read_workbook(incidents_fn)
    missing = [c for c in INCIDENT_COLUMNS if c not in df.columns]
    if missing:
        raise _cli.ToolValueError("ERROR: the incident workbook %s has no column %s"
                                  % (incidents_fn, ", ".join(repr(c) for c in missing)))
    df = df[INCIDENT_COLUMNS].copy()
    # stamps that are no time are empty
    for column in ("Outage Start", "Opened Date"):
        df[column] = [_stamp_or_nat(v) for v in df[column]]
    keep = sub_select("NaT", df["Opened Date"])
    df_select = df.iloc[keep].copy()
    for number, start in zip(df_select["Incident Number"], df_select["Outage Start"]):
        if pd.isna(start):
            print("WARN: incident %s has no Outage Start: it is left out of the similarity scores" % (number,))
    plain, hosts = split_hostnames(list(df_select["Incident Short Description"]))
    print(len(hosts))
    print(len(plain))
    df_select["Description w/o hostnames"] = plain
    df_select["hostnames"] = hosts
    return df_select


# -- similarity -----------------------------------------------------------------------------------


def _description_tokens(text, stemmer):
    return [stemmer.stem(tok.lower()) for tok in _word_tokenize(_description_text(text)) if tok.isalpha()]


def listify_hostname(index, hostnames_list):
    tokens = []
    for word in hostnames_list[index]:
        for part in word.split("."):
            match = _CODE_PATTERN.search(part)
            if match:
                tokens.append(match.group()[:3])
                tokens.append(match.group()[3:])
            if len(part) == 4:
                tokens.append(part[:2])
                tokens.append(part[2:])
    return tokens


def distance_hostnames(index_1, index_2, hostnames_list):
    first = listify_hostname(index_1, hostnames_list)
    second = listify_hostname(index_2, hostnames_list)
    print(first)
    print(second)
    a, b = set(first), set(second)
    return len(a & b) / len(a | b)


def incident_desconly_pairwise_bleu(index1_list, index2, list_description):
    stemmer = PorterStemmer()
    references = [_description_tokens(list_description[i], stemmer) for i in index1_list]
    hypothesis = _description_tokens(list_description[index2], stemmer)
    if references:
        print(references[-1])
    print(hypothesis)
    if not references:
        return 0
    return sentence_bleu(references, hypothesis, weights=(1, 0, 0, 0))


def incident_descandhostnames_pairwise_bleu(index1_list, index2, list_description, hostnames_list, verbose=True):
    stemmer = PorterStemmer()
    references = [_description_tokens(list_description[i], stemmer) + listify_hostname(i, hostnames_list)
                  for i in index1_list]
    hypothesis = _description_tokens(list_description[index2], stemmer) + listify_hostname(index2, hostnames_list)
    if verbose:
        print(references)
        print(hypothesis)
    if not references:
        return 0
    return sentence_bleu(references, hypothesis, weights=(1, 0, 0, 0))


def return_similarity_scores(index_of_interest, list_end_times, interval_before, interval_after,
                             outage_start_pd_series, hostname_series, description_series, verbose=True):
    hostnames = list(hostname_series)
    descriptions = list(description_series)
    scores = []
    for t in list_end_times:
        candidates = find_incident_indices(outage_start_pd_series, t - interval_before, t + interval_after)
        candidates = [c for c in candidates if c != index_of_interest]
        score = incident_descandhostnames_pairwise_bleu(candidates, index_of_interest, descriptions, hostnames,
                                                        verbose=verbose)
        if verbose:
            print(score)
        scores.append(score)
    return scores


def compute_dropped_score(r, incident_index_of_interest, interval_before, interval_after, df_select, verbose=True):
    times = [entry[2] for entry in r]
    weights = [1 - abs(entry[0]) for entry in r]
    scores = return_similarity_scores(incident_index_of_interest, times, interval_before, interval_after,
                                      df_select["Outage Start"], df_select["hostnames"],
                                      df_select["Description w/o hostnames"], verbose=verbose)
    numerator = 0
    for w, b in zip(weights, scores):
        numerator += w * b
    total = sum(weights)
    if total == 0:
        # no weight to divide by: this alert gets no score, the others go on
        print("WARN: similarity weights sum to zero (" + str(len(weights)) + " matches); score is NaN")
        weighted = float("nan")
    else:
        weighted = numerator / total
    if verbose:
        print("Scores of various intervals")
        print(scores)
        print("Distances of corresponding intervals in the embedding space")
        print(weights)
        print("Weighted Similarity score after dropping")
        print(weighted)
    return weighted


# -- the command ----------------------------------------------------------------------------------


def build_parser():
    parser = argparse.ArgumentParser(prog="tessaron",
                                     description="Runner of Incident-Ticket Search'n'Rank (SPEEDY version).")
    add = parser.add_argument
    add("-taskfn", "--taskfn", dest="taskfn", required=True, metavar="<fn>",
        help="Task file. Format: <incid> <datacenter>\\n")
    add("-outdir", "--outdir", dest="outdir", required=True, metavar="<dir>",
        help="Results will be dumped in this dir.")
    add("-incfn", "--incfn", dest="incfn", required=True, metavar="<fn>", help="xlsx file with incidents")
    add("-alertfn", "--alertfn", dest="alertfn", required=True, metavar="<fn>",
        help="JSON modified alert file (json after unrolling)")
    add("-cachefn", "--cachefn", dest="cachefn", required=True, metavar="<fn>", help="full name of the cachefile")
    add("-packdir", "--packdir", dest="packdir", required=True, metavar="<dir>", help="package directory. ")
    add("-alert_winlen", "--alert-winlen", dest="awinlen", required=True, metavar="<float>",
        help="Length of search window for alerts (in hours)")
    add("-gt_file", "--gt_file", dest="gt_fn", default=None, metavar="<fn>",
        help="Load ground truth and activate early bail-out mechanism:i.e., if no alerts within window are a hit, "
             "do not rank anything.")
    add("-incident_hr_before", "--incident-hr-before", dest="ihrbefore", default=1.0, metavar="<float>",
        help="Number of hours before to look at in the incidents database.")
    add("-subsample_search", "--subsample-search", dest="subsample_search", default=1, metavar="<int>",
        help="Speed up by looking at every nth window in the db (1 = no subsampling).")
    add("-pca_dim", "--pca_dim", dest="pca_dim", default=None, metavar="<int>",
        help="None or an integer. Latter will activate PCA projection of the embeddings. ")
    add("-incident_hr_after", "--incident-hr-after", dest="ihrafter", default=8.0, metavar="<float>",
        help="Number of hours before to look at in the incidents database.")
    add("-profile", "--profile", dest="profilefn", default=None, metavar="<fn>",
        help="Will activate performance profiling and dump stats in <fn> (cProfile, pstats)")
    add("-mmdlibv", "--mmdlibv", dest="mmdlibv", default="v2", metavar="<str>",
        help='Which library version for mmd calculation: currently supporting only "v2" (cython)')
    add("-experimental_baseline_mode", "--experimental_baseline_mode", dest="experimental_baseline_mode",
        default=None, help="Experimental: 1=One-hot Encodings, 2=Static Embeddings")
    add("-experimental_static_emb_config", "--experimental_static_emb_config", dest="experimental_static_emb_config",
        default=None, help="When using experimental_baseline_mode==2, this option allows you to specify"
                           "the config to instantiate the static embeddings server")
    add("-mmd_alphas", "--mmd_alphas", dest="mmd_alphas", default="0.1,0.5", metavar="<str>",
        help="Comma-separated alpha values for the MMD")
    return parser


def _positive_subsample(value):
    text = str(value).strip()
    try:
        step = int(text)
    except ValueError:
        step = None
    if step is None or step < 1:
        raise _cli.ToolValueError("ERROR: -subsample_search must be a positive integer (got %r)" % (value,))
    return step


def load_ground_truth(gt_fn):
    with open(gt_fn, "rb") as fh:
        gt_list = restricted_load(fh, PLAIN, file_kind="ground-truth file")
    print("INFO: Loaded " + str(len(gt_list)) + " entries from ground-truth file " + str(gt_fn))
    print("INFO: Early-stopping due to no hits ACTIVE!")
    gt_dict = {}
    for record in gt_list:
        gt_dict.setdefault(record[0], []).append(record[2])
    return gt_list, gt_dict


def _utc_seconds(stamp):
    stamp = pd.Timestamp(stamp)
    if stamp.tzinfo is not None:
        stamp = stamp.tz_convert("UTC").tz_localize(None)
    return calendar.timegm(stamp.timetuple()) + stamp.microsecond / 1e6


def _write_results(resfn, R):
    with atomic_write(resfn, "w") as fh:
        fh.write(json.dumps(R, indent=5))


def _missing_folders(path):
    """The folders from ``path`` up to its first existing ancestor that do not exist, deepest first."""
    missing = []
    path = os.path.abspath(path)
    while not os.path.lexists(path):
        missing.append(path)
        parent = os.path.dirname(path)
        if parent == path:
            break
        path = parent
    return missing


def _remove_empty_folders(folders):
    """Remove the folders (deepest first) as long as they are empty."""
    for folder in folders:
        try:
            os.rmdir(folder)
        except OSError:
            return


def _hours(text, option):
    return _cli.number(text, option, float, minimum=0)


def run(args):
    profiler = None
    profiler_dumpfn = None
    if args.profilefn is not None:
        profiler = cProfile.Profile()
        profiler_dumpfn = args.profilefn
        print("INFO: Profiling ACTIVE. Will dump stats in %s" % (profiler_dumpfn,))
    if args.mmdlibv == "v2":
        print("INFO: Using speedy version of mmd (cython)...")
    elif args.mmdlibv == "v1":
        raise _cli.ToolValueError("ERROR: -mmdlibv v1: torch-two-sample not supported in this version.")
    else:
        raise _cli.ToolValueError('Unknown mmd version requested (-mmdlibv %s). Use "-v2" (MMD).' % (args.mmdlibv,))
    incidents_fn = args.incfn
    packdir = args.packdir
    packfn = packdir + "/" + "config.json"
    cachefn = args.cachefn
    alertfn = args.alertfn
    alert_winlen_hours = _cli.number(args.awinlen, "-alert_winlen", float, above=0)
    incident_hours_before = _hours(args.ihrbefore, "-incident_hr_before")
    incident_hours_after = _hours(args.ihrafter, "-incident_hr_after")
    mmd_alphas = _cli.numbers(args.mmd_alphas, "-mmd_alphas", minimum=0)
    tasks = read_task_file(args.taskfn)
    subsample_search = _positive_subsample(args.subsample_search)
    outdir = args.outdir
    gt_dict = None
    pca_dim = None if args.pca_dim is None else _cli.number(args.pca_dim, "-pca_dim", int, minimum=1)
    experimental_baseline_mode = None
    if args.experimental_baseline_mode is not None:
        pca_dim = None
        print("INFO: Switching to experimental mode!")
        experimental_baseline_mode = _cli.number(args.experimental_baseline_mode, "-experimental_baseline_mode", int)
        if experimental_baseline_mode not in (EXP_ONE_HOT_ENCODINGS, EXP_STATIC_EMBEDDINGS):
            raise _cli.ToolValueError("-experimental_baseline_mode expects %d (one-hot encodings) or %d (static "
                                      "embeddings) (got %r)" % (EXP_ONE_HOT_ENCODINGS, EXP_STATIC_EMBEDDINGS,
                                                                args.experimental_baseline_mode))
        if experimental_baseline_mode == EXP_ONE_HOT_ENCODINGS:
            print("INFO: --> Will use one-hot encodings.")
        elif experimental_baseline_mode == EXP_STATIC_EMBEDDINGS:
            print("INFO: --> Will use static embeddings.")
            if args.experimental_static_emb_config is None:
                raise _cli.ToolAssertionError("Static embedder config must be provided via option "
                                              "(-experimental_static_emb_config).")
    if pca_dim is not None:
        print("INFO: PCA dimension to project embeddings is %d" % pca_dim)
    if args.gt_fn is not None:
        _, gt_dict = load_ground_truth(args.gt_fn)
    print("INFO: Using MMD alphas = %s" % (mmd_alphas,))

    # inputs and the search engine
    df_select = read_incidents(incidents_fn)
    alert_search_window_len = alert_winlen_hours * 3600
    interval_before = incident_hours_before * 3600
    interval_after = incident_hours_after * 3600
    interval_before_alerts = alert_search_window_len
    secondary_config = None
    config = _package.read_config(packfn)
    if args.experimental_static_emb_config is not None:
        secondary_config = _package.read_static_config(args.experimental_static_emb_config)
    S = SearchAndRankWindowedEmbeddings(
        embedding_mdl_config=config, alertfn=alertfn, verbose=True, mmd_alphas=mmd_alphas, query_constraints=None,
        emb_database_input_cache_file=cachefn, pca_dim=pca_dim, mmd_lib_version=args.mmdlibv,
        timefield=config["timefield"],
        experimental_operating_mode=experimental_baseline_mode, experimental_static_emb_config=secondary_config)
    # the inputs are read: results may now be written
    made = _missing_folders(outdir)
    if made:
        print('INFO: Creating folder "%s"' % (outdir,))
        os.makedirs(outdir)
    print('INFO: All results will be dumped in directory "%s"' % (outdir,))

    n_results = 0
    incident_numbers = list(df_select["Incident Number"])
    opened_dates = list(df_select["Opened Date"])
    for taskid, task in enumerate(tasks):
        incident_of_interest, datacenter_of_incident = task
        print("INFO: " + "=" * 48)
        print("INFO: Task number " + "%d" % taskid + ": INCID=" + incident_of_interest + ", DC="
              + datacenter_of_incident)
        matches = [i for i, v in enumerate(incident_numbers) if v == incident_of_interest]
        if len(matches) < 1:
            raise _cli.ToolRuntimeError("ERROR: Incident id  " + incident_of_interest + " not found in "
                                        + str(incidents_fn) + ".")
        incident_index_of_interest = matches[0]
        outage_start_times = pd.Timestamp(opened_dates[incident_index_of_interest])
        outage_time_secs = _utc_seconds(outage_start_times)
        obtain_datacenter(incident_index_of_interest, df_select, verbose=False)
        try:
            query_constraints = "datacenter:" + datacenter_of_incident
            S._setup_query_constraints(query_constraints)
            time_of_interest = outage_time_secs
            results_dict = {}
            alert_hit_list = None
            if gt_dict is not None and incident_of_interest in gt_dict:
                alert_hit_list = gt_dict[incident_of_interest]
            print("INFO: Incident " + incident_of_interest + " time = " + str(outage_start_times.timetuple())
                  + " (" + "%.1f" % time_of_interest + "s)")
            if profiler is not None:
                profiler.enable()
            # a record of the query pool without a field the search or the format reads
            with field_refusals(S.alerts_for_query, config.get("encoder_version")):
                info = S.search_drop_each(time_of_interest, window_len=interval_before_alerts,
                                          subsample_search=subsample_search, adapt_window_len=True,
                                          alert_hit_list=alert_hit_list)
            if profiler is not None:
                profiler.disable()
        except ValueError as exc:
            print("Exception=%s" % (exc,))
            print("INFO: No alerts found for incident " + incident_of_interest + " within a "
                  + "%d" % int(alert_winlen_hours) + " hrs window. Skipping this task.")
            if profiler is not None:
                profiler.disable()
            continue
        if not info or "all_window_alerts" not in info or "dropped_alert_0" not in info:
            print("INFO: Problem finding alerts. Skipping this task...")
            continue
        tot_win_alerts = len(info["all_window_alerts"])
        for j in range(tot_win_alerts):
            info_key = "dropped_alert_%s" % j
            entry = info[info_key]
            if entry["scores"] is None or len(entry["scores"]) == 0:
                print("WARN: ignoring alert drop (index %d)" % j)
                results_dict[entry["id"]] = 1.0
                continue
            r = entry["scores"]
            if profiler is not None:
                profiler.enable()
            if len(r) >= 10:
                weighted_score = compute_dropped_score(r[:10], incident_index_of_interest, interval_before,
                                                       interval_after, df_select, verbose=False)
            else:
                print("Less than 10 entries")
                weighted_score = compute_dropped_score(r, incident_index_of_interest, interval_before,
                                                       interval_after, df_select, verbose=False)
            results_dict[entry["id"]] = weighted_score
            if profiler is not None:
                profiler.disable()
        R = {
            "alert_scores": results_dict,
            "incident_id": incident_of_interest,
            "alert_window_hours": alert_winlen_hours,
            "inc_before_hours": incident_hours_before,
            "inc_after_hours": incident_hours_after,
            "time_of_incident": time_of_interest,
            "datacenter": datacenter_of_incident,
            "cachefile": cachefn,
            "configfn": packfn,
            "alertfn": alertfn,
        }
        resfn = outdir + "/results_" + incident_of_interest + "_" + datacenter_of_incident + ".json"
        print("INFO: Saving results in %s" % (resfn,))
        _write_results(resfn, R)
        n_results += 1
    if profiler is not None:
        profiler.disable()
        profiler.create_stats()
        with atomic_write(profiler_dumpfn, "wb") as fh:
            marshal.dump(profiler.stats, fh)
        print("INFO: Profile stats dumped in %s" % (profiler_dumpfn,))
    if n_results == 0:
        # a run that made nothing says so, and leaves no folder of its own behind
        _remove_empty_folders(made)
        raise _cli.ToolRuntimeError("ERROR: none of the %d tasks of %s gave a result (each was skipped, see the "
                                    "INFO lines); no results file is written" % (len(tasks), args.taskfn))


def main(argv=None):
    """Run the tasks of ``argv`` (the process's arguments when None); returns the exit status."""
    return _cli.run_tool("tessaron", build_parser(), run, argv)
