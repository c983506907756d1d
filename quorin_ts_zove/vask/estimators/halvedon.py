"""Estimator helpers of the modelling library.

The package's own minimal implementation of the helpers that the forecasters
call.
"""


def get_max_lookback(lookback_win):
    """Window length that a look-back setting needs.

    An integer is returned as it is (zero and negative values included). For a
    per-column list, every entry is either a look-back length or a list of lags
    (distances from the cut row); the result is the largest of them, 0 for an
    empty list. A sub-list of a list never gives more than the whole list.
    """
    if isinstance(lookback_win, (list, tuple)):
        longest = 0
        for entry in lookback_win:
            if isinstance(entry, (list, tuple)):
                entry = max((int(lag) for lag in entry), default=0)
            longest = max(longest, int(entry))
        return longest
    return lookback_win


def check_object_is_estimator(obj):
    """Whether ``obj`` can serve as a final estimator: it offers ``fit`` and ``predict``."""
    return callable(getattr(obj, "fit", None)) and callable(getattr(obj, "predict", None))


# Modules whose estimators are deep-learning models (their input dimension is
# a parameter that follows the model rows).
_DL_MODULE_PREFIXES = ("torch", "tensorflow", "keras", "tflearn")


def check_model_type_is_dl(estimator):
    """Whether ``estimator`` is a deep-learning model.

    True when the estimator declares itself one (an attribute ``is_dl_model``
    that is truthy) or when its class comes from one of the neural-network
    libraries.
    """
    flag = getattr(estimator, "is_dl_model", None)
    if flag is not None:
        return bool(flag)
    module = type(estimator).__module__ or ""
    return any(module == p or module.startswith(p + ".") for p in _DL_MODULE_PREFIXES)


def get_optimized_n_jobs(n_jobs=-1, no_outputs=1):
    """Worker count for a search over ``no_outputs`` model outputs.

    -1 (or any value below 1) asks for the machine's CPU count; the count is
    never more than the number of outputs and never less than 1.
    """
    import os

    cpus = os.cpu_count() or 1
    try:
        requested = int(n_jobs)
    except (TypeError, ValueError):
        requested = -1
    if requested < 1:
        requested = cpus
    try:
        outputs = max(1, int(no_outputs))
    except (TypeError, ValueError):
        outputs = 1
    return max(1, min(requested, cpus, outputs))


def prepare_regressor(dag_granularity="default", total_execution_time=2,
                      execution_time_per_pipeline=1, r_type="AutoEnsemble",
                      execution_platform="spark_node_random_search", n_leaders_for_ensemble=5,
                      n_estimators_for_pred_interval=30, max_samples_for_pred_interval=1.0,
                      ensemble_type="voting", n_jobs=-1):
    """The (step name, regressor) pair of an automatically searched regressor.

    Only ``r_type`` "AutoEnsemble" is offered: it gives ("AutoEnsembler", an
    ``EnsembleRegressor`` with the given search settings).
    """
    from quorin_ts_zove.vask.estimators.regression.brisselmont import EnsembleRegressor

    if r_type != "AutoEnsemble":
        raise ValueError("unsupported regressor type {!r}: only 'AutoEnsemble' is offered".format(r_type))
    return ("AutoEnsembler", EnsembleRegressor(
        dag_granularity=dag_granularity, total_execution_time=total_execution_time,
        execution_time_per_pipeline=execution_time_per_pipeline,
        execution_platform=execution_platform, n_leaders_for_ensemble=n_leaders_for_ensemble,
        n_estimators_for_pred_interval=n_estimators_for_pred_interval,
        max_samples_for_pred_interval=max_samples_for_pred_interval,
        ensemble_type=ensemble_type, n_jobs=n_jobs))
