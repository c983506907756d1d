"""The statistical recurrent unit network under its lower-case import path.

The network and its trainer live in the extension module ``Nimbrel`` of this
package; this module gives the same two names under the path
``quorin_ts_zove.deps.orlu.ml.causal_modeling.models.nimbrel``, so callers may
import them by either name.  The classes are the same objects, so pickles and
saved models name ``...models.Nimbrel`` whichever path was used.
"""

from quorin_ts_zove.deps.orlu.ml.causal_modeling.models.Nimbrel import Nimbrel, train_Nimbrel

__all__ = ["Nimbrel", "train_Nimbrel"]
