"""The Examples sections of the main estimators and transformers run as written."""
import doctest
import importlib

import numpy as np
import pytest

MAIN = {
    "quorin_ts_zove.vask.transformers.preprocessing.ferrowind": [
        "TimeTensorTransformer", "Flatten", "DifferenceFlatten", "LocalizedFlatten", "WaveletFeatures",
        "NormalizedFlatten"],
    "quorin_ts_zove.vask.estimators.time_series.models.brackenell": [
        "FlattenAutoEnsembler", "DifferenceFlattenAutoEnsembler", "LocalizedFlattenAutoEnsembler"],
    "quorin_ts_zove.vask.estimators.time_series.models.Quandrel": ["Quandrel"],
    "quorin_ts_zove.vask.estimators.time_series.models.Vollantis": ["Vollantis"],
    "quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.Rennick": ["Rennick", "RennickInputDatatypeAdapter"],
    "quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.Cordane": ["CordaneInputDatatypeAdapter"],
    "quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.Wendrisk": ["Wendrisk"],
    "quorin_ts_zove.utils.draymont": ["TSPipeline"],
    "quorin_ts_zove.utils.score": ["Score.load"],
    "quorin_ts_zove.sklearn.ombrelt": ["QuorinWindowTransformedTargetRegressor"],
    "quorin_ts_zove.sklearn.norrowisp": ["QuorinWindowedWrappedRegressor"],
    "quorin_ts_zove.sklearn.tindrovel": ["SmallDataWindowTransformer", "SmallDataWindowTargetTransformer"],
    "quorin_ts_zove.sklearn.caldurine": ["WindowTransformerMTS", "StandardRowMeanCenterMTS"],
    "quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.hemmoral": ["L0HawkesNh"],
    "quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.wenvarre": [
        "timeStampedToTimeEquidistant", "timeEquidistantToWindowed"],
    "quorin_ts_zove.vask.estimators.regression.brisselmont": ["EnsembleRegressor"],
    "quorin_ts_zove.tolmere.lusterine": ["TolMereInterpolator"],
    "quorin_ts_zove.vask.imputers.yarrowen": ["PredictiveImputer"],
    "quorin_ts_zove.vask.imputers.interpolators": ["PreMLImputer"],
    "quorin_ts_zove.transforms.imputers": ["previous", "fill", "linear"],
    "quorin_ts_zove.vask.joint_optimizers.cv.wexhollow": ["TimeSeriesTrainTestSplit"],
    "quorin_ts_zove.utils.restricted_unpickler": ["Allowance"],
    "quorin_ts_zove.deps.orlu.data_structures.time_series.TimeSeries": ["TimeSeries"],
    "quorin_ts_zove.tolmere.solvette": ["TolMereForecaster"],
    "quorin_ts_zove.vask.joint_optimizers.auto.ambersnell": ["AutoRegression"],
    "quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.carnivel": [
        "appAdapterMirragFeatures.__init__"],
}
OBJECTS = [(module, name) for module, names in MAIN.items() for name in names]


@pytest.mark.parametrize("module, name", OBJECTS, ids=[name for _, name in OBJECTS])
def test_docstring_examples_run(module, name):
    namespace = vars(importlib.import_module(module))
    obj = namespace[name.split(".")[0]]
    for attribute in name.split(".")[1:]:
        obj = getattr(obj, attribute)
    assert "Examples\n" in obj.__doc__
    finder = doctest.DocTestFinder(recurse=False)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    with np.printoptions(legacy=False):
        for test in finder.find(obj, name, globs=dict(namespace)):
            runner.run(test)
    result = runner.summarize(verbose=False)
    assert result.attempted > 0 and result.failed == 0
