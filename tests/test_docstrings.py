"""Every public class documents its parameters, and its fit/predict/transform what they return.

A class passes with numpydoc "Parameters" sections (in the class docstring, in the
docstring of its ``__init__``, or both) that name every constructor parameter, or with
a pointer to a documented sibling that takes the same parameters ("Same parameters ...
as ``Sibling``", "Parameters are those of ``Sibling``"); parameters the sibling lacks
must then be named in the pointing docstring. Each public ``fit``, ``predict``,
``transform``, ``fit_transform``, ``predict_proba`` and ``inverse_transform`` that the
package defines has a "Returns" (or "Yields") section.
"""
import importlib
import inspect
import pkgutil
import re

import pytest

import quorin_ts_zove

PACKAGE = quorin_ts_zove.__name__
METHODS = ("fit", "predict", "transform", "fit_transform", "predict_proba", "inverse_transform")

# Classes that need no Parameters section although their constructor takes arguments,
# and whose methods need no Returns section, with the reason. A constructor that takes
# no arguments, or one inherited from a class outside the package (exceptions, enums,
# scikit-learn's Pipeline, unittest's TestCase), needs no entry: there is nothing of
# this package's own to document.
EXEMPT = {
    "quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.wenvarre.InputAdapterRawToEncoded":
        "abstract adapter template: keeps its given docstring, ignores its constructor "
        "arguments, its methods only raise NotImplementedError",
    "quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.wenvarre.embedder":
        "abstract embedder template: keeps its given docstring, ignores its constructor "
        "arguments, its methods only raise NotImplementedError",
    "quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.estimators.CausalityEstimator":
        "abstract base of the causal estimators: the class and its operations carry blank "
        "docstrings, its constructor ignores its arguments",
}

_SECTION = r"^[ \t]*{}[ \t]*\n[ \t]*-{{3,}}[ \t]*$"
_PARAMETERS = re.compile(_SECTION.format("Parameters"), re.M)
_RETURNS = re.compile(_SECTION.format("(?:Returns|Yields)"), re.M)
_ANY_SECTION = re.compile(r"^[ \t]*\w[\w ]*\n[ \t]*-{3,}[ \t]*$", re.M)
_POINTER = re.compile(r"(?:[Ss]ame parameters|[Pp]arameters are those)\b[^.]*?``(\w+)``")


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
BY_NAME = {}
for _path, _cls in CLASSES.items():
    BY_NAME.setdefault(_cls.__name__, []).append(_cls)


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
    docs = [inspect.getdoc(cls) or ""]
    if _own(cls, "__init__") is not None:
        docs.append(inspect.getdoc(cls.__init__) or "")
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
    names = _constructor_parameters(cls)
    if not names:
        return []
    section = _parameters_section(cls)
    if section is not None:
        return [n for n in names if not re.search(r"(?<![\w.]){}(?!\w)".format(re.escape(n)), section)]
    doc = inspect.getdoc(cls) or ""
    for sibling_name in _POINTER.findall(doc):
        for sibling in BY_NAME.get(sibling_name, []):
            if sibling is cls or _parameters_section(sibling) is None:
                continue
            theirs = set(_constructor_parameters(sibling) or [])
            return [n for n in names if n not in theirs and "``{}``".format(n) not in doc]
    return ["no Parameters section and no pointer to a documented sibling"]


PUBLIC = sorted(path for path in CLASSES if path not in EXEMPT)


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
    missing = [name for name in METHODS
               if _own(cls, name) is not None
               and not _RETURNS.search(inspect.getdoc(getattr(cls, name)) or "")]
    assert missing == []


def test_the_gate_reads_docstrings(monkeypatch):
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
    monkeypatch.setitem(BY_NAME, "InInit", [InInit])
    monkeypatch.setitem(BY_NAME, "Bare", [Bare])
    assert _undocumented(Bare) == ["no Parameters section and no pointer to a documented sibling"]
    assert _undocumented(Partial) == ["beta"]
    assert _undocumented(InInit) == []
    assert _undocumented(Pointing) == ["delta"]
    assert _undocumented(PointingAtBare) == ["no Parameters section and no pointer to a documented sibling"]
    assert not _RETURNS.search(inspect.getdoc(Bare.fit))
