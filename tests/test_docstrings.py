"""Every public class documents its parameters, and its fit/predict/transform what they return.

Every public class has a numpydoc "Parameters" section of its own (in the class
docstring, in the docstring of its ``__init__``, or both), also when its constructor
takes nothing or is inherited (an exception's message, a class built without
arguments). The section names every parameter of a constructor the package defines;
a pointer to a sibling's parameters ("Same parameters as ``Sibling``") is no section,
since ``help()`` of the class shows only its own. Each public ``fit``, ``predict``,
``transform`` and ``inverse_transform`` that the package defines, and each of their
kinds (``fit_transform``, ``predict_proba``, ``predict_sliding_window``, ...), has a
"Returns" (or "Yields") section in its own docstring. In the groups of ``COMPLETE``, every
public method a class defines that takes arguments (besides ``self`` or ``cls``) also has
a "Parameters" section of its own. Docstrings are read where they are written: a class or
method without one does not borrow its base's.
"""
import importlib
import inspect
import pkgutil
import re

import pytest

import quorin_ts_zove

PACKAGE = quorin_ts_zove.__name__
# fit, predict, transform and inverse_transform, and their kinds (fit_transform, predict_proba,
# predict_sliding_window, ...)
METHODS = re.compile(r"^(?:fit|predict|transform|inverse_transform)(?:_\w+)?$")

# Classes that need no Parameters section, and whose methods need no Returns section,
# with the reason.
EXEMPT = {
    "quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.wenvarre.InputAdapterRawToEncoded":
        "abstract adapter template: keeps its given docstring, ignores its constructor "
        "arguments, its methods only raise NotImplementedError",
    "quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.wenvarre.embedder":
        "abstract embedder template: keeps its given docstring, ignores its constructor "
        "arguments, its methods only raise NotImplementedError",
    "quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.cobbrant.Inputdata":
        "causal input data base: keeps its given class and constructor docstrings",
    "quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.cobbrant.tes":
        "timestamped event sequence base: keeps its given class and constructor docstrings",
    "quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.cobbrant.mts":
        "multivariate time-series base: keeps its given class and constructor docstrings",
    "quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.estimators.CausalityEstimator":
        "abstract base of the causal estimators: the class and its operations carry blank "
        "docstrings, its constructor ignores its arguments",
}

# Groups of modules whose public methods that take arguments all have a Parameters section.
COMPLETE = (
    "quorin_ts_zove.deps.orlu.data_structures.",
    "quorin_ts_zove.deps.orlu.ml.causal_modeling.",
    "quorin_ts_zove.deps.orlu.exceptions",
    "quorin_ts_zove.sklearn.",
    "quorin_ts_zove.tolmere.",
    "quorin_ts_zove.transforms.",
    "quorin_ts_zove.utils.",
    "quorin_ts_zove.vask.",
)

_SECTION = r"^[ \t]*{}[ \t]*\n[ \t]*-{{3,}}[ \t]*$"
_PARAMETERS = re.compile(_SECTION.format("Parameters"), re.M)
_RETURNS = re.compile(_SECTION.format("(?:Returns|Yields)"), re.M)
_ANY_SECTION = re.compile(r"^[ \t]*\w[\w ]*\n[ \t]*-{3,}[ \t]*$", re.M)


def _public_modules():
    for info in pkgutil.walk_packages(quorin_ts_zove.__path__, PACKAGE + "."):
        if not any(part.startswith("_") for part in info.name.split(".")[1:]):
            yield info.name


def _public_classes():
    found = {}
    for name in _public_modules():
        module = importlib.import_module(name)  # a module that cannot be imported fails the walk
        for cname, obj in vars(module).items():
            if inspect.isclass(obj) and not cname.startswith("_") and obj.__module__ == name:
                found[name + "." + cname] = obj
    return found


CLASSES = _public_classes()


def _doc(obj):
    """The docstring written on ``obj`` itself, cleaned; "" without one (none is inherited)."""
    if isinstance(obj, (classmethod, staticmethod)):
        obj = obj.__func__
    doc = getattr(obj, "__doc__", None)
    return inspect.cleandoc(doc) if isinstance(doc, str) else ""


def _own(cls, attribute):
    """The class of the package that defines ``attribute`` for ``cls``, or None."""
    for klass in cls.__mro__:
        if attribute in vars(klass):
            return klass if klass.__module__.startswith(PACKAGE + ".") else None
    return None


def _constructor_parameters(cls):
    """Names of the constructor's parameters, or None when the package does not define it."""
    if _own(cls, "__init__") is None:
        return None
    signature = inspect.signature(cls.__init__)
    return [p.name for name, p in signature.parameters.items()
            if name != "self" and p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]


def _parameters_section(cls):
    """Text of the Parameters sections of the class and its ``__init__``, or None."""
    docs = [_doc(cls)]
    if _own(cls, "__init__") is not None:
        docs.append(_doc(cls.__init__))
    sections = []
    for doc in docs:
        match = _PARAMETERS.search(doc)
        if match:
            rest = doc[match.end():]
            following = _ANY_SECTION.search(rest)
            sections.append(rest[:following.start()] if following else rest)
    return "\n".join(sections) if sections else None


def _undocumented(cls):
    """Constructor parameters the class's docstrings leave out, or a reason it has none."""
    section = _parameters_section(cls)
    if section is None:
        return ["no Parameters section"]
    names = _constructor_parameters(cls) or []
    return [n for n in names if not re.search(r"(?<![\w.]){}(?!\w)".format(re.escape(n)), section)]


def _without_returns(cls):
    """The fit/predict/transform of the package that ``cls`` has without a Returns section."""
    missing = []
    for name in sorted(dir(cls)):
        owner = _own(cls, name) if METHODS.match(name) else None
        if owner is None:
            continue
        method = vars(owner)[name]
        if (callable(method) or isinstance(method, classmethod)) and not _RETURNS.search(_doc(method)):
            missing.append(name)
    return missing


def _takes_arguments(method):
    """True when ``method`` takes an argument besides ``self`` or ``cls``."""
    function = method.__func__ if isinstance(method, (classmethod, staticmethod)) else method
    try:
        names = list(inspect.signature(function).parameters)
    except (TypeError, ValueError):
        return False
    return len(names) > (0 if isinstance(method, staticmethod) else 1)


def _without_parameters(cls):
    """The public methods ``cls`` defines that take arguments but have no Parameters section."""
    missing = []
    for name, method in sorted(vars(cls).items()):
        if name.startswith("_") or isinstance(method, property):
            continue
        if not (callable(method) or isinstance(method, (classmethod, staticmethod))):
            continue
        if _takes_arguments(method) and not _PARAMETERS.search(_doc(method)):
            missing.append(name)
    return missing


PUBLIC = sorted(path for path in CLASSES if path not in EXEMPT)
COMPLETED = [path for path in PUBLIC if path.startswith(COMPLETE)]


def test_the_walk_finds_the_documented_classes():
    # the walk reaches compiled modules and the examples tree, and every exemption names a live class
    for path in ("quorin_ts_zove.sklearn.ombrelt.QuorinWindowTransformedTargetRegressor",
                 "quorin_ts_zove.vask.transformers.preprocessing.ferrowind.WaveletFeatures",
                 "quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline"
                 ".pellucor.SearchAndRankWindowedEmbeddings"):
        assert path in CLASSES
    assert set(EXEMPT) <= set(CLASSES)


@pytest.mark.parametrize("path", PUBLIC, ids=lambda path: path.rsplit(".", 1)[1])
def test_class_documents_its_parameters(path):
    assert _undocumented(CLASSES[path]) == []


@pytest.mark.parametrize("path", PUBLIC, ids=lambda path: path.rsplit(".", 1)[1])
def test_fit_predict_transform_say_what_they_return(path):
    cls = CLASSES[path]
    assert _without_returns(cls) == []


@pytest.mark.parametrize("path", COMPLETED, ids=lambda path: path.rsplit(".", 1)[1])
def test_methods_document_their_parameters(path):
    assert _without_parameters(CLASSES[path]) == []


def test_the_gate_reads_docstrings():
    # a small class of each fault is refused, and the documented forms pass
    class Bare:
        def __init__(self, alpha, beta=1):
            pass

        def fit(self, X):
            """Fits."""
            return self

    class Partial:
        """Something.

        Parameters
        ----------
        alpha : int
            The first.
        """

        def __init__(self, alpha, beta=1):
            pass

    class InInit:
        """Its parameters are told by the constructor."""

        def __init__(self, alpha):
            """Set up.

            Parameters
            ----------
            alpha : int
                The only one.
            """

    class Pointing:
        """Same parameters as ``InInit``, with ``gamma`` besides."""

        def __init__(self, alpha, gamma=0, delta=0):
            pass

    class PointingAtBare:
        """Parameters are those of ``Bare``."""

        def __init__(self, alpha, beta=1):
            pass

    for cls in (Bare, Partial, InInit, Pointing, PointingAtBare):
        cls.__module__ = PACKAGE + ".sample"
    assert _undocumented(Bare) == ["no Parameters section"]
    assert _undocumented(Partial) == ["beta"]
    assert _undocumented(InInit) == []
    # a pointer to a sibling, documented or not, is no section of the class's own
    assert _undocumented(Pointing) == ["no Parameters section"]
    assert _undocumented(PointingAtBare) == ["no Parameters section"]
    assert not _RETURNS.search(inspect.getdoc(Bare.fit))


class _Documented:
    """A documented base.

    Parameters
    ----------
    alpha : int
        The only one.
    """

    def __init__(self, alpha):
        self.alpha = alpha

    def fit(self, X):
        """Fits.

        Returns
        -------
        self : _Documented
            The object itself.
        """
        return self

    @classmethod
    def fit_default(cls):
        """A fitted object of the default setting (a class method: its docstring is read through it).

        Returns
        -------
        fitted : _Documented
            The new object.
        """
        return cls(0)


class _Silent(_Documented):
    def __init__(self, alpha):
        super().__init__(alpha)

    def fit(self, X):
        return self

    def predict_interval(self, X):
        """The bounds of every step."""
        return X

    predict_lookup = {}  # a stored table, not a method


class _NoArguments:
    """Built without arguments; the prose says so but there is no section."""

    def __init__(self):
        pass


class _NoArgumentsDocumented:
    """Built without arguments.

    Parameters
    ----------
    None
        The constructor takes no arguments.
    """

    def __init__(self):
        pass


class _Error(Exception):
    """An error of the package, its message undocumented."""


class _ErrorDocumented(Exception):
    """An error of the package.

    Parameters
    ----------
    message : str
        What went wrong.
    """


for _sample in (_Documented, _Silent, _NoArguments, _NoArgumentsDocumented, _Error, _ErrorDocumented):
    _sample.__module__ = PACKAGE + ".sample"
_REFUSED = ["no Parameters section"]


@pytest.mark.parametrize("cls, undocumented, without_returns", [
    (_Documented, [], []),
    (_Silent, _REFUSED, ["fit", "predict_interval"]),  # neither borrows the docstring of its base
    (_NoArguments, _REFUSED, []),
    (_NoArgumentsDocumented, [], []),
    (_Error, _REFUSED, []),
    (_ErrorDocumented, [], []),
], ids=lambda value: value.__name__ if isinstance(value, type) else None)
def test_every_class_has_its_own_sections(cls, undocumented, without_returns):
    assert _undocumented(cls) == undocumented
    assert _without_returns(cls) == without_returns


class _Methods:
    """Methods with and without their Parameters sections.

    Parameters
    ----------
    None
        The constructor takes no arguments.
    """

    def bare(self, X):
        """Takes ``X``, says so in prose only."""

    def documented(self, X):
        """Takes ``X``.

        Parameters
        ----------
        X : array-like
            The rows.
        """

    def no_arguments(self):
        """Takes nothing."""

    @classmethod
    def bare_class_method(cls, size):
        """Takes ``size``."""

    @classmethod
    def class_method_without_arguments(cls):
        """Takes nothing besides the class."""

    @staticmethod
    def bare_static_method(value):
        """Takes ``value``."""

    @staticmethod
    def static_method_without_arguments():
        """Takes nothing."""

    @property
    def value(self):
        return 0

    def _private(self, X):
        pass

    stored = {}  # a stored table, not a method


def test_the_gate_asks_methods_for_their_parameters():
    # a public method that takes arguments needs a section of its own; private methods,
    # properties and methods without arguments need none, and none is borrowed from a base
    assert _without_parameters(_Methods) == ["bare", "bare_class_method", "bare_static_method"]

    class _Override(_Methods):
        def documented(self, X):
            return X

    assert _without_parameters(_Override) == ["documented"]
