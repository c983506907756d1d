"""The earlier state of an estimator whose fit may fail.

A fit that fails leaves the earlier state whole. ``EarlierState`` is taken just before
the work of a fit and, if the fit raises, puts back:

- the owner's own attributes (the estimator whose ``fit`` runs): a fit rebinds them, so a
  shallow copy of them is kept, and attributes the failed fit added are dropped;
- the objects the fit trains in place (a regressor it holds, the steps of a frame) and the
  estimators among their parameters: their attributes are kept one by one and put back
  into the very same objects, since the caller may hold them too. Their parameters are the
  caller's objects (data included) and are kept as they are; their fitted attributes are
  copied once (see ``_Keeper``);
- the contents of containers of the owner that the fit changes in place (a settings
  dictionary): one shallow copy of the items, put back into the same container.

Classes and the caller's data are never copied. ``restore`` never raises, so that the
fit's own error goes through; what could not be kept is said in a ``RuntimeWarning``.

Use::

    earlier = EarlierState(self, trained=[self.regressor])
    try:
        return self._fit(X, y)
    except BaseException:
        earlier.restore()
        raise
"""
import copy
import types
import warnings

import numpy as np
import pandas as pd

__all__ = ["EarlierState", "is_trained_object", "trained_in_place"]


def is_trained_object(obj):
    """Whether ``obj`` is an estimator instance that a fit may train in place: not a class,
    not the caller's data (arrays, pandas objects), but an object with its own attributes
    and a ``fit`` or ``fit_transform``."""
    if obj is None or isinstance(obj, (type, np.ndarray, pd.core.base.PandasObject)):
        return False
    try:
        vars(obj)
        return callable(getattr(obj, "fit", None)) or callable(getattr(obj, "fit_transform", None))
    except Exception:  # no attributes of its own, or a lookup that fails: nothing to keep
        return False


def _param_values(obj):
    getter = getattr(obj, "get_params", None)
    try:
        params = getter(deep=False) if callable(getter) else {}
        return dict(params)
    except Exception:
        return {}


def trained_in_place(roots):
    """The objects that a fit training ``roots`` in place may change: each root that is a
    trained object, and the estimators these hold among their parameters (directly, or in
    a list or tuple of objects or of (name, object) pairs), each once, in no set order."""
    found = {}
    pending = list(roots)
    while pending:
        obj = pending.pop()
        if id(obj) in found or not is_trained_object(obj):
            continue
        found[id(obj)] = obj
        for value in _param_values(obj).values():
            if isinstance(value, (list, tuple)):
                for item in value:
                    pending.append(item[1] if isinstance(item, tuple) and len(item) == 2 else item)
            else:
                pending.append(value)
    return list(found.values())


# values that a fit cannot change in place: kept as they are
_ATOMS = (type(None), bool, int, float, complex, str, bytes, range, frozenset, type, np.generic,
          np.dtype, types.FunctionType, types.BuiltinFunctionType, types.MethodType, types.ModuleType,
          type(Ellipsis))
# the functions of the package's compiled modules, of a type of their own
_COMPILED_FUNCTIONS = ("cython_function_or_method", "fused_cython_function")


def _is_atom(value):
    return isinstance(value, _ATOMS) or type(value).__name__ in _COMPILED_FUNCTIONS


class _Keeper:
    """Copies of the values a fit may change in place, made once per object.

    ``memo`` maps the id of an object that is not to be copied (a trained object, the
    caller's parameters) or that is copied already to what stands for it. Arrays and
    containers are copied with their items; an object with attributes of its own is copied
    attribute by attribute, so that one attribute that cannot be copied costs only that
    attribute; arrays and objects with a copy of their own are deep-copied with the memo;
    any other object (a native one) is deep-copied on its own. What cannot be
    copied is kept as it is and noted, by class and attribute, in ``lost``.
    """

    def __init__(self, memo):
        self.fixed = dict(memo)
        self.memo = memo
        self.lost = []

    def keep(self, value, where):
        if _is_atom(value):
            return value
        key = id(value)
        if key in self.memo:
            return self.memo[key]
        if isinstance(value, tuple):
            kept = tuple(self.keep(item, where) for item in value)
            if all(a is b for a, b in zip(kept, value)):
                kept = value
        elif type(value) is list:
            kept = []
            self.memo[key] = kept
            kept.extend(self.keep(item, where) for item in value)
        elif isinstance(value, dict):
            kept = copy.copy(value)  # of the same kind (an ordered dict, a default dict)
            self.memo[key] = kept
            for k, v in value.items():
                kept[k] = self.keep(v, where)
        elif isinstance(value, (list, set, np.ndarray)) or hasattr(value, "__deepcopy__"):
            try:
                kept = copy.deepcopy(value, self.memo)
            except Exception as e:
                self.lost.append((where, "{}: {}".format(type(e).__name__, e)))
                kept = value
        elif hasattr(value, "__dict__"):
            try:
                kept = copy.copy(value)
                if kept is value or not hasattr(kept, "__dict__"):
                    raise TypeError("no copy of its own")
            except Exception:
                return self._deep(value, where)
            self.memo[key] = kept
            for k, v in vars(value).items():
                kept.__dict__[k] = self.keep(v, "{}.{}".format(type(value).__name__, k))
        else:
            return self._deep(value, where)
        self.memo[key] = kept
        return kept

    def _deep(self, value, where):
        # A memo of its own (holding only what is never copied): the state that a native
        # object hands to its copy is dropped as soon as the copy is made, instead of
        # living as long as the whole keeping.
        try:
            kept = copy.deepcopy(value, dict(self.fixed))
        except Exception as e:
            self.lost.append((where, "{}: {}".format(type(e).__name__, e)))
            kept = value
        self.memo[id(value)] = kept
        return kept


class EarlierState:
    """What a fit of ``owner`` may change, kept so that a failed fit can put it back.

    Parameters
    ----------
    owner : object
        The estimator whose fit runs. Its own attributes are kept as they are (a shallow
        copy of them), since a fit rebinds them and never changes them in place.
    trained : iterable of objects, default=()
        The objects the fit trains in place (None and anything that is no estimator
        instance are passed over). They and the estimators among their parameters get
        their attributes back one by one, in the very same objects.
    contents : iterable of str, default=()
        Names of attributes of ``owner`` holding a dict, list or set that the fit changes
        in place: their items are kept (one shallow copy) and put back into the container
        the attribute held before the fit.
    """

    def __init__(self, owner, trained=(), contents=()):
        self._owner = owner
        self._frame = dict(vars(owner))
        self._contents = []
        for name in contents:
            held = self._frame.get(name)
            if isinstance(held, dict):
                self._contents.append((held, dict(held)))
            elif isinstance(held, (list, set)):
                self._contents.append((held, list(held)))
        objects = trained_in_place(trained)
        memo = {id(obj): obj for obj in objects}
        params = []
        for obj in objects:
            names = _param_values(obj)
            params.append(names)
            for value in names.values():
                memo[id(value)] = value
        keeper = _Keeper(memo)
        self._objects = []
        for obj, names in zip(objects, params):
            kept = {}
            for name, value in vars(obj).items():
                if name in names and names[name] is value:
                    kept[name] = value
                    continue
                where = "{}.{}".format(type(obj).__name__, name)
                try:
                    kept[name] = keeper.keep(value, where)
                except Exception as e:  # a structure too deep to walk, say: kept as it is
                    keeper.lost.append((where, "{}: {}".format(type(e).__name__, e)))
                    kept[name] = value
            self._objects.append((obj, kept))
        self._lost = keeper.lost

    def restore(self, stacklevel=3):
        """Put the kept state back; never raises, so that the fit's own error goes through.

        Parameters
        ----------
        stacklevel : int, default=3
            Where the warning about state that could not be kept points: by default at
            the caller of the method that calls ``restore`` (the caller of ``fit``).
        """
        for obj, kept in self._objects:
            try:
                state = vars(obj)
                for name in [name for name in state if name not in kept]:
                    del state[name]
                state.update(kept)
            except Exception as e:
                self._lost.append((type(obj).__name__, "{}: {}".format(type(e).__name__, e)))
        for held, items in self._contents:
            try:
                held.clear()
                if isinstance(held, dict):
                    held.update(items)
                elif isinstance(held, list):
                    held.extend(items)
                else:
                    held.update(items)
            except Exception as e:
                self._lost.append((type(held).__name__, "{}: {}".format(type(e).__name__, e)))
        try:
            state = vars(self._owner)
            state.clear()
            state.update(self._frame)
        except Exception as e:
            self._lost.append((type(self._owner).__name__, "{}: {}".format(type(e).__name__, e)))
        for where, reason in self._lost:
            try:
                warnings.warn("the state of {} before the failed fit could not be kept ({}); "
                              "the failed fit may have changed it".format(where, reason),
                              RuntimeWarning, stacklevel=stacklevel)
            except Exception:  # warnings turned into errors: the fit's own error comes first
                pass
