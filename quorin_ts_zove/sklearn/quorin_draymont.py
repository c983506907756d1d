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

    Parameters
    ----------
    steps : list of (str, estimator) tuples
        The named steps, the last one the forecaster, as for scikit-learn's ``Pipeline``.
    memory : str, object with the joblib.Memory interface, or None, default None
        Caching of the fitted transformers, as for ``Pipeline``.
    verbose : bool, default False
        Print the time each step takes, as for ``Pipeline``.
    """
