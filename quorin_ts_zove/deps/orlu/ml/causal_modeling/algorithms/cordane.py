"""The recurrent-unit Granger-causality estimator under its lower-case import path.

``Cordane`` and ``CordaneInputDatatypeAdapter`` live in the extension module
``Cordane`` of this package; this module gives the same objects under the path
``quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.cordane``.
"""

from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.Cordane import Cordane, CordaneInputDatatypeAdapter

__all__ = ["CordaneInputDatatypeAdapter", "Cordane"]
