"""The factory module's frame and the Holt-Winters, season-selector and load factories."""
import pytest

from quorin_ts_zove.deps.orlu import forecasters
from quorin_ts_zove.deps.orlu.data_structures.forecasting.SeasonSelector import SeasonSelector
from quorin_ts_zove.deps.orlu.exceptions import TSErrorWithMessage
import quorin_ts_zove.deps.orlu.functions._online_forecasting_interpolators as interpolators_module

METRIC_TEXT = "training error metric must be one of mae, mape, mapes, mase, mse, nrmse, rmse, or smape"
LAYOUT_TEXT = ("must have samples_per_seasons/initial_training_seasons or "
               "is_season_length/number_of_samples set")


def test_module_binds_its_names_in_order():
    names = list(vars(forecasters))
    order = ["_get_context", "AnomalyDetector", "ForecastingModel", "UpdatableAnomalyDetector",
             "interpolators", "load", "_build_hws", "hws", "season_selector"]
    positions = [names.index(n) for n in order]
    assert positions == sorted(positions)
    assert forecasters.interpolators is interpolators_module
    assert forecasters.hws.__doc__ == "Build a Holt-Winters model"
    assert forecasters.season_selector.__doc__.startswith("Build a SeasonSelector model")
    assert forecasters.load.__doc__ is None and forecasters._build_hws.__doc__ is None


def test_full_builder_chain_for_a_fixed_season(fake_engine):
    model = forecasters.hws(samples_per_season=12, initial_training_seasons=3)
    assert fake_engine.calls == [
        ("HWSAlgorithmBuilder", ()),
        ("setErrorHorizonLength", (1,)),
        ("setUseFullErrorHistory", (True,)),
        ("setNumHeldOut", (0,)),
        ("setSamplesPerSeason", (12,)),
        ("setMultiplicative", (False,)),
        ("setTrainingSeasonCount", (3,)),
        ("setTrainingSampleCount", (0,)),
        ("setForcedInitialization", (True,)),
        ("setDamped", ("default-damped",)),
        ("setVarianceScaleOptimizationThresholdPercent", ("default-variance",)),
        ("setTrainingErrorMetric", (fake_engine.default_metric,)),
        ("setLimitParameterSearch", ("default-limit",)),
        ("build", ()),
    ]
    # one context for hws, one for _build_hws; the wrapper gets the first and the algorithm
    assert fake_engine.contexts == 2
    assert fake_engine.jclass == []
    (tsc, algorithm), = fake_engine.wrapped
    assert tsc is fake_engine and model == ("ForecastingModel", tsc, algorithm)
    assert repr(algorithm) == "<build-result>"


def test_builder_calls_are_chained_in_order(fake_engine):
    forecasters.hws(samples_per_season=0, initial_training_seasons=2)  # with a selector
    receivers = dict(fake_engine.receivers)
    builder = receivers["setErrorHorizonLength"]
    assert builder.startswith("<HWSAlgorithmBuilder#")
    # each chained call is made on what the call before it returned; the season calls
    # and build() are made on the builder itself
    chained = ["setErrorHorizonLength", "setUseFullErrorHistory", "setNumHeldOut"]
    chained2 = ["setMultiplicative", "setTrainingSeasonCount", "setTrainingSampleCount",
                "setForcedInitialization", "setDamped",
                "setVarianceScaleOptimizationThresholdPercent", "setTrainingErrorMetric",
                "setLimitParameterSearch"]
    for chain in (chained, chained2):
        assert receivers[chain[0]] == builder
        for before, call in zip(chain, chain[1:]):
            assert receivers[call] == "<%s-result>" % before
    for call in ("setSeasonSelector", "setMaxSamplesPerSeason", "build"):
        assert receivers[call] == builder


SELECTOR = "selector"


@pytest.mark.parametrize("options, season, training_seasons, training_samples", [
    (dict(samples_per_season=0, initial_training_seasons=2), (SELECTOR, 0), 2, 0),
    (dict(samples_per_season=0, initial_training_seasons=2, compute_seasonality=False), 0, 2, 0),
    (dict(samples_per_season=-1, initial_training_seasons=2, compute_seasonality=False),
     (SELECTOR, -1), 2, 0),
    (dict(samples_per_season=24, initial_training_seasons=2, compute_seasonality=True),
     (SELECTOR, 24), 2, 0),
    (dict(samples_per_season=12, initial_training_seasons=3, is_season_length=False,
          number_of_samples=200), 12, 3, 0),
    (dict(is_season_length=True, number_of_samples=7, error_history_length=5,
          use_full_error_history=False), 7, 2, 0),
    (dict(is_season_length=False, number_of_samples=200, error_history_length=5,
          use_full_error_history=False), (SELECTOR, 0), 0, 200),
    (dict(is_season_length=1, number_of_samples=7), 7, 2, 0),
    (dict(is_season_length=[], number_of_samples=-5), (SELECTOR, 0), 0, -5),
])
def test_layouts(fake_engine, options, season, training_seasons, training_samples):
    forecasters.hws(**options)
    names = fake_engine.names()
    if isinstance(season, tuple):
        # the selector is the engine object held by season_selector()'s wrapper
        assert fake_engine.args_of("RegularFFTSeasonSelector") == (0.0, 0)
        selector, = fake_engine.args_of("setSeasonSelector")
        assert repr(selector).startswith("<RegularFFTSeasonSelector#")
        assert fake_engine.args_of("setMaxSamplesPerSeason") == (season[1],)
        assert "setSamplesPerSeason" not in names
        assert names.index("setSeasonSelector") + 1 == names.index("setMaxSamplesPerSeason")
        assert fake_engine.contexts == 3
    else:
        assert fake_engine.args_of("setSamplesPerSeason") == (season,)
        assert "setSeasonSelector" not in names and "RegularFFTSeasonSelector" not in names
        assert fake_engine.contexts == 2
    assert fake_engine.args_of("setTrainingSeasonCount") == (training_seasons,)
    assert fake_engine.args_of("setTrainingSampleCount") == (training_samples,)
    if "is_season_length" in options and "samples_per_season" not in options:
        assert fake_engine.args_of("setErrorHorizonLength") == (1,)
        assert fake_engine.args_of("setUseFullErrorHistory") == (True,)


def test_options_of_the_season_length_layout_and_fixed_values(fake_engine):
    forecasters.hws(samples_per_season=12, initial_training_seasons=3, error_history_length=4,
                    use_full_error_history=False, num_held_out=5, force_initialization=False,
                    initialization_version=3, damp=None, variance_scale_optimization=2.5,
                    limit_parameter_search=True, unknown_option="ignored")
    assert fake_engine.args_of("setErrorHorizonLength") == (4,)
    assert fake_engine.args_of("setUseFullErrorHistory") == (False,)
    assert fake_engine.args_of("setNumHeldOut") == (0,)
    assert fake_engine.args_of("setForcedInitialization") == (True,)
    assert fake_engine.args_of("setDamped") == (None,)
    assert fake_engine.args_of("setVarianceScaleOptimizationThresholdPercent") == (2.5,)
    assert fake_engine.args_of("setLimitParameterSearch") == (True,)
    # the four engine defaults are read on every call, also when the options are given
    assert fake_engine.fields_read == [
        "DEFAULT_IS_DAMPED", "DEFAULT_VARIANCE_SCALE_OPTIMIZATION_THRESHOLD_PERCENT",
        "DEFAULT_TRAINING_ERROR_METRIC", "DEFAULT_LIMIT_PARAMETER_GRID_SEARCH"]


@pytest.mark.parametrize("algorithm_type, multiplicative", [
    ("multiplicative", True), ("Multiplicative", False), ("MULTIPLICATIVE", False),
    ("mult", False), ("additive", False), (None, False),
])
def test_algorithm_type(fake_engine, algorithm_type, multiplicative):
    forecasters.hws(samples_per_season=12, initial_training_seasons=2,
                    algorithm_type=algorithm_type)
    assert fake_engine.args_of("setMultiplicative") == (multiplicative,)


@pytest.mark.parametrize("name", ["mae", "mape", "mapes", "mase", "mse", "nrmse", "rmse", "smape"])
@pytest.mark.parametrize("case", [str.lower, str.upper])
def test_metric_names_through_hws_are_lower_cased(fake_engine, name, case):
    forecasters.hws(samples_per_season=12, initial_training_seasons=2,
                    training_error_metric=case(name))
    assert fake_engine.args_of("setTrainingErrorMetric") == ("ErrorMetric." + name.upper(),)
    assert fake_engine.jclass == [
        "com.orvane.research.time_series.forecasting.errors.ErrorMetricBuilder$ErrorMetric"]


def _build_args(metric):
    return (False, 1, True, 0, None, 12, 2, 0, None, True, False, 0.01, metric, False)


@pytest.mark.parametrize("metric", ["SMAPE", "rms", "", "mae "])
def test_unknown_metric_name_given_to_the_builder(fake_engine, metric):
    with pytest.raises(TSErrorWithMessage) as info:
        forecasters._build_hws(*_build_args(metric))
    assert str(info.value) == METRIC_TEXT
    # the enumeration was loaded before the name was examined; nothing was built
    assert len(fake_engine.jclass) == 1
    assert "build" not in fake_engine.names() and "setMultiplicative" not in fake_engine.names()
    assert fake_engine.names()[:4] == ["HWSAlgorithmBuilder", "setErrorHorizonLength",
                                       "setUseFullErrorHistory", "setNumHeldOut"]


def test_non_text_metric_passes_unchanged(fake_engine):
    marker = object()
    forecasters._build_hws(*_build_args(marker))
    assert fake_engine.args_of("setTrainingErrorMetric") == (marker,)
    assert fake_engine.jclass == []


@pytest.mark.parametrize("options", [
    {}, dict(samples_per_season=12, number_of_samples=5), dict(samples_per_season=12),
    dict(is_season_length=True), dict(initial_training_seasons=2, is_season_length=True),
])
def test_incomplete_layout_is_refused_before_building(fake_engine, options):
    with pytest.raises(ValueError) as info:
        forecasters.hws(**options)
    assert str(info.value) == LAYOUT_TEXT
    assert fake_engine.calls == [] and fake_engine.contexts == 1
    assert len(fake_engine.fields_read) == 4


def test_engine_errors_come_before_option_checks(monkeypatch):
    def broken():
        raise RuntimeError("no engine")

    monkeypatch.setattr(forecasters, "_get_context", broken)
    with pytest.raises(RuntimeError, match="no engine"):
        forecasters.hws()


def test_positional_arguments_and_uncomparable_season_length(fake_engine):
    with pytest.raises(TypeError):
        forecasters.hws(12, 2)
    with pytest.raises(TypeError):
        forecasters.hws(samples_per_season="12", initial_training_seasons=2,
                        compute_seasonality=True)
    assert fake_engine.calls == []


@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {}, (0.0, 0)),
    ((0.1, 12), {}, (0.1, 12)),
    ((), dict(max_season_length=None), (0.0, 0)),
    ((0.2,), {}, (0.2, 0)),
    ((), dict(sub_season_percent_delta=0.3, max_season_length=False), (0.3, False)),
])
def test_season_selector(fake_engine, args, kwargs, expected):
    wrapper = forecasters.season_selector(*args, **kwargs)
    assert fake_engine.calls == [("RegularFFTSeasonSelector", expected)]
    assert isinstance(wrapper, SeasonSelector)
    assert wrapper._tsc is fake_engine
    assert repr(wrapper._j_season_selector).startswith("<RegularFFTSeasonSelector#")


def test_load_wraps_the_stored_engine_model(fake_engine):
    forecasters.load("/some/path.model")
    assert fake_engine.calls == [("readForecastingModel", ("/some/path.model",))]
    (tsc, algorithm, stored), = fake_engine.wrapped
    assert tsc is fake_engine and algorithm is None
    assert repr(stored) == "<readForecastingModel-result>"
    with pytest.raises(TypeError):
        forecasters.load()
