import os
import pickle
import threading
import warnings

import numpy as np
import pytest
from sklearn.base import clone

from quorin_ts_zove.utils.draymont import TSPipeline
from quorin_ts_zove.utils.messages.messages import Messages
from quorin_ts_zove.utils.score import Score
from quorin_ts_zove.vask.estimators.regression.brisselmont import EnsembleRegressor
from quorin_ts_zove.vask.estimators.time_series.models import brackenell
from quorin_ts_zove.vask.estimators.time_series.models.brackenell import (
    VASKTimeSeriesEstimator, FlattenAutoEnsembler, DifferenceFlattenAutoEnsembler,
    LocalizedFlattenAutoEnsembler)
from quorin_ts_zove.vask.transformers.preprocessing.ferrowind import (
    Flatten, DifferenceFlatten, DifferenceFlattenX, LocalizedFlatten, LocalizedFlattenX)

ENSEMBLERS = [FlattenAutoEnsembler, DifferenceFlattenAutoEnsembler, LocalizedFlattenAutoEnsembler]


@pytest.fixture
def factory_calls(monkeypatch):
    """Record what the ensemblers ask of the worker-count and regressor helpers."""
    calls = {"n_jobs": [], "regressor": []}

    def fake_n_jobs(**kw):
        calls["n_jobs"].append(kw)
        return 3

    def fake_regressor(**kw):
        calls["regressor"].append(kw)
        return ("AutoEnsembler", EnsembleRegressor(dag_granularity="tiny"))

    monkeypatch.setattr(brackenell, "get_optimized_n_jobs", fake_n_jobs)
    monkeypatch.setattr(brackenell, "prepare_regressor", fake_regressor)
    return calls


@pytest.mark.parametrize("cls, targets, pred_win, no_outputs, budgets", [
    (FlattenAutoEnsembler, 20, 100, 2000, (4, 2)),
    (FlattenAutoEnsembler, 19, 100, 1900, (2, 1)),
    (FlattenAutoEnsembler, 20, 99, 1980, (2, 1)),
    (FlattenAutoEnsembler, 3, 4, 12, (2, 1)),
    (DifferenceFlattenAutoEnsembler, 20, 100, 100, (2, 1)),
    (LocalizedFlattenAutoEnsembler, 3, 4, 4, (2, 1)),
])
def test_worker_count_and_budget_rules(factory_calls, cls, targets, pred_win, no_outputs, budgets):
    cols = list(range(targets))
    est = cls(cols, cols, 2, pred_win)
    assert factory_calls["n_jobs"] == [{"n_jobs": -1, "no_outputs": no_outputs}]
    # the parameters keep what was given; the derived values are fitted attributes
    assert est.n_jobs == -1 and est.n_jobs_ == 3
    assert (est.total_execution_time, est.execution_time_per_pipeline) == (2, 1)
    sent = factory_calls["regressor"][0]
    assert (sent["total_execution_time"], sent["execution_time_per_pipeline"]) == budgets
    assert (est.total_execution_time_, est.execution_time_per_pipeline_) == budgets
    assert list(sent) == ["dag_granularity", "total_execution_time", "execution_time_per_pipeline",
                          "r_type", "execution_platform", "n_leaders_for_ensemble",
                          "n_estimators_for_pred_interval", "max_samples_for_pred_interval",
                          "ensemble_type", "n_jobs"]
    assert sent["r_type"] == "AutoEnsemble" and sent["n_jobs"] == 3
    assert isinstance(sent["max_samples_for_pred_interval"], float)


@pytest.mark.parametrize("fc, tc, look_ahead, exogenous", [
    ([0, 1], [0, 1], [], False),
    ([0, 1], [0, 1], None, False),
    ([0, 1], [0, 1], [2], True),
    ([0, 1, 2], [0, 1], [], True),
    ([0, 2], [0, 1], [], True),
])
@pytest.mark.parametrize("cls, plain, exo, name", [
    (DifferenceFlattenAutoEnsembler, DifferenceFlatten, DifferenceFlattenX, "DifferenceFlatten"),
    (LocalizedFlattenAutoEnsembler, LocalizedFlatten, LocalizedFlattenX, "LocalizedFlatten"),
])
def test_variant_rule(fc, tc, look_ahead, exogenous, cls, plain, exo, name):
    est = cls(fc, tc, 2, 1, look_ahead_fcolumns=look_ahead, dag_granularity="tiny")
    step_name, step = est.steps[0]
    assert step_name == name and type(step) is (exo if exogenous else plain)
    assert est.steps[1][0] == "AutoEnsembler" and isinstance(est.steps[1][1], EnsembleRegressor)


def test_paired_columns_in_another_order_are_refused():
    with pytest.raises(Exception) as info:
        DifferenceFlattenAutoEnsembler([1, 0], [0, 1], 2, 1)
    assert str(info.value) == Messages.get_message(message_id="QUORINTSLIBS0035E")


def test_flatten_step_and_shared_defaults():
    est = FlattenAutoEnsembler([0, 1], [0], 3, 2, look_ahead_fcolumns=None)
    assert isinstance(est.steps[0][1], Flatten) and est.steps[0][0] == "Flatten"
    assert est.look_ahead_fcolumns is None
    lists = [cls([0], [0], 2, 1).look_ahead_fcolumns for cls in ENSEMBLERS for _ in range(2)]
    assert lists[0] is lists[1] and lists[2] is lists[3] and lists[4] is lists[5]
    assert len({id(x) for x in lists}) == 3
    frame_list = VASKTimeSeriesEstimator([("a", Flatten([0], [0])), ("b", EnsembleRegressor())],
                                         [0], [0]).look_ahead_fcolumns
    assert all(x is not frame_list for x in lists)
    assert FlattenAutoEnsembler([0], [0], 2, 1, multivariate_column_encoding=True).multivariate_column_encoding
    assert [cls([0], [0], 2, 1).name() for cls in ENSEMBLERS] == [
        "FlattenAutoEnsembler", "DifferenceFlattenAutoEnsembler", "LocalizedFlattenAutoEnsembler"]


@pytest.mark.parametrize("cls", ENSEMBLERS)
def test_set_params_forwards_keywords(cls):
    est = cls([0], [0], 2, 1)
    assert est.set_params("other", lookback_win=3) is est
    assert est.lookback_win == 3 and est.steps[0][1].lookback_win == 3


def _trend_table(rows=80):
    t = np.arange(rows, dtype=float)
    season = np.sin(2 * np.pi * t / 7)
    # Promotion days at random: the past cannot tell when the next one comes.
    promo = (np.random.default_rng(3).random(rows) < 0.3).astype(float)
    sales = 50 + 0.5 * t + 4 * season + 6 * promo
    return np.column_stack([sales, season, promo])


@pytest.mark.parametrize("cls, kw", [
    (FlattenAutoEnsembler, {}),
    (FlattenAutoEnsembler, {"ensemble_type": "stacked", "pred_win": 3}),
    (DifferenceFlattenAutoEnsembler, {}),
    (LocalizedFlattenAutoEnsembler, {"multivariate_column_encoding": True}),
    (LocalizedFlattenAutoEnsembler, {"data_transformation_scheme": "mean_division"}),
])
def test_ensemblers_learn_a_linear_series(cls, kw):
    # Two exact linear series: the linear candidates of the search forecast them exactly.
    t = np.arange(60, dtype=float)
    X = np.column_stack([3 + 2 * t, 100 - t])
    kw = dict(kw)
    h = kw.pop("pred_win", 1)
    est = cls([0, 1], [0, 1], 4, h, dag_granularity="tiny", n_leaders_for_ensemble=1, **kw).fit(X[:50])
    assert est.estimator.leader_names_ == ["linear"]
    # The mean schemes scale by the means of the table given, here the training table.
    out = est.predict(X[:50]).astype(float)
    assert out.shape == (h, 2)
    assert np.allclose(out, X[50:50 + h], atol=1e-6)


def test_pipeline_with_future_exogenous_round_trip(tmp_path):
    # Sales (target) and a seasonal input (past values only); promotions are known ahead.
    X = _trend_table()
    train, future = X[:70], X[70:73]
    est = FlattenAutoEnsembler([0, 1], [0], 7, 3, look_ahead_fcolumns=[2], store_lookback_history=True,
                               dag_granularity="tiny", n_jobs=1)
    pipe = TSPipeline([("model", est)], feature_columns=[0, 2], target_columns=[0],
                      prediction_horizon=3)
    assert est.is_future_exogenous_pipeline_ and pipe.is_exogenous_pipeline_
    pipe.fit(train)
    forecast = pipe.predict(None, supporting_features=future[:, [2]])
    assert forecast.shape == (3, 1)
    assert np.allclose(forecast[:, 0], future[:, 0], atol=1.0)
    # The forecast follows the announced promotions (worth 6 a day in this series).
    without = pipe.predict(None, supporting_features=np.zeros((3, 1)))
    with_promo = pipe.predict(None, supporting_features=np.ones((3, 1)))
    assert np.allclose(with_promo - without, 6.0, atol=1.0)
    path = os.fspath(tmp_path / "pipe.pkl.gz")
    Score.save(pipe, path)
    loaded = Score.load(path)
    final = loaded.steps[-1][1]
    assert type(final) is FlattenAutoEnsembler and final is not est
    assert np.array_equal(loaded.predict(None, supporting_features=future[:, [2]]), forecast)
    assert np.array_equal(final.predict_proba(train[-12:]), est.predict_proba(train[-12:]))


def test_pipeline_predict_passes_future_exogenous_values(tmp_path):
    X = _trend_table()
    est = FlattenAutoEnsembler([0], [0], 7, 2, look_ahead_fcolumns=[2], store_lookback_history=True,
                               dag_granularity="tiny", n_jobs=1)
    pipe = TSPipeline([("model", est)], feature_columns=[0, 2], target_columns=[0], prediction_horizon=2)
    pipe.fit(X[:70])
    F = X[70:72, [2]]
    out = pipe.predict(None, supporting_features=F)
    assert np.array_equal(out, est.predict(None, supporting_features=F))
    path = os.fspath(tmp_path / "pipe.pkl.gz")
    Score.save(pipe, path)
    assert np.array_equal(Score.load(path).predict(None, supporting_features=F), out)


def test_clone_get_params_and_pickle():
    X = _trend_table()
    est = LocalizedFlattenAutoEnsembler([0], [0], 5, 1, dag_granularity="tiny", n_jobs=1)
    params = est.get_params()
    assert params["estimator"] is None and "multivariate_column_encoding" in params
    assert "steps" not in params and params["n_jobs"] == 1
    twin = clone(est)
    assert type(twin) is LocalizedFlattenAutoEnsembler and twin.get_params(deep=False).keys() == \
        est.get_params(deep=False).keys()
    est.fit(X)
    fitted_twin = clone(est)
    assert isinstance(fitted_twin.estimator, EnsembleRegressor)
    assert fitted_twin.estimator is not est.estimator
    back = pickle.loads(pickle.dumps(est))
    assert np.array_equal(back.predict(X[-5:]), est.predict(X[-5:]))
    rebuilt = LocalizedFlattenAutoEnsembler(**est.get_params(deep=False))
    assert rebuilt.estimator is est.estimator
    refit = clone(est).fit(X)
    assert np.array_equal(refit.predict(X[-5:]), est.predict(X[-5:]))


@pytest.mark.parametrize("ensemble_type", ["voting", "stacked"])
def test_default_search_is_deterministic(ensemble_type):
    X = _trend_table(60)
    runs = [FlattenAutoEnsembler([0, 1], [0], 7, 2, look_ahead_fcolumns=[2], ensemble_type=ensemble_type,
                                 store_lookback_history=True).fit(X) for _ in range(2)]
    F = X[-2:, [2]]
    assert runs[0].estimator.leader_names_ == runs[1].estimator.leader_names_
    assert len(runs[0].estimator.leader_names_) == 5
    assert np.array_equal(runs[0].predict(None, supporting_features=F),
                          runs[1].predict(None, supporting_features=F))
    back = pickle.loads(pickle.dumps(runs[0]))
    assert np.array_equal(back.predict_proba(X[-12:]), runs[0].predict_proba(X[-12:]))


@pytest.mark.parametrize("cls", ENSEMBLERS)
def test_clone_and_search_with_derived_budgets(cls):
    # 20 targets and a horizon of 100 double the budgets of the flatten ensembler
    cols = list(range(20))
    est = cls(cols, cols, 2, 100, dag_granularity="tiny", n_jobs=-1)
    twin = clone(est)
    assert twin.get_params(deep=False) == est.get_params(deep=False)
    assert (twin.total_execution_time, twin.execution_time_per_pipeline, twin.n_jobs) == (2, 1, -1)
    assert clone(est.set_params(n_jobs=2)).n_jobs == 2


@pytest.mark.parametrize("cls", ENSEMBLERS)
def test_predict_before_fit_is_refused(cls):
    from sklearn.exceptions import NotFittedError
    est = cls([0], [0], 3, 1, dag_granularity="tiny", n_jobs=1)
    for call in (lambda: est.predict(np.ones((5, 1))), lambda: est.predict_proba(np.ones((5, 1))),
                 lambda: est.predict(np.ones((5, 1)), prediction_type="sliding_window")):
        with pytest.raises(NotFittedError):
            call()


@pytest.mark.parametrize("cls", ENSEMBLERS)
def test_set_params_horizon_reaches_the_first_step(cls):
    X = _trend_table(60)[:, :1]
    est = cls([0], [0], 3, 1, dag_granularity="tiny", n_jobs=1, store_lookback_history=True)
    assert est.set_params(pred_win=2) is est
    assert est.pred_win == 2 and est.steps[0][1].pred_win == 2
    forecast = est.fit(X).predict()
    fresh = cls([0], [0], 3, 2, dag_granularity="tiny", n_jobs=1, store_lookback_history=True).fit(X)
    assert forecast.shape == (2, 1)
    assert np.array_equal(forecast, fresh.predict())


def test_prediction_interval_without_X():
    X = _trend_table(60)[:, :1]
    est = FlattenAutoEnsembler([0], [0], 3, 1, dag_granularity="tiny", n_jobs=1,
                               store_lookback_history=True).fit(X)
    bounds = est.predict_proba(None)
    # the bounds of the forecast from the stored look-back history, as predict() forecasts from it
    assert np.array_equal(bounds, est.predict_proba(X[-3:]))
    assert np.all(bounds[..., 0] <= bounds[..., 1])
    no_history = FlattenAutoEnsembler([0], [0], 3, 1, dag_granularity="tiny", n_jobs=1).fit(X)
    with pytest.raises(ValueError, match="predict_proba needs the rows of X"):
        no_history.predict_proba(None)


@pytest.mark.parametrize("cls, kw", [
    (FlattenAutoEnsembler, {}),
    (LocalizedFlattenAutoEnsembler, {}),
    (DifferenceFlattenAutoEnsembler, {}),
    (DifferenceFlattenAutoEnsembler, {"lookback_win": 5}),
    (LocalizedFlattenAutoEnsembler, {"pred_win": 2, "data_transformation_scheme": "mean_division"}),
])
def test_failed_fit_keeps_the_earlier_fit(cls, kw):
    X = _trend_table(60)[:, :1]
    est = cls([0], [0], 3, 1, dag_granularity="tiny", n_jobs=1, store_lookback_history=True)
    est.set_params(**kw).fit(X)
    forecast, bounds = est.predict(), est.predict_proba(None)
    history, leaders = est.lookback_data_X.copy(), list(est.estimator.leader_names_)
    with pytest.raises(Exception, match=Messages.get_message(
            str(est.lookback_win), str(est.pred_win), "3", message_id="QUORINTSLIBS0029E")):
        est.fit(X[:3])
    np.testing.assert_array_equal(est.lookback_data_X, history)
    assert est.estimator.leader_names_ == leaders
    np.testing.assert_array_equal(est.predict(), forecast)
    np.testing.assert_array_equal(est.predict_proba(None), bounds)


@pytest.mark.parametrize("cls", ENSEMBLERS)
def test_failed_first_fit_leaves_it_unfitted(cls):
    from sklearn.exceptions import NotFittedError
    from sklearn.utils.validation import check_is_fitted
    X = _trend_table(60)[:, :1]
    est = cls([0], [0], 3, 1, dag_granularity="tiny", n_jobs=1, store_lookback_history=True)
    with pytest.raises(Exception):
        est.fit(X[:3])
    with pytest.raises(NotFittedError):
        check_is_fitted(est)
    for call in (est.predict, lambda: est.predict_proba(None)):
        with pytest.raises(NotFittedError):
            call()
    assert not hasattr(est, "lookback_data_X")
    fresh = cls([0], [0], 3, 1, dag_granularity="tiny", n_jobs=1, store_lookback_history=True).fit(X)
    np.testing.assert_array_equal(est.fit(X).predict(), fresh.predict())


def _frame_over_ensemble(feature_columns, target_columns, lookback_win, pred_win, **kw):
    """The bare frame over the steps an ensembler presets (one flatten, an ensemble regressor)."""
    step = Flatten(feature_col_index=feature_columns, target_col_index=target_columns,
                   lookback_win=lookback_win, pred_win=pred_win)
    model = EnsembleRegressor(dag_granularity=kw.pop("dag_granularity"), n_jobs=kw.pop("n_jobs"))
    return VASKTimeSeriesEstimator([("Flatten", step), ("AutoEnsembler", model)], feature_columns,
                                   target_columns, lookback_win=lookback_win, pred_win=pred_win, **kw)


FRAMES = [_frame_over_ensemble] + ENSEMBLERS


def _fitted(make):
    X = _trend_table(60)[:, :1]
    est = make([0], [0], 3, 1, dag_granularity="tiny", n_jobs=1, store_lookback_history=True).fit(X)
    return est, X


def _snapshot(est):
    """What a failed fit must leave as it was: the frame's fitted objects and its forecasts."""
    return {"transformer_steps": list(est.transformer_steps), "estimator": est.estimator,
            "lookback_data_X": est.lookback_data_X.copy(), "forecast": est.predict(),
            "bounds": est.predict_proba(None), "weights_": est.estimator.weights_.copy()}


def _assert_as_before(est, before):
    assert [a is b for a, b in zip(est.transformer_steps, before["transformer_steps"])] == \
        [True] * len(before["transformer_steps"])
    assert est.estimator is before["estimator"]
    np.testing.assert_array_equal(est.lookback_data_X, before["lookback_data_X"])
    np.testing.assert_array_equal(est.estimator.weights_, before["weights_"])
    np.testing.assert_array_equal(est.predict(), before["forecast"])
    np.testing.assert_array_equal(est.predict_proba(None), before["bounds"])


@pytest.mark.parametrize("make", FRAMES, ids=lambda m: m.__name__)
@pytest.mark.parametrize("slip", [0, -1], ids=["step", "final"])
def test_a_class_in_place_of_a_step_object_fails_with_the_fit_error(make, slip):
    # ("Flatten", Flatten) or ("model", EnsembleRegressor): the class, not an object of it
    est, X = _fitted(make)
    before = _snapshot(est)
    steps = list(est.steps)
    steps[slip] = (steps[slip][0], type(steps[slip][1]))
    est.steps = steps
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(Exception) as failed:
            est.fit(X)
    assert not [w for w in caught if issubclass(w.category, RuntimeWarning)]  # nothing given up
    # the fit's own error, not one of the restore chained to it
    assert "mappingproxy" not in str(failed.value) and failed.value.__context__ is None
    assert est.steps is steps
    _assert_as_before(est, before)


def _writes_then_fails(self, X, y):
    # a fit that changes its fitted arrays in place before it fails
    self.weights_[...] += 1.0
    self.residual_std_ *= 3.0
    raise RuntimeError("the search diverged")


@pytest.mark.parametrize("make", FRAMES, ids=lambda m: m.__name__)
def test_a_failed_fit_is_undone_beside_an_attribute_that_cannot_be_copied(make, monkeypatch):
    est, X = _fitted(make)
    lock = est.estimator.guard_ = threading.Lock()
    before = _snapshot(est)
    monkeypatch.setattr(EnsembleRegressor, "fit", _writes_then_fails)
    with pytest.warns(RuntimeWarning, match=r"EnsembleRegressor\.guard_ .*could not be kept") as caught:
        with pytest.raises(RuntimeError, match="the search diverged"):
            est.fit(X)
    assert len(caught) == 1
    assert est.estimator.guard_ is lock
    monkeypatch.undo()
    _assert_as_before(est, before)


def test_prediction_interval_layout_example_runs():
    import doctest
    method = VASKTimeSeriesEstimator.predict_proba
    assert "Examples\n" in method.__doc__
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    for test in doctest.DocTestFinder(recurse=False).find(method, "predict_proba",
                                                           globs=dict(vars(brackenell))):
        runner.run(test)
    result = runner.summarize(verbose=False)
    assert result.attempted > 0 and result.failed == 0

