"""This package's own minimal pipeline of the scikit-learn adapters.

``QuorinTSPipeline`` is a scikit-learn ``Pipeline`` of time-series steps.
The utilities of ``quorin_ts_zove.utils.score`` tell it apart from other
pipelines by an instance test and read the window settings of its last
step (``lookback_window``, ``prediction_horizon``, ``target_columns``,
``feature_columns``); that is all this minimal form provides.
"""
from sklearn.pipeline import Pipeline


class QuorinTSPipeline(Pipeline):
    """A scikit-learn pipeline whose last step is a time-series forecaster.

    Parameters are those of scikit-learn's ``Pipeline`` (``steps``, ``memory``,
    ``verbose``).
    """
