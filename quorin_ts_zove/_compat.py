"""Small compatibility helpers for the pinned dependency set."""


def import_tflearn():
    """Import tflearn on a TensorFlow whose nest module lacks ``is_sequence``.

    tflearn 0.5.0 imports ``tensorflow.python.util.nest.is_sequence``, which
    TensorFlow renamed to ``is_nested``; the alias is put back before import.
    """
    from tensorflow.python.util import nest

    if not hasattr(nest, "is_sequence"):
        nest.is_sequence = nest.is_nested
    import tflearn

    return tflearn


def check_array_finite_kwarg(allow_nan, allow_inf=False):
    """Keyword of ``sklearn.utils.check_array`` that controls the finiteness check.

    scikit-learn 1.6 renamed ``force_all_finite`` to ``ensure_all_finite``.
    ``allow_inf`` True switches the check off entirely (NaN and infinity allowed).
    """
    import inspect

    from sklearn.utils import check_array

    params = inspect.signature(check_array).parameters
    if allow_inf:
        value = False
    else:
        value = "allow-nan" if allow_nan else True
    if "ensure_all_finite" in params:
        return {"ensure_all_finite": value}
    return {"force_all_finite": value}
