"""TolMereForecaster against recording fake factories: construction, calls, training, prediction."""
import logging
import math
import subprocess
import sys

import numpy as np
import pytest
from sklearn.base import clone

from quorin_ts_zove.tolmere import solvette
from quorin_ts_zove.tolmere.solvette import EXOGENOUS_MODELS, TolMereForecaster
from quorin_ts_zove.utils.messages.messages import Messages

LOGGER = "quorin_ts_zove.tolmere.solvette"


def msg(message_id, *args):
    return Messages.get_message(*args, message_id=message_id)


def table(*columns):
    return np.column_stack(columns).astype(float)


# ------------------------------------------------------------------ construction

def test_defaults_and_fresh_containers():
    a, b = TolMereForecaster(), TolMereForecaster()
    assert (a.algorithm, a.algorithm_type, a.model_name) == ("hw", "additive", "hw")
    assert (a.exog_column_indices, a.n_features_, a.n_targets_) == (-1, -1, -1)
    assert a.is_exogenous_pipeline_ is False and not hasattr(a, "is_fitted_")
    assert a.all_args == {"algorithm": "hw", "algorithm_type": "additive"}
    assert a.model is not b.model and a.model_dumps is not b.model_dumps and a.all_args is not b.all_args
    assert a.name() == "TolMereForecaster"
    assert TolMereForecaster.get_exogenous_modelnames() is EXOGENOUS_MODELS
    assert EXOGENOUS_MODELS == {"arimax", "arimax_palr", "arimax_rsar", "arimax_rar", "arimax_dmlr"}


@pytest.mark.parametrize("kwargs, expected", [
    (dict(algorithm="arima", p_max=3),
     dict(all_args={"p_max": 3, "algorithm": "arima", "algorithm_type": "additive"})),
    (dict(log_transformed=True, log_transform=False), dict(log_transformed=False)),
    (dict(algorithm="ARIMAX"), dict(is_exogenous_pipeline_=True, algorithm="ARIMAX", model_name="ARIMAX")),
    (dict(algorithm=None), dict(algorithm="hw", model_name="hw")),
    (dict(algorithm="None"), dict(algorithm="hw", model_name="hw")),
    (dict(feature_column_indices=[1, 2, 3], target_column_indices=[1]),
     dict(exog_column_indices=[2, 3], n_features_=2)),
    (dict(feature_column_indices=[1], target_column_indices=[1]), dict(exog_column_indices=[], n_features_=-1)),
    (dict(feature_column_indices=[1, 2]), dict(exog_column_indices=-1, n_features_=-1)),
])
def test_construction(kwargs, expected):
    f = TolMereForecaster(**kwargs)
    for name, value in expected.items():
        assert getattr(f, name) == value, name
    assert "p_max" not in f.get_params() and not hasattr(f, "p_max")
    assert f.get_model_params() is f.all_args


def test_twelve_positional_parameters_only():
    args = ["arima", "additive", [0], 3, False, 2, [1], [2], False, False, True, False]
    f = TolMereForecaster(*args)
    assert (f.algorithm, f.ts_icol_loc, f.prediction_horizon, f.diff_eta) == ("arima", [0], 3, False)
    with pytest.raises(TypeError):
        TolMereForecaster(*args, 1)


def test_set_params_merges_into_the_settings_and_sets_named_parameters():
    f = TolMereForecaster(algorithm="hw", p_max=1, q_max=2)
    assert f.set_params(p_max=5) is f
    assert f.all_args == {"p_max": 5, "q_max": 2, "algorithm": "hw", "algorithm_type": "additive"}
    assert f.algorithm == "hw" and f.is_exogenous_pipeline_ is False
    f.set_params(algorithm="arimax", prediction_horizon=4)
    assert f.get_params()["algorithm"] == "arimax" and f.prediction_horizon == 4
    assert f.model_name == "arimax" and f.is_exogenous_pipeline_ is True
    assert f.all_args == {"p_max": 5, "q_max": 2, "algorithm": "arimax", "algorithm_type": "additive"}


def test_clone_carries_extra_hyper_parameters():
    f = TolMereForecaster(algorithm="arima", prediction_horizon=3, p_max=4, log_transform=False)
    c = clone(f)
    assert c is not f and c.get_params() == f.get_params()
    assert c.all_args == f.all_args and c.all_args is not f.all_args
    assert c.log_transformed is False


@pytest.mark.parametrize("route", ["before_fit", "pipeline_after_fit"])
def test_set_params_then_fit_trains_with_every_setting(fake, route):
    from sklearn.pipeline import Pipeline
    X = table(np.arange(1.0, 9.0))
    f = TolMereForecaster(log_transformed=False, samples_per_season=2)
    if route == "before_fit":
        f.set_params(prediction_horizon=4)
    else:
        pipe = Pipeline([("model", f)]).fit(X)
        pipe.set_params(model__prediction_horizon=4)
    f.fit(X)
    assert f.is_fitted_ and f.predict().shape == (4, 1)
    # trained anew from the settings: the caller's season and the derived training seasons
    assert fake.calls[-1] == ("hws", {"samples_per_season": 2, "initial_training_seasons": 4,
                                      "algorithm_type": "additive", "error_history_length": 2})
    assert fake.models[-1].stamps == list(range(8))


def test_unfinished_fit_trains_anew(fake):
    fake.plan["hws"] = [dict(needs=None)]
    f = TolMereForecaster(log_transformed=False, min_training_data=0.99)
    f.fit(table([1.0, 2.0, 3.0]))
    assert not hasattr(f, "is_fitted_")
    f.fit(table([1.0, 2.0, 3.0, 4.0]))
    assert f.is_fitted_ and len(fake.models) == 2 and fake.models[-1].stamps == [0, 1, 2, 3]


def test_clone_of_a_fitted_forecaster_keeps_only_the_callers_settings(fake):
    f = TolMereForecaster(log_transformed=False, error_history_length=3).fit(table(np.arange(1.0, 101.0)))
    assert f.all_args["samples_per_season"] == 25
    c = clone(f)
    assert c.all_args == {"error_history_length": 3, "algorithm": "hw", "algorithm_type": "additive"}
    c.fit(table(np.arange(1.0, 21.0)))
    assert c.is_fitted_ and fake.calls[-1][1]["samples_per_season"] == 5
    assert f.all_args["samples_per_season"] == 25


def test_unknown_algorithm_chains_the_catalogue_reason(fake, capsys):
    f = TolMereForecaster(algorithm="auto")
    with pytest.raises(Exception) as err:
        f.fit(table([1.0, 2.0, 3.0]))
    assert str(err.value) == "Failed to Fit Model.auto"
    assert isinstance(err.value.__cause__, ValueError) and "QUORINTSLIBS0004E" in str(err.value.__cause__)
    assert capsys.readouterr().out == ""


def test_not_fitted_error_is_scikit_learns_and_carries_the_catalogue_text():
    from sklearn.exceptions import NotFittedError
    with pytest.raises(NotFittedError, match="QUORINTSLIBS0056E"):
        TolMereForecaster().predict()
    with pytest.raises(Exception, match="^" + msg("QUORINTSLIBS0056E") + "$"):
        TolMereForecaster().predict_on_history_single(None)


@pytest.mark.parametrize("where", ["constructor", "predict", "sliding"])
def test_unreasonable_horizons_are_refused(fake, where):
    horizon = 2 ** 31
    f = fitted(fake, table([1.0, 2.0, 3.0]), prediction_horizon=horizon if where == "constructor" else 1)
    with pytest.raises(ValueError, match="prediction_horizon of 2147483648 steps is too long"):
        if where == "sliding":
            f.predict(table([4.0]), prediction_horizon=horizon, prediction_type="sliding_window")
        else:
            f.predict(prediction_horizon=horizon if where == "predict" else -1)
    assert fake.models[0].calls[-1][0] == "update_model"


def test_module_loads_without_the_core():
    code = ("import sys\n"
            "class Refuse:\n"
            "    def find_spec(self, name, path=None, target=None):\n"
            "        if name == 'quorin_ts_zove.deps.orlu':\n"
            "            raise ImportError(name)\n"
            "sys.meta_path.insert(0, Refuse())\n"
            "from quorin_ts_zove.tolmere.solvette import TolMereForecaster\n"
            "print(TolMereForecaster(algorithm='arima').algorithm)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.splitlines() == ["Exception importing orlu", "Exception importing orlu twice", "arima"]


# ------------------------------------------------------------------ engine model construction

LOG_ZERO = math.log(2.0)  # 0 on the log scale the forecaster trains on by default


def build(algorithm, n, **kw):
    f = TolMereForecaster(algorithm=algorithm)
    f._totalsamples = n
    model = f._getModel(algorithm=algorithm, **kw)
    return f, model


@pytest.mark.parametrize("algorithm, n, kw, factory, expected", [
    ("ARIMAX_PALR", 100, dict(algorithm_type="multiplicative", p_max=3), "arimax_palr",
     dict(disable_difference=False, difference_all_data=True, diff_eta=True)),
    ("arimax", 100, dict(diff_eta=None), "arimax",
     dict(disable_difference=False, difference_all_data=True, diff_eta=None)),
    ("hw", 500, dict(min_training_data=0.995), "hws",
     dict(is_season_length=False, number_of_samples=500, algorithm_type="additive", positive_floor=LOG_ZERO)),
    ("hw", 500, dict(min_training_data=0.5), "hws",
     dict(is_season_length=False, number_of_samples=250, algorithm_type="additive", positive_floor=LOG_ZERO)),
    ("hw", 100, dict(min_training_data=0.29), "hws",
     dict(is_season_length=False, number_of_samples=28, algorithm_type="additive", positive_floor=LOG_ZERO)),
    ("hw", 100, dict(min_training_data=2000000), "hws",
     dict(is_season_length=False, number_of_samples=1000000, algorithm_type="additive", positive_floor=LOG_ZERO)),
    ("hw", 100, dict(min_training_data=300, algorithm_type=""), "hws",
     dict(is_season_length=False, number_of_samples=300, algorithm_type="additive", positive_floor=LOG_ZERO)),
    ("hw", 100, dict(algorithm_type=""), "hws",
     dict(algorithm_type="", samples_per_season=25, initial_training_seasons=4, positive_floor=LOG_ZERO)),
    ("hw", 100, dict(samples_per_season=0.7), "hws",
     dict(samples_per_season=50, initial_training_seasons=2, algorithm_type="additive", positive_floor=LOG_ZERO)),
    ("hw", 100, dict(samples_per_season=0.001, error_history_length=0.3), "hws",
     dict(samples_per_season=2, error_history_length=30, initial_training_seasons=50,
          algorithm_type="additive", positive_floor=LOG_ZERO)),
    ("HW", None, dict(samples_per_season=24, algorithm_type="multiplicative"), "hws",
     dict(samples_per_season=24, algorithm_type="multiplicative", initial_training_seasons=2, positive_floor=LOG_ZERO)),
    ("hw", None, dict(), "hws",
     dict(samples_per_season=2, initial_training_seasons=2, algorithm_type="additive", positive_floor=LOG_ZERO)),
    ("arima", 1000, dict(), "arima", dict(min_training_data=999)),
    ("Arima", 100, dict(min_training_data=0.0001, error_horizon_length=0.001), "arima",
     dict(error_horizon_length=2, min_training_data=-1)),
    ("arima", 1000, dict(p_min=1, q_max=2, d=1), "arima", dict(min_training_data=999, p_min=1, d=1, q_max=2)),
    ("arma", 100, dict(min_training_data=None), "arma", dict()),
    ("bats", 1000, dict(), "bats", dict(training_sample_size=999)),
    ("bats", 1000, dict(training_sample_size=None), "bats", dict(training_sample_size=1000)),
    ("bats", None, dict(), "bats", dict(training_sample_size=0.999999)),
    ("autoforecaster", 5, dict(), "auto", dict(min_training_data=8)),
    ("autoforecaster", 5, dict(min_training_data=50), "auto", dict(min_training_data=50)),
])
def test_factory_arguments(fake, algorithm, n, kw, factory, expected):
    _, model = build(algorithm, n, **kw)
    assert fake.calls == [(factory, expected)]
    assert list(fake.calls[0][1]) == list(expected)  # keyword order
    assert model is fake.models[0]


def test_identity_of_the_built_model(fake):
    f, _ = build("arima", 1000, p_min=1)
    assert f.model_description == "arima_{'min_training_data': 999, 'p_min': 1}"
    assert f.model_id == "st_" and f.model_name == "arima"
    f, _ = build("hw", 100, min_training_data=0.99, algorithm_type="multiplicative")
    assert f.model_name == "hw_multiplicative" and f.model_id == "st_7"
    f, _ = build("arimax", 100)
    assert f.model_id is None and f.model_description is None


def test_derived_settings_written_into_all_args(fake):
    f, _ = build("hw", 100)
    assert (f.all_args["samples_per_season"], f.all_args["initial_training_seasons"]) == (25, 4)
    f, _ = build("autoforecaster", 100, min_training_data=None)
    assert f.all_args["min_training_data"] == 8


@pytest.mark.parametrize("algorithm", ["var", "", "hw_additive"])
def test_unsupported_algorithm(fake, algorithm):
    with pytest.raises(ValueError, match="QUORINTSLIBS0004E"):
        build(algorithm, 100)
    assert fake.calls == []


@pytest.mark.parametrize("name, params, expected", [
    ("HW", dict(algorithm_type="Additive", compute_seasonality=False, use_full_error_history=False), "st_1"),
    ("hw", dict(algorithm_type="multiplicative", compute_seasonality=False), "st_2"),
    ("hw", dict(algorithm_type="multiplicative", compute_seasonality=False, use_full_error_history=False), "st_"),
    ("hw", dict(algorithm_type="additive", compute_seasonality=False, use_full_error_history=False,
                is_season_length=False, number_of_samples=100), "st_16"),
    ("hw", dict(algorithm_type="additive", is_season_length=False), "st_"),
    ("hw", dict(algorithm_type="additive", is_season_length=False, number_of_samples=0), "st_6"),
    ("bats", dict(box_cox_transform=0), "st_3"),
    ("bats", dict(), "st_"),
    ("arima", dict(use_full_error_history=True, force_model=True, min_training_data=-1), "st_4"),
    ("arima", dict(use_full_error_history=True, force_model=True, min_training_data=0), "st_"),
    ("AutoForecaster", dict(), "st_5"),
    ("arimax", dict(), "st_"),
])
def test_model_id(name, params, expected):
    assert TolMereForecaster.get_model_id(name, **params) == expected


def test_model_id_of_hw_needs_a_type():
    with pytest.raises(AttributeError):
        TolMereForecaster.get_model_id("hw")


@pytest.mark.parametrize("kwargs, ts, ph", [(dict(log_transform=True), -1, -1),
                                            (dict(time_column_index=[0], prediction_horizon=5), [0], 5)])
def test_preset_forecasters(kwargs, ts, ph):
    presets = TolMereForecaster.get_estimators(**kwargs)
    assert [(p.algorithm, p.algorithm_type) for p in presets] == [
        ("hw", "additive"), ("hw", "multiplicative"), ("arima", "additive"), ("bats", "additive")]
    assert all(p.log_transformed is False and p.ts_icol_loc == ts and p.prediction_horizon == ph
               and p.target_column_indices == -1 and p.lookback_win == 1 for p in presets)
    assert presets[2].all_args["min_training_data"] == -1
    assert presets[3].all_args["training_sample_size"] == 0.25


# ------------------------------------------------------------------ fitting

@pytest.mark.parametrize("kwargs, X, n_targets, stamps, target_cols", [
    (dict(), table([1, 2, 3], [4, 5, 6]), 2, [0, 1, 2], [0, 1]),
    (dict(ts_icol_loc=[0]), table([10.7, 20.2, 30.9], [1, 2, 3], [4, 5, 6]), 2, [10, 20, 30], [1, 2]),
    (dict(ts_icol_loc=[]), table([1, 2, 3], [4, 5, 6]), 2, [0, 1, 2], [0, 1]),
    (dict(target_column_indices=[2, 1]), table([9, 9, 9], [1, 2, 3], [4, 5, 6]), 2, [0, 1, 2], [1, 2]),
])
def test_fit_targets_and_time_stamps(fake, kwargs, X, n_targets, stamps, target_cols):
    f = TolMereForecaster(log_transformed=False, min_training_data=0.99, **kwargs)
    assert f.fit(X) is f
    assert f.n_targets_ == n_targets and f._timestamps == stamps and f._totalsamples == 3
    assert [m.calls[0] for m in f.model] == [("update_model", stamps, X[:, c].tolist()) for c in target_cols]
    assert f.is_fitted_ is True


@pytest.mark.parametrize("ts", [[2], [-1]])
def test_fit_time_stamp_column_outside(fake, ts):
    f = TolMereForecaster(ts_icol_loc=ts)
    with pytest.raises(RuntimeError, match="QUORINTSLIBS0005E") as err:
        f.fit(table([1, 2], [3, 4]))
    assert str(err.value) == msg("QUORINTSLIBS0005E", str(ts[0]))


def test_fit_without_targets_is_fitted(fake):
    f = TolMereForecaster(target_column_indices=[]).fit(table([1, 2], [3, 4]))
    assert f.model == [] and f.is_fitted_ is True


def test_fit_target_naming_no_column(fake):
    f = TolMereForecaster(target_column_indices=[5])
    with pytest.raises(Exception, match="^Failed to Fit Model.hw$"):
        f.fit(table([1, 2], [3, 4]))
    assert fake.calls == [] and not hasattr(f, "is_fitted_")


def test_model_that_fails_to_build_fails_its_own_target(fake, caplog):
    # the second column's model cannot be built: the first target keeps its model,
    # the second is not trained on the third column's model
    fake.plan["hws"] = [{}, RuntimeError("engine says no"), {}]
    f = TolMereForecaster(log_transformed=False, min_training_data=0.99)
    X = table([1, 2, 3], [4, 5, 6], [7, 8, 9])
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        with pytest.raises(Exception, match="^Failed to Fit Model.hw_additive$") as err:
            f.fit(X)
    assert str(err.value.__cause__) == "engine says no" and caplog.text == ""
    assert f.model[1] is None and fake.models[1].calls == []
    assert fake.models[0].calls == [("update_model", [0, 1, 2], [1.0, 2.0, 3.0])]
    assert not hasattr(f, "is_fitted_")


def test_failed_fit_from_scratch_clears_fitted_marker(fake):
    f = TolMereForecaster(min_training_data=0.99).fit(table([1, 2, 3]))
    fake.plan["hws"] = [RuntimeError("broken")]
    with pytest.raises(Exception, match="Failed to Fit Model."):
        f.fit(table([1, 2, 3]), _reset_model=True)
    assert not hasattr(f, "is_fitted_")


def test_reset_refit_resets_every_model_in_order(fake):
    f = TolMereForecaster(min_training_data=0.99).fit(table([1, 2, 3], [4, 5, 6]))
    old = list(f.model)
    f.fit(table([1, 2, 3], [4, 5, 6]), _reset_model=True)
    resets = [entry for entry in fake.log if entry[1] == "reset_model"]
    assert len(resets) == 2 and [m.calls[-1] for m in old] == [("reset_model",)] * 2
    assert f.model[0] is not old[0] and f.is_fitted_


@pytest.mark.parametrize("column, log_after, sent", [
    ([1.0, 2.0, 3.0], True, np.log1p(1 + np.array([1.0, 2.0, 3.0])).tolist()),
    ([1.0, -3.0, 3.0], False, [1.0, -3.0, 3.0]),
    ([1.0, np.nan, 3.0], False, [1.0, np.nan, 3.0]),
    ([1.0, -2.0, 3.0], True, [np.log(3.0), -np.inf, np.log(5.0)]),
])
def test_log_transform_of_training_values(fake, column, log_after, sent):
    f = TolMereForecaster(min_training_data=0.99).fit(table(column))
    assert f.log_transformed is log_after
    _, stamps, values = f.model[0].calls[0]
    np.testing.assert_allclose(values, sent)


@pytest.mark.parametrize("rows, trials, sizes", [
    (50, [], []),                                      # 50 rows: one plain update, no trials
    (51, [1], [51]),                                   # initialised at the first trial
    (100, [None, None, 1], [100, 75, 50]),
    (100, [None] * 5, [100, 75, 50, 25, -1]),          # never initialised: five trials
])
def test_arima_trials(fake, rows, trials, sizes):
    fake.plan["arima"] = [dict()] + [dict(needs=n) for n in trials]
    f = TolMereForecaster(algorithm="arima", log_transformed=False).fit(table(np.arange(rows) + 1.0))
    assert [kw["min_training_data"] for _, kw in fake.calls[1:]] == sizes
    assert f.model == [fake.models[-1]]
    assert hasattr(f, "is_fitted_") is (len(sizes) < 5)
    if not sizes:
        assert f.model[0].calls == [("update_model", list(range(50)), (np.arange(50) + 1.0).tolist())]
    else:
        assert f.all_args["min_training_data"] == sizes[-1]


def test_arima_trial_failure_is_logged_and_next_trial_follows(fake, caplog):
    fake.plan["arma"] = [{}, RuntimeError("trial broke"), {}]
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        f = TolMereForecaster(algorithm="arma", log_transformed=False).fit(table(np.arange(60) + 1.0))
    assert "Failed to train/update Model. trial broke" in caplog.text
    assert [kw["min_training_data"] for _, kw in fake.calls] == [59, 60, 45]
    assert f.is_fitted_


def test_arimax_without_exogenous_columns(fake):
    f = TolMereForecaster(algorithm="ARIMAX", log_transformed=False).fit(table([1, 2, 3]))
    assert fake.calls[0][0] == "arimax"
    assert f.model[0].calls == [("update_model", [1.0, 2.0, 3.0], [])] and f.is_exogenous_pipeline_


def test_arimax_with_exogenous_columns(fake):
    X = table([1, 2, 3], [10, 20, 30], [5, 6, 7])
    f = TolMereForecaster(algorithm="arimax", log_transformed=False, target_column_indices=[0],
                          feature_column_indices=[0, 1, 2]).fit(X)
    assert f.model[0].calls == [("update_model", [1.0, 2.0, 3.0], [[10.0, 5.0], [20.0, 6.0], [30.0, 7.0]])]
    assert f.last_exogenous_values == [30.0, 7.0] and f.n_features_ == 2


def test_bats_sizes_come_from_the_series(fake, seasonal, monkeypatch):
    seen = []

    def init_samples(cls, X, **kw):
        seen.append((X, kw))
        return 24, 12, 30, 12

    monkeypatch.setattr(solvette.TolMereUtils, "get_init_samples", classmethod(init_samples))
    f = TolMereForecaster(algorithm="bats", log_transformed=False).fit(table(seasonal))
    assert seen == [(seasonal.tolist(), dict(upper_limit=200, lower_limit=8))]
    s = f.all_args
    assert s["error_history_length"] == 2 and s["error_horizon_length"] == 2
    assert (s["samples_per_season"], s["initial_training_seasons"]) == (12, 10)
    assert s["training_sample_size"] == s["min_training_data"] == 30
    assert fake.calls == [("bats", {"training_sample_size": 30})]


def test_no_periodicity_writes_nothing(fake):
    f = TolMereForecaster(algorithm="bats", log_transformed=False)
    f.compute_periodicity = False
    f.fit(table([1, 2, 3]))
    assert f.all_args == {"algorithm": "bats", "algorithm_type": "additive"}


# ------------------------------------------------------------------ multiplicative Holt-Winters

@pytest.mark.parametrize("true, predicted, valid", [
    (100, 100, True), (0, 0, True), (100, 50, True), (100, 30, False), (100, 0, False),
])
def test_is_prediction_valid(true, predicted, valid):
    assert TolMereForecaster().is_prediction_valid(true, predicted) is valid


def test_multiplicative_first_trial_accepted(fake, caplog):
    fake.plan["hws"] = [dict(), dict(level=8.0)]
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        f = TolMereForecaster(algorithm_type="multiplicative", log_transformed=False).fit(table(np.arange(1, 9.0)))
    assert f.all_args["min_training_data"] == 0.99 and caplog.text == ""
    assert [kw["number_of_samples"] for _, kw in fake.calls[1:]] == [8] and f.is_fitted_


def test_multiplicative_search_over_shares(fake, caplog, capsys):
    # fitting's own model, then trials: not initialised (0.99), forecast far off (0.90),
    # update error (0.80), accepted (0.70)
    fake.plan["hws"] = [dict(), dict(needs=None), dict(level=1000.0), dict(fail_value=100.0),
                        dict(level=100.0)]
    f = TolMereForecaster(algorithm_type="multiplicative", log_transformed=False, debug=True)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        f.fit(table(np.full(10, 100.0)))
    assert [kw["number_of_samples"] for _, kw in fake.calls[1:]] == [10, 9, 8, 7]
    assert "Failed to train/update Model. update refused" in caplog.text
    assert f.all_args["min_training_data"] == 0.7 and f.model[0] is fake.models[-1] and f.is_fitted_
    lines = [line for line in capsys.readouterr().out.splitlines() if line.startswith("Predictions")]
    assert lines == ["Predictions ==  1000.0 Last value== 100.0 min_training_data 0.9",
                     "Predictions ==  100.0 Last value== 100.0 min_training_data 0.7"]


def test_multiplicative_all_trials_fail(fake, caplog):
    fake.plan["hws"] = [dict(needs=None)] * 8
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        f = TolMereForecaster(algorithm_type="multiplicative", log_transformed=False).fit(table(np.arange(1, 9.0)))
    assert caplog.text.count("Failed to train/update HW Multiplicative Model.") == 1
    assert f.all_args["min_training_data"] == 0.3 and len(fake.calls) == 8
    assert fake.models[-1].calls[-1] == ("reset_model",) and not hasattr(f, "is_fitted_")


# ------------------------------------------------------------------ prediction

def fitted(fake, X, **kwargs):
    kwargs.setdefault("log_transformed", False)
    return TolMereForecaster(min_training_data=0.99, **kwargs).fit(X)


def test_forecast_from_history(fake):
    f = fitted(fake, table([1, 2, 3], [4, 5, 6]), prediction_horizon=3)
    out = f.predict()
    np.testing.assert_allclose(out, [[10.5, 10.5], [11.0, 11.0], [11.5, 11.5]])
    assert [c for c in f.model[0].calls if c[0] == "forecast_at"] == [("forecast_at", 3.0), ("forecast_at", 4.0),
                                                                       ("forecast_at", 5.0)]
    assert f.predict(prediction_horizon=0).shape == (0,) and f.predict(prediction_horizon=-5).shape == (0,)


def test_forecast_after_rows_and_repeatable(fake):
    f = fitted(fake, table([1, 2, 3]), prediction_horizon=2)
    new = table([4, 5])
    first, second = f.predict(new), f.predict(new)
    np.testing.assert_allclose(first, [[10.5], [11.0]])
    np.testing.assert_array_equal(first, second)
    assert f.model[0].stamps == [0, 1, 2]  # the trained model never moves
    assert f.model_update_predict[0].stamps == [0, 1, 2, 3, 4]
    assert f.model_update_predict[0].calls[:2] == [("update_model", 3, 4.0), ("update_model", 4, 5.0)]


def test_rows_with_time_stamps_skip_old_ones(fake, capsys):
    f = fitted(fake, table([0, 10, 20], [1, 2, 3]), ts_icol_loc=[0])
    f.predict(table([20, 30], [7, 8]))
    assert [c for c in f.model_update_predict[0].calls if c[0] == "update_model"][-1] == ("update_model", 30, 8.0)
    out = capsys.readouterr().out.splitlines()
    assert out == ["Skipping Update model, current timestamp is older than previous one.",
                   "Current Timestamp 20.0 Previous Timestamp was  20"]


def test_update_failure_is_printed_and_skipped(fake, capsys):
    fake.plan["hws"] = [dict(fail_value=5.0)]
    f = fitted(fake, table([1, 2, 3]))
    f.predict(table([5, 6]))
    assert capsys.readouterr().out == "Skipping Update model, current Timestamp 3 Current Value  5.0\n"
    assert f.model_update_predict[0].stamps == [0, 1, 2, 4]


@pytest.mark.parametrize("fit_X, ts, X, call_ts, message", [
    (table([0, 1, 2], [1, 2, 3], [4, 5, 6]), [0], table([3], [7]), -1, "QUORINTSLIBS0006E"),
    (table([1, 2, 3]), -1, table([5, 6, 7]), 3, "QUORINTSLIBS0005E"),
    (table([1, 2, 3]), -1, table([5, 6, 7]), -3, "QUORINTSLIBS0005E"),
    (table([1, 2, 3], [4, 5, 6]), -1, table([5]), -1, "QUORINTSLIBS0006E"),  # no time column, one column
])
def test_update_rows_checked(fake, fit_X, ts, X, call_ts, message):
    f = fitted(fake, fit_X, ts_icol_loc=ts)
    with pytest.raises(RuntimeError, match=message):
        f.predict(X, ts_col_loc=call_ts)
    assert all(c[0] != "update_model" for m in f.model_update_predict for c in m.calls)


def test_log_transformed_forecasts(fake):
    fake.plan["hws"] = [dict(forecasts=[np.log(12.0), np.inf, np.log(7.0)])]
    f = fitted(fake, table([1, 2, 3]), log_transformed=True, prediction_horizon=2)
    np.testing.assert_allclose(f.predict(), [[10.0], [-1.0]])  # infinite forecast becomes 0, then -1
    with pytest.raises(Warning, match="QUORINTSLIBS0007E"):
        f.predict(table([-3.0]))


def test_engine_error_mid_forecast_raises(fake, caplog):
    fake.plan["hws"] = [dict(forecasts=[1.0, 2.0, RuntimeError("engine stopped")])]
    f = fitted(fake, table([1, 2, 3]), prediction_horizon=4)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        with pytest.raises(RuntimeError, match="The forecast stopped") as err:
            f.predict()
    assert "after 2 of 4 steps" in str(err.value) and "engine stopped" in caplog.text


def test_predict_refusals(fake):
    with pytest.raises(Exception, match="QUORINTSLIBS0056E"):
        TolMereForecaster().predict()
    f = fitted(fake, table([1, 2, 3]))
    before = f.model_update_predict
    with pytest.raises(Exception, match="QUORINTSLIBS0067E"):
        f.predict(table([np.nan]))
    with pytest.raises(Exception, match="QUORINTSLIBS0067E"):
        f.predict(table([np.nan]), prediction_type="sliding_window")
    assert f.model_update_predict is before


def test_predict_dispatch(fake, monkeypatch):
    f = fitted(fake, table([1, 2, 3]))
    seen = []
    for name in ("predict_sliding_window", "predict_multi_step_sliding_window", "predict_on_history_single"):
        monkeypatch.setattr(f, name, lambda *a, _n=name, **kw: seen.append((_n, kw["prediction_horizon"])))
    f.predict(table([4]), prediction_type="SLIDING_WINDOW")
    f.predict(table([4]), prediction_horizon=2, prediction_type="sliding_window")
    f.predict(table([4]), prediction_type="rowwise")
    f.predict(table([4]), prediction_type="")
    assert seen == [("predict_sliding_window", -1), ("predict_multi_step_sliding_window", 2),
                    ("predict_on_history_single", -1), ("predict_on_history_single", -1)]


def test_predict_accepts_infinity_and_zero_rows(fake):
    f = fitted(fake, table([1, 2, 3]))
    assert f.predict(np.empty((0, 1))).shape == (1, 1)
    with pytest.raises(ValueError):  # the update road refuses non-finite rows
        f.predict(table([np.inf]))


def test_exogenous_forecasts(fake):
    X = table(np.arange(10) + 1.0, np.arange(10) * 10.0)
    f = TolMereForecaster(algorithm="arimax", log_transformed=False, target_column_indices=[0],
                          feature_column_indices=[1], prediction_horizon=3).fit(X)
    m = f.model[0]
    f.predict()
    assert [c[1:] for c in m.calls if c[0] == "forecast_ahead"] == [(1, [90.0]), (2, [90.0]), (3, [90.0])]
    m.calls.clear()
    f.predict(X[-4:])  # no update; exogenous rows of the last 3 history rows; steps from 5
    assert [c[1:] for c in m.calls] == [(5, [70.0]), (6, [80.0]), (7, [90.0])]
    m.calls.clear()
    f.predict(supporting_features=[[1.0], [2.0]], prediction_horizon=3)
    assert [c[1:] for c in m.calls] == [(1, [1.0]), (2, [2.0]), (3, [2.0])]
    m.calls.clear()
    f.predict(supporting_features=[[1.0], [2.0], [3.0], [4.0], [5.0]], prediction_horizon=3)
    assert [c[1:] for c in m.calls] == [(1, [3.0]), (2, [4.0]), (3, [5.0])]
    assert f.get_last_updated() == 9 and f.get_train_interval() == 1


@pytest.mark.parametrize("indices, ts_col, future, n_features, expected", [
    ([2, 0, 3], 0, False, -1, [[3.0, 4.0], [7.0, 8.0]]),
    ([0], 0, False, -1, []),
    ([], 0, False, -1, []),
    ([1], -1, True, 2, [[1.0, 2.0], [5.0, 6.0]]),
    ([1], -1, None, 2, [[1.0, 2.0], [5.0, 6.0]]),
    ([1], -1, True, -1, []),
    ([1], -1, 0, 2, [[2.0], [6.0]]),
])
def test_exogenous_matrix(indices, ts_col, future, n_features, expected):
    f = TolMereForecaster()
    f.n_features_ = n_features
    X = np.array([[1.0, 2.0, 3.0, 4.0], [5.0, 6.0, 7.0, 8.0]])
    if not (future is False or future == 0):
        X = X[:, :3]
    assert f._get_exogenous_matrix(X, indices, ts_col, future_exog=future) == expected


# ------------------------------------------------------------------ sliding windows

@pytest.mark.parametrize("method, horizon, rows, exog, expected_rows", [
    ("predict_sliding_window", 1, 3, False, 3),
    ("predict_sliding_window", 1, 3, True, 3),
    ("predict_sliding_window", 1, 0, False, 1),
    ("predict_sliding_window", 1, 0, True, 0),
    ("predict_multi_step_sliding_window", 2, 5, False, 8),
    ("predict_multi_step_sliding_window", 5, 5, False, 5),
    ("predict_multi_step_sliding_window", 5, 5, True, 5),
    ("predict_multi_step_sliding_window", 6, 5, False, 6),
    ("predict_multi_step_sliding_window", 6, 5, True, 0),
])
def test_sliding_window_block_counts(fake, method, horizon, rows, exog, expected_rows):
    algorithm = "arimax" if exog else "hw"
    f = fitted(fake, table([1, 2, 3, 4]), algorithm=algorithm)
    out = getattr(f, method)(table(np.arange(rows) + 5.0), prediction_horizon=horizon)
    assert len(out) == expected_rows


def test_sliding_window_forecasts_follow_each_row(fake):
    f = fitted(fake, table([1, 2, 3]))
    out = f.predict(table([4, 5, 6]), prediction_type="sliding_window")
    np.testing.assert_allclose(out, [[10.5]] * 3)
    assert f.model_update_predict[0].stamps == [0, 1, 2, 3, 4]  # the last row is not taken in
    assert f.model[0].stamps == [0, 1, 2]


def test_sliding_window_of_none_is_the_history_forecast(fake):
    f = fitted(fake, table([1, 2, 3]), prediction_horizon=2)
    np.testing.assert_allclose(f.predict_sliding_window(None, prediction_horizon=-1), [[10.5], [11.0]])


def test_sliding_window_time_column(fake, monkeypatch):
    f = fitted(fake, table([0, 1, 2], [1, 2, 3]), ts_icol_loc=[0])
    seen = []
    original = f.predict_on_history_single
    monkeypatch.setattr(f, "predict_on_history_single",
                        lambda *a, **kw: seen.append(kw["ts_col_loc"]) or original(*a, **kw))
    f.predict_sliding_window(table([3, 4], [5, 6]))
    assert seen == [0, 0]


# ------------------------------------------------------------------ model state and refit

def test_models_copy(fake, capsys):
    f = TolMereForecaster()
    assert f.get_models_copy() is None and capsys.readouterr().out == "No model defined\n"
    f = fitted(fake, table([1, 2, 3]))
    copies = f.get_models_copy()
    copies[0].update_model(7, 1.0)
    assert f.get_last_updated() == 2 and copies[0] is not f.model[0]
    f.model.append(lambda: None)  # cannot be pickled
    assert f.get_models_copy() is None and capsys.readouterr().out == "Model Copy failed\n"


def test_training_metadata(fake):
    fake.plan["hws"] = [dict(), dict(needs=None)]
    f = TolMereForecaster(min_training_data=0.99, log_transformed=False).fit(table([1, 2, 3], [4, 5, 6]))
    assert not hasattr(f, "is_fitted_")
    assert f.get_last_updated() == 2 and f.get_train_size() == 3 and f.get_train_interval() == 1
    f.model[0].needs = None
    f._totalsamples = 42
    assert (f.get_last_updated(), f.get_train_interval(), f.get_train_size()) == (-1, -1, 42)
    ex = TolMereForecaster(algorithm="arimax")
    ex._timestamps = [10, 20, 35]
    assert (ex.get_last_updated(), ex.get_train_interval()) == (35, 15)
    ex._timestamps = [10]
    assert (ex.get_last_updated(), ex.get_train_interval()) == (10, -1)


def test_stored_state(fake):
    f = fitted(fake, table([1, 2, 3], [4, 5, 6]))
    state = f.__getstate__()
    assert len(state["model_dumps"]) == 2 and state["model"] is f.model and state["tmts_context"] is None
    assert f.model_dumps == state["model_dumps"]
    assert len(f.__getstate__()["model_dumps"]) == 2


def test_refit_by_update(fake):
    f = fitted(fake, table([1, 2, 3]))
    old = f.model[0]
    f.fit(table([4, 5]))
    assert f.model is f.model_update_predict and f.model[0] is not old
    assert f.model[0].stamps == [0, 1, 2, 3, 4] and old.stamps == [0, 1, 2]
    np.testing.assert_allclose(f.predict(), [[10.5]])
    assert f.model[0].stamps[-1] == 4
    with pytest.raises(Exception, match="QUORINTSLIBS0067E"):
        f.fit(table([np.nan]))
    assert f.model[0].stamps == [0, 1, 2, 3, 4]


def test_refit_keeps_models_when_they_cannot_be_copied(fake):
    f = fitted(fake, table([1, 2, 3]))
    f.model[0].unpicklable = lambda: None
    models = f.model
    with pytest.raises(Exception):
        f.fit(table([4]))
    with pytest.raises(Exception, match="Failed to Fit Model."):
        f.fit(None)
    assert f.model is models and f.is_fitted_


@pytest.mark.parametrize("algorithm, kwargs, rows, reason", [
    ("bats", {}, 20, "the BATS model did not initialise on 20 points (it needs at least 19)"),
    ("bats", dict(training_sample_size=30), 20,
     "the BATS model needs at least 30 points with a value to train, got 20"),
    ("bats", dict(training_sample_size=0.25), 20,
     "the BATS model did not initialise on 20 points (it needs at least 8)"),
    ("autoforecaster", {}, 5, "the automatic model needs at least 8 points with a value to train, got 5"),
    ("autoforecaster", dict(min_training_data=12), 10,
     "the automatic model needs at least 12 points with a value to train, got 10"),
])
def test_bats_and_automatic_models_left_untrained_fail_the_fit(fake, algorithm, kwargs, rows, reason):
    fake.plan["bats"] = fake.plan["auto"] = [dict(needs=None)]
    f = TolMereForecaster(algorithm=algorithm, log_transformed=False, **kwargs)
    f.compute_periodicity = False
    with pytest.raises(Exception, match="^Failed to Fit Model.%s$" % algorithm) as err:
        f.fit(table(np.arange(rows) + 1.0))
    assert str(err.value.__cause__) == reason and not hasattr(f, "is_fitted_")


@pytest.mark.parametrize("change, bad", [
    (dict(prediction_horizon=2), [["a"], ["b"]]),                    # refused by the validation
    (dict(algorithm="bats"), [[1.0], [2.0]]),                        # the model stays untrained
    (dict(target_column_indices=[3]), [[1.0], [2.0]]),               # no such target column
    # the kept models forecast on the scale they were trained on
    (dict(log_transformed=True), [["a"], ["b"]]),
    (dict(log_transformed=True, algorithm="bats"), [[1.0], [2.0]]),
])
def test_failed_refit_with_new_settings_keeps_the_fitted_forecaster(fake, change, bad):
    f = fitted(fake, table([1, 2, 3, 4], [5, 6, 7, 8]), prediction_horizon=3)
    fake.plan["bats"] = [dict(needs=None)]
    models, expected = list(f.model), f.predict(prediction_horizon=3)
    after_rows = f.predict(table([9], [10]), prediction_horizon=3)
    f.set_params(**change)
    with pytest.raises(Exception):
        f.fit(np.array(bad))
    assert f.is_fitted_ and f.model == models and all(("reset_model",) not in m.calls for m in models)
    assert f._timestamps == [0, 1, 2, 3] and f.n_targets_ == 2
    np.testing.assert_allclose(f.predict(prediction_horizon=3), expected)
    if "target_column_indices" in change:
        # new rows are read by the caller's new target columns, which the kept models do not have
        with pytest.raises(RuntimeError, match="QUORINTSLIBS0006E"):
            f.predict(table([9], [10]), prediction_horizon=3)
    else:
        np.testing.assert_allclose(f.predict(table([9], [10]), prediction_horizon=3), after_rows)
