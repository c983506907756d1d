"""What the restricted unpickler and its tables share: the uses of a global, and the tables of them.

``restricted_unpickler`` reads files with an ``Allowance``; ``_unpickler_allowances`` builds
the ready-made ones and ``_native_state_checks`` checks what they admit.  All three build on
this module, which imports none of them.
"""
import enum


class Use(enum.IntFlag):
    """The uses a file may put an allowed global to.

    Parameters
    ----------
    value : int
        A combination of the flags ``REF`` (0: named only), ``CALL`` (1: called),
        ``NEW`` (2: created bare) and ``STATE`` (4: given state).
    """

    REF = 0
    CALL = 1
    NEW = 2
    STATE = 4


REF = Use.REF
CALL = Use.CALL
NEW = Use.NEW
STATE = Use.STATE
# a class that may be created bare and take state by its own methods
OBJECT = NEW | STATE
# a class whose constructor builds a value and whose objects take state
VALUE = CALL | STATE


class Allowance:
    """An explicit table of globals: module -> qualified name -> ``Use``.

    ``checks`` maps (module, qualified name) to a function ``check(unpickler,
    args)`` that returns True when the arguments of a call are acceptable.
    ``estimator_modules`` (exact module names) and ``estimator_packages``
    (whole packages) are where the estimator rule may find classes outside the
    table.  ``rebuilders`` maps (module, qualified name) of a class to a
    function ``rebuild(unpickler, obj, state)`` that returns the object to use
    in place of ``obj`` given that state; ``validators`` maps it to a function
    ``validate(unpickler, obj)`` that returns None for a sound object and the
    reason of the refusal otherwise.  Both apply to subclasses too.  Tables are
    combined with ``|``; a name in both takes the uses of both.

    Parameters
    ----------
    entries : dict of str to dict of str to Use, default=None
        Module name -> qualified name -> the uses allowed for that global; None for
        an empty table. Copied.
    checks : dict, default=None
        (module, qualified name) -> ``check(unpickler, args)``. Copied.
    estimator_modules : iterable of str, default=()
        Exact module names where the estimator rule may find classes.
    estimator_packages : iterable of str, default=()
        Packages (with their subpackages) where the estimator rule may find classes.
    rebuilders : dict, default=None
        (module, qualified name) of a class -> ``rebuild(unpickler, obj, state)``. Copied.
    validators : dict, default=None
        (module, qualified name) of a class -> ``validate(unpickler, obj)``. Copied.

    Examples
    --------
    >>> import fractions, pickle
    >>> data = pickle.dumps(fractions.Fraction(1, 3))
    >>> from quorin_ts_zove.utils.restricted_unpickler import restricted_loads
    >>> restricted_loads(data, Allowance({"fractions": {"Fraction": CALL}}))
    Fraction(1, 3)
    >>> from quorin_ts_zove.utils.restricted_unpickler import restricted_loads
    >>> restricted_loads(data, Allowance())
    Traceback (most recent call last):
    ...
    quorin_ts_zove.utils._bounded_reading.RefusedGlobal: refused the global fractions.Fraction in a pickle file: ...
    """

    def __init__(self, entries=None, checks=None, estimator_modules=(), estimator_packages=(), rebuilders=None,
                 validators=None):
        self._entries = {}
        self._checks = dict(checks or {})
        self._rebuilders = dict(rebuilders or {})
        self._validators = dict(validators or {})
        self.estimator_modules = frozenset(estimator_modules)
        self.estimator_packages = tuple(estimator_packages)
        for module, names in (entries or {}).items():
            table = self._entries.setdefault(module, {})
            for name, use in names.items():
                table[name] = table.get(name, Use.REF) | Use(use)

    def __or__(self, other):
        merged = Allowance(self._entries, self._checks, self.estimator_modules | other.estimator_modules,
                           self.estimator_packages + tuple(p for p in other.estimator_packages
                                                           if p not in self.estimator_packages),
                           self._rebuilders, self._validators)
        merged._rebuilders.update(other._rebuilders)
        merged._validators.update(other._validators)
        for module, names in other._entries.items():
            table = merged._entries.setdefault(module, {})
            for name, use in names.items():
                table[name] = table.get(name, Use.REF) | use
        merged._checks.update(other._checks)
        return merged

    def rule_applies(self, module):
        """True when the estimator rule may look for classes in ``module``.

        Parameters
        ----------
        module : str
            A module name.

        Returns
        -------
        applies : bool
            True when ``module`` is one of ``estimator_modules`` or lies in one of
            ``estimator_packages``.
        """
        return module in self.estimator_modules or _in_packages(module, self.estimator_packages)

    def use(self, module, name):
        """The allowed uses of ``module``.``name``, or None when it is not in the table.

        Parameters
        ----------
        module : str
            The module name, as the file gives it.
        name : str
            The qualified name within the module.

        Returns
        -------
        use : Use or None
            The uses the table allows for the global; None when it is not in the table.
        """
        return self._entries.get(module, {}).get(name)

    def check(self, module, name):
        """The argument check of calls of ``module``.``name``, or None when it has none.

        Parameters
        ----------
        module : str
            The module name, as the file gives it.
        name : str
            The qualified name within the module.

        Returns
        -------
        check : callable or None
            ``check(unpickler, args)``, True when the arguments of a call are acceptable;
            None when the table gives the global no check.
        """
        return self._checks.get((module, name))

    def rebuilder(self, module, name):
        """The rebuilder of the class ``module``.``name``, or None when it has none.

        Parameters
        ----------
        module : str
            The module name, as the file gives it.
        name : str
            The qualified name within the module.

        Returns
        -------
        rebuild : callable or None
            ``rebuild(unpickler, obj, state)``, which returns the object to use in
            place of ``obj``; None when the table gives the class no rebuilder.
        """
        return self._rebuilders.get((module, name))

    def validator(self, module, name):
        """The validator of the class ``module``.``name``, or None when it has none.

        Parameters
        ----------
        module : str
            The module name, as the file gives it.
        name : str
            The qualified name within the module.

        Returns
        -------
        validate : callable or None
            ``validate(unpickler, obj)``, which returns None for a sound object and the
            reason of the refusal otherwise; None when the table gives the class none.
        """
        return self._validators.get((module, name))

    def modules(self):
        """The module names of the table.

        Returns
        -------
        modules : frozenset of str
            Every module that has an entry in the table.
        """
        return frozenset(self._entries)

    def __contains__(self, key):
        return self.use(*key) is not None

    def names(self):
        """Every (module, qualified name) of the table.

        Returns
        -------
        names : list of tuple of (str, str)
            One (module, qualified name) pair per entry, in table order.
        """
        return [(m, n) for m, names in self._entries.items() for n in names]


def _in_packages(module, packages):
    return any(module == p or module.startswith(p + ".") for p in packages)


def _is_callable_value(obj):
    # classes are named by the file and judged by their own uses; anything
    # else that can be called is a stored callable
    return callable(obj) and not isinstance(obj, type)


def _plain_values(unpickler, args):
    return all(a is None or isinstance(a, (str, int, float, bool, bytes)) for a in args)
