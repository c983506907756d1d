import numpy as np
import pytest
from sklearn.pipeline import Pipeline

from quorin_ts_zove.utils.oskerel import Oskerel, compute_prediction_accuracy, prepare_ground_truth


class _Obj:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


def _named(cls_name, **attrs):
    return type(cls_name, (_Obj,), {})(**attrs)


class _Raising:
    @property
    def named_steps(self):
        raise RuntimeError("not a pipeline")

    short_name = "SVR"
    is_exogenous_pipeline_ = True


class _Step:
    """A pipeline step with settable attributes (scikit-learn needs fit/transform)."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return X

    def get_params(self, deep=True):
        return {}


def _windowed_pipeline(inner, exogenous):
    regressor = Pipeline([("est", inner)])
    return Pipeline([("windowedttr", _Step(regressor=regressor, is_exogenous_pipeline_=exogenous))])


# ---------------------------------------------------------------- display names

@pytest.mark.parametrize(
    "est, expected",
    [
        (_Obj(short_name="RandomForestSVR", is_exogenous_pipeline_=False), ("RandomForestRegressor", "RandomForest")),
        (_Obj(short_name="RandomForest", is_exogenous_pipeline_=True),
         ("ExogenousRandomForestRegressor", "RandomForest")),
        (_Obj(short_name="MySVR", is_exogenous_pipeline_=False), ("SVM", "SVM")),
        (_Obj(short_name="SVM", is_exogenous_pipeline_=[1]), ("ExogenousSVM", "SVM")),
        (_Obj(short_name="", is_exogenous_pipeline_=False), ("", "")),
        (_Obj(short_name="Lasso", is_exogenous_pipeline_=True), ("", "Lasso")),
        (_Raising(), ("ExogenousSVM", "SVM")),
        (_windowed_pipeline(_Step(_name="SVR"), True), ("ExogenousSVM", "SVM")),
        (_windowed_pipeline(_Step(regressor=_Step(_name="RandomForestRegressor"), _name="x"), False),
         ("RandomForestRegressor", "RandomForest")),
    ],
)
def test_names_from_quorin_estimator(est, expected):
    assert Oskerel.get_names_from_quorin_estimator(est) == expected


def test_names_from_quorin_estimator_missing_step_raises():
    with pytest.raises(KeyError):
        Oskerel.get_names_from_quorin_estimator(Pipeline([("other", _Step())]))


@pytest.mark.parametrize(
    "cls_name, flag, expected",
    [
        ("LocalizedFlattenAutoEnsembler", True, "ExogenousLocalizedFlattenEnsembler"),
        ("LocalizedFlattenAutoEnsembler", False, "LocalizedFlattenEnsembler"),
        ("DifferenceFlattenAutoEnsembler", False, "DifferenceFlattenEnsembler"),
        ("FlattenAutoEnsembler", True, "ExogenousFlattenEnsembler"),
        ("MyFlattenThing", False, "FlattenEnsembler"),
        ("Vollantis", True, "ExogenousVollantis"),
        ("VASKTimeSeriesEstimator", True, ""),
    ],
)
def test_names_from_vask_estimator(cls_name, flag, expected):
    assert Oskerel.get_names_from_vask_estimator(_named(cls_name, is_exogenous_pipeline_=flag)) == expected


def test_names_from_vask_estimator_needs_the_flag():
    with pytest.raises(AttributeError):
        Oskerel.get_names_from_vask_estimator(_named("Unknown"))


@pytest.mark.parametrize(
    "algorithm, algorithm_type, expected",
    [
        ("hw", "additive", "HoltWinterAdditive"),
        ("hw", "multiplicative", "HoltWinterMultiplicative"),
        ("hw", "other", ""),
        ("HW", "additive", ""),
        ("arima", "x", "ARIMA"),
        ("arma", "additive", ""),
        ("autoforecaster", "additive", ""),
        ("bats", None, "Bats"),
        ("arimax", None, "ARIMAX"),
        ("arimax_dmlr", None, "ARIMAX_DMLR"),
        ("arimax_palr", None, "ARIMAX_PALR"),
        ("arimax_rsar", None, "ARIMAX_RSAR"),
        ("arimax_rar", None, "ARIMAX_RAR"),
    ],
)
def test_names_from_tolmere_estimator(algorithm, algorithm_type, expected):
    est = _Obj(algorithm=algorithm, algorithm_type=algorithm_type)
    assert Oskerel.get_names_from_tolmere_estimator(est) == expected


def test_names_from_tolmere_estimator_needs_both_attributes():
    with pytest.raises(AttributeError):
        Oskerel.get_names_from_tolmere_estimator(_Obj(algorithm="arima"))


@pytest.mark.parametrize(
    "name, expected",
    [
        ("ARIMA", "non-exogenous"),
        ("ARIMAX_RAR", "exogenous"),
        ("ExogenousSVM", "exogenous"),
        ("HoltWinterAdditive", "non-exogenous"),
        ("", "non-exogenous"),
    ],
)
def test_ts_model_type(name, expected):
    assert Oskerel.get_ts_model_type(name) == expected


def test_ts_model_type_needs_text():
    with pytest.raises(TypeError):
        Oskerel.get_ts_model_type(None)


# ---------------------------------------------------------------- accuracy

@pytest.mark.parametrize(
    "a, kwargs, expected",
    [
        (np.array([[10], [20], [30], [40]]), dict(prediction_horizon=2), [[10, 20], [20, 30], [30, 40]]),
        (np.array([[10], [20], [30], [40]]), dict(prediction_horizon=2, stepsize=2), [[10, 20], [30, 40]]),
        (np.array([[10], [20], [30], [40]]), {}, [[10], [20], [30], [40]]),
        (np.array([10, 20, 30, 40]), dict(prediction_horizon=2), [10, 20, 30, 20, 30, 40]),
        (np.array([[1, 2], [3, 4], [5, 6]]), dict(prediction_horizon=2), [[1, 2, 3, 4], [3, 4, 5, 6]]),
    ],
)
def test_prepare_ground_truth(a, kwargs, expected):
    np.testing.assert_array_equal(prepare_ground_truth(a, **kwargs), expected)


def test_average_mode_worked_example():
    y = np.array([[1.0], [2.5], [4.5], [6.0]])
    y_pred = np.arange(1.0, 7.0).reshape(-1, 1)
    mae, mse, r2, smape, preds, result = compute_prediction_accuracy(y, y_pred, 2)
    assert (mae, mse, r2, smape) == (0.0, 0.0, 1.0, 0.0)
    np.testing.assert_array_equal(preds, [[1.0], [2.5], [4.5], [6.0]])
    assert result == {}


def test_average_mode_skips_missing_forecasts():
    y = np.array([[1.0], [2.0], [3.0]])
    # origins (1, nan) and (2, 3): position 1 holds only the second forecast
    _, _, _, _, preds, _ = compute_prediction_accuracy(y, np.array([[1.0], [np.nan], [2.0], [3.0]]), 2)
    np.testing.assert_array_equal(preds, [[1.0], [2.0], [3.0]])


def test_original_mode_compares_each_step_with_its_truth():
    y = np.array([[10.0], [20.0], [30.0], [40.0]])
    y_pred = np.array([[10.0], [20.0], [20.0], [30.0], [30.0], [44.0]])
    mae, mse, r2, smape, preds, _ = compute_prediction_accuracy(y, y_pred, 2, ppy="original")
    assert mae == pytest.approx(4 / 6)
    assert mse == pytest.approx(16 / 6)
    np.testing.assert_array_equal(preds, y_pred)


def test_original_mode_matches_the_per_origin_definition():
    rng = np.random.default_rng(3)
    n, h = 30, 4
    y = rng.normal(size=(n, 2))
    y_pred = rng.normal(size=((n - h + 1) * h, 2))
    maes, mses, r2s, smapes, preds, result = compute_prediction_accuracy(y, y_pred, h, ppy="original")
    for i in range(2):
        truth = np.concatenate([y[r:r + h, i] for r in range(n - h + 1)])
        diff = truth - y_pred[:, i]
        assert maes[i] == pytest.approx(np.abs(diff).mean())
        assert mses[i] == pytest.approx((diff ** 2).mean())
    assert preds.shape == y_pred.shape


def test_two_targets_array_input_builds_the_result_dict():
    y = np.column_stack((np.arange(1.0, 6.0), np.arange(2.0, 7.0)))
    y_pred = np.column_stack((np.arange(1.0, 9.0), np.arange(2.0, 10.0)))
    maes, mses, r2s, smapes, preds, result = compute_prediction_accuracy(y, y_pred, 2)
    assert isinstance(maes, list) and len(maes) == 2
    assert preds.shape == (5, 2)
    assert list(result) == ["maes", "mses", "r2s", "smapes", "y_truth", "y_pred", "prediction_horizon", "stepsize"]
    assert result["maes"] is maes and result["y_truth"] is y and result["y_pred"] is preds
    assert result["prediction_horizon"] == 2 and result["stepsize"] == 1


def test_list_input_and_horizon_lowered_per_target():
    y = [np.array([1.0, 2.0]), np.array([1.0, 2.0, 3.0])]
    y_pred = [np.array([1.0, 2.0]), np.array([1.0, 2.0, 3.0])]
    maes, _, _, _, preds, result = compute_prediction_accuracy(y, y_pred, 3)
    # the first target has 2 values: its horizon becomes 2, one origin
    assert maes == [0.0, 0.0]
    assert isinstance(preds, list) and [p.shape for p in preds] == [(2, 1), (3, 1)]
    assert result["prediction_horizon"] == 3


def test_single_target_list_input():
    mae, _, _, _, preds, result = compute_prediction_accuracy([np.array([1.0, 2.0])], [np.array([1.0, 2.0])], 1)
    assert mae == 0.0 and isinstance(preds, list) and len(preds) == 1 and result == {}


@pytest.mark.parametrize("ppy", ["Average", "ORIGINAL", "mean"])
def test_unknown_mode_is_refused(ppy):
    with pytest.raises(Exception, match="QUORINTS0072E"):
        compute_prediction_accuracy(np.ones((3, 1)), np.ones((3, 1)), 1, ppy=ppy)


@pytest.mark.parametrize("y, y_pred", [([], []), (np.ones((4, 0)), np.ones((4, 0)))])
def test_no_target_is_a_clear_error(y, y_pred):
    with pytest.raises(ValueError, match="at least one target"):
        compute_prediction_accuracy(y, y_pred, 1)


def test_verbose_lines(capsys):
    y = np.array([[1.0], [2.0], [3.0]])
    compute_prediction_accuracy(y, np.array([[1.0], [2.0], [2.0], [3.0]]), 2, verbose=True)
    lines = capsys.readouterr().out.split("\n")
    assert lines[:4] == ["", "== y.shape, y_pred.shape:  (3, 1) (4, 1)", "", "== ppy:  average"]
    assert lines[4:8] == ["", "== y1D.shape, y_pred1D.shape:  (3, 1) (4, 1)", "0 [1.0, 2.0]", "1 [nan, 2.0, 3.0]"]
    compute_prediction_accuracy(y, np.array([[1.0], [2.0], [2.0], [3.0]]), 2, ppy="original", verbose=True)
    lines = capsys.readouterr().out.split("\n")
    assert lines[5] == "== y1D.shape, y_pred1D.shape:  (4, 1) (4, 1)"
    assert lines[6:10] == ["0 [1.0]", "1 [nan, 2.0]", "2 [nan, nan, 2.0]", "3 [nan, nan, nan, 3.0]"]


@pytest.mark.parametrize("ppy, expected", [("average", ["0 [1, 2]", "1 [nan, 2, 3]"]),
                                           ("original", ["0 [1]", "1 [nan, 2]", "2 [nan, nan, 2]"])])
def test_verbose_lines_show_the_forecasts_as_given(capsys, ppy, expected):
    compute_prediction_accuracy(np.array([[1], [2], [3]]), np.array([[1], [2], [2], [3]]), 2, ppy=ppy, verbose=True)
    lines = capsys.readouterr().out.split("\n")
    assert lines[6:6 + len(expected)] == expected
