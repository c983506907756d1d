"""scikit-learn's estimator checks over every class of the contract table.

Runs ``sklearn.utils.estimator_checks.check_estimator`` check by check on the object
that the contract table (``tests/test_estimator_contract.py``) builds for each class,
and prints one line per class: checks passed, failed, and of the failed how many the
class's interface rules out (``FORCED`` below, with the reason per check).
Failures that are not listed there are printed with their first line.

    .venv/bin/python bench/survey_estimator_checks.py [-j WORKERS] [--only NAME ...] [--verbose]
    .venv/bin/python bench/survey_estimator_checks.py \
        --table tests/deps/orlu/ml/causal_modeling/algorithms/test_causal_contract.py   (causal estimators)

Each check runs in a worker process with a time limit; a check that runs out of
time counts as failed.  Exit status 0, also when checks fail: this is a survey.
"""
import argparse
import importlib.util
import multiprocessing
import os
import signal
import sys
import time
import traceback
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE = os.path.join(os.path.dirname(HERE), "tests", "test_estimator_contract.py")
_TABLE = [TABLE]
CHECK_SECONDS = 120

# Why a check cannot pass for a class: the interface the class must keep.
_TUPLE = "transform returns the (windows, targets, look-ahead) blocks, not one table"
_WINDOWS = "the output has one row per window, not one per input row"
_SERIES = "fits a time-ordered table of series (no separate y); predict forecasts the horizon, not one value per row"
_FEW_ROWS = "needs a look-back window plus a horizon of rows; the checks' tiny tables are too short"
_ONE_SERIES = "takes exactly one series column"
_WIDTH = "the row width must be a whole number of look-back blocks"
_ROWS_FIXED = "transform maps the rows of the last fit only (row statistics, not column statistics)"
_PARAMS = "the constructor derives attributes from its parameters, as the class's stored state requires"
_NAN_IS_DATA = "missing cells are its input: NaN is accepted and filled, not refused"
_SAMPLES_TIME = "rows are time steps: reordering or subsetting them changes the result"
_ONE_D = "the operator schemas admit a list of values as X: a one-dimensional table is one series"
_PAIR = "fit_transform returns the pair (windows, targets) that the windowed regressor unpacks"
_ONE_SERIES_ONLY = "windows exactly one series: the checks' tables of several columns are refused"

# forecasters of a table of series (the auto-regression searcher and the pipelines that end in it)
_Y_IGNORED = "fits a time-ordered table of series and never reads y: a y of another length or with NaN is not refused"
_HORIZON = "predict forecasts prediction_horizon rows after the table, not one value per input row"
_INTERVALS = "predict_proba gives the lower and upper bounds of the forecast, as the forecasting operators read them"
_ONE_D_SERIES = "a one-dimensional table is one series (the operator's fit and predict schemas admit it)"
# trend models and residual regressors of the trend-to-residual forecaster
_TIME_VALUES = "fit flattens x into time values against y: a table of several columns has more values than y"
_TIME_SHAPES = "x holds time values of any shape; a table of one column gives terms of shape (1, rows, 2 * terms)"
_IN_PLACE = "fit fits the regressor it was given in place, and all it learns lives there (stored state)"
_STORED_PARAMS = ("fit stores what the pipelines read in its parameters: the final estimator, the fitted steps, "
                  "the columns given as None or the transform it settles on")
_ENSEMBLE_INTERVALS = ("predict_proba, which the checks call because it exists, gives intervals only with an "
                       "ensemble regressor as the final estimator (catalogue error QUORINTSLIBS0053E)")
_NEW_OBSERVATIONS = "a one-dimensional X is new observations of the one series"
_NAN_OBSERVED = "missing and infinite observations are treated as missing by its models, not refused"

# Failures one forecaster's interface forces (beside those of its group).
_FORECASTERS_FORCED = {
    "VASKTimeSeriesEstimator": {
        "check_estimators_dtypes": _ENSEMBLE_INTERVALS, "check_estimators_pickle": _ENSEMBLE_INTERVALS,
        "check_dict_unchanged": _ENSEMBLE_INTERVALS, "check_fit_idempotent": _ENSEMBLE_INTERVALS,
        "check_fit2d_predict1d": _ENSEMBLE_INTERVALS,
    },
    "Quandrel": {"check_fit1d": _NEW_OBSERVATIONS, "check_fit2d_predict1d": _NEW_OBSERVATIONS},
    "TolMereForecaster": {"check_estimators_nan_inf": _NAN_OBSERVED},
}
_Z = "fit stores the constant trend as `z` (stored state)"

FORCED_BY_GROUP = {
    "window_tuple": {
        "check_transformer_general": _TUPLE, "check_transformers_unfitted": _TUPLE,
        "check_transformer_data_not_an_array": _TUPLE, "check_transformer_preserve_dtypes": _TUPLE,
        "check_methods_sample_order_invariance": _TUPLE, "check_methods_subset_invariance": _TUPLE,
        "check_fit2d_1sample": _FEW_ROWS, "check_fit2d_1feature": _FEW_ROWS, "check_fit2d_predict1d": _FEW_ROWS,
        "check_fit_idempotent": _TUPLE, "check_fit_check_is_fitted": _TUPLE,
        "check_n_features_in_after_fitting": _TUPLE, "check_dict_unchanged": _TUPLE,
        "check_dont_overwrite_parameters": _PARAMS, "check_estimators_dtypes": _FEW_ROWS,
        "check_estimators_empty_data_messages": _FEW_ROWS, "check_estimators_pickle": _TUPLE,
        "check_estimators_nan_inf": _NAN_IS_DATA, "check_readonly_memmap_input": _TUPLE,
        "check_estimators_overwrite_params": _TUPLE, "check_fit1d": _FEW_ROWS,
        "check_transformer_n_iter": _TUPLE, "check_set_output_transform": _TUPLE,
        "check_global_output_transform_pandas": _TUPLE, "check_global_set_output_transform_polars": _TUPLE,
        "check_set_output_transform_pandas": _TUPLE, "check_set_output_transform_polars": _TUPLE,
        "check_transformer_get_feature_names_out": _TUPLE,
        "check_transformer_get_feature_names_out_pandas": _TUPLE, "check_pipeline_consistency": _TUPLE,
        "check_transformer_general(readonly_memmap=True)": _TUPLE,
    },
    "windows": {
        "check_transformer_general": _WINDOWS, "check_methods_sample_order_invariance": _SAMPLES_TIME,
        "check_methods_subset_invariance": _SAMPLES_TIME, "check_fit2d_1sample": _FEW_ROWS,
        "check_estimators_empty_data_messages": _FEW_ROWS, "check_fit2d_1feature": _ONE_SERIES,
        "check_set_output_transform": _WINDOWS, "check_global_output_transform_pandas": _WINDOWS,
        "check_set_output_transform_pandas": _WINDOWS, "check_transformer_get_feature_names_out": _WINDOWS,
        "check_transformer_get_feature_names_out_pandas": _WINDOWS, "check_fit1d": _ONE_D,
        "check_transformer_preserve_dtypes": _WINDOWS, "check_estimators_nan_inf": _NAN_IS_DATA,
        "check_fit2d_predict1d": _ONE_D,
    },
    "row_stats": {
        "check_transformer_general": _ROWS_FIXED, "check_transformers_unfitted": _ROWS_FIXED,
        "check_methods_sample_order_invariance": _ROWS_FIXED, "check_methods_subset_invariance": _ROWS_FIXED,
        "check_fit2d_1feature": _WIDTH, "check_fit2d_1sample": _WIDTH, "check_fit2d_predict1d": _WIDTH,
        "check_transformer_data_not_an_array": _ROWS_FIXED, "check_estimators_dtypes": _WIDTH,
        "check_fit_check_is_fitted": _ROWS_FIXED, "check_dict_unchanged": _WIDTH,
        "check_estimators_pickle": _WIDTH, "check_readonly_memmap_input": _WIDTH, "check_fit_idempotent": _WIDTH,
        "check_n_features_in": _WIDTH, "check_transformer_preserve_dtypes": _WIDTH,
        "check_estimators_empty_data_messages": _WIDTH, "check_estimators_nan_inf": _WIDTH,
        "check_set_output_transform": _WIDTH, "check_global_output_transform_pandas": _WIDTH,
        "check_set_output_transform_pandas": _WIDTH, "check_transformer_get_feature_names_out": _WIDTH,
        "check_transformer_get_feature_names_out_pandas": _WIDTH, "check_estimators_overwrite_params": _WIDTH,
        "check_fit1d": _WIDTH, "check_fit_score_takes_y": _WIDTH, "check_estimators_fit_returns_self": _WIDTH,
        "check_dtype_object": _WIDTH, "check_pipeline_consistency": _WIDTH,
        "check_dont_overwrite_parameters": _WIDTH,
    },
    "imputer": {
        "check_estimators_nan_inf": _NAN_IS_DATA, "check_methods_sample_order_invariance": _SAMPLES_TIME,
        "check_methods_subset_invariance": _SAMPLES_TIME,
    },
    "forecaster": {
        "check_regressors_train": _Y_IGNORED, "check_regressor_data_not_an_array": _Y_IGNORED,
        "check_regressors_no_decision_function": _INTERVALS, "check_supervised_y_2d": _Y_IGNORED,
        "check_supervised_y_no_nan": _Y_IGNORED, "check_regressors_int": _Y_IGNORED,
        "check_regressor_multioutput": _HORIZON, "check_methods_subset_invariance": _HORIZON,
        "check_methods_sample_order_invariance": _HORIZON, "check_fit_score_takes_y": _HORIZON,
        "check_pipeline_consistency": _HORIZON, "check_fit2d_1sample": _FEW_ROWS,
        "check_estimators_overwrite_params": _STORED_PARAMS, "check_dont_overwrite_parameters": _PARAMS,
        "check_requires_y_none": _Y_IGNORED, "check_sample_weights_not_an_array": _Y_IGNORED,
        "check_sample_weights_list": _Y_IGNORED, "check_sample_weights_shape": _Y_IGNORED,
        "check_sample_weights_not_overwritten": _Y_IGNORED, "check_sample_weights_invariance": _Y_IGNORED,
        "check_estimators_partial_fit_n_features": _Y_IGNORED,
        "check_regressors_train(readonly_memmap=True)": _Y_IGNORED,
        "check_regressors_train(readonly_memmap=True,X_dtype=float32)": _Y_IGNORED,
    },
}

FORCED_BY_GROUP.update({
    "series_forecaster": {
        "check_fit_score_takes_y": _HORIZON, "check_pipeline_consistency": _HORIZON,
        "check_regressors_train": _Y_IGNORED, "check_supervised_y_2d": _Y_IGNORED,
        "check_supervised_y_no_nan": _Y_IGNORED, "check_regressors_no_decision_function": _INTERVALS,
        "check_methods_sample_order_invariance": _HORIZON, "check_methods_subset_invariance": _HORIZON,
        "check_fit1d": _ONE_D_SERIES, "check_fit2d_predict1d": _ONE_D_SERIES,
    },
    "interval_regressor": {"check_regressors_no_decision_function": _INTERVALS},
    "time_value_model": {
        "check_estimators_dtypes": _TIME_VALUES, "check_fit_score_takes_y": _TIME_VALUES,
        "check_estimators_fit_returns_self": _TIME_VALUES, "check_dtype_object": _TIME_VALUES,
        "check_pipeline_consistency": _TIME_VALUES, "check_estimators_overwrite_params": _TIME_VALUES,
        "check_estimators_pickle": _TIME_VALUES, "check_methods_sample_order_invariance": _TIME_VALUES,
        "check_methods_subset_invariance": _TIME_VALUES, "check_fit2d_1sample": _TIME_VALUES,
        "check_dict_unchanged": _TIME_VALUES, "check_dont_overwrite_parameters": _TIME_VALUES,
        "check_fit_idempotent": _TIME_VALUES, "check_fit_check_is_fitted": _TIME_VALUES,
        "check_n_features_in": _TIME_VALUES, "check_fit2d_predict1d": _TIME_VALUES,
        "check_estimators_nan_inf": _TIME_VALUES, "check_fit1d": _TIME_SHAPES,
    },
    "time_terms": {
        "check_methods_sample_order_invariance": _TIME_SHAPES, "check_methods_subset_invariance": _TIME_SHAPES,
        "check_fit1d": _TIME_SHAPES, "check_fit2d_predict1d": _TIME_SHAPES,
    },
    "in_place_model": {"check_estimators_overwrite_params": _IN_PLACE},
    "constant_trend": {"check_dont_overwrite_parameters": _Z},
})
# The causal estimators (their own table): the checks hand fit plain arrays.
_FRAME_ONLY = "fit takes a data frame whose column labels name the graph's nodes; an array is refused " \
              "with a TypeError naming the adapter that makes the frame"
_LABELLED = "an array needs labels and labels_kind naming its (node, feature) columns; the checks give none"
_FIT_WITH_ARRAYS = (
    "check_estimators_dtypes", "check_fit_score_takes_y", "check_estimators_fit_returns_self",
    "check_estimators_fit_returns_self(readonly_memmap=True)", "check_dtype_object", "check_pipeline_consistency",
    "check_estimators_nan_inf", "check_estimators_overwrite_params", "check_estimators_pickle",
    "check_estimators_pickle(readonly_memmap=True)", "check_methods_sample_order_invariance",
    "check_methods_subset_invariance", "check_fit2d_1feature", "check_dict_unchanged",
    "check_dont_overwrite_parameters", "check_fit_idempotent", "check_fit_check_is_fitted", "check_n_features_in",
    "check_fit2d_predict1d")
FORCED_BY_GROUP["frame_only"] = dict.fromkeys(
    _FIT_WITH_ARRAYS + ("check_complex_data", "check_estimators_empty_data_messages", "check_fit2d_1sample",
                        "check_estimator_sparse_array", "check_estimator_sparse_matrix", "check_fit1d"),
    _FRAME_ONLY)
FORCED_BY_GROUP["labelled_arrays"] = dict.fromkeys(_FIT_WITH_ARRAYS, _LABELLED)

GROUPS = {
    "frame_only": ["Rennick"],
    "labelled_arrays": ["Cordane"],
    "window_tuple": ["Flatten", "NormalizedFlatten", "DifferenceFlatten", "DifferenceNormalizedFlatten",
                     "LocalizedFlatten", "DifferenceFlattenX", "LocalizedFlattenX", "NormalizedFlattenX",
                     "TimeTensorTransformer", "RandomTimeTensorTransformer", "WaveletFeatures", "FFTFeatures",
                     "SummaryStatistics", "AdvancedSummaryStatistics", "HigherOrderStatistics",
                     "TimeSeriesFeatureUnion", "customTimeSeriesFeatures", "RandomTimeSeriesFeatures"],
    "windows": ["SmallDataWindowTransformer", "SmallDataWindowTargetTransformer", "WindowTransformerMTS",
                "WindowStandardRowMeanCenterMTS", "WindowStandardRowMeanCenterUTS"],
    "row_stats": ["StandardRowMeanCenterMTS"],
    "imputer": ["TolMereInterpolator", "previous", "fill", "linear", "trevallic", "PreMLImputer",
                "PredictiveImputer"],
    "forecaster": ["VASKTimeSeriesEstimator", "FlattenAutoEnsembler", "DifferenceFlattenAutoEnsembler",
                   "LocalizedFlattenAutoEnsembler", "Quandrel", "Vollantis",
                   "TolMereForecaster", "QuorinWindowTransformedTargetRegressor"],
    "series_forecaster": ["AutoRegression", "TSPipeline", "QuorinTSPipeline"],
    "interval_regressor": ["EnsembleRegressor"],
    "time_value_model": ["PolyEstimator"],
    "time_terms": ["FourierTermEstimator"],
    "in_place_model": ["TrendEstimator", "GeneralizedDifferenceRegressor", "GeneralizedMeanRegressor"],
    "constant_trend": ["MeanEstimator"],
}


# Classes whose constructor sets, beside the parameters, stored state of the class's interface.
CONSTRUCTOR_STATE = {
    "AdvancedSummaryStatistics", "FFTFeatures", "HigherOrderStatistics", "SummaryStatistics",
    "TimeSeriesFeatureUnion", "WaveletFeatures", "customTimeSeriesFeatures", "RandomTimeSeriesFeatures",
    "FlattenAutoEnsembler", "DifferenceFlattenAutoEnsembler", "LocalizedFlattenAutoEnsembler",
    "VASKTimeSeriesEstimator", "Quandrel", "Vollantis", "QuorinWindowTransformedTargetRegressor", "TSPipeline",
    "TolMereForecaster", "TolMereInterpolator", "Cordane",
}
_STATE = "the constructor sets, beside the parameters, stored state of the class's interface"
# Classes whose set_params or get_params the class's interface gives in a form the check does not expect.
FIXED_PARAMS = {
    "TolMereInterpolator": "missing_val_identifier is reported as the NaN marker and a None default_value as 0.0",
    "TolMereForecaster": "the algorithm must be a name: the constructor and set_params lower-case it",
    "FlattenAutoEnsembler": "get_params reports the held final estimator as `estimator`",
    "DifferenceFlattenAutoEnsembler": "get_params reports the held final estimator as `estimator`",
    "LocalizedFlattenAutoEnsembler": "get_params reports the held final estimator as `estimator`",
    "VASKTimeSeriesEstimator": "get_params reports the held final estimator as `estimator`",
}
# Classes whose interface gives a column parameter a default list made once and shared by every instance.
SHARED_LIST_DEFAULT = {
    "MeanEstimator", "PolyEstimator", "TrendEstimator", "FourierTermEstimator", "GeneralizedDifferenceRegressor",
    "GeneralizedMeanRegressor", "Quandrel", "Vollantis",
}
# Checks a single class cannot pass, beyond those of its group.
FORCED_BY_CLASS = {
    "WindowTransformerMTS": {"check_pipeline_consistency": _PAIR, "check_transformer_data_not_an_array": _PAIR,
                             "check_transformer_general": _PAIR},
    "WindowStandardRowMeanCenterUTS": {
        name: _ONE_SERIES_ONLY for name in (
            "check_estimators_dtypes", "check_fit_score_takes_y", "check_dtype_object",
            "check_pipeline_consistency", "check_estimators_pickle", "check_transformer_data_not_an_array",
            "check_dict_unchanged", "check_fit_idempotent", "check_transformers_unfitted_stateless",
            "check_methods_sample_order_invariance", "check_methods_subset_invariance",
            "check_transformer_general", "check_transformer_preserve_dtypes")},
    "TolMereInterpolator": {
        "check_dict_unchanged": "transform sets model, _timeseries, _timestamps, n_features_ and the "
                                "per-column fill value, as the class's stored state fixes"},
    "PredictiveImputer": {
        "check_parameters_default_constructible": "the defaults of base_imputer and base_model are one "
                                                  "imputer and one regressor made at import",
        "check_dont_overwrite_parameters": "fit sets the column order most_by_nan, part of the stored state",
        "check_fit2d_1feature": "a one-column table leaves the column model without inputs: the model's "
                                "own error is passed on unchanged",
    },
}

FORCED_BY_CLASS.update(_FORECASTERS_FORCED)

# One series in, one series out: the imputers' tables may be one-dimensional.
ONE_D_SERIES = {"previous", "fill", "linear", "trevallic"}


def _required_arguments(class_name):
    """Whether the class's constructor has parameters without a default (the class's interface has them)."""
    import inspect
    cls = type(_load_table()[class_name].make())
    return any(p.default is inspect.Parameter.empty and p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)
               for name, p in inspect.signature(cls.__init__).parameters.items() if name != "self")


def forced_reason(class_name, check_name):
    base = check_name.split("(")[0]
    if base == "check_parameters_default_constructible" and _required_arguments(class_name):
        return "the class's interface gives the constructor parameters without a default"
    if base == "check_parameters_default_constructible" and class_name in SHARED_LIST_DEFAULT:
        return "the class's interface gives the column parameters one shared list [0] as their default"
    if base == "check_no_attributes_set_in_init" and class_name in CONSTRUCTOR_STATE:
        return _STATE
    if base == "check_set_params" and class_name in FIXED_PARAMS:
        return FIXED_PARAMS[class_name]
    if base in ("check_fit1d", "check_fit2d_predict1d") and class_name in ONE_D_SERIES:
        return "a one-dimensional table is one series and gives one-dimensional output"
    own = FORCED_BY_CLASS.get(class_name, {})
    if check_name in own or base in own:
        return own.get(check_name) or own.get(base)
    for group, names in GROUPS.items():
        if class_name in names:
            table = FORCED_BY_GROUP[group]
            return table.get(check_name) or table.get(base)
    return None


_LOADED = {}


def _load_table(path=None):
    path = path or _TABLE[0]
    if path not in _LOADED:
        spec = importlib.util.spec_from_file_location("estimator_contract_table", path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        cases = module.CASES
        # a table may also list its cases as objects with a name (the causal estimators' table)
        _LOADED[path] = cases if isinstance(cases, dict) else {case.name: case for case in cases}
    return _LOADED[path]


def _check_name(check):
    func = getattr(check, "func", check)
    name = getattr(func, "__name__", repr(func))
    keywords = getattr(check, "keywords", None)
    if keywords:
        name += "(" + ",".join("%s=%s" % (k, getattr(v, "__name__", v)) for k, v in sorted(keywords.items())) + ")"
    return name


class _OutOfTime(Exception):
    pass


def _alarm(signum, frame):
    raise _OutOfTime("out of time after %d s" % CHECK_SECONDS)


def survey_class(task):
    """(name, [(check, outcome, first line of the error)]) for one (class name, table path)."""
    name, table = task
    from sklearn.utils.estimator_checks import check_estimator

    warnings.simplefilter("ignore")
    cases = _load_table(table)
    results = []
    signal.signal(signal.SIGALRM, _alarm)
    try:
        checks = list(check_estimator(cases[name].make(), generate_only=True))
    except Exception as e:  # the checks could not even be listed
        return name, [("check_estimator", "failed", "%s: %s" % (type(e).__name__, e))]
    for estimator, check in checks:
        check_name = _check_name(check)
        signal.alarm(CHECK_SECONDS)
        try:
            check(estimator)
            outcome, detail = "passed", ""
        except Exception as e:
            text = str(e).strip().splitlines()
            outcome = "skipped" if type(e).__name__ == "SkipTest" else "failed"
            detail = "%s: %s" % (type(e).__name__, text[0][:160] if text else "")
        except BaseException as e:  # an exit or an interrupt inside a check is a failure too
            outcome, detail = "failed", "%s: %s" % (type(e).__name__, traceback.format_exc(limit=1)[-160:])
        finally:
            signal.alarm(0)
        results.append((check_name, outcome, detail))
    return name, results


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-j", type=int, default=4, help="worker processes")
    parser.add_argument("--only", nargs="*", help="class names to survey")
    parser.add_argument("--verbose", action="store_true", help="print forced failures too")
    parser.add_argument("--table", default=TABLE, help="the contract table module")
    args = parser.parse_args(argv)
    _TABLE[0] = args.table
    names = sorted(args.only or _load_table(args.table))
    start = time.perf_counter()
    with multiprocessing.get_context("spawn").Pool(args.j, maxtasksperchild=1) as pool:
        outcomes = dict(pool.imap_unordered(survey_class, [(n, args.table) for n in names]))
    totals = dict(passed=0, failed=0, forced=0, skipped=0)
    print("| class | passed | failed | forced by the interface | not forced |")
    print("|---|---|---|---|---|")
    notes = []
    for name in names:
        results = outcomes[name]
        passed = sum(1 for _, o, _ in results if o == "passed")
        skipped = sum(1 for _, o, _ in results if o == "skipped")
        failed = [(c, d) for c, o, d in results if o == "failed"]
        forced = [(c, d) for c, d in failed if forced_reason(name, c)]
        unforced = [(c, d) for c, d in failed if not forced_reason(name, c)]
        totals["passed"] += passed
        totals["failed"] += len(failed)
        totals["forced"] += len(forced)
        totals["skipped"] += skipped
        print("| %s | %d | %d | %d | %d |" % (name, passed, len(failed), len(forced), len(unforced)))
        for c, d in unforced:
            notes.append("%s %s: %s" % (name, c, d))
        if args.verbose:
            for c, d in forced:
                notes.append("(forced) %s %s: %s -- %s" % (name, c, d, forced_reason(name, c)))
    print("| all %d classes | %d | %d | %d | %d |" % (len(names), totals["passed"], totals["failed"],
                                                     totals["forced"], totals["failed"] - totals["forced"]))
    if totals["skipped"]:
        print("skipped checks: %d" % totals["skipped"])
    for line in notes:
        print(line)
    print("surveyed in %.0f s" % (time.perf_counter() - start))
    return 0


if __name__ == "__main__":
    sys.exit(main())
