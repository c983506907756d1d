"""Small compatibility helpers for the pinned dependency set."""
import os
import sys
import warnings


def quiet_tensorflow():
    """Import TensorFlow without its start-up banners and deprecation notices; return it.

    When its C++ library loads, TensorFlow logs informational lines (the oneDNN note, the CPU
    instruction note). Before the first import, ``TF_CPP_MIN_LOG_LEVEL`` is set to 1, which drops
    informational lines only: warnings and errors still show, and a value the caller has set is
    kept. The notices TensorFlow gives when tflearn or the version-1 interface use renamed or
    deprecated names ("... is deprecated") are switched off; every other warning stays.
    """
    if "tensorflow" not in sys.modules:
        os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "1")
    import tensorflow
    from tensorflow.python.util import deprecation, module_wrapper

    deprecation._PRINT_DEPRECATION_WARNINGS = False
    module_wrapper._PER_MODULE_WARNING_LIMIT = 0
    # the same notices as Python warnings, issued inside TensorFlow's own modules (legacy RNN cells)
    warnings.filterwarnings("ignore", message=r".* is deprecated and will be removed in a future version",
                            category=UserWarning, module=r"tensorflow\.")
    return tensorflow


def import_tflearn():
    """Import tflearn on a TensorFlow whose nest module lacks ``is_sequence``.

    tflearn 0.5.0 imports ``tensorflow.python.util.nest.is_sequence``, which
    TensorFlow renamed to ``is_nested``; the alias is put back before import.
    TensorFlow is imported quietly first (``quiet_tensorflow``).
    """
    quiet_tensorflow()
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


def validate_data(estimator, X="no_validation", y="no_validation", reset=True, **check_params):
    """scikit-learn's own validation of an estimator's input (``X``, ``y`` or both).

    Checks and converts as ``check_array``/``check_X_y`` do (sparse, complex, object
    and empty tables refused with scikit-learn's errors) and sets ``n_features_in_``
    at ``reset`` or checks it otherwise. scikit-learn 1.6 made this a function of
    ``sklearn.utils.validation``; before it is the estimator's ``_validate_data``.
    A ``finite`` keyword (True, "allow-nan" or False) is passed under the name the
    installed version uses.
    """
    if "finite" in check_params:
        finite = check_params.pop("finite")
        check_params.update(check_array_finite_kwarg(finite == "allow-nan", allow_inf=finite is False))
    try:
        from sklearn.utils.validation import validate_data as _validate
    except ImportError:
        _validate = None
    if _validate is None:
        # outside the handler: a refused input raises its own error, not one chained to
        # the missing import
        return estimator._validate_data(X, y, reset=reset, **check_params)
    return _validate(estimator, X, y, reset=reset, **check_params)
