"""Multivariate trend-to-residual forecaster: construction, columns, fit, forecast, sliding windows, intervals."""
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError
from scipy.stats import norm
from sklearn.base import clone

from quorin_ts_zove.utils.messages.messages import Messages
from quorin_ts_zove.vask.estimators.time_series.models import Vollantis as vollantis_module
from quorin_ts_zove.vask.estimators.time_series.models.Quandrel import Quandrel
from quorin_ts_zove.vask.estimators.time_series.models.Vollantis import Vollantis
from quorin_ts_zove.vask.estimators.time_series.models.base import VASKTimeSeriesForecaster


def table(n=130, seed=0):
    """Five columns: seasonal trending targets in 0, 2 and 4, exogenous drivers in 1 and 3."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    e1 = rng.normal(size=n)
    e3 = np.cos(t / 3.0)
    y0 = 0.3 * t + 5 * np.sin(2 * np.pi * t / 7) + 2.0 * e1 + rng.normal(0, 0.5, n)
    y2 = -0.1 * t + 3 * np.cos(2 * np.pi * t / 5) - 1.5 * e3 + rng.normal(0, 0.5, n)
    y4 = 10 + 0.05 * t + 2 * np.sin(2 * np.pi * t / 12) + rng.normal(0, 0.3, n)
    return np.column_stack([y0, e1, y2, e3, y4])


DATA = table()
TRAIN, NEW = DATA[:100], DATA[100:]


def message(mid, *args):
    return Messages.get_message(*args, message_id=mid)


def fitted(**kwargs):
    kwargs.setdefault("lookback_win", 4)
    kwargs.setdefault("prediction_win", 6)
    kwargs.setdefault("n_jobs", 1)
    return Vollantis(**kwargs).fit(TRAIN)


# ---------------------------------------------------------------- construction and columns

def test_defaults():
    m = Vollantis()
    assert isinstance(m, VASKTimeSeriesForecaster)
    assert m.target_columns == [0] and m.feature_columns is None and m.time_column == -1
    assert m.n_jobs == 1 and m.trained_models == [] and not m.is_exogenous_pipeline_
    assert m.lookback_win == "auto" and m.lookback_window == "auto" and m.name() == "Vollantis"
    assert isinstance(m.base_model, Quandrel)
    assert (m.base_model.trend, m.base_model.residual, m.base_model.lookback_win,
            m.base_model.prediction_win) == ("Linear", "Linear", "auto", 12)
    assert m.base_model.feature_columns == [0] and m.base_model.time_column == -1
    assert sorted(m.get_params()) == sorted(["time_column", "feature_columns", "target_columns", "trend",
                                             "residual", "lookback_win", "prediction_win", "n_jobs"])
    assert Vollantis().target_columns is m.target_columns
    targets = [0]
    assert Vollantis(target_columns=targets).target_columns is targets
    assert Vollantis(target_columns=[0]).trained_models is not m.trained_models


@pytest.mark.parametrize("cpus, n_jobs, targets, expected", [
    (8, -1, [0, 1, 2], 3),
    (8, -1, list(range(10)), 7),
    (1, -1, [0, 1], 1),
    (8, 0, [0, 1], 1),
    (8, -2, [0, 1], 1),
    (8, 4, [0, 1], 2),
    (8, 3, [], 0),
])
def test_worker_count(monkeypatch, cpus, n_jobs, targets, expected):
    monkeypatch.setattr(vollantis_module, "cpu_count", lambda: cpus)
    assert Vollantis(target_columns=targets, n_jobs=n_jobs).n_jobs == expected


@pytest.mark.parametrize("value", ["5", 5.0, None, np.int64(5)])
def test_lookback_neither_auto_nor_integer_fails(value):
    with pytest.raises(Exception, match="QUORINTSLIBS0086E") as info:
        Vollantis(lookback_win=value)
    assert str(info.value) == message("QUORINTSLIBS0086E")


def test_lookback_setting_rules():
    assert Vollantis(lookback_win=True).lookback_win is True
    m = Vollantis(lookback_win=5)
    assert m.lookback_win == 5 and not m.is_auto_lookback_win_
    m.lookback_win = 3
    assert m.lookback_win == 3
    assert m.set_params(lookback_win="auto").is_auto_lookback_win_
    with pytest.raises(Exception, match="QUORINTSLIBS0086E"):
        m.set_params(lookback_win=2.5)
    m.lookback_window = "x"
    for read in (lambda: m.lookback_window, lambda: m.lookback_win, m.get_params):
        with pytest.raises(Exception, match="QUORINTSLIBS0086E"):
            read()
    m.lookback_window = 10
    assert m.lookback_win == 10 and m.is_auto_lookback_win_ is False


def test_automatic_lookback_is_the_largest_per_target_one():
    m = Vollantis(target_columns=[0, 1, 2])
    m.trained_models = [Quandrel(lookback_win=7), Quandrel(lookback_win=12), Quandrel(lookback_win=5)]
    assert m.lookback_win == 12
    f = Vollantis(target_columns=[0, 2, 4], n_jobs=1).fit(TRAIN)
    per_target = [model.i_lookback_win for model in f.trained_models]
    assert all(isinstance(v, int) for v in per_target)
    assert f.lookback_win == max(per_target) and f.get_params()["lookback_win"] == max(per_target)
    assert fitted(target_columns=[0, 2]).lookback_win == 4
    f.lookback_window = 10
    assert f.lookback_win == 10


def test_lookback_after_a_fit_that_failed_part_way():
    m = Vollantis(target_columns=[0, 7], n_jobs=1)
    with pytest.raises(IndexError):
        m.fit(TRAIN)
    # a failed fit leaves the forecaster as it was: unfitted, look-back automatic
    assert m.trained_models == [] and m.lookback_win == "auto"
    assert "Vollantis(" in repr(m)
    good = fitted(target_columns=[0, 2])
    before = good.predict()
    good.target_columns = [0, 7]
    with pytest.raises(IndexError):
        good.fit(TRAIN)
    good.target_columns = [0, 2]
    np.testing.assert_array_equal(good.predict(), before)


@pytest.mark.parametrize("targets, features, flag", [
    ([0], [0, 1], True),
    ([0], [1], False),
    ([0, 1], [0, 2], False),
    ([0, 1], [0, 2, 3], False),
    ([0], None, False),
    ([0], [0, 0], True),
])
def test_exogenous_flag(targets, features, flag):
    m = Vollantis(target_columns=targets, feature_columns=features)
    assert m.is_exogenous_pipeline_ is flag and m.is_future_exogenous_pipeline_ is flag


@pytest.mark.parametrize("targets, features, expected", [
    ([0], [3, 0, 5, 3], [3, 5, 3]),
    ([0], [0, 0], []),
    ([1, 3], [0, 1, 2, 3], [0, 2]),
])
def test_exogenous_columns(targets, features, expected):
    assert Vollantis(target_columns=targets, feature_columns=features)._get_exogenous_cols() == expected


def test_meta_data_check():
    with pytest.raises(Exception) as info:
        Vollantis(target_columns=[0], feature_columns=[1, 2])._check_meta_data()
    assert str(info.value) == "1 or more `target_col_index` are not present in `feature_col_index`"
    assert Vollantis(target_columns=[], feature_columns=[1])._check_meta_data() is None


def test_adjust_indices():
    exo = Vollantis(target_columns=[0], feature_columns=[0, 1])
    targets, features = exo.target_columns, exo.feature_columns
    with pytest.raises(RuntimeError, match="^Should not call adjust_indices on an exogenous pipeline$"):
        exo._adjust_indices([1], [1])
    assert exo.target_columns is targets and exo.feature_columns is features
    m = Vollantis(target_columns=[0, 1], feature_columns=[0, 1], n_jobs=2)
    assert m._adjust_indices() is None
    assert m.target_columns == [] and m.feature_columns == [] and not m.is_exogenous_pipeline_
    m._adjust_indices([2], [2, 3])
    assert m.target_columns == [2] and m.feature_columns == [2, 3] and m.n_jobs == 2


def test_restoring_an_older_state():
    state = Vollantis(target_columns=[0, 2], lookback_win=6).__getstate__()
    for key in ("feature_columns", "time_column", "lookback_window_", "is_auto_lookback_win_"):
        del state[key]
    m = Vollantis.__new__(Vollantis)
    m.__setstate__(state)
    assert m.feature_columns is None and m.time_column == -1
    assert "lookback_window_" not in m.__dict__
    assert m.lookback_win == "auto"
    assert m.lookback_window_ == "auto" and m.is_auto_lookback_win_ is True


# ---------------------------------------------------------------- fitting

def test_fit_without_feature_columns_clones_the_base_model():
    m = fitted(target_columns=[0, 2, 4])
    assert len(m.trained_models) == 3
    for k, c in enumerate([0, 2, 4]):
        model = m.trained_models[k]
        assert model is not m.base_model and model.get_params() == m.base_model.get_params()
        alone = Quandrel(lookback_win=4, prediction_win=6).fit(TRAIN[:, [c]])
        np.testing.assert_allclose(model.predict(), alone.predict())
    assert not hasattr(m.base_model, "trend_model")


@pytest.mark.parametrize("targets, features, columns, positions", [
    ([1, 3], [0, 1, 2, 3], [[1, 0, 2], [3, 0, 2]], [0, 1, 2]),
    ([0, 2], [0, 2], [[0], [2]], [0]),
    ([2, 0], [0, 1, 2], [[2, 1], [0, 1]], [0, 1]),
])
def test_fit_on_target_then_exogenous_columns(targets, features, columns, positions):
    m = fitted(target_columns=targets, feature_columns=features, trend="Poly", residual="Difference")
    for model, cols in zip(m.trained_models, columns):
        assert model.feature_columns == positions and model.target_columns == [0]
        assert (model.trend, model.residual, model.lookback_win, model.prediction_win) == (
            "Poly", "Difference", 4, 6)
        alone = Quandrel(feature_columns=positions, trend="Poly", residual="Difference", lookback_win=4,
                         prediction_win=6).fit(TRAIN[:, cols])
        np.testing.assert_allclose(model.predict(), alone.predict())
        np.testing.assert_allclose(model.res_res_stdev, alone.res_res_stdev)


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_second_fit_refits_the_same_number_of_models(n_jobs):
    m = Vollantis(target_columns=[0, 2], feature_columns=[0, 1, 2], lookback_win=4, n_jobs=n_jobs)
    assert m.fit(TRAIN[:80], y=np.zeros(80)) is m
    before = m.predict()
    m.fit(TRAIN)
    assert len(m.trained_models) == 2
    reference = Vollantis(target_columns=[0, 2], feature_columns=[0, 1, 2], lookback_win=4).fit(TRAIN)
    np.testing.assert_allclose(m.predict(), reference.predict())
    assert not np.allclose(before, m.predict())


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_fit_errors_reach_the_caller(n_jobs):
    m = Vollantis(target_columns=[0, 2], trend="Cubic", n_jobs=n_jobs)
    with pytest.raises(Exception) as info:
        m.fit(TRAIN)
    assert str(info.value) == message("QUORINTSLIBS0038E")
    with pytest.raises(Exception, match="not present"):
        Vollantis(target_columns=[0, 2], feature_columns=[0, 1]).fit(TRAIN)


def test_failed_parallel_fit_keeps_the_models():
    m = fitted(target_columns=[0, 2], n_jobs=2)
    models = list(m.trained_models)
    bad = TRAIN.copy()
    bad[3, 2] = np.nan
    with pytest.raises(ValueError):
        m.fit(bad)
    assert all(a is b for a, b in zip(models, m.trained_models))


# ---------------------------------------------------------------- sequential and parallel give the same

CONFIGS = [
    dict(target_columns=[0, 2, 4]),
    dict(target_columns=[2, 0], feature_columns=[0, 1, 2, 3]),
]


@pytest.mark.parametrize("config", CONFIGS)
def test_sequential_and_parallel_agree(config):
    one = fitted(n_jobs=1, **config)
    many = fitted(n_jobs=3, **config)
    assert one.n_jobs == 1 and many.n_jobs == len(config["target_columns"])
    future = NEW[:6, [1, 3]] * 2.0
    for call in (lambda m: m.predict(),
                 lambda m: m.predict(NEW[:10]),
                 lambda m: m.predict(NEW[:10], supporting_features=future),
                 lambda m: m.predict_sliding_window(NEW),
                 lambda m: m.predict_multi_step_sliding_window(NEW, 3),
                 lambda m: m.predict_proba(),
                 lambda m: m.predict_proba(NEW[:10])):
        a, b = call(one), call(many)
        assert a.shape == b.shape
        np.testing.assert_allclose(a, b)
    for a, b in zip(one.trained_models, many.trained_models):
        np.testing.assert_allclose(a.predict_lookup, b.predict_lookup)
    # the worker tasks leave the forecaster's own models in place and its results on it
    models = list(many.trained_models)
    many.predict_multi_step_sliding_window(NEW, 2)
    assert all(a is b for a, b in zip(models, many.trained_models))
    assert len(many.ret_ans) == len(config["target_columns"])
    first = [config["target_columns"][0]] + (one._get_exogenous_cols() if one.feature_columns else [])
    np.testing.assert_allclose(many.ret_ans[0],
                               one.trained_models[0].predict_multi_step_sliding_window(NEW[:, first], 2))


# ---------------------------------------------------------------- forecast

@pytest.mark.parametrize("prediction_type", [None, "forecast", "Forecast", "FORECAST"])
def test_forecast_types(prediction_type):
    m = fitted(target_columns=[0, 2, 4])
    out = m.predict(NEW[:5], prediction_type=prediction_type)
    assert out.shape == (6, 3)
    for k, c in enumerate([0, 2, 4]):
        np.testing.assert_allclose(out[:, k], m.trained_models[k].predict(X=NEW[:5, [c]]))


def test_forecast_columns_and_supporting_features():
    m = fitted(target_columns=[1, 3], feature_columns=[0, 1, 2, 3])
    future = np.column_stack([np.linspace(-1, 1, 6), np.linspace(2, 0, 6)])
    out = m.predict(pd.DataFrame(NEW[:8]), supporting_features=future)
    for k, cols in enumerate([[1, 0, 2], [3, 0, 2]]):
        expected = m.trained_models[k].predict(X=NEW[:8, cols], supporting_features=future)
        np.testing.assert_allclose(out[:, k], expected)
    assert not np.allclose(out, m.predict(NEW[:8]))
    plain = fitted(target_columns=[0, 2])
    np.testing.assert_allclose(plain.predict(supporting_features="never read"), plain.predict())


def test_single_target_shape():
    m = fitted(target_columns=[2], prediction_win=12)
    assert m.predict().shape == (12, 1)
    assert m.predict(NEW).shape == (12, 1)


@pytest.mark.parametrize("prediction_win, expected", [(1, "one"), (4, "multi")])
def test_sliding_window_type_dispatch(prediction_win, expected):
    m = fitted(target_columns=[0, 2], prediction_win=prediction_win)
    out = m.predict(NEW, prediction_type="Sliding_Window")
    if expected == "one":
        np.testing.assert_allclose(out, m.predict_sliding_window(NEW))
    else:
        np.testing.assert_allclose(out, m.predict_multi_step_sliding_window(NEW, prediction_win))


@pytest.mark.parametrize("prediction_win, prediction_type", [(0, "Sliding_Window"), (6, "rowwise")])
def test_unsupported_prediction_type(prediction_win, prediction_type):
    m = fitted(target_columns=[0], prediction_win=prediction_win)
    with pytest.raises(Exception) as info:
        m.predict(NEW, prediction_type=prediction_type)
    assert str(info.value) == message("QUORINTSLIBS0046E", prediction_type)


@pytest.mark.parametrize("prediction_type", [None, "sliding_window"])
def test_missing_values_are_refused(prediction_type):
    x = NEW.copy()
    x[4, 3] = np.nan
    with pytest.raises(Exception) as info:
        fitted(target_columns=[0]).predict(x, prediction_type=prediction_type)
    assert str(info.value) == message("QUORINTSLIBS0067E")


def test_infinity_passes_the_missing_value_check():
    x = NEW.copy()
    x[-1, 0] = np.inf
    with pytest.raises(Exception) as info:
        fitted(target_columns=[0]).predict(x)
    assert "QUORINTSLIBS0055E" in str(info.value) and "QUORINTSLIBS0067E" not in str(info.value)


def test_prediction_failures():
    seq = fitted(target_columns=[0, 2], n_jobs=1)
    par = fitted(target_columns=[0, 2], n_jobs=2)
    with pytest.raises(Exception, match="QUORINTSLIBS0055E"):
        seq.predict(NEW[:, 0])
    with pytest.raises(IndexError):
        par.predict(NEW[:, 0])
    for call in (lambda f: f.predict(NEW), lambda f: f.predict(), lambda f: f.predict_proba(),
                 lambda f: f.predict_sliding_window(NEW),
                 lambda f: f.predict_multi_step_sliding_window(NEW, 2)):
        with pytest.raises(NotFittedError):
            call(Vollantis(target_columns=[0, 2], n_jobs=1))
    with pytest.raises(ValueError, match="no target columns"):
        Vollantis(target_columns=[]).predict()


def test_fewer_targets_than_models_keeps_one_column_per_target():
    m = fitted(target_columns=[0, 2, 4], feature_columns=[0, 2, 4])
    m._adjust_indices([0, 2], [0, 2])
    m.fit(TRAIN)
    reference = fitted(target_columns=[0, 2], feature_columns=[0, 2])
    for call in (lambda f: f.predict(), lambda f: f.predict_sliding_window(NEW),
                 lambda f: f.predict_multi_step_sliding_window(NEW, 3)):
        np.testing.assert_allclose(call(m), call(reference))


# ---------------------------------------------------------------- sliding windows

def test_sliding_window_columns_follow_the_targets():
    m = fitted(target_columns=[2, 0], feature_columns=[0, 1, 2])
    out = m.predict_sliding_window(NEW)
    assert out.shape == (len(NEW), 2)
    for k, cols in enumerate([[2, 1], [0, 1]]):
        np.testing.assert_allclose(out[:, k], m.trained_models[k].predict_sliding_window(NEW[:, cols]))
    assert len(m.ret_ans) == 2
    np.testing.assert_allclose(m.ret_ans[1], out[:, 1])
    single = fitted(target_columns=[4])
    assert single.predict_sliding_window(NEW).shape == (len(NEW), 1)


@pytest.mark.parametrize("h", [2, 3])
def test_multi_step_layout(h):
    m = fitted(target_columns=[0, 2])
    out = m.predict_multi_step_sliding_window(NEW, h)
    per = [m.trained_models[k].predict_multi_step_sliding_window(NEW[:, [c]], h) for k, c in enumerate([0, 2])]
    windows = len(NEW) - h + 1
    assert out.shape == (windows * h, 2)
    for r in range(windows):
        for s in range(h):
            assert out[r * h + s, 0] == per[0][r, s] and out[r * h + s, 1] == per[1][r, s]
    single = fitted(target_columns=[4]).predict_multi_step_sliding_window(NEW, h)
    assert single.shape == (windows * h, 1)


def test_multi_step_edge_horizons():
    m = fitted(target_columns=[0, 2])
    with pytest.raises(IndexError):
        m.predict_multi_step_sliding_window(NEW, 1)
    assert m.predict_multi_step_sliding_window(NEW[:3], 5).shape == (0, 2)


# ---------------------------------------------------------------- intervals

@pytest.mark.parametrize("n_jobs", [1, 2])
def test_interval_block(n_jobs):
    m = fitted(target_columns=[0, 2, 4], prediction_win=12, n_jobs=n_jobs)
    block = m.predict_proba()
    assert block.shape == (12, 3, 2)
    z = norm.ppf(0.975)
    for k, model in enumerate(m.trained_models):
        np.testing.assert_allclose(block[:, k, :], model.predict_interval())
        width = 2 * z * (model.res_res_stdev + model.trend_res_stdev)
        np.testing.assert_allclose(block[:, k, 1] - block[:, k, 0], width)
    np.testing.assert_allclose(block, m.predict_proba())


def test_interval_with_rows_uses_the_target_column_alone():
    m = fitted(target_columns=[2, 0], feature_columns=[0, 1, 2, 3])
    block = m.predict_proba(NEW[:10])
    changed = NEW[:10].copy()
    changed[:, [1, 3]] += 5.0
    np.testing.assert_allclose(m.predict_proba(changed), block)
    np.testing.assert_allclose(block[:, 0, :], m.trained_models[0].predict_interval(NEW[:10, [2]]))
    assert not np.allclose(block, m.predict_proba())
    assert fitted(target_columns=[4]).predict_proba().shape == (6, 1, 2)


def test_interval_failures():
    with pytest.raises(NotFittedError):
        Vollantis(target_columns=[0]).predict_proba()
    with pytest.raises(ValueError, match="no target columns"):
        Vollantis(target_columns=[]).predict_proba()


# ---------------------------------------------------------------- clone and pickle

@pytest.mark.parametrize("config", CONFIGS)
def test_clone_and_pickle(config):
    m = Vollantis(n_jobs=2, **config).fit(TRAIN)
    copy = clone(m)
    # the clone is built with the read-back settings: the resolved look-back, the worker count
    assert copy.trained_models == [] and copy.lookback_win == m.lookback_win
    assert copy.get_params() == m.get_params() and not copy.is_auto_lookback_win_
    fixed = Vollantis(lookback_win=m.lookback_win, n_jobs=1, **config).fit(TRAIN)
    np.testing.assert_allclose(copy.fit(TRAIN).predict(NEW), fixed.predict(NEW))
    loaded = pickle.loads(pickle.dumps(m))
    np.testing.assert_allclose(loaded.predict(NEW), m.predict(NEW))
    np.testing.assert_allclose(loaded.predict_proba(), m.predict_proba())


@pytest.mark.parametrize("config, model_type, display", [
    (dict(target_columns=[0, 2]), "non-exogenous", "Vollantis"),
    (dict(target_columns=[0, 2], feature_columns=[0, 1, 2]), "exogenous", "ExogenousVollantis"),
])
def test_saved_loaded_and_read_by_the_pipeline_utilities(tmp_path, config, model_type, display):
    from quorin_ts_zove.utils.oskerel import Oskerel
    from quorin_ts_zove.utils.score import Score

    m = fitted(**config)
    path = str(tmp_path / "model.pkl.gz")
    assert Score.save(m, path)
    loaded = Score.load(path)
    np.testing.assert_allclose(loaded.predict(NEW), m.predict(NEW))
    assert Score.get_lookback_win(loaded) == 4 and Score.get_prediction_win(loaded) == 6
    assert Score.get_target_columns(loaded) == [0, 2]
    assert Score.get_model_type(loaded) == model_type
    assert Oskerel.get_names_from_vask_estimator(loaded) == display


@pytest.mark.parametrize("params, check", [
    (dict(trend="Mean"), lambda model: type(model.trend_model).__name__ == "MeanEstimator"),
    (dict(residual="Difference"),
     lambda model: type(model.residual_model).__name__ == "GeneralizedDifferenceRegressor"),
    (dict(lookback_win=7), lambda model: model.i_lookback_win == 7),
    (dict(prediction_win=3), lambda model: model.prediction_win == 3),
])
@pytest.mark.parametrize("features", [None, [0, 1, 2]])
def test_parameters_set_after_a_fit_are_used_by_the_next(params, check, features):
    m = Vollantis(target_columns=[0, 2], feature_columns=features, lookback_win=4, n_jobs=1)
    m.fit(TRAIN)
    m.set_params(**params).fit(TRAIN)
    assert all(check(model) for model in m.trained_models)
    reference = Vollantis(**dict(dict(target_columns=[0, 2], feature_columns=features,
                                      lookback_win=4, n_jobs=1), **params)).fit(TRAIN)
    np.testing.assert_allclose(m.predict(), reference.predict())


@pytest.mark.parametrize("features", [None, [0, 1, 2]])
def test_data_frames_are_tables(features):
    frame = pd.DataFrame(TRAIN, columns=["c{}".format(i) for i in range(TRAIN.shape[1])])
    new = pd.DataFrame(NEW, columns=frame.columns)
    m = Vollantis(target_columns=[0, 2], feature_columns=features, lookback_win=4, n_jobs=1)
    reference = Vollantis(target_columns=[0, 2], feature_columns=features, lookback_win=4,
                          n_jobs=1).fit(TRAIN)
    m.fit(frame)
    for call in (lambda f, x: f.predict(x), lambda f, x: f.predict_sliding_window(x),
                 lambda f, x: f.predict_multi_step_sliding_window(x, 2),
                 lambda f, x: f.predict_proba(x)):
        np.testing.assert_allclose(call(m, new), call(reference, NEW))
