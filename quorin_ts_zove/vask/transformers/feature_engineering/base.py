"""Transformer bases of the modelling library.

This is the package's own minimal implementation of the two bases that the
window transformers stand on: ``DataTransformer`` (a scikit-learn transformer
whose ``fit_transform`` is ``fit`` followed by ``transform``) and the marker
``TargetTransformer`` for steps that also change the targets and can map
predictions back with ``inverse_transform``.
"""
from sklearn.base import BaseEstimator, TransformerMixin


class DataTransformer(BaseEstimator, TransformerMixin):
    """Base of the data transformers: scikit-learn parameters, fit then transform.

    Parameters
    ----------
    None
        The base takes no arguments; each transformer documents its own.
    """

    def fit_transform(self, X, y=None, **fit_params):
        """Fit on ``X`` and ``y``, then transform ``X``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The table to learn from and to transform.
        y : array-like or None, default None
            Targets, passed on to ``fit``.
        **fit_params : dict
            Further arguments of ``fit``.

        Returns
        -------
        X_new : ndarray
            ``self.fit(X, y, **fit_params).transform(X)``.
        """
        return self.fit(X, y, **fit_params).transform(X)

    def __setstate__(self, state):
        state = dict(state)
        state.pop("_sklearn_version", None)
        self.__dict__.update(state)


class TargetTransformer:
    """Marker base of the transformers that change the targets too.

    Such a transformer offers ``inverse_transform`` to take predictions back to
    the scale of the series.

    Parameters
    ----------
    None
        The marker takes no arguments.
    """
